"""The random streams and summations of the native core against NumPy and
SciPy themselves, through a small test-only C shim compiled here."""
import ctypes
import shutil
import subprocess

import numpy as np
import pytest
from scipy.spatial.distance import cdist, pdist

from lhs_helpers import ROOT
from oracles.lhs import pairwise_sum

KINDS = [np.random.PCG64, np.random.MT19937, np.random.Philox, np.random.SFC64]
P = ctypes.c_void_p
I64 = ctypes.c_int64


@pytest.fixture(scope="module")
def core(tmp_path_factory):
    cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if cxx is None:
        pytest.skip("no C++ compiler to build the test shim")
    out = tmp_path_factory.mktemp("shim") / "lhs_core_shim.so"
    cmd = [cxx, "-std=c++17", "-O2", "-shared", "-fPIC", f"-I{ROOT}", f"-I{np.get_include()}",
           str(ROOT / "samplers/lhs/lhs_core.cpp"), str(ROOT / "tests/samplers/lhs/core_shim.cpp"), "-o", str(out)]
    subprocess.run(cmd, check=True, capture_output=True)
    lib = ctypes.CDLL(str(out))
    lib.shim_integers.argtypes = [P, ctypes.c_uint64, I64, P]
    lib.shim_random.argtypes = [P, I64, P]
    lib.shim_shuffle.argtypes = [P, I64, P]
    lib.shim_random_interval.argtypes = [P, ctypes.c_uint64]
    lib.shim_random_interval.restype = ctypes.c_uint64
    lib.shim_pairwise_sum.argtypes = [P, I64]
    lib.shim_pairwise_sum.restype = ctypes.c_double
    lib.shim_pdist.argtypes = [P, I64, I64, P]
    lib.shim_round_to.argtypes = [ctypes.c_int, P, I64, P]
    return lib


def same_stream(bitgen_a, bitgen_b):
    return np.array_equal(np.random.Generator(bitgen_a).integers(0, 2**63, 4),
                          np.random.Generator(bitgen_b).integers(0, 2**63, 4))


HIGHS = [1, 2, 3, 7, 10, 100, 1001, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**32 + 1, 3 * 2**32 + 7, 2**53 + 1,
         2**62 + 12345, 2**63 - 1]


@pytest.mark.parametrize("kind", KINDS)
def test_integers_match_generator_integers(core, kind):
    for seed in range(12):
        for high in HIGHS:
            ref_bg, our_bg = kind(seed), kind(seed)
            g = np.random.Generator(ref_bg)
            ref = [int(g.integers(0, high)) for _ in range(40)]
            out = np.empty(40, dtype=np.uint64)
            core.shim_integers(our_bg.ctypes.bit_generator, high, 40, out.ctypes.data)
            assert [int(v) for v in out] == ref, (seed, high)
            assert same_stream(ref_bg, our_bg)


@pytest.mark.parametrize("kind", KINDS)
def test_random_and_shuffle_match_generator(core, kind):
    for seed in range(15):
        for n in (0, 1, 2, 3, 10, 257, 5000):
            ref_bg, our_bg = kind(seed), kind(seed)
            g = np.random.Generator(ref_bg)
            ref_u = g.random(n)
            ref_x = np.arange(n, dtype=float)
            g.shuffle(ref_x)
            u = np.empty(n)
            core.shim_random(our_bg.ctypes.bit_generator, n, u.ctypes.data)
            x = np.arange(n, dtype=float)
            core.shim_shuffle(our_bg.ctypes.bit_generator, n, x.ctypes.data)
            assert np.array_equal(u, ref_u) and np.array_equal(x, ref_x)
            assert same_stream(ref_bg, our_bg)


def test_random_interval_above_32_bits(core):
    # Shuffles of more than 2**32 values cannot be run against NumPy here; the
    # 64-bit branch is checked against the masked rejection written out.
    for seed in range(5):
        for mx in (2**32, 2**32 + 5, 3 * 2**40 + 1, 2**63 + 11, 2**64 - 1):
            ours_bg, ref_bg = np.random.PCG64(seed), np.random.PCG64(seed)
            mask = (1 << mx.bit_length()) - 1
            while True:
                v = int(ref_bg.random_raw()) & mask
                if v <= mx:
                    break
            assert core.shim_random_interval(ours_bg.ctypes.bit_generator, mx) == v
            assert same_stream(ref_bg, ours_bg)


def test_pairwise_sum_is_numpy_summation(core):
    # NumPy's order on every NumPy (oracles.lhs.pairwise_sum); NumPy's own
    # sum gives it for runs of up to 8192 terms, and for any run from 2.3 on.
    one_run = np.lib.NumpyVersion(np.__version__) >= "2.3.0"
    rng = np.random.default_rng(5)
    for n in list(range(0, 300)) + [1000, 8191, 8192, 8193, 19900, 44850, 100003]:
        a = rng.random(n) * 10.0 ** rng.integers(-8, 8, n)
        ours = core.shim_pairwise_sum(a.ctypes.data, n)
        assert ours == pairwise_sum(a), n
        if n <= 8192 or one_run:
            assert ours == a.sum(), n


def test_distances_match_pdist_and_cdist(core):
    rng = np.random.default_rng(6)
    for n, c in [(2, 1), (7, 1), (50, 5), (100, 10), (30, 20), (20, 130)]:
        x = rng.random((n, c)) * 100.0 - 50.0
        out = np.empty(n * (n - 1) // 2)
        core.shim_pdist(x.ctypes.data, n, c, out.ctypes.data)
        assert np.array_equal(out, pdist(x))
        if n > 2:
            assert np.array_equal(cdist([x[0, :]], np.delete(x, [0, 1], axis=0)).ravel(), out[1:n - 1])


@pytest.mark.parametrize("kind, dtype", [(1, np.float32), (2, np.float16)])
def test_rounding_to_narrower_floats_matches_numpy(core, kind, dtype):
    rng = np.random.default_rng(8)
    info = np.finfo(dtype)
    v = np.concatenate([
        rng.standard_normal(20000) * 10.0 ** rng.uniform(-50, 50, 20000),
        # halfway cases, subnormals, the overflow edge, specials
        (np.arange(-3000, 3000) + 0.5) * float(info.smallest_subnormal),
        np.nextafter(np.array([65504.0, 65520.0, 65520.0, float(info.max)]), [np.inf, -np.inf, np.inf, np.inf]),
        [65504.0, 65519.99, 65520.0, 2.0**-24 * 0.5, 2.0**-24 * 1.5, 0.0, -0.0, np.inf, -np.inf],
    ]).astype(float)
    with np.errstate(over="ignore"):
        ref = v.astype(dtype).astype(float)
    out = np.empty_like(v)
    core.shim_round_to(kind, v.ctypes.data, len(v), out.ctypes.data)
    assert np.array_equal(out, ref)
    nan = np.array([np.nan])
    core.shim_round_to(kind, nan.ctypes.data, 1, out.ctypes.data)
    assert np.isnan(out[0])
