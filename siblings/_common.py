"""Names shared by the sibling modules: the bandwidth-selection rules and input checks."""

from enum import Enum

import numpy as np


class TUNING_METHOD(Enum):
    """Bandwidth rules understood by the kernel objects.

    A rule is usually passed around by its ``name`` ("SCOTT", "SILVERMAN"),
    which is what the samplers store as their default ``bw_method``.
    """

    SCOTT = "scott"
    SILVERMAN = "silverman"


def resolve_tuning_method(method):
    """Return the TUNING_METHOD member for ``method``.

    Accepts a member, or its name or value in any letter case; None means the
    Scott rule. Anything else raises ValueError naming the known rules.
    """
    if method is None:
        return TUNING_METHOD.SCOTT
    if isinstance(method, TUNING_METHOD):
        return method
    if isinstance(method, str):
        key = method.strip().upper()
        for member in TUNING_METHOD:
            if key == member.name or key == member.value.upper():
                return member
    known = ", ".join(m.name for m in TUNING_METHOD)
    raise ValueError(f"Unknown bandwidth method {method!r}; expected one of: {known}.")


def points_and_values(X, y):
    """X as a float matrix (one row per point) and y as a float vector, one value per row."""
    X = np.asarray(X, dtype=float)
    if X.ndim == 1:
        X = X.reshape(-1, 1)
    y = np.asarray(y, dtype=float).reshape(-1)
    if X.ndim != 2 or X.shape[0] != y.size:
        raise ValueError(f"X must be 2-D with one row per value of y; got shapes {np.shape(X)} and {np.shape(y)}.")
    return X, y
