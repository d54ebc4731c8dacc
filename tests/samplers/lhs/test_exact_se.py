"""The phi_p criterion, its exchange update and the exchange search, against
the step-by-step NumPy/SciPy search in tests/oracles/lhs.py."""
import os
import sys
import time

import numpy as np
import pytest

from isolated import crashed, run
from lhs_helpers import is_latin, unit
from oracles.lhs import phi_p as literal_phi_p
from oracles.lhs import phi_p_literal

KINDS = [np.random.PCG64, np.random.MT19937, np.random.Philox, np.random.SFC64]


@pytest.fixture
def sampler(LHS):
    s = LHS(4, unit(2))
    s.random_state = np.random.default_rng(123).bit_generator.state
    return s


def test_phi_p_values(sampler):
    assert sampler._phi_p(np.array([[0.0, 0.0], [2.0, 0.0]])) == 0.5
    assert sampler._phi_p(np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])) == pytest.approx(1.0734364, abs=1e-7)
    assert sampler._phi_p(np.array([[0.3, 0.1], [0.3, 0.1], [0.0, 1.0]])) == np.inf
    assert isinstance(sampler._phi_p(np.eye(3)), np.float64)
    assert sampler._phi_p(np.zeros((1, 3))) == 0.0


# NumPy adds a run of more than 8192 terms in one pairwise pass from 2.3 on;
# NumPy 2.2 (what pip gives Python 3.10) adds it buffer by buffer.
NUMPY_SUMS_ONE_RUN = np.lib.NumpyVersion(np.__version__) >= "2.3.0"


@pytest.mark.parametrize("p", [10, 3, 2.5, 1, -0.5, -2, 0.5, np.float64(10)])
def test_phi_p_is_exact_against_the_oracle(sampler, p):
    # Exact on every NumPy against oracles.lhs.phi_p: SciPy's distances,
    # NumPy's array power (the library calls NumPy's own float64 loop: its
    # vector code and the C library's pow differ in the last bit for a few
    # percent of the inputs) and NumPy's pairwise order of summation.  Against
    # the sum as written, (D ** -p).sum(), exact where NumPy adds the pairs in
    # one run, and a few units in the last place apart on NumPy 2.2.
    rng = np.random.default_rng(7)
    for shape in [(2, 1), (9, 2), (40, 5), (150, 8), (300, 3)]:
        x = rng.random(shape) * rng.uniform(0.1, 50.0)
        ours = sampler._phi_p(x, p=p)
        assert ours == literal_phi_p(x, p)
        pairs = shape[0] * (shape[0] - 1) // 2
        if NUMPY_SUMS_ONE_RUN or pairs <= 8192:
            assert ours == phi_p_literal(x, p)
        else:
            np.testing.assert_array_max_ulp(ours, phi_p_literal(x, p), maxulp=4)


def test_large_design_and_its_phi_p_are_bit_exact(LHS, reference):
    # 1500 points: 1,124,250 pairs, whose sum crosses every cut of the
    # summation (runs of 8 and leaves of 128 terms, NumPy's buffer of 8192,
    # the refills of the streamed terms) many times and at many offsets.  The
    # search starts from phi_p of this size too.
    vlim = unit(3)
    s = LHS(1500, vlim)
    design = s.generate_samples()
    ref, hist = reference.default_design(1500, vlim)
    assert np.array_equal(design, ref)
    start = reference.lhs_basic(3, 1500, reference.randomstate_to_generator(s.random_state))
    assert s._phi_p(start).tobytes() == np.float64(hist["PhiP"][0]).tobytes()
    # The root of phi_p hides most last bits of a sum of like terms; small
    # exponents and tight clusters of rows (distances over many decades) let
    # an order of summation other than NumPy's show.
    rng = np.random.default_rng(4)
    clusters = np.repeat(rng.random((150, 3)), 10, axis=0) + rng.random((1500, 3)) * 1e-6
    for x in (design, start, clusters):
        for p in (10, 3, 1, -1, -2):
            assert s._phi_p(x, p=p).tobytes() == np.float64(literal_phi_p(x, p)).tobytes(), p
    assert s._phi_p(design.tolist()).tobytes() == np.float64(literal_phi_p(design)).tobytes()


