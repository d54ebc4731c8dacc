"""Particle-swarm candidates of TunablePSS."""
import numpy as np
import pytest

from Zorvane import particle as particle_module
from oracles import resamplers as O


def build(S, n=12, d=3, lo=-1.0, hi=2.0, seed=0, cls=None, **kw):
    rng = np.random.default_rng(seed)
    data = rng.uniform(lo, hi, (n, d))
    y = (data ** 2).sum(axis=1, keepdims=True)
    vlim = np.array([[lo, hi]] * d)
    kw.setdefault("weights", np.ones(d))
    return (cls or S.TunablePSS)(data, y, data[0].copy(), 4, vlim, **kw)


def run(obj, seed, size):
    np.random.seed(seed)
    out = obj.particle_swarm_sampling(size)
    return out, np.random.get_state()


class Copy(particle_module.Particle):
    """The library's particle under another name: the swarm is then driven call by call."""


CASES = [
    dict(n=12, d=3, num_particles=8, max_iter=6),
    dict(n=4, d=2, num_particles=10, max_iter=5),                     # particles past the rows start at random
    dict(n=30, d=5, lo=2.0, hi=9.0, num_particles=7, max_iter=9),     # the density's peak outside the box
    dict(n=6, d=1, num_particles=6, max_iter=8, inertia_weight=0.7, cognitive_weight=1.5, social_weight=2),
    dict(n=6, d=4, lo=300.0, hi=400.0, num_particles=5, max_iter=4),  # every density underflows to 0
    # The swarm gathers at the density's peak inside the box: its particles' densities then differ in their
    # last bits only, and which one is best hangs on NumPy's own dot product and exponential.
    dict(n=10, d=1, num_particles=20, max_iter=30),
    dict(n=10, d=2, seed=1, num_particles=20, max_iter=30),
    dict(n=10, d=6, seed=2, num_particles=20, max_iter=60),
]


@pytest.mark.parametrize("case", CASES, ids=range(len(CASES)))
@pytest.mark.parametrize("seed", [0, 1, 17, 2024])
def test_swarm_matches_the_oracle_and_the_call_by_call_run(S, monkeypatch, same_global_state, case, seed):
    obj = build(S, **case)
    ref = build(S, cls=O.TunablePSS, **case)
    out, state = run(obj, seed, None)
    expect, expect_state = run(ref, seed, None)
    np.testing.assert_array_equal(out, expect)
    same_global_state(state, expect_state)
    assert out.shape == (case["num_particles"] * case["max_iter"], case.get("d", 3))
    monkeypatch.setattr(S, "Particle", Copy)
    again, again_state = run(obj, seed, None)
    np.testing.assert_array_equal(again, out)
    same_global_state(again_state, state)


def test_cached_gauss_of_the_global_generator_is_kept(S, same_global_state):
    obj = build(S, num_particles=4, max_iter=3)
    np.random.seed(8)
    np.random.standard_normal()        # leaves the second polar value cached
    obj.particle_swarm_sampling(None)
    after = np.random.get_state()
    ref = build(S, cls=O.TunablePSS, num_particles=4, max_iter=3)
    np.random.seed(8)
    np.random.standard_normal()
    ref.particle_swarm_sampling(None)
    same_global_state(after, np.random.get_state())
    assert after[3] == 1


@pytest.mark.parametrize("size, rows", [(None, 12), (5, 5), (12, 12), (100, 12), (-3, 9), (0, 0)])
def test_size_slices_the_collected_positions(S, size, rows):
    obj = build(S, num_particles=3, max_iter=4)
    full, _ = run(obj, 3, None)
    out, _ = run(obj, 3, size)
    np.testing.assert_array_equal(out, np.array(list(full)[:size]))      # a list sliced, then an array
    assert len(out) == rows and out.ndim == (2 if rows else 1)
    with pytest.raises(TypeError):
        obj.particle_swarm_sampling(2.5)


@pytest.mark.parametrize("attrs", [dict(max_iter=0), dict(num_particles=0), dict(num_particles=-2)])
def test_no_positions_gives_an_empty_vector(S, attrs):
    obj = build(S, **attrs)
    out = obj.particle_swarm_sampling(None)
    assert out.shape == (0,) and out.dtype == np.float64


def test_data_is_never_written_and_a_second_call_starts_the_same(S, monkeypatch):
    class InPlace(particle_module.Particle):
        """Moves its position object in place, as a caller's particle may."""

        def __init__(self, bounds, pos=None):
            self.position = pos if pos is not None else np.zeros(np.shape(bounds)[1])
            self.velocity = np.full(self.position.shape, 0.25)
            self.best_position = self.position
            self.best_value = -np.inf

        def update_velocity(self, gbest, inertia, cognitive, social):
            pass

        def update_position(self, bounds):
            self.position += self.velocity

    obj = build(S, n=3, d=2, lo=0.0, hi=10.0, num_particles=2, max_iter=3)
    data = obj.data.copy()
    monkeypatch.setattr(S, "Particle", InPlace)
    out = obj.particle_swarm_sampling(None)
    np.testing.assert_array_equal(obj.data, data)
    np.testing.assert_array_equal(out, [data[0] + 0.25, data[1] + 0.25, data[0] + 0.5, data[1] + 0.5,
                                        data[0] + 0.75, data[1] + 0.75])
    np.testing.assert_array_equal(obj.particle_swarm_sampling(None), out)


