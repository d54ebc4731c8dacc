"""Shared helpers of the Bayesian sampler tests."""
import collections
import contextlib
import io
import random
import sys

import numpy as np

MSG_FEW = ("`data` passed in to the `activeSampling` constructor should include multiple sample points, "
           "at least five sample points.")
MSG_NDIM = "`weights` passed in to the `activeSampling` constructor should be on-diemsional vector."
MSG_SIZE = ("`weights` passed in to the `activeSampling` constructor should have the same size of the input "
            "`data` array.")
MSG_TRAINING = ("`weights` passed in to the `activeSampling` constructor should give the training points a "
                "positive, finite total weight.")
MSG_UNKNOWN = "Unknown kernel type. Switched to the default Gaussian kernel."


def points(n, d, seed=0):
    """n evaluated points in the unit box of d variables, with a smooth objective."""
    rng = np.random.default_rng(seed)
    X = rng.random((n, d))
    f = np.sum((X - 0.35) ** 2, axis=1) + 0.1 * X[:, 0]
    return X, f


def box(d, lo=0.0, hi=1.0):
    return np.array([[lo, hi]] * d)


def quiet(fn, *args, **kw):
    """fn(*args, **kw) and what it printed."""
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        out = fn(*args, **kw)
    return out, buf.getvalue()


def seeded_resample(sampler, size, rseed=1, **kw):
    """resample(size) with the standard library's generator seeded; (points, printed text)."""
    random.seed(rseed)
    return quiet(sampler.resample, size, **kw)


def python_calls(fn, *args, **kw):
    """fn(*args, **kw) and a count of the Python functions it called, by name."""
    counts = collections.Counter()

    def profile(frame, event, arg):
        if event == "call":
            counts[frame.f_code.co_name] += 1

    sys.setprofile(profile)
    try:
        out = fn(*args, **kw)
    finally:
        sys.setprofile(None)
    return out, counts


def kernel_state(k):
    """What the combined kernel's bandwidth reset leaves in a kernel object."""
    return (k.bw_method, None if k.h is None else k.h.tolist(), k.factor, np.asarray(k._cov).tolist())
