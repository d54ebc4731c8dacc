"""BiTPE: kernels on the ranked point sets, proposals scored by the good-to-bad
density ratio, the seed counter, messages, and the same points as the
step-by-step sampler whichever way the loop runs."""
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from Zorvane import kernels as K
from parzen_helpers import problem, recorded, same_array, twins


def states(sampler):
    return [k.rng.bit_generator.state for k in sampler.good_kernel + sampler.bad_kernel]


def agree(S, O, args, kw, calls):
    """Both samplers built alike give the same results, counters, messages
    and kernel generator states, call after call."""
    ours, ref = twins(S, O, *args, **kw)
    assert ours._msgs == ref._msgs
    for call in calls:
        got, expected = ours.resample(**call), ref.resample(**call)
        assert same_array(got, expected), call
        assert ours._resample_calls == ref._resample_calls
        assert ours._msgs == ref._msgs
        assert states(ours) == states(ref)
    return ours


CASES = {
    "default": ({}, {}),
    "reduced": ({"nd": 6}, {}),
    "one variable": ({"nd": 1}, {}),
    "two kernels": ({}, {"kernel_type": {"Gaussian": 0.7, "Epanechnikov": 2}}),
    "unbatched kernels": ({}, {"kernel_type": {"Linear": 1, "ThinPlateSplineRBF": 0.2}}),
    "every shape of kernel": ({}, {"kernel_type": {"MixtureGaussian": 1, "ArdRbfShared": 0.5, "SparseGpFitc": 0.3,
                                                   "Silverman": 1, "Tricube": True}}),
    "unknown kernel": ({}, {"kernel_type": {"Gaussian": 1, "NotAKernel": 0.5}}),
    "fixed bandwidths": ({}, {"h": [0.05, 0.1, 0.2]}),
    "fixed bandwidths, reduced": ({"nd": 5}, {"h": [0.05, 0.1, 0.2, 9, 9]}),
    "silverman": ({}, {"bw_method": "SILVERMAN"}),
    "wide box": ({"scale": 1000.0}, {}),
    "few points": ({"n_good": 3, "n_bad": 2}, {}),
    "one bad point": ({"n_bad": 1}, {}),
}


@pytest.mark.parametrize("case", CASES)
def test_proposals_equal_the_step_by_step_sampler(S, O, case):
    pkw, kw = CASES[case]
    g, fg, b, fb, vlim = problem(**pkw)
    calls = [{"size": 30}, {"size": 30}, {"size": 20, "seed": 3}, {"size": 25, "scale": 0.3},
             {"size": 7, "seed": 2**70 + 1}, {"size": 5, "seed": np.int64(44)}]
    if vlim.shape[0] <= 3:
        calls.append({"size": 9, "scale": [0.5] * vlim.shape[0]})
    agree(S, O, (g, fg, b, fb), dict(vlim=vlim, n_r=12, **kw), calls + [{}])


@pytest.mark.parametrize("seed", range(12))
def test_many_seeds(S, O, seed):
    g, fg, b, fb, vlim = problem(nd=2 + seed % 3, n_good=15 + seed, n_bad=60, seed=seed)
    agree(S, O, (g, fg, b, fb), dict(vlim=vlim, seed=seed * 7), [{"size": 40}, {"size": 40, "scale": 2.0}])