def test_clipping_of_collected_positions(S, monkeypatch):
    visits = iter([[-5.0, 0.5, np.nan], [0.5, 9.0, 3.0]])

    class Scripted:
        def __init__(self, bounds, pos=None):
            self.best_value, self.best_position = -np.inf, None

        def evaluate(self, f):
            pass

        def update_velocity(self, *a):
            pass

        def update_position(self, bounds):
            self.position = np.array(next(visits))

    obj = build(S, n=2, d=3, num_particles=1, max_iter=2)
    obj.var_limits = np.array([[0.0, 0.0, 4.0], [1.0, 1.0, 2.0]])      # the last variable's limits crossed
    monkeypatch.setattr(S, "Particle", Scripted)
    out = obj.particle_swarm_sampling(None)
    np.testing.assert_array_equal(out, [[0.0, 0.5, np.nan], [0.5, 1.0, 2.0]])


def test_calls_made_on_the_particles(S, monkeypatch):
    log = []

    class Recording(particle_module.Particle):
        def __init__(self, bounds, pos=None):
            log.append(("init", bounds is obj.var_limits, None if pos is None else pos.tolist()))
            super().__init__(bounds=bounds, pos=pos)

        def update_velocity(self, gbest, inertia, cognitive, social):
            log.append(("velocity", None if gbest is None else "best", inertia, cognitive, social))
            super().update_velocity(gbest, inertia, cognitive, social)

    obj = build(S, n=2, d=2, num_particles=3, max_iter=1, inertia_weight=0.5, cognitive_weight=2)
    monkeypatch.setattr(S, "Particle", Recording)
    obj.target_distribution = lambda x: np.nan          # no best ever beats -inf
    obj.particle_swarm_sampling(None)
    assert log[:3] == [("init", True, obj.data[0].tolist()), ("init", True, obj.data[1].tolist()),
                       ("init", True, None)]
    assert log[3:] == [("velocity", None, 0.5, 2, 1)] * 3


def test_limits_of_one_row_are_refused_by_the_particles(S):
    rng = np.random.default_rng(0)
    data = rng.random((5, 3))
    obj = S.TunablePSS(data, data[:, :1], data[0], 0, np.array([[0.0, 1.0]]), weights=np.ones(3))
    assert obj.var_limits.shape == (2, 1)
    with pytest.raises(ValueError, match="pos must have 1 entries"):
        obj.particle_swarm_sampling(10)


def test_resample_recombines_the_swarm(S):
    obj = build(S, n=20, d=3, num_particles=10, max_iter=10)
    ref = build(S, cls=O.TunablePSS, n=20, d=3, num_particles=10, max_iter=10)
    np.random.seed(6)
    out = obj.resample(60)
    np.random.seed(6)
    np.testing.assert_array_equal(out, ref.resample(60))
    assert len(out) <= 60 and out.shape[1] == 3
    np.random.seed(6)
    with pytest.raises(IndexError):
        obj.resample(101)        # more rows asked than the swarm has candidates


class Damped(float):
    """A float with arithmetic of its own, which the velocity update must call."""

    def __mul__(self, other):
        return 0.5 * float(self) * other

    __rmul__ = __mul__


@pytest.mark.parametrize("weight", [np.float64(0.7), Damped(0.7)], ids=["numpy-float", "float-subclass"])
def test_velocity_weights_multiply_as_their_own_type(S, same_global_state, weight):
    obj = build(S, n=6, d=2, num_particles=4, max_iter=5)
    ref = build(S, cls=O.TunablePSS, n=6, d=2, num_particles=4, max_iter=5)
    obj.inertia_weight = ref.inertia_weight = weight
    out, state = run(obj, 9, None)
    expect, expect_state = run(ref, 9, None)
    np.testing.assert_array_equal(out, expect)
    same_global_state(state, expect_state)


def test_overflowing_arithmetic_is_reported_as_numpy_reports_it(S, same_global_state):
    obj = build(S, n=4, d=2, num_particles=3, max_iter=2)
    obj.var_limits = np.array([[-1e308, -1e308], [1e308, 1e308]])
    with np.errstate(over="raise"), pytest.raises(FloatingPointError):
        obj.particle_swarm_sampling(None)
    ref = build(S, cls=O.TunablePSS, n=4, d=2, num_particles=3, max_iter=2)
    ref.var_limits = obj.var_limits
    np.random.seed(2)
    with pytest.warns(RuntimeWarning, match="overflow"):
        out = obj.particle_swarm_sampling(None)
    state = np.random.get_state()
    np.random.seed(2)
    with pytest.warns(RuntimeWarning, match="overflow"):
        np.testing.assert_array_equal(out, ref.particle_swarm_sampling(None))
    same_global_state(state, np.random.get_state())


@pytest.mark.parametrize("mode", ["raise", "warn", "ignore"])
def test_underflow_is_reported_as_numpy_reports_it(S, reported_as_numpy_reports, mode):
    # Far from the peak every density underflows to 0 in NumPy's exponential: NumPy's underflow setting decides.
    case = dict(n=6, d=4, lo=30.0, hi=40.0, num_particles=5, max_iter=4)
    obj, ref = build(S, **case), build(S, cls=O.TunablePSS, **case)
    reported_as_numpy_reports(lambda: obj.particle_swarm_sampling(None), lambda: ref.particle_swarm_sampling(None),
                              2, mode)
