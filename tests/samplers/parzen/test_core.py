"""The Parzen samplers' numeric core against NumPy itself, through a small
test-only C shim compiled here: the weighted choice of a fresh generator,
NumPy's reductions and clipping, and the bounds that settle candidates
without the exact density sums."""
import ctypes

import numpy as np
import pytest

import shim

P = ctypes.c_void_p
I64 = ctypes.c_int64
D = ctypes.c_double


@pytest.fixture(scope="module")
def core(tmp_path_factory):
    sources = ["samplers/parzen/parzen_core.cpp", "samplers/framework/random_core.cpp",
               "samplers/framework/numpy_arith.cpp", "siblings/native/kernel_core.cpp",
               "tests/samplers/parzen/core_shim.cpp"]
    lib = shim.build(tmp_path_factory, "parzen_core_shim", sources)
    lib.shim_rank_probabilities.argtypes = [I64, P]
    lib.shim_check.argtypes = [P, I64, D]
    lib.shim_choice.argtypes = [P, I64, P, I64, P]
    lib.shim_first_uniform.argtypes = [ctypes.c_uint64]
    lib.shim_first_uniform.restype = D
    lib.shim_mixture_mean.argtypes = [P, I64, I64, P]
    lib.shim_kernel_means.argtypes = [P, I64, I64, P]
    lib.shim_fit_values.argtypes = [P, I64, I64, P]
    lib.shim_clip.argtypes = [P, P, P, I64, P]
    lib.shim_mixture_draw.argtypes = [P, I64, P, P, I64, P, I64, P, P, I64, P]
    lib.shim_gaussian_bounded.argtypes = [P, D, P, I64, I64, P, P]
    lib.shim_gaussian_bounded.restype = D
    lib.shim_gaussian_exact.argtypes = [P, D, P, I64, I64, P, P]
    lib.shim_density_bounds.argtypes = [D, D, I64, I64, P, P]
    lib.shim_score_bounds.argtypes = [D, D, D, D, P, P]
    lib.shim_ratio.argtypes = [D, D]
    lib.shim_ratio.restype = D
    return lib


def ptr(a):
    return a.ctypes.data