def test_the_methods_as_they_stand_give_the_same_points(S, O):
    """A subclass that replaces the draw or the density runs every candidate
    through those methods; kernels the library does not recognise too."""
    g, fg, b, fb, vlim = problem(nd=3, n_good=25, n_bad=70)

    class OwnDraw(S.BiTPE):
        @classmethod
        def kde_resample(cls, ks, weights, base_point, vlim, scale=1.0):
            return super().kde_resample(ks, weights, base_point, vlim, scale)

    class OwnDensity(S.BiTPE):
        def _get_density(self, kernels, candidate, samples_vecs):
            return S.TPE._get_density(kernels, candidate, samples_vecs)

    ref = O.BiTPE(g, fg, b, fb, vlim=vlim, kernel_type={"Gaussian": 1, "Linear": 0.5})
    expected = [ref.resample(30), ref.resample(30, scale=[1, 2, 0.5])]
    for cls in (OwnDraw, OwnDensity):
        s = cls(g, fg, b, fb, vlim=vlim, kernel_type={"Gaussian": 1, "Linear": 0.5})
        assert same_array(s.resample(30), expected[0]) and same_array(s.resample(30, scale=[1, 2, 0.5]), expected[1])
    wrapped = S.BiTPE(g, fg, b, fb, vlim=vlim, kernel_type={"Gaussian": 1, "Linear": 0.5})
    wrapped.kernel_funcs = dict(wrapped.kernel_funcs, Gaussian=type("Gaussian", (K.Gaussian,), {}))
    wrapped._rank_data_and_initialize_kernels()
    assert same_array(wrapped.resample(30), expected[0])
    shared = S.BiTPE(g, fg, b, fb, vlim=vlim, kernel_type={"Gaussian": 1, "Cosine": 1})
    shared_ref = O.BiTPE(g, fg, b, fb, vlim=vlim, kernel_type={"Gaussian": 1, "Cosine": 1})
    for s in (shared, shared_ref):
        s.good_kernel[1].rng = s.good_kernel[0].rng       # one generator for both: draws interleave
    assert same_array(shared.resample(30), shared_ref.resample(30))


# ---------------------------------------------------------------------------
# Kernels
# ---------------------------------------------------------------------------

class Recorder:
    """Kernel classes that record how they are built and used."""

    def __init__(self):
        self.built, self.tuned, self.covs = [], [], []

    def cls(self, base):
        rec = self

        def __init__(self, **kw):
            rec.built.append((type(self).__name__, kw))
            base.__init__(self, **kw)

        def tune_bw(self):
            rec.tuned.append(self)
            return base.tune_bw(self)

        def _calc_covariance(self):
            rec.covs.append(self)
            return base._calc_covariance(self)

        return type(base.__name__, (base,), {"__init__": __init__, "tune_bw": tune_bw,
                                             "_calc_covariance": _calc_covariance})


@pytest.fixture
def recorder(S, monkeypatch):
    rec = Recorder()
    real = S.KernelFunctions().kfs

    class Catalogue:
        def __init__(self):
            self.kfs = {name: rec.cls(cls) for name, cls in real.items()}

    monkeypatch.setattr(S, "KernelFunctions", Catalogue)
    monkeypatch.setattr(S, "Gaussian", rec.cls(K.Gaussian))
    return rec


def test_kernels_are_built_on_the_ranked_points(S, recorder):
    g, fg, b, fb, vlim = problem(n_good=8, n_bad=12)
    s = S.BiTPE(g, fg, b, fb, kernel_type={"Cosine": 1, "Nope": 2}, vlim=vlim, weights=[1, 2, 3], bw_method="SILVERMAN")
    assert same_array(s.good_obs, g[np.argsort(fg)]) and same_array(s.bad_obs, b[np.argsort(fb)])
    assert s._weights is None
    names = [n for n, _ in recorder.built]
    assert names == ["Cosine", "Cosine", "Gaussian", "Gaussian"]
    for i, (_, kw) in enumerate(recorder.built):
        assert list(kw) == ["data", "weights", "bw_method", "h", "calculate_bw"]
        assert kw["data"] is (s.good_obs if i % 2 == 0 else s.bad_obs)
        assert kw["weights"] is None and kw["bw_method"] == "SILVERMAN" and kw["h"] is None
        assert kw["calculate_bw"] is True
    assert [type(k).__name__ for k in s.good_kernel] == ["Cosine", "Gaussian"]
    assert [type(k).__name__ for k in s.bad_kernel] == ["Cosine", "Gaussian"]
    assert s._msgs == [[1, "Unknown kernel type. Switched to the default Gaussian kernel."]]
    # Full space, computed bandwidths: the covariance is worked out once more
    # after each construction.
    assert recorder.covs.count(s.good_kernel[0]) == 2
    old = s.good_kernel
    assert s._rank_data_and_initialize_kernels() is None
    assert s.good_kernel is not old and len(s.good_kernel) == 2
    assert s._msgs == [[1, "Unknown kernel type. Switched to the default Gaussian kernel."]] * 2
    assert recorder.built[-1][1]["bw_method"] == "SCOTT"


