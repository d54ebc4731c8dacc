"""The distances and roundings of the native core against NumPy and SciPy
themselves, through a small test-only C shim compiled here (its
random streams are NumPy's, tested with them in
tests/samplers/framework/test_random_core.py)."""
import ctypes

import numpy as np
import pytest
from scipy.spatial.distance import cdist, pdist

import shim
from oracles import lhs as reference

P = ctypes.c_void_p
I64 = ctypes.c_int64


@pytest.fixture(scope="module")
def core(tmp_path_factory):
    sources = ["samplers/lhs/lhs_core.cpp", "samplers/framework/numpy_arith.cpp", "samplers/framework/random_core.cpp",
               "tests/samplers/lhs/core_shim.cpp"]
    lib = shim.build(tmp_path_factory, "lhs_core_shim", sources)
    lib.shim_pdist.argtypes = [P, I64, I64, P]
    lib.shim_round_to.argtypes = [ctypes.c_int, P, I64, P]
    lib.shim_min_pairwise_distance.argtypes = [P, I64, I64, I64, I64, ctypes.c_int]
    lib.shim_min_pairwise_distance.restype = ctypes.c_double
    return lib


def test_distances_match_pdist_and_cdist(core):
    rng = np.random.default_rng(6)
    for n, c in [(2, 1), (7, 1), (50, 5), (100, 10), (30, 20), (20, 130)]:
        x = rng.random((n, c)) * 100.0 - 50.0
        out = np.empty(n * (n - 1) // 2)
        core.shim_pdist(x.ctypes.data, n, c, out.ctypes.data)
        assert np.array_equal(out, pdist(x))
        if n > 2:
            assert np.array_equal(cdist([x[0, :]], np.delete(x, [0, 1], axis=0)).ravel(), out[1:n - 1])


def planted(rng, n, c):
    """A random design, then the same with its closest pair planted first and
    last, and at two random rows."""
    x = rng.random((n, c)) * 10.0 - 5.0
    yield x
    for a, b in [(0, n - 1), sorted(rng.choice(n, 2, replace=False))]:
        y = x.copy()
        y[b] = y[a] + rng.uniform(-1e-6, 1e-6, c)
        yield y


@pytest.mark.parametrize("tile_rows, block_rows", [(16, 16), (32, 40), (48, 7)])
def test_smallest_distance_whatever_the_tiling_and_vector_width(core, tile_rows, block_rows):
    # Tiles and blocks far smaller than the defaults, so that small designs
    # cross their edges in every way; lanes 1 is the plain scalar form, 2, 4
    # and 8 the vectors (as wide as this processor has).  Column counts: each
    # with a loop of its own below 8, 8 partial sums with and without a rest,
    # a whole leaf, halves.
    rng = np.random.default_rng(9)
    for n, c in [(2, 1), (17, 2), (50, 5), (41, 7), (33, 8), (40, 23), (20, 128), (19, 129), (9, 300)]:
        for x in planted(rng, n, c):
            ref = reference.min_pairwise_distance(x)
            for lanes in (1, 2, 4, 8):
                got = core.shim_min_pairwise_distance(x.ctypes.data, n, c, tile_rows, block_rows, lanes)
                assert got == ref, (n, c, lanes)


def test_smallest_distance_adds_each_pair_in_numpys_order(core):
    # Two rows: the score is the root of one pair's sum, every bit of which
    # shows; coordinates of many magnitudes, so that another order of the
    # additions would round differently.
    rng = np.random.default_rng(10)
    for c in (3, 7, 8, 9, 16, 23, 128, 129, 300, 1000):
        for _ in range(40):
            x = rng.standard_normal((2, c)) * 10.0 ** rng.uniform(-4, 4, (2, c))
            ref = reference.min_pairwise_distance(x)
            for lanes in (1, 2, 4, 8):
                assert core.shim_min_pairwise_distance(x.ctypes.data, 2, c, 0, 0, lanes) == ref, (c, lanes)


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
