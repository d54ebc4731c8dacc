"""NumPy's seeding and bit generators as the native core reproduces them,
against NumPy itself, through a small test-only C shim compiled here."""
import ctypes
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[3]
P = ctypes.c_void_p
I64 = ctypes.c_int64

# Zero, one-word, word boundaries, several words, and seeds longer than the
# four-word pool (their extra words are mixed in afterwards).
SEEDS = [0, 1, 5, 10000, 2**31, 2**32 - 1, 2**32, 2**63 + 7, 2**64 - 1, 2**64 + 5,
         2**100 + 12345, 123456789012345678901234567890, 3**200]


@pytest.fixture(scope="module")
def core(tmp_path_factory):
    cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if cxx is None:
        pytest.skip("no C++ compiler to build the test shim")
    out = tmp_path_factory.mktemp("shim") / "random_core_shim.so"
    cmd = [cxx, "-std=c++17", "-O2", "-shared", "-fPIC", f"-I{ROOT}", f"-I{np.get_include()}",
           str(ROOT / "samplers/framework/random_core.cpp"),
           str(ROOT / "tests/samplers/framework/random_shim.cpp"), "-o", str(out)]
    subprocess.run(cmd, check=True, capture_output=True)
    lib = ctypes.CDLL(str(out))
    lib.shim_pool.argtypes = [P, I64, P]
    for name in ("shim_state32", "shim_state64", "shim_mt_doubles"):
        getattr(lib, name).argtypes = [P, I64, I64, P]
    lib.shim_pcg.argtypes = [P, I64, I64, P, P, P]
    lib.shim_first_legacy.argtypes = [P, I64]
    lib.shim_first_legacy.restype = ctypes.c_double
    lib.shim_entropy_words.argtypes = [ctypes.c_uint64, P, P]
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