@pytest.mark.parametrize("nd, h, calc, tuned", [
    (3, None, True, True),
    (3, [0.1, 0.2, 0.3], False, False),
    (5, None, True, True),
    (5, [0.1, 0.2, 0.3, 0.4, 0.5], True, True),
])
def test_bandwidths_given_or_computed(S, recorder, nd, h, calc, tuned):
    g, fg, b, fb, vlim = problem(nd=nd, n_good=8, n_bad=12)
    s = S.BiTPE(g, fg, b, fb, vlim=vlim, h=h)
    kw = recorder.built[0][1]
    assert kw["calculate_bw"] is calc
    if h is not None and nd > 3:
        assert kw["h"] == h[:3]
    reduced = nd > 3
    for k in s.good_kernel + s.bad_kernel:
        if reduced:
            assert k._cov is None and k._inv_cov is None and k._data_cov is None and k._data_inv_cov is None
        assert recorder.covs.count(k) == (1 if reduced or not calc else 2)
    s.resample(2)
    s.resample(2)
    assert len(recorder.tuned) == (4 if tuned else 0)


def test_finalize_covariance_directly(S):
    g, fg, b, fb, vlim = problem(n_good=8, n_bad=12)
    s = S.BiTPE(g, fg, b, fb, vlim=vlim, h=[0.1, 0.1, 0.1])
    k = s.good_kernel[0]
    k._cov = None
    assert s._finalize_kernel_covariance(k, False) is None and k._cov is None
    assert s._finalize_kernel_covariance(k, calculate_bw=1) is None and k._cov is not None
    s._space_reduced = True
    s._finalize_kernel_covariance(k, True)
    assert (k._cov, k._inv_cov, k._data_cov, k._data_inv_cov) == (None, None, None, None)


def test_h_that_cannot_be_cut_in_reduced_space(S):
    g, fg, b, fb, vlim = problem(nd=5, n_good=8, n_bad=12)
    with pytest.raises(TypeError):
        S.BiTPE(g, fg, b, fb, vlim=vlim, h=0.1)
    S.BiTPE(g, fg, b, fb, vlim=vlim[:, :], h=np.array([0.1] * 5))
    S.BiTPE(g[:, :3], fg, b[:, :3], fb, vlim=vlim[:3], h=0.1)     # full space: h goes to the kernels as is


def test_failed_tunings_are_recorded_every_call(S, O):
    g, fg, b, fb, vlim = problem(nd=5, n_good=6, n_bad=1)
    s = agree(S, O, (g, fg, b, fb), dict(vlim=vlim, kernel_type={"Gaussian": 1, "Cosine": 1}),
              [{"size": 3}, {"size": 0}])
    msg = [2, "Bandwidth tuning failed: tune_bw needs at least two points."]
    assert s._msgs == [msg, msg, msg, msg]

    class Stop(BaseException):
        pass

    def stop():
        raise Stop()

    s.bad_kernel[1].tune_bw = stop
    calls = s._resample_calls
    with pytest.raises(Stop):
        s.resample(3)
    assert s._msgs == [msg] * 5 and s._resample_calls == calls


# ---------------------------------------------------------------------------
# Proposals
# ---------------------------------------------------------------------------

def far_bad(nd=3, n_good=10, seed=0):
    """Bad points far outside the box: every candidate scores above 1."""
    g, fg, b, fb, vlim = problem(nd=nd, n_good=n_good, n_bad=5, seed=seed)
    return g, fg, b + 1e6, fb, vlim


def base_points(good, seeds):
    p = np.arange(1, len(good) + 1, dtype=float)
    p = p / np.sum(p)
    return np.array([np.random.default_rng(s).choice(good, p=p, size=1)[0] for s in seeds])