DISTANCES_UNDER_A_MEMORY_LIMIT = """
    import resource
    import numpy as np
    from Zorvane.samplers import LHS

    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    # 10,000 points have 49,995,000 pairs: their distances alone would take
    # 381 MiB.  The process may grow by 256 MiB.
    limit = vm_size() + 256 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    s = LHS(10000, np.array([[0.0, 1.0]] * 3))
    design = s.generate_samples()
    print(s._phi_p(design.tolist()) > 0, s._min_pairwise_distance(design) > 0)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the memory limit is set through Linux's /proc")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers reserve address space of their own")
def test_large_design_never_holds_all_distances():
    proc = run(DISTANCES_UNDER_A_MEMORY_LIMIT, env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["True", "True"]


def test_phi_p_other_inputs(sampler):
    x = np.arange(12).reshape(6, 2) ** 2
    assert sampler._phi_p(x) == literal_phi_p(x)
    f32 = np.random.default_rng(1).random((7, 3)).astype(np.float32)
    assert sampler._phi_p(f32) == literal_phi_p(f32)
    rows = [[0.0, 1.0], [2.0, 0.5], [1.0, 1.0]]
    assert sampler._phi_p(rows) == literal_phi_p(rows)
    assert sampler._phi_p(np.asfortranarray(np.random.default_rng(2).random((8, 3)))) == literal_phi_p(
        np.random.default_rng(2).random((8, 3)))
    with pytest.raises(ZeroDivisionError):
        sampler._phi_p(np.eye(3), p=0)
    with pytest.raises(ValueError):
        sampler._phi_p(np.zeros(4))
    # Zero columns take no memory, yet their n(n - 1)/2 distances would not
    # fit (the count wraps around in 64 bits).
    with pytest.raises(MemoryError):
        sampler._phi_p(np.zeros((2**32 + 1, 0)))


@pytest.mark.parametrize("kind", KINDS)
def test_phi_p_transfer_matches_reference(sampler, reference, kind):
    rng = np.random.default_rng(11)
    for trial in range(25):
        n, c = rng.integers(3, 40), rng.integers(1, 6)
        x = rng.random((n, c))
        k = int(rng.integers(0, c))
        fixed = list(rng.choice(n, size=int(rng.integers(0, n - 1)), replace=False))
        sampler.random_state = kind(trial).state
        phi = literal_phi_p(x)
        x_ref = x.copy()
        ref = reference.phi_p_transfer(x_ref, k, phi, 10, fixed, reference.randomstate_to_generator(kind(trial).state))
        value = sampler._phi_p_transfer(x, k, phi, 10, fixed)
        assert value == ref and np.array_equal(x, x_ref)
        assert value == pytest.approx(literal_phi_p(x), rel=1e-6)


def test_phi_p_transfer_exchanges_within_one_column(sampler):
    x = np.random.default_rng(3).random((10, 3))
    before = x.copy()
    sampler._phi_p_transfer(x, 1, sampler._phi_p(x), 10, [])
    assert np.array_equal(x[:, [0, 2]], before[:, [0, 2]])
    assert sorted(x[:, 1]) == sorted(before[:, 1]) and (x[:, 1] != before[:, 1]).sum() == 2
    x = np.random.default_rng(3).random((5, 2))
    before = x.copy()
    sampler._phi_p_transfer(x, -1, sampler._phi_p(x), 10, np.array([0, 2, 4]))
    assert x[1, 1] == before[3, 1] and x[3, 1] == before[1, 1]
    two = np.array([[0.0, 0.0], [1.0, 2.0]])
    assert sampler._phi_p_transfer(two, 0, 0.75, 10, []) == 0.75
    assert np.array_equal(two, [[1.0, 0.0], [0.0, 2.0]])


def test_phi_p_transfer_needs_two_movable_rows(sampler):
    x = np.random.default_rng(3).random((4, 2))
    for fixed in ([0, 1, 2], [0, 1, 2, 3], range(4)):
        with pytest.raises(ValueError, match="^at least two rows outside fixed_index are needed for an exchange$"):
            sampler._phi_p_transfer(x, 0, 1.0, 10, fixed)
    with pytest.raises(ValueError, match="at least two rows"):
        sampler._phi_p_transfer(np.zeros((1, 2)), 0, 1.0, 10, [])
    with pytest.raises(IndexError):
        sampler._phi_p_transfer(x, 2, 1.0, 10, [])


def compare_search(sampler, reference, xf, state, **kw):
    sampler.random_state = state
    kw.setdefault("return_hist", True)
    ours, hist = sampler._optimize_exact_se(xf, **kw)
    ref, ref_hist = reference.optimize_exact_se(xf, state, **kw)
    assert np.array_equal(ours, ref)
    assert list(hist) == ["PhiP", "T", "proba"]
    for key in hist:
        assert np.array_equal(np.asarray(hist[key], dtype=float), np.asarray(ref_hist[key], dtype=float)), key
    return ours, hist


@pytest.mark.parametrize("ns, nx, seed", [
    (2, 2, 0), (3, 1, 1), (5, 2, 2), (8, 3, 3), (12, 2, 4), (20, 4, 5), (25, 5, 6), (40, 3, 7), (60, 6, 8),
])
@pytest.mark.parametrize("kind", KINDS)
def test_search_matches_reference(sampler, reference, ns, nx, seed, kind):
    xf = reference.lhs_basic(nx, ns, np.random.default_rng(seed))
    before = xf.copy()
    compare_search(sampler, reference, xf, kind(seed).state,
                   outer_loop=min(int(1.5 * nx), 30), inner_loop=min(20 * nx, 100))
    assert np.array_equal(xf, before)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("case", ["centred", "duplicates", "large", "tol0", "p4", "p2.5", "fixed", "defaults",
                                  "no inner steps"])
def test_search_matches_reference_on_hard_cases(sampler, reference, case):
    # Centred designs make many trial values tie exactly (the first must
    # win); duplicate rows give infinite phi_p; large coordinates and other
    # exponents leave the estimates and take every trial exactly; without
    # inner steps only the threshold moves, and jj is never used.
    rng = np.random.default_rng(5)
    xf = reference.lhs_basic(3, 15, rng)
    kw = dict(outer_loop=4, inner_loop=30)
    if case == "centred":
        xf = reference.lhs_basic(3, 15, rng, centered=True)
    elif case == "duplicates":
        xf[3] = xf[7]
    elif case == "large":
        xf = xf * 1e20
    elif case == "tol0":
        kw["tol"] = 0.0
    elif case == "p4":
        kw["p"] = 4
    elif case == "p2.5":
        kw["p"] = 2.5
    elif case == "fixed":
        kw["fixed_index"] = np.array([0, 3, 4, 14, 99])
    elif case == "defaults":
        kw = {}
    elif case == "no inner steps":
        kw = dict(outer_loop=3, inner_loop=-1, jj=-1)
    compare_search(sampler, reference, xf, np.random.MT19937(3).state, **kw)


@pytest.mark.parametrize("ns, nx, seed", [(100, 10, 11), (97, 9, 12)])
def test_default_sized_search_matches_reference(sampler, reference, ns, nx, seed):
    # The size the default design is timed at, and one whose rows are no
    # multiple of any vector width.
    xf = reference.lhs_basic(nx, ns, np.random.default_rng(seed))
    compare_search(sampler, reference, xf, np.random.PCG64(seed).state,
                   outer_loop=min(int(1.5 * nx), 30), inner_loop=min(20 * nx, 100))


def test_search_on_many_rows(sampler, reference):
    xf = reference.lhs_basic(2, 2001, np.random.default_rng(1))
    compare_search(sampler, reference, xf, np.random.PCG64(1).state, outer_loop=1, inner_loop=2, jj=3)


def test_search_history_and_threshold(sampler, reference):
    xf = reference.lhs_basic(3, 10, np.random.default_rng(0))
    t0 = 0.01
    out, hist = compare_search(sampler, reference, xf, np.random.PCG64(0).state, t0=t0, outer_loop=5,
                               inner_loop=12)
    assert len(hist["PhiP"]) == 1 + 5 * 12 and len(hist["T"]) == len(hist["proba"]) == 5 * 12
    assert np.all(np.diff(hist["PhiP"]) <= 0)
    assert hist["T"][:12] == [t0] * 12 and hist["T"][0] is t0
    assert hist["PhiP"][-1] == pytest.approx(sampler._phi_p(out), rel=1e-9)
    assert is_latin(out)
    for o in range(1, 5):
        T_prev, T = hist["T"][12 * (o - 1)], hist["T"][12 * o]
        pa = hist["proba"][12 * (o - 1)]
        assert T in (T_prev, 0.8 * T_prev, T_prev / 0.8)
        if pa < 0.1:
            assert T == T_prev / 0.8


@pytest.mark.parametrize("t0", [np.float32(0.01), np.float16(0.02), np.int64(1), 1, np.float64(0.01)])
def test_thresholds_are_computed_in_the_type_of_t0(sampler, reference, t0):
    # 0.8 * T and the other updates round as the type of t0 rounds (float32
    # stays float32 under NumPy's promotion rules), and the history holds
    # the objects those operations give.
    xf = reference.lhs_basic(3, 12, np.random.default_rng(0))
    state = np.random.PCG64(3).state
    _, hist = compare_search(sampler, reference, xf, state, t0=t0, outer_loop=6, inner_loop=10)
    _, ref_hist = reference.optimize_exact_se(xf, state, t0=t0, outer_loop=6, inner_loop=10, return_hist=True)
    assert [type(v) for v in hist["T"]] == [type(v) for v in ref_hist["T"]]


def test_search_keeps_fixed_rows_and_column_values(sampler, reference):
    xf = reference.lhs_basic(4, 12, np.random.default_rng(2))
    fixed = [1, 5, 6, 11]
    sampler.random_state = np.random.default_rng(2).bit_generator.state
    out = sampler._optimize_exact_se(xf, outer_loop=3, inner_loop=20, fixed_index=fixed)
    assert np.array_equal(out[fixed], xf[fixed])
    assert all(sorted(out[:, j]) == sorted(xf[:, j]) for j in range(4))


def test_search_without_moves_returns_a_view(sampler):
    xf = np.random.default_rng(0).random((5, 2))
    phi = sampler._phi_p(xf)
    for kw in (dict(outer_loop=0), dict(fixed_index=[0, 1, 2, 3, 7]), dict(fixed_index=range(5))):
        out, hist = sampler._optimize_exact_se(xf, return_hist=True, **kw)
        assert np.shares_memory(out, xf) and np.array_equal(out, xf)
        assert hist == {"PhiP": [phi], "T": [], "proba": []}


def test_search_errors(sampler, LHS):
    xf = np.random.default_rng(0).random((5, 2))
    with pytest.raises(ZeroDivisionError):
        sampler._optimize_exact_se(xf, outer_loop=1, inner_loop=0)
    with pytest.raises(ValueError):
        sampler._optimize_exact_se(xf, outer_loop=1, inner_loop=1, jj=0)
    with pytest.raises(AttributeError):
        LHS(3, unit(2))._optimize_exact_se(xf)
    sampler.random_state = {"bit_generator": "Nope"}
    with pytest.raises(ValueError, match="^Unsupported PRNG type: Nope$"):
        sampler._optimize_exact_se(xf)


def test_exactse(LHS, reference):
    s = LHS(10, unit(2))
    s.generate_samples()
    a = s._exactse(2, 10)
    assert a.shape == (10, 2) and is_latin(a)
    assert np.array_equal(a, s._exactse(2, 10))
    ref, hist = reference.exactse(s.random_state, 2, 10)
    assert np.array_equal(a, ref) and len(hist["PhiP"]) == 1 + 3 * 40
    p0 = reference.lhs_basic(2, 6, np.random.default_rng(0))
    out = s._exactse(2, 6, fixed_index=[0, 1], p0=p0)
    assert isinstance(s.random_state, np.random.RandomState)
    assert np.array_equal(out[:2], p0[:2])
    assert LHS._exactse.__defaults__ == ([], [])


@pytest.mark.parametrize("ns, nx, seed", [(5, 1, 1), (9, 2, 10000), (16, 3, 2), (30, 4, 3), (24, 6, 4)])
def test_default_design_matches_reference(LHS, reference, ns, nx, seed):
    vlim = np.column_stack([np.arange(nx) - 1.0, np.arange(nx) * 2.0 + 1.0])
    s = LHS(ns, vlim)
    s.options["randomness"] = seed
    ref, _ = reference.default_design(ns, vlim, seed)
    assert np.array_equal(s.generate_samples(), ref)


def test_subclass_phi_p_is_called_through_the_object(LHS):
    seen = []

    class Spy(LHS):
        def _phi_p(self, x, p=10):
            seen.append(p)
            return super()._phi_p(x, p=p)

    s = Spy(6, unit(2))
    s.generate_samples()
    assert seen == [10, 10]  # the start threshold, then the start value
    s._optimize_exact_se(np.random.default_rng(0).random((4, 2)), t0=1.0, p=3, outer_loop=1, inner_loop=1)
    assert seen == [10, 10, 3]


@pytest.mark.skipif(not hasattr(__import__("signal"), "setitimer"), reason="needs signal.setitimer")
def test_long_search_can_be_interrupted(sampler):
    import signal

    def stop(signum, frame):
        raise KeyboardInterrupt

    xf = np.random.default_rng(0).random((300, 4))
    previous = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        with pytest.raises(KeyboardInterrupt):
            sampler._optimize_exact_se(xf, outer_loop=3000, inner_loop=100)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The generator was released: the next search runs.
    out = sampler._optimize_exact_se(xf, outer_loop=1, inner_loop=2)
    assert out.shape == xf.shape


def test_transfer_and_search_on_other_dtypes(sampler, reference):
    ints = np.array([[0, 5], [3, 1], [6, 4], [2, 2], [5, 6], [1, 3], [4, 0]])
    x, x_ref = ints.copy(), ints.copy()
    sampler.random_state = np.random.PCG64(4).state
    phi = literal_phi_p(ints)
    ref = reference.phi_p_transfer(x_ref, 1, phi, 10, [], reference.randomstate_to_generator(np.random.PCG64(4).state))
    assert sampler._phi_p_transfer(x, 1, phi, 10, []) == ref and np.array_equal(x, x_ref) and x.dtype == ints.dtype
    out = sampler._optimize_exact_se(ints, outer_loop=2, inner_loop=10)
    assert out.dtype == ints.dtype and all(sorted(out[:, j]) == sorted(ints[:, j]) for j in range(2))
    f32 = np.random.default_rng(0).random((6, 2)).astype(np.float32)
    before = f32.copy()
    sampler._phi_p_transfer(f32, 0, sampler._phi_p(f32), 10, [])
    assert f32.dtype == np.float32 and sorted(f32[:, 0]) == sorted(before[:, 0])
    with pytest.raises(TypeError):
        sampler._phi_p_transfer(np.ones((4, 2), dtype=bool), 0, 1.0, 10, [])
    with pytest.raises(TypeError):
        sampler._phi_p_transfer([[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]], 0, 1.0, 10, [])
    with pytest.raises(IndexError):
        sampler._phi_p_transfer(np.zeros(4), 0, 1.0, 10, [])
    with pytest.raises(AttributeError):  # a list has no shape to count rows by
        sampler._optimize_exact_se([[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]], outer_loop=1, inner_loop=1)
    ro = np.random.default_rng(0).random((5, 2))
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        sampler._phi_p_transfer(ro, 0, sampler._phi_p(ro), 10, [])


@pytest.mark.parametrize("dtype, scale", [
    (np.float32, 1.0), (np.float32, 3e12), (np.float32, 1e-9), (np.float16, 1.0), (np.float16, 60.0),
    (np.int64, 1000), (np.int32, 100),
])
def test_other_dtypes_match_reference(sampler, reference, dtype, scale):
    # NumPy forms the column offsets of an exchange, and their squares, in the
    # design's own type; only the distances are float64.
    xf = (reference.lhs_basic(3, 14, np.random.default_rng(6)) * scale).astype(dtype)
    compare_search(sampler, reference, xf, np.random.PCG64(5).state, outer_loop=3, inner_loop=30)
    for seed in range(20):
        x, x_ref = xf.copy(), xf.copy()
        state = np.random.SFC64(seed).state
        sampler.random_state = state
        phi = literal_phi_p(xf)
        ref = reference.phi_p_transfer(x_ref, seed % 3, phi, 10, [], reference.randomstate_to_generator(state))
        assert sampler._phi_p_transfer(x, seed % 3, phi, 10, []) == ref and np.array_equal(x, x_ref)


@pytest.mark.parametrize("fixed", [
    [1, 4.0, np.int64(6), 99, -1], (2, 3), np.array([1.0, 4.5, 7]), np.array([True, False]), range(3, 6),
])
def test_fixed_index_forms(sampler, reference, fixed):
    xf = reference.lhs_basic(2, 10, np.random.default_rng(3))
    compare_search(sampler, reference, xf, np.random.SFC64(2).state, outer_loop=2, inner_loop=10, fixed_index=fixed)


@pytest.mark.parametrize("fixed", [np.array([[0, 5], [9, 9]]), [np.array(2), 8]])
def test_unhashable_fixed_index(sampler, fixed):
    # The count of fixed rows goes through set(fixed_index), as written.
    with pytest.raises(TypeError):
        sampler._optimize_exact_se(np.random.default_rng(0).random((6, 2)), fixed_index=fixed)


def test_oversized_trial_counts_are_refused_in_plain_words(sampler):
    xf = np.random.default_rng(0).random((5, 2))
    with pytest.raises(MemoryError, match="^jj, the number of trials per exchange step, is too large to be held "
                                          "in memory$"):
        sampler._optimize_exact_se(xf, jj=2**62, outer_loop=1, inner_loop=1)
    with pytest.raises(OverflowError):
        sampler._optimize_exact_se(xf, jj=2**64, outer_loop=1, inner_loop=1)
    assert sampler._optimize_exact_se(xf, outer_loop=1, inner_loop=1).shape == (5, 2)


@pytest.mark.parametrize("method", ["_phi_p", "_min_pairwise_distance"])
def test_long_distance_loops_answer_ctrl_c(sampler, alarm, method):
    # All pairs of 2500 rows of 4000 columns: seconds of work (about ten on
    # the machines this runs on).  Ctrl-C must end it well before that.
    x = np.random.default_rng(0).random((2500, 4000))
    alarm(0.05)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        getattr(sampler, method)(x)
    assert time.monotonic() - start < 3.0
    assert getattr(sampler, method)(x[:3]) > 0


SEARCH_IN_A_THREAD = """
    import os, signal, threading, time
    import numpy as np
    from Zorvane.samplers import LHS

    # Ctrl-C as a terminal delivers it, even where the test runner was
    # started with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    l = LHS(400, np.array([[0.0, 1.0]] * 30))
    l.random_state = np.random.default_rng(1).bit_generator.state
    X = np.random.default_rng(0).random((400, 30))
    running = threading.Event()

    def search():
        running.set()
        l._optimize_exact_se(X, outer_loop=100000)

    t = threading.Thread(target=search, daemon={daemon})
    t.start()
    running.wait()
    time.sleep(0.3)
    {ending}
"""


def test_interpreter_exit_while_a_search_runs_in_a_thread():
    # The main thread returns while a daemon thread searches: the interpreter
    # ends that thread as it finalizes.
    proc = run(SEARCH_IN_A_THREAD.format(daemon=True, ending='print("main returns")'))
    assert proc.returncode == 0 and "main returns" in proc.stdout, proc.stderr[-2000:]
    assert not crashed(proc), proc.stderr[-2000:]


def test_ctrl_c_while_joining_a_search_thread():
    # Ctrl-C reaches the main thread while it waits for a worker that
    # searches: the KeyboardInterrupt ends the program, and the worker with
    # it.  (Python 3.13 waits for the worker once more as it exits; a second
    # Ctrl-C ends that wait.)
    ending = """
    def press_ctrl_c(times):
        for _ in range(times):
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=press_ctrl_c, args=(2,), daemon=True).start()
    t.join()"""
    proc = run(SEARCH_IN_A_THREAD.format(daemon=False, ending=ending))
    assert proc.returncode in (-2, 130) and "KeyboardInterrupt" in proc.stderr, proc.stderr[-2000:]
    assert not crashed(proc), proc.stderr[-2000:]
