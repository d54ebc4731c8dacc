"""NumPy's random-stream algorithms as the native core reproduces them
(seeding, bit generators, and the Generator and RandomState methods the
samplers draw with), against NumPy itself, through a small test-only C shim
compiled here."""
import ctypes

import numpy as np
import pytest

import shim

P = ctypes.c_void_p
I64 = ctypes.c_int64
D = ctypes.c_double

# Zero, one-word, word boundaries, several words, and seeds longer than the
# four-word pool (their extra words are mixed in afterwards).
SEEDS = [0, 1, 5, 10000, 2**31, 2**32 - 1, 2**32, 2**63 + 7, 2**64 - 1, 2**64 + 5,
         2**100 + 12345, 123456789012345678901234567890, 3**200]
KINDS = [np.random.PCG64, np.random.MT19937, np.random.Philox, np.random.SFC64]


@pytest.fixture(scope="module")
def core(tmp_path_factory):
    lib = shim.build(tmp_path_factory, "random_core_shim",
                     ["samplers/framework/random_core.cpp", "tests/samplers/framework/random_shim.cpp"])
    lib.shim_pool.argtypes = [P, I64, P]
    for name in ("shim_state32", "shim_state64", "shim_mt_doubles"):
        getattr(lib, name).argtypes = [P, I64, I64, P]
    lib.shim_pcg.argtypes = [P, I64, I64, P, P, P]
    lib.shim_first_legacy.argtypes = [P, I64]
    lib.shim_first_legacy.restype = D
    lib.shim_entropy_words.argtypes = [ctypes.c_uint64, P, P]
    lib.shim_integers.argtypes = [P, ctypes.c_uint64, I64, P]
    lib.shim_random.argtypes = [P, I64, P]
    lib.shim_shuffle.argtypes = [P, I64, P]
    lib.shim_random_interval.argtypes = [P, ctypes.c_uint64]
    lib.shim_random_interval.restype = ctypes.c_uint64
    lib.shim_legacy_uniform.argtypes = [P, D, D, I64, P]
    lib.shim_searchsorted.argtypes = [P, I64, P, I64, ctypes.c_int, P]
    lib.shim_is_sorted.argtypes = [P, I64]
    return lib


def words(value):
    out = []
    while True:
        out.append(value & 0xFFFFFFFF)
        value >>= 32
        if value == 0:
            return np.array(out, dtype=np.uint32)


@pytest.mark.parametrize("seed", SEEDS)
def test_seed_sequence_pool_and_state(core, seed):
    w = words(seed)
    ss = np.random.SeedSequence(seed)
    pool = np.zeros(4, np.uint32)
    core.shim_pool(w.ctypes.data, len(w), pool.ctypes.data)
    np.testing.assert_array_equal(pool, ss.pool)
    s32 = np.zeros(700, np.uint32)
    core.shim_state32(w.ctypes.data, len(w), len(s32), s32.ctypes.data)
    np.testing.assert_array_equal(s32, ss.generate_state(len(s32)))
    s64 = np.zeros(9, np.uint64)
    core.shim_state64(w.ctypes.data, len(w), len(s64), s64.ctypes.data)
    np.testing.assert_array_equal(s64, ss.generate_state(len(s64), np.uint64))


@pytest.mark.parametrize("seed", SEEDS)
def test_mt19937_legacy_doubles_cross_the_state_refill(core, seed):
    w = words(seed)
    out = np.zeros(1500, np.float64)  # past two refills of the 624-word state
    core.shim_mt_doubles(w.ctypes.data, len(w), len(out), out.ctypes.data)
    ref = np.random.RandomState(np.random.MT19937(np.random.SeedSequence(seed))).rand(len(out))
    np.testing.assert_array_equal(out, ref)
    first = np.random.RandomState(np.random.MT19937(np.random.SeedSequence(seed))).rand()
    assert core.shim_first_legacy(w.ctypes.data, len(w)) == first