def test_seed_counter_and_reproducible_base_points(S):
    g, fg, b, fb, vlim = far_bad()
    s = S.BiTPE(g, fg, b, fb, vlim=vlim, seed=500, n_r=6)
    first = s.resample(scale=0)
    second = s.resample(scale=0)
    assert s._resample_calls == 2
    assert same_array(first, base_points(g, range(500, 506)))
    assert same_array(second[:-1], first[1:])
    again = s.resample(seed=500, scale=0)
    assert same_array(again, first) and s._resample_calls == 2
    assert same_array(s.resample(size=3, seed=0, scale=0.0), base_points(g, [0, 1, 2]))


def test_base_points_follow_stored_row_order(S):
    g, fg, b, fb, vlim = far_bad(n_good=4)
    s = S.BiTPE(g, fg[::-1].copy(), b, fb, vlim=vlim)
    picks = s.resample(size=4000, seed=1, scale=0)
    counts = np.array([np.sum(np.all(picks == row, axis=1)) for row in g])
    assert np.allclose(counts / 4000, np.arange(1, 5) / 10, atol=0.03)


@pytest.mark.parametrize("size, count", [(None, 0), (0, 0), (-3, 0), (-2**63, 0), (-2**63 - 1, 0), (-2**100, 0),
                                         (np.int64(-2**63), 0), (2.7, 2), ("3", 3), (True, 1)])
def test_candidate_counts(S, size, count):
    g, fg, b, fb, vlim = far_bad()
    s = S.BiTPE(g, fg, b, fb, vlim=vlim)
    calls = s._resample_calls
    tuned = []
    s.good_kernel[0].tune_bw = lambda: tuned.append(1)
    out = s.resample(size=size)
    assert s._resample_calls == calls + 1 and tuned == [1]
    if count == 0:
        assert out.shape == (0,) and out.dtype == np.float64
    else:
        assert out.shape == (count, 3)


def test_a_negative_count_of_any_size_draws_nothing_as_the_steps_do(S, O):
    g, fg, b, fb, vlim = far_bad()
    ours, ref = twins(S, O, g, fg, b, fb, vlim=vlim)
    for s in (ours, ref):
        s.n_r = -2**64
        assert s.resample().shape == (0,) and s.resample(size=-1e30).shape == (0,)
    assert states(ours) == states(ref) and ours._resample_calls == ref._resample_calls == 2


def test_when_nothing_scores_above_one_the_best_is_returned(S, O):
    g, fg, _, _, vlim = problem(n_good=20)
    # The same points and kernels on both sides: every score is exactly 1.0,
    # which is not above 1, and the earliest of equal scores stays best.
    agree(S, O, (g, fg, g, fg), dict(vlim=vlim), [{"size": 15, "seed": 4}])
    out = S.BiTPE(g, fg, g, fg, vlim=vlim).resample(size=15, seed=4)
    first = S.BiTPE(g, fg, g, fg, vlim=vlim).resample(size=1, seed=4)
    assert out.shape == (1, 3) and same_array(out, first)


def test_no_bad_density_means_the_floor(S, O):
    g, fg, b, fb, vlim = far_bad()
    s = agree(S, O, (g, fg, b, fb), dict(vlim=vlim), [{"size": 12}])
    assert s.resample(12).shape == (12, 3)
    c = s.resample(1, seed=9)[0]
    good = s._get_density(s.good_kernel, c, s.good_obs)
    assert s._get_density(s.bad_kernel, c, s.bad_obs) == 0.0 and good / 1e-12 > 1.0


def test_narrow_kernels_in_many_variables_keep_what_the_exact_ratio_keeps(S, O):
    """Thirty variables, kernels so narrow that their densities reach the
    smallest doubles on the way: the candidate is pinned by its limits, the
    good and the bad point lie at nearly equal distances, and whether the two
    draws are kept turns on the last bits of the ratio."""
    d, bw = 30, 6.3e-11
    c = np.full(d, 1e-6)
    good = c.copy()
    good[0] += np.sqrt(1396) * bw
    vlim = np.column_stack([c, c])
    for step in range(-200, 200):
        bad = good.copy()
        bad[0] += step * np.spacing(good[0])
        ours, ref = twins(S, O, good[None], [0.0], bad[None], [1.0], vlim=vlim, h=[bw] * d, n_reduced_dims=d)
        assert same_array(ours.resample(2, seed=1), ref.resample(2, seed=1)), step


