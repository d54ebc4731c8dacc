"""Shared helpers of the predictors tests."""
import warnings

import numpy as np


class Recorder:
    """A kernel callable that records its arguments and returns fn(a, b)."""

    def __init__(self, fn=None):
        self.fn = fn if fn is not None else (lambda a, b: 1.0)
        self.calls = []

    def __call__(self, a, b):
        self.calls.append((a, b))
        return self.fn(a, b)


def gauss(a, b):
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    return float(np.exp(-np.sum((a - b) ** 2)))


def outcome(call):
    """("value", what call() returns) or ("error", the type it raises)."""
    try:
        return "value", call()
    except Exception as e:  # noqa: BLE001 - the type is what is compared
        return "error", type(e)


def same_value(got, want):
    assert type(got) is type(want), (got, want)
    try:
        assert np.array_equal(got, want, equal_nan=True), (got, want)
    except TypeError:  # values NaN cannot be asked of (objects, strings)
        assert np.array_equal(got, want) or repr(got) == repr(want), (got, want)


def fit_and_query(model, reference, X, y, x):
    """fit, predict and uncertainty, step by step, on the model and on its
    step-by-step reference (oracles.predictors): each step must give the
    reference's value (NaN where it gives NaN) or raise the reference's
    exception type, whatever the input.  NumPy's warnings are the
    reference's too and are not compared here."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, args in (("fit", (X, y)), ("predict", (x,)), ("uncertainty", (x,))):
            got = outcome(lambda: getattr(model, name)(*args))
            want = outcome(lambda: getattr(reference, name)(*args))
            assert got[0] == want[0], (name, got, want)
            if got[0] == "error":
                assert got[1] is want[1], (name, got, want)
            else:
                same_value(got[1], want[1])


# Setup for Ctrl-C tests in a fresh interpreter (isolated.ctrl_c_delay): a
# kernel written in C, which runs no Python code between its calls, over
# one 5000-coordinate point (math.dist takes some 15 microseconds on it), so
# that a long run of calls costs little memory.
C_KERNEL_SETUP = """
import math
import numpy as np
import Zorvane.predictors as P
row = tuple(np.linspace(0.0, 1.0, 5000).tolist())
"""
