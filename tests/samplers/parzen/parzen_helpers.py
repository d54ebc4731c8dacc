"""Shared helpers of the Parzen sampler tests."""
import warnings

import numpy as np


def problem(nd=3, n_good=40, n_bad=120, seed=0, scale=1.0):
    """Points in a box split by value: the best quarter-ish are the good ones."""
    rng = np.random.default_rng(seed)
    X = scale * rng.random((n_good + n_bad, nd))
    f = ((X / scale - 0.3) ** 2).sum(axis=1)
    order = np.argsort(f)
    g, b = order[:n_good], order[n_good:]
    # Stored row order differs from value order, as a caller's would.
    g = rng.permutation(g)
    b = rng.permutation(b)
    vlim = np.array([[0.0, scale]] * nd)
    return X[g], f[g], X[b], f[b], vlim


def twins(S, O, *args, **kw):
    """The native sampler and the step-by-step one, built alike."""
    return S.BiTPE(*args, **kw), O.BiTPE(*args, **kw)


def same_array(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True) \
        and np.array_equal(np.signbit(a), np.signbit(b))


def recorded(fn):
    """fn()'s result (or the error it raised) and the warnings on the way."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            out = fn()
        except Exception as exc:
            out = repr(exc)
    return out, [(w.category, str(w.message)) for w in seen]