def test_empty_kernel_table_returns_the_first_base_point(S):
    g, fg, b, fb, vlim = problem()
    s = S.BiTPE(g, fg, b, fb, vlim=vlim, kernel_type={})
    assert s.good_kernel == [] and s.bad_kernel == []
    assert same_array(s.resample(size=8, seed=77), base_points(g, [77]))


def test_single_good_point(S, O):
    g, fg, b, fb, vlim = problem(n_good=1)
    s = agree(S, O, (g, fg, b, fb), dict(vlim=vlim, kernel_type={}), [{"size": 5}])
    assert same_array(s.resample(size=5, scale=0), g)


def test_weights_have_no_effect(S):
    g, fg, b, fb, vlim = problem()
    a = S.BiTPE(g, fg, b, fb, vlim=vlim)
    w = S.BiTPE(g, fg, b, fb, vlim=vlim, weights=np.arange(len(g)) + 5.0)
    assert same_array(a.resample(20), w.resample(20))


def test_reduced_space_draws_within_the_reduced_good_points(S, monkeypatch):
    g, fg, b, fb, vlim = problem(nd=7)
    seen = []
    real = S.Reducers.project

    def spy(**kw):
        seen.append(kw)
        return real(**kw)

    monkeypatch.setattr(S.Reducers, "project", spy)
    s = S.BiTPE(g, fg, b, fb, vlim=vlim, n_r=40)
    out = s.resample(scale=25.0)
    (kw,) = seen
    assert list(kw) == ["original_data", "samples", "vlim", "nd", "n_components", "method"]
    assert kw["original_data"] is s._all_data and kw["vlim"] is s.var_limits
    assert (kw["nd"], kw["n_components"], kw["method"]) == (7, 3, "pca")
    red = kw["samples"]
    assert np.all(red >= s.good_data.min(axis=0)) and np.all(red <= s.good_data.max(axis=0))
    assert np.any(red == s.good_data.max(axis=0))       # the wide scale reaches the limits
    assert out.shape == (len(red), 7)
    a = S.BiTPE(g, fg, b, fb, vlim=vlim).resample(20, scale=[0.5, 1.0, 3.0, 0.1])
    m = S.BiTPE(g, fg, b, fb, vlim=vlim).resample(20, scale=float(np.mean([0.5, 1.0, 3.0, 0.1])))
    assert same_array(a, m)
    empty = S.BiTPE(g, fg, b, fb, vlim=vlim).resample(0)
    assert empty.shape == (0, 7)


# `advanced`: the failure comes after the seed counter has moved on.
@pytest.mark.parametrize("kw, call, error, advanced", [
    ({"vlim": None}, {"size": 2}, TypeError, True),
    ({}, {"size": 2, "seed": -1}, ValueError, False),
    ({}, {"size": 2, "scale": (1.0, 2.0)}, TypeError, False),
    ({}, {"size": 2, "scale": np.array([1.0, 2.0, 3.0])}, TypeError, False),
    ({}, {"size": 2, "scale": "x"}, ValueError, False),
    ({}, {"size": 2, "scale": [1.0, 2.0]}, ValueError, True),
    ({}, {"size": "many"}, ValueError, False),
    ({}, {"size": 2**63}, OverflowError, True),           # instead of drawing for ever
    ({"n_r": 2}, {"size": None}, None, None),
    ({}, {"size": 1.5j}, TypeError, False),
    ({}, {"size": 2, "seed": 1.5}, TypeError, False),
    ({"n_r": 2}, {"seed": [1, 2]}, TypeError, False),
])
def test_errors_reach_the_caller(S, O, kw, call, error, advanced):
    g, fg, b, fb, vlim = problem()
    args = dict(vlim=vlim)
    args.update(kw)
    ours, ref = twins(S, O, g, fg, b, fb, **args)
    if error is None:
        ours.n_r = ref.n_r = 2.5            # a count range() refuses
        error, advanced = TypeError, True
    for s in (ours, ref):
        with pytest.raises(error) as err:
            s.resample(**call)
        assert s._resample_calls == (1 if advanced and "seed" not in call else 0)
    assert states(ours) == states(ref)
    if call.get("seed") == -1:
        assert str(err.value) == "expected non-negative integer"