def bitwise(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


# ---------------------------------------------------------------------------
# Base points: default_rng(seed).choice(a, p=p, size=1)
# ---------------------------------------------------------------------------

SEEDS = [0, 1, 2, 7, 10000, 10001, 2**31, 2**32 - 1, 2**32, 2**40 + 3, 2**63, 2**64 - 1]


def probability_vectors():
    rng = np.random.default_rng(42)
    for n in [1, 2, 3, 5, 8, 17, 100, 1000, 4097]:
        p = np.arange(1, n + 1, dtype=float)
        yield p / np.sum(p)
        q = rng.random(n)
        yield q / q.sum()
        q = rng.random(n) ** 8
        q[rng.random(n) < 0.3] = 0.0
        if q.sum() > 0:
            yield q / q.sum()
    yield np.array([0.0, 0.0, 1.0, 0.0])
    yield np.array([1.0, 0.0])
    yield np.array([0.5, 0.5 + 1e-9])          # within NumPy's tolerance


@pytest.mark.parametrize("p", list(probability_vectors()), ids=lambda p: f"n{len(p)}")
def test_weighted_choice_picks_numpys_rows(core, p):
    seeds = np.array(SEEDS + list(range(100, 400)), dtype=np.uint64)
    got = np.empty(len(seeds), dtype=np.int64)
    core.shim_choice(ptr(p), len(p), ptr(seeds), len(seeds), ptr(got))
    rows = np.arange(len(p) * 2).reshape(len(p), 2)
    for s, idx in zip(seeds, got):
        g = np.random.default_rng(int(s))
        assert g.choice(rows, p=p, size=1)[0][0] // 2 == idx, int(s)


@pytest.mark.parametrize("n", [1, 2, 3, 10, 200, 12345])
def test_rank_probabilities_and_first_uniform(core, n):
    out = np.empty(n)
    core.shim_rank_probabilities(n, ptr(out))
    p = np.arange(1, n + 1, dtype=float)
    assert bitwise(out, p / np.sum(p))
    for s in SEEDS:
        assert core.shim_first_uniform(s) == np.random.default_rng(s).random()


# 0 ok, 1 NaN, 2 negative, 3 not normalised: whenever NumPy refuses p, the
# core says so (and NumPy words the error).
@pytest.mark.parametrize("p, status", [
    ([0.25, 0.75], 0),
    ([0.5, 0.5 + 1e-9], 0),
    ([0.5, 0.5 + 1e-7], 3),
    ([0.5, np.nan, 0.5], 1),
    ([np.inf, -np.inf], 1),
    ([1.5, -0.5], 2),
    ([0.5, -0.0, 0.5], 0),
    ([0.3, 0.3], 3),
    ([np.inf, 0.0], 3),
    ([0.0, 0.0], 3),
])
def test_probability_checks_agree_with_numpy(core, p, status):
    p = np.array(p, dtype=float)
    atol = np.sqrt(np.finfo(np.float64).eps)
    assert core.shim_check(ptr(p), len(p), atol) == status
    rows = np.arange(len(p))
    if status:
        with pytest.raises(ValueError):
            np.random.default_rng(0).choice(rows, p=p, size=1)
    else:
        np.random.default_rng(0).choice(rows, p=p, size=1)


# ---------------------------------------------------------------------------
# Density reductions, clipping, the draw
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("L", [1, 2, 3, 7, 8, 9, 17, 130])
@pytest.mark.parametrize("n", [1, 2, 3, 8, 129, 1000, 8192, 70001])
def test_kernel_means_are_numpys_nanmean(core, L, n):
    rng = np.random.default_rng(L * 1000 + n)
    K = rng.random((L, n)) * 10.0 ** rng.uniform(-8, 8, (L, n))
    K[rng.random((L, n)) < 0.1] = -0.0
    m = np.empty(n)
    assert core.shim_kernel_means(ptr(K), L, n, ptr(m)) == 1
    assert bitwise(m, np.nanmean(K, axis=0))
    # One pairwise run equals NumPy's mean while the run fits NumPy's buffer
    # (longer runs NumPy sums in buffer-sized pieces in some releases).
    out = np.zeros(1)
    assert core.shim_mixture_mean(ptr(K), L, n, ptr(out)) == 1
    expected = float(np.mean(np.nan_to_num(np.nanmean(K, axis=0), nan=0.0, posinf=0.0, neginf=0.0)))
    if n <= np.getbufsize():
        assert bitwise(out[0], expected)
    assert out[0] == pytest.approx(expected, rel=1e-13)


def test_mixture_mean_reports_an_overflow(core):
    K = np.full((2, 3), 1.5e308)
    out = np.zeros(1)
    assert core.shim_mixture_mean(ptr(K), 2, 3, ptr(out)) == 0
    K = np.full((1, 4), 1.5e308)
    assert core.shim_mixture_mean(ptr(K), 1, 4, ptr(out)) == 0


@pytest.mark.parametrize("vals, n", [
    ([1.0, np.nan, np.inf, -np.inf, 2.0], 5),
    ([3.0], 4),
    ([1.0, 2.0], 5),
    ([1.0, 2.0, 3.0, 4.0], 2),
    ([], 3),
])
def test_values_fitted_as_numpy_resize_and_nan_to_num(core, vals, n):
    v = np.array(vals, dtype=float)
    row = np.empty(n)
    core.shim_fit_values(ptr(v), len(v), n, ptr(row))
    assert bitwise(row, np.nan_to_num(np.resize(v, n), nan=0.0, posinf=0.0, neginf=0.0))


def test_clip_matches_numpy_on_limit_columns(core):
    vals = np.array([np.nan, -0.0, 0.0, 0.5, -1.0, 1.0, np.inf, -np.inf, 2.0, 1e-300])
    rng = np.random.default_rng(1)
    for d in [1, 2, 3, 5, 16, 33]:
        for _ in range(200):
            x = rng.choice(vals, d)
            vlim = rng.choice(vals, (d, 2))
            out = np.empty(d)
            lo, hi = np.ascontiguousarray(vlim[:, 0]), np.ascontiguousarray(vlim[:, 1])
            core.shim_clip(ptr(x), ptr(lo), ptr(hi), d, ptr(out))
            assert bitwise(out, np.clip(x, vlim[:, 0], vlim[:, 1])), (x, vlim)


def numpy_draw(base, noise, w, scale, vlim):
    acc = np.zeros(len(base))
    for z, wk in zip(noise, w):
        acc += z * float(wk)
    t = acc * scale if isinstance(scale, np.ndarray) else acc * float(scale)
    return np.clip(base + t, vlim[:, 0], vlim[:, 1])


def test_mixture_draw_matches_numpy_and_leaves_edge_cases_to_it(core):
    rng = np.random.default_rng(7)
    decided = 0
    for trial in range(3000):
        d = int(rng.integers(1, 6))
        k = int(rng.integers(0, 4))
        base = rng.normal(size=d) * 10.0 ** rng.integers(-3, 3)
        noise = rng.normal(size=(k, d))
        w = rng.normal(size=k) * 10.0 ** rng.integers(-2, 3, size=k)
        scale = rng.normal(size=d) if trial % 3 == 0 else np.array([rng.normal()])
        vlim = np.sort(rng.normal(size=(d, 2)), axis=1)
        if trial % 5 == 0:
            base[0] = 0.0 if trial % 2 else -0.0
            vlim[0, 0] = 0.0
        if trial % 17 == 0:
            w[:1] = np.inf
        if trial % 19 == 0:
            base[-1] = 1e308
            scale[:] = 1e308
        if trial % 23 == 0 and k:
            vlim = np.array([[-0.5, 0.5]])
        out = np.empty(d)
        lo, hi = np.ascontiguousarray(vlim[:, 0]), np.ascontiguousarray(vlim[:, 1])
        ok = core.shim_mixture_draw(ptr(base), d, ptr(noise), ptr(w), k, ptr(scale), len(scale), ptr(lo), ptr(hi),
                                    len(vlim), ptr(out))
        with np.errstate(all="ignore"):
            expected = numpy_draw(base, noise, w, scale if len(scale) > 1 else float(scale[0]), vlim)
        if ok:
            decided += 1
            assert bitwise(out, expected), trial
        else:
            # Handed back only where NumPy warns or a clipped zero meets a zero limit.
            with np.errstate(all="raise"):
                try:
                    numpy_draw(base, noise, w, scale if len(scale) > 1 else float(scale[0]), vlim)
                    warns = False
                except FloatingPointError:
                    warns = True
            with np.errstate(all="ignore"):
                x = base + (sum((z * float(v) for z, v in zip(noise, w)), np.zeros(d)) * scale)
            assert warns or not np.all(np.isfinite(w)) or np.any((x == 0) & ((vlim[:, 0] == 0) | (vlim[:, 1] == 0)))
    assert decided > 2000


# ---------------------------------------------------------------------------
# Bounds that settle candidates without the exact sums
# ---------------------------------------------------------------------------

def whitening(rng, d, spread):
    A = rng.normal(size=(d, d)) * spread
    H = A @ A.T + 1e-3 * spread ** 2 * np.eye(d)
    L = np.linalg.cholesky(H)
    return np.ascontiguousarray(np.linalg.inv(L)), 1.0 / abs(np.linalg.det(L))


@pytest.mark.parametrize("d", [1, 2, 3, 4, 5, 9])
def test_one_exponential_values_stay_within_their_bound(core, d):
    rng = np.random.default_rng(d)
    worst = 0.0
    for spread in [1e-3, 0.1, 1.0, 30.0]:
        W, norm = whitening(rng, d, spread)
        # Differences from tiny to far beyond the kernel's reach (both ends
        # of the double range are taken exactly).
        V = rng.normal(size=(3000, d)) * spread * 10.0 ** rng.uniform(-3, 1.7, (3000, 1))
        c = rng.normal(size=d) * spread
        approx, exact = np.empty(len(V)), np.empty(len(V))
        rho = core.shim_gaussian_bounded(ptr(W), norm, ptr(V), len(V), d, ptr(c), ptr(approx))
        core.shim_gaussian_exact(ptr(W), norm, ptr(V), len(V), d, ptr(c), ptr(exact))
        assert 0 < rho < 1e-10
        assert np.all(approx >= 0)
        nz = exact > 0
        assert np.all(approx[~nz] == 0)
        rel = np.abs(approx[nz] - exact[nz]) / exact[nz]
        assert np.all(rel <= rho)
        worst = max(worst, rel.max(initial=0.0) / rho)
    # The bound is safe by a wide margin, yet not vacuous.
    assert worst < 0.5


@pytest.mark.parametrize("d", [20, 30, 40])
def test_one_exponential_values_hold_in_many_dimensions(core, d):
    """Far points of a narrow kernel in many variables: the exact product of
    per-variable factors and the one exponential both run into the smallest
    doubles, where neither keeps its precision; such values are taken exactly."""
    rng = np.random.default_rng(d)
    for bw in [1e-3, 0.1, 10 ** (-306 / d)]:
        W = np.ascontiguousarray(np.eye(d) / bw)
        norm = bw ** -float(d)
        c = np.zeros(d)
        # Summed exponents just above the cut-off, spread evenly or carried
        # by one variable.
        r = np.sqrt(rng.uniform(1380, 1398, 2000))
        dirs = rng.normal(size=(2000, d))
        dirs[::2] = np.eye(d)[rng.integers(0, d, 1000)]
        dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
        V = np.ascontiguousarray(dirs * r[:, None] * bw)
        approx, exact = np.empty(len(V)), np.empty(len(V))
        rho = core.shim_gaussian_bounded(ptr(W), norm, ptr(V), len(V), d, ptr(c), ptr(approx))
        core.shim_gaussian_exact(ptr(W), norm, ptr(V), len(V), d, ptr(c), ptr(exact))
        nz = exact > 0
        assert np.all(approx[~nz] == 0)
        assert np.all(np.abs(approx[nz] - exact[nz]) <= rho * exact[nz])


def test_density_and_score_bounds_hold_the_exact_values(core):
    rng = np.random.default_rng(3)
    lo, hi = np.zeros(1), np.zeros(1)
    for _ in range(300):
        L, n = int(rng.integers(1, 4)), int(rng.integers(1, 3000))
        K = rng.random((L, n)) * 10.0 ** rng.uniform(-5, 5, (L, n))
        rho = 1e-13
        Kt = K * (1 + rho * rng.uniform(-1, 1, K.shape))
        exact, approx = np.zeros(1), np.zeros(1)
        core.shim_mixture_mean(ptr(K), L, n, ptr(exact))
        core.shim_mixture_mean(ptr(Kt), L, n, ptr(approx))
        assert core.shim_density_bounds(approx[0], rho, L, n, ptr(lo), ptr(hi)) == 1
        assert lo[0] <= exact[0] <= hi[0]
    assert core.shim_density_bounds(1.0, 1e-3, 1, 10, ptr(lo), ptr(hi)) == 0     # too loose to help
    assert core.shim_density_bounds(np.inf, 0.0, 1, 10, ptr(lo), ptr(hi)) == 0
    for g, b in [(2.0, 1.0), (1e-13, 1e-14), (0.0, 0.0), (5.0, 1e-12), (3.0, 2e-12), (1.0, 1.0)]:
        for e in [1e-12, 1e-9]:
            core.shim_score_bounds(g * (1 - e), g * (1 + e), b * (1 - e), b * (1 + e), ptr(lo), ptr(hi))
            for gg in [g * (1 - e), g, g * (1 + e)]:
                for bb in [b * (1 - e), b, b * (1 + e)]:
                    s = core.shim_ratio(gg, bb)
                    assert s == float(np.mean(gg) / max(np.mean(bb), 1e-12))
                    assert lo[0] <= s <= hi[0]
