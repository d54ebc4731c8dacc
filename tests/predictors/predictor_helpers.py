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


def fit_and_query(model, X, y, x, allowed):
    """fit, predict and uncertainty on bad input: each may fail only with an
    `allowed` Python exception (a crash would take the test process down)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            model.fit(X, y)
            model.predict(x)
            model.uncertainty(x)
        except allowed:
            pass