def test_a_failure_midway_leaves_the_generators_where_single_draws_would(S, O, monkeypatch):
    """Noise for a run of candidates is drawn at once; when a later step
    fails, the kernels' generators are put back to where the failing
    candidate's own draws leave them."""
    import oracles.parzen as oracle_module

    class Clip:
        def __init__(self, real, fail_at):
            self.real, self.fail_at, self.count = real, fail_at, 0

        def __getattr__(self, name):
            return getattr(self.real, name)

        def clip(self, *a, **kw):
            self.count += 1
            if self.count == self.fail_at:
                raise MemoryError("clip")
            return self.real.clip(*a, **kw)

    g, fg, b, fb, vlim = problem(n_good=20, n_bad=40)
    ours, ref = twins(S, O, g, fg, b, fb, vlim=vlim, kernel_type={"Gaussian": 1, "Cosine": 0.5})
    # An infinite scale sends every candidate through NumPy's own steps.
    monkeypatch.setattr(S, "np", Clip(np, 6))
    monkeypatch.setattr(oracle_module, "np", Clip(np, 6))
    for s in (ours, ref):
        with np.errstate(all="ignore"), pytest.raises(MemoryError):
            s.resample(size=40, scale=np.inf)
    assert states(ours) == states(ref)


def test_a_failing_kernel_stops_the_draws_after_the_kernels_before_it(S, O):
    g, fg, b, fb, vlim = problem(n_good=20, n_bad=40)
    ours, ref = twins(S, O, g, fg, b, fb, vlim=vlim, h=[0.1, 0.1, 0.1], kernel_type={"Gaussian": 1, "Cosine": 1})
    for s in (ours, ref):
        s.good_kernel[1]._cov = np.full((3, 3), np.nan)
        with pytest.raises(ValueError, match="finite"):
            s.resample(30)
    assert states(ours) == states(ref)


