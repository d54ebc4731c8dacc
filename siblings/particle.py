"""One member of a particle swarm that climbs an objective (larger is better)."""

import numpy as np

__all__ = ["Particle"]


def _bounds(bounds):
    b = np.asarray(bounds, dtype=float)
    if b.ndim != 2 or b.shape[0] != 2:
        raise ValueError(f"bounds must have two rows (lower limits, then upper limits); got shape {b.shape}.")
    return b[0], b[1]


class Particle:
    """A swarm particle with its own best point.

    Randomness (the start when ``pos`` is None, the start velocity and the
    velocity updates) deliberately comes from NumPy's global generator, so
    that a caller's ``numpy.random.seed`` makes a whole swarm reproducible.

    ``position`` and ``velocity`` are rebound to new arrays on every update,
    never changed in place, so positions handed out earlier keep their values
    (and changes made to them by the holder do not reach the particle).
    """

    def __init__(self, bounds, pos=None):
        lower, upper = _bounds(bounds)
        span = upper - lower
        if pos is None:
            self.position = np.random.uniform(lower, upper)
        else:
            p = np.array(pos, dtype=float).reshape(-1)   # a copy: the caller's row stays untouched
            if p.size != lower.size:
                raise ValueError(f"pos must have {lower.size} entries, one per variable; got {p.size}.")
            self.position = p
        self.velocity = 0.1 * np.abs(span) * np.random.uniform(-1.0, 1.0, size=lower.size)
        self.best_position = self.position.copy()
        self.best_value = -np.inf
        self.value = None

    def evaluate(self, f):
        """Evaluate f at the position; keep it as the best if it is larger."""
        value = f(self.position)
        self.value = value
        if value > self.best_value:
            self.best_value = value
            self.best_position = np.array(self.position, dtype=float)
        return value

    def update_velocity(self, gbest, inertia, cognitive, social):
        """Inertia, pull toward the own best and, unless gbest is None, toward gbest."""
        r1 = np.random.rand(self.position.size)
        r2 = np.random.rand(self.position.size)
        v = inertia * self.velocity + cognitive * r1 * (self.best_position - self.position)
        if gbest is not None:
            v = v + social * r2 * (np.asarray(gbest, dtype=float) - self.position)
        self.velocity = v

    def update_position(self, bounds):
        """Move by the velocity and clip into the bounds (a new array)."""
        lower, upper = _bounds(bounds)
        self.position = np.minimum(np.maximum(self.position + self.velocity, lower), upper)
