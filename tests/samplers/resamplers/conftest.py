import warnings

import numpy as np
import pytest


@pytest.fixture
def same_global_state():
    """Asserts that two global legacy generator states are equal, cached gauss included."""

    def check(a, b):
        assert a[0] == b[0]
        np.testing.assert_array_equal(a[1], b[1])
        assert a[2:] == b[2:]

    return check


@pytest.fixture
def outcome():
    """Runs `run()` from NumPy's global seed `seed` under numpy.errstate(**errstate), every warning recorded:
    (result or None, the FloatingPointError's text or None, the warnings' texts, the generator's state after)."""

    def go(run, seed, **errstate):
        np.random.seed(seed)
        result = error = None
        with np.errstate(**errstate), warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            try:
                result = run()
            except FloatingPointError as e:
                error = str(e)
        return result, error, sorted({str(w.message) for w in seen}), np.random.get_state()

    return go


@pytest.fixture
def reported_as_numpy_reports(outcome, same_global_state):
    """Runs `ours()` and the oracle's `ref()` from the same seed under NumPy's underflow setting `mode`: both
    raise, warn or stay silent alike (as `mode` says), with equal results and generator states."""

    def check(ours, ref, seed, mode):
        out, err, warned, state = outcome(ours, seed, under=mode)
        expect, expect_err, expect_warned, expect_state = outcome(ref, seed, under=mode)
        assert (err, warned) == (expect_err, expect_warned)
        assert {"raise": err is not None and not warned, "warn": err is None and "underflow" in str(warned),
                "ignore": err is None and not warned}[mode]
        np.testing.assert_array_equal(out, expect)
        same_global_state(state, expect_state)

    return check
