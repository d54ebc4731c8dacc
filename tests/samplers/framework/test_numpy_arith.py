"""NumPy's own summation order as the native cores repeat it, held or
streamed, against NumPy itself, through a small test-only C shim compiled
here (NumPy's power loop is checked through LHS._phi_p, which calls it)."""
import ctypes

import numpy as np
import pytest

import shim
from oracles.lhs import pairwise_sum

P = ctypes.c_void_p
I64 = ctypes.c_int64


@pytest.fixture(scope="module")
def core(tmp_path_factory):
    lib = shim.build(tmp_path_factory, "numpy_arith_shim",
                     ["samplers/framework/numpy_arith.cpp", "tests/samplers/framework/numpy_arith_shim.cpp"])
    lib.shim_pairwise_sum.argtypes = [P, I64]
    lib.shim_pairwise_sum.restype = ctypes.c_double
    lib.shim_pairwise_sum_streamed.argtypes = [P, I64, I64, P]
    lib.shim_pairwise_sum_streamed.restype = ctypes.c_double
    return lib


def terms(rng, n):
    """Values over sixteen decades: the last bit of their sum hangs on the
    order of the additions."""
    return rng.random(n) * 10.0 ** rng.integers(-8, 8, n)


def test_pairwise_sum_is_numpy_summation(core):
    # NumPy's order on every NumPy (oracles.lhs.pairwise_sum); NumPy's own
    # sum gives it for runs of up to 8192 terms, and for any run from 2.3 on.
    one_run = np.lib.NumpyVersion(np.__version__) >= "2.3.0"
    rng = np.random.default_rng(5)
    for n in list(range(0, 300)) + [1000, 8191, 8192, 8193, 19900, 44850, 100003]:
        a = terms(rng, n)
        ours = core.shim_pairwise_sum(a.ctypes.data, n)
        assert ours == pairwise_sum(a), n
        if n <= 8192 or one_run:
            assert ours == a.sum(), n


# Buffers at the shortest run added straight (128), just past it, and a few
# more whose refills fall at every offset within the runs; 0 is the default.
BUFFERS = [128, 129, 136, 200, 1000, 0]
# Every length to a few leaves, then lengths at and around the cuts of the
# summation (leaves of 128, NumPy's buffer of 8192, the default refill of
# 16384) and long odd runs.
LENGTHS = list(range(0, 700)) + [1023, 1024, 1025, 8191, 8192, 8193, 16383, 16384, 16385, 16391, 32767, 32768,
                                 32769, 49152, 100003, 262151]


@pytest.mark.parametrize("buffer", BUFFERS)
def test_streamed_sum_is_the_held_sum_bit_for_bit(core, buffer):
    rng = np.random.default_rng(buffer)
    order_mattered = 0
    info = np.zeros(3, dtype=np.int64)
    for n in LENGTHS:
        a = terms(rng, n)
        held = core.shim_pairwise_sum(a.ctypes.data, n)
        streamed = core.shim_pairwise_sum_streamed(a.ctypes.data, n, buffer, info.ctypes.data)
        assert np.float64(streamed).tobytes() == np.float64(held).tobytes(), n
        # Every term made once, in pieces no longer than the buffer.
        assert info[0] == n and info[2] == 0, n
        assert info[1] <= max(buffer or 16384, 128), n
        order_mattered += held != np.cumsum(a)[-1] if n else 0
    # The data tells orders apart: a plain running sum differs often.
    assert order_mattered > len(LENGTHS) // 4


def test_streamed_sum_of_special_values(core):
    info = np.zeros(3, dtype=np.int64)
    for a in [np.array([-0.0] * 300), np.array([np.inf] * 200 + [-np.inf]), np.array([1.0] * 150 + [np.nan]),
              np.array([1e308] * 140)]:
        held = core.shim_pairwise_sum(a.ctypes.data, len(a))
        streamed = core.shim_pairwise_sum_streamed(a.ctypes.data, len(a), 128, info.ctypes.data)
        assert np.float64(streamed).tobytes() == np.float64(held).tobytes()
        with np.errstate(over="ignore", invalid="ignore"):
            assert np.float64(held).tobytes() == np.add.reduce(a).tobytes()