def test_a_seeded_run_reproduces_in_a_fresh_process(S):
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        import numpy as np
        from parzen_helpers import problem
        from Zorvane.samplers import BiTPE
        for nd in (3, 6):
            g, fg, b, fb, vlim = problem(nd=nd)
            s = BiTPE(g, fg, b, fb, vlim=vlim, n_r=25, seed=123)
            out = np.concatenate([s.resample().ravel(), s.resample(seed=9, scale=0.5).ravel()])
            print(out.tobytes().hex())
    """)
    here = str(__import__("pathlib").Path(__file__).parent)
    runs = [subprocess.run([sys.executable, "-c", code, here], capture_output=True, text=True, check=True).stdout
            for _ in range(2)]
    assert runs[0] == runs[1]
    expected = []
    for nd in (3, 6):
        g, fg, b, fb, vlim = problem(nd=nd)
        s = S.BiTPE(g, fg, b, fb, vlim=vlim, n_r=25, seed=123)
        expected.append(np.concatenate([s.resample().ravel(), s.resample(seed=9, scale=0.5).ravel()]).tobytes().hex())
    assert runs[0].split() == expected


def test_no_good_points_is_numpys_choice_error(S, O):
    g, fg, b, fb, vlim = problem()
    ours, ref = twins(S, O, np.zeros((0, 3)), [], b, fb, vlim=vlim)
    for s in (ours, ref):
        with pytest.raises(ValueError, match="a cannot be empty unless no samples are taken"):
            s.resample(3)
        assert s.resample(0).shape == (0,)
    assert ours._msgs == ref._msgs != []


# ---------------------------------------------------------------------------
# What NumPy reports, and a NumPy the caller has put in place
# ---------------------------------------------------------------------------

def numpy_reports():
    g, fg, b, fb, vlim = problem()
    far = dict(args=(g, fg, b + 1e6, fb), vlim=vlim, h=[1e-100] * 3)
    huge = problem(scale=1e308)
    one = np.array([[0.0]]), [0.0], np.array([[1.9]]), [0.0]
    return {
        # Good densities near the largest double over a floored bad one.
        "score overflows": (far, {}),
        "score overflows, raising": (far, {"over": "raise"}),
        # Candidates near the largest double minus bad points near the lowest.
        "differences overflow": (dict(args=(huge[0], huge[1], -0.9 * huge[2] - 0.7e308, huge[3]),
                                      vlim=np.array([[-1.7e308, 1.7e308]] * 3), h=[1e100] * 3), {}),
        "differences overflow, raising": (dict(args=(huge[0], huge[1], -0.9 * huge[2] - 0.7e308, huge[3]),
                                               vlim=np.array([[-1.7e308, 1.7e308]] * 3), h=[1e100] * 3),
                                          {"over": "raise"}),
        # A good density in the subnormal range over a bad one of 8.
        "score underflows": (dict(args=one, vlim=np.array([[1.9, 1.9]]), h=[0.05]), {"under": "warn"}),
        "score underflows, raising": (dict(args=one, vlim=np.array([[1.9, 1.9]]), h=[0.05]), {"under": "raise"}),
    }


@pytest.mark.parametrize("case", numpy_reports())
def test_numpys_warnings_and_errors_as_the_steps_give_them(S, O, case):
    kw, errstate = numpy_reports()[case]
    kw = dict(kw)
    args = kw.pop("args")
    ours, ref = twins(S, O, *args, **kw)
    with np.errstate(**errstate):
        got = recorded(lambda: ours.resample(3, seed=1))
        expected = recorded(lambda: ref.resample(3, seed=1))
    assert (got[1], type(got[0])) == (expected[1], type(expected[0]))
    assert got[0] == expected[0] if isinstance(got[0], str) else same_array(got[0], expected[0])
    assert got[1] or isinstance(got[0], str)          # NumPy did report something
    assert states(ours) == states(ref)


@pytest.mark.parametrize("dtype", [np.longdouble, np.float32, np.int64, bool])
def test_limits_of_any_numeric_type(S, O, dtype):
    g, fg, b, fb, vlim = problem()
    agree(S, O, (g, fg, b, fb), dict(vlim=vlim.astype(dtype)), [{"size": 20, "scale": 3.0}])


class Shifted:
    """NumPy, except that its generators start 1000 seeds further on."""

    def __init__(self, real):
        self.real = real
        self.random = types.SimpleNamespace(default_rng=lambda seed=None: real.random.default_rng(seed + 1000),
                                            Generator=real.random.Generator)

    def __getattr__(self, name):
        return getattr(self.real, name)


def test_a_rebound_np_serves_every_step(S, O, monkeypatch):
    import oracles.parzen as oracle_module

    g, fg, b, fb, vlim = problem()
    ours, ref = twins(S, O, g, fg, b, fb, vlim=vlim)
    monkeypatch.setattr(S, "np", Shifted(np))
    monkeypatch.setattr(oracle_module, "np", Shifted(np))
    for call in ({"size": 20}, {"size": 20, "seed": 5}):
        assert same_array(ours.resample(**call), ref.resample(**call))
    assert states(ours) == states(ref)


class AlternatingGoodPoints:
    """A subclass whose ordered good points are read afresh at every use,
    every other read leaving out the last point."""

    @property
    def good_obs(self):
        self._reads = getattr(self, "_reads", 0) + 1
        return self._obs if self._reads % 2 else self._obs[:-1]

    @good_obs.setter
    def good_obs(self, value):
        self._obs = value


def test_a_subclass_reading_its_state_afresh_sees_every_read(S, O):
    g, fg, b, fb, vlim = problem(n_good=12, n_bad=30)
    ours = type("Ours", (AlternatingGoodPoints, S.BiTPE), {})(g, fg, b, fb, vlim=vlim)
    ref = type("Ref", (AlternatingGoodPoints, O.BiTPE), {})(g, fg, b, fb, vlim=vlim)
    for call in ({"size": 25, "seed": 3}, {"size": 25}):
        assert same_array(ours.resample(**call), ref.resample(**call))
    assert ours._reads == ref._reads


class ShiftingSeed(int):
    """An int whose sum with a candidate index is its own."""

    def __radd__(self, other):
        return int(self) + 1000 + other


def test_a_seed_adds_to_the_candidate_index_as_python_adds(S, O):
    g, fg, b, fb, vlim = far_bad()
    ours, ref = twins(S, O, g, fg, b, fb, vlim=vlim)
    assert same_array(ours.resample(5, seed=ShiftingSeed(3), scale=0), ref.resample(5, seed=ShiftingSeed(3), scale=0))
    assert same_array(ours.resample(5, seed=True, scale=0), ref.resample(5, seed=True, scale=0))


# ---------------------------------------------------------------------------
# Rounds: a new sampler on the enlarged point sets
# ---------------------------------------------------------------------------

def test_each_round_draws_its_own_noise(S, O):
    """Every kernel's noise starts from the points it is built on: a sampler
    built again on the same sets draws the same points, while the next round,
    on a set with one more point, draws other noise even with the caller's
    fixed bandwidths (which make the noise scale the same)."""
    g, fg, b, fb, vlim = problem(n_good=10, n_bad=30)
    h = [0.05, 0.05, 0.05]
    x, fx = np.array([[0.31, 0.29, 0.3]]), 0.0002

    def build(*sets):
        return S.BiTPE(*sets, vlim=vlim, h=h, kernel_type={"Gaussian": 1, "Cosine": 1})

    def noise(s):
        return [k._sample_noise() for k in s.good_kernel + s.bad_kernel]

    first, again = build(g, fg, b, fb), build(g.copy(), fg.tolist(), b.copy(), list(fb))
    assert states(first) == states(again)
    assert same_array(first.resample(20), again.resample(20))

    first, again = build(g, fg, b, fb), build(g, fg, b, fb)
    good_later = build(np.vstack([g, x]), np.append(fg, fx), b, fb)
    bad_later = build(g, fg, np.vstack([b, x + 0.5]), np.append(fb, 1.0))
    ref = O.BiTPE(np.vstack([g, x]), np.append(fg, fx), b, fb, vlim=vlim, h=h, kernel_type={"Gaussian": 1, "Cosine": 1})
    assert states(good_later) == states(ref)
    # One start per kernel: good, bad and each kind apart.
    starts = [str(st) for st in states(first)]
    assert len(set(starts)) == 4
    # The changed set's kernels draw other noise; the other set's keep theirs.
    n0, n1, n2 = noise(first), noise(good_later), noise(bad_later)
    changed = [[not np.array_equal(a, c) for a, c in zip(n0, n)] for n in (n1, n2)]
    assert changed == [[True, True, False, False], [False, False, True, True]]
    assert same_array(np.array(noise(again)), np.array(n0))


def branin(X):
    x1, x2 = X[:, 0], X[:, 1]
    b, c, t = 5.1 / (4 * np.pi ** 2), 5 / np.pi, 1 / (8 * np.pi)
    return (x2 - b * x1 ** 2 + c * x1 - 6) ** 2 + 10 * (1 - t) * np.cos(x1) + 10


def test_a_branin_loop_never_proposes_an_evaluated_point(S):
    """Ten rounds of a caller's loop, each a new sampler on the enlarged
    points (good: the best 3, 4, 5, ... so far) with fixed bandwidths: no
    proposal repeats a point already evaluated."""
    vlim = np.array([[-5.0, 10.0], [0.0, 15.0]])
    X = S.LHS(10, vlim).generate_samples()
    f = branin(X)
    repeats = []
    for r in range(10):
        order = np.argsort(f)
        good, bad = order[:3 + r], order[3 + r:]
        new = S.BiTPE(X[good], f[good], X[bad], f[bad], n_r=6, vlim=vlim, h=[0.5, 0.5]).resample()
        assert len(new) >= 1
        for row in new:
            if np.any(np.all(X == row, axis=1)):
                repeats.append((r, row.tolist()))
            X = np.vstack([X, row])
            f = np.append(f, branin(row[None, :]))
    assert repeats == []