@pytest.mark.parametrize("seed", SEEDS)
def test_pcg64_through_the_bitgen_view(core, seed):
    w = words(seed)
    k = 25
    raw, u32, dbl = np.zeros(k, np.uint64), np.zeros(k, np.uint32), np.zeros(k, np.float64)
    core.shim_pcg(w.ctypes.data, len(w), k, raw.ctypes.data, u32.ctypes.data, dbl.ctypes.data)
    bg = np.random.PCG64(np.random.SeedSequence(seed))
    np.testing.assert_array_equal(raw, bg.random_raw(k))
    # NumPy hands out the two halves of a 64-bit word as 32-bit draws, low
    # half first, then doubles from fresh words.
    np.testing.assert_array_equal(u32, np.random.Generator(bg).integers(0, 2**32, size=k, dtype=np.uint32,
                                                                         endpoint=False))
    np.testing.assert_array_equal(dbl, np.random.Generator(bg).random(k))


@pytest.mark.parametrize("seed", [0, 1, 2**32 - 1, 2**32, 2**64 - 1])
def test_entropy_words_split_as_numpy_does(core, seed):
    out = np.zeros(2, np.uint32)
    n = I64(0)
    core.shim_entropy_words(seed, out.ctypes.data, ctypes.byref(n))
    np.testing.assert_array_equal(out[: n.value], words(seed))
    assert np.random.SeedSequence(seed).pool.tolist() == np.random.SeedSequence(
        [int(x) for x in out[: n.value]]).pool.tolist()


# ---------------------------------------------------------------------------
# Generator and RandomState methods over a bit generator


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


@pytest.mark.parametrize("kind", KINDS)
def test_legacy_uniform_matches_random_state_uniform(core, kind):
    for seed in range(5):
        for low, high in [(0.0, 1.0), (-0.1, 0.1), (-1.0, 1.0), (3.0, -2.5), (1e300, -1e300)]:
            ref_bg, our_bg = kind(seed), kind(seed)
            ref = np.random.RandomState(ref_bg).uniform(low, high, 50)
            out = np.empty(50)
            core.shim_legacy_uniform(our_bg.ctypes.bit_generator, low, high, 50, out.ctypes.data)
            assert np.array_equal(out, ref)
            assert same_stream(ref_bg, our_bg)


@pytest.mark.parametrize("side", ["left", "right"])
def test_searchsorted_answers_as_numpy(core, side):
    # Sorted input only: on unsorted input NumPy's answer is its bisection's accident, and NumPy 2.5 changed it.
    rng = np.random.default_rng(9)
    arrays = [np.array([]), np.array([1.0]), np.sort(rng.random(100)), np.cumsum(rng.integers(0, 3, 50) * 0.25),
              np.array([0.0, 0.5, np.nan, np.nan]), np.array([-0.0, 0.0, 0.0]), np.array([-np.inf, 1.0, np.inf])]
    for c in arrays:
        assert core.shim_is_sorted(c.ctypes.data, len(c))
        keys = np.concatenate([c, rng.random(20), [-np.inf, np.inf, np.nan, -0.0, 0.0, 2.0]])
        out = np.empty(len(keys), dtype=np.int64)
        core.shim_searchsorted(c.ctypes.data, len(c), keys.ctypes.data, len(keys), side == "right", out.ctypes.data)
        assert out.tolist() == [int(np.searchsorted(c, k, side=side)) for k in keys], c


@pytest.mark.parametrize("c, expect", [
    ([], True), ([3.0], True), ([1.0, 1.0, 2.0], True), ([0.0, -0.0], True), ([1.0, np.nan, np.nan], True),
    ([2.0, 1.0], False), ([np.nan, 0.0], False), ([0.0, np.nan, 1.0], False), ([1.0, 2.0, 3.0, 2.5], False),
])
def test_sorted_in_numpys_float_order(core, c, expect):
    c = np.array(c, dtype=np.float64)
    assert bool(core.shim_is_sorted(c.ctypes.data, len(c))) is expect
