"""resample, the ensemble optimisation loop and resample_with_ei."""
import random
import sys
import warnings

import numpy as np
import pytest

from oracles.bayesian import BayesianOracle

from bayes_helpers import box, points, quiet, seeded_resample

BANNER = "\n=== Running BO with model: GPWithMixedKernel ===\n"


def make(cls, n=40, d=3, seed=0, **kw):
    X, f = points(n, d, seed)
    kw.setdefault("h", [0.2] * d)
    return cls(X, f, kw.pop("n_r", 2), box(d), **kw)


# ---------------------------------------------------------------------------
# resample


def test_printed_lines(BAS):
    s = make(BAS)
    best = min(s._f_training)
    _, text = seeded_resample(s, 2, display=True)
    assert text == f"Initial best f(x): {best}\n{BANNER}\n🔍 Final best observed f(x): {best}\n"
    _, text = seeded_resample(s, 2)
    assert text == BANNER


def test_no_iterations_still_fits(BAS):
    s = make(BAS)
    out, text = seeded_resample(s, 0)
    assert out.shape == (0,) and out.dtype == np.float64 and text == BANNER
    assert s.kernel[0].bw_method == "SILVERMAN"  # the fit weighed pairs


@pytest.mark.parametrize("table, weights", [
    (None, False),
    ({"Gaussian": 1, "Laplace": 2.5, "NoSuchKernel": 1}, False),
    ({"Epanechnikov": 1, "GaussianRBF": 1, "SparseGpFitc": 0.5, "ArdRbfShared": 1}, True),
    ({"MixtureGaussian": 1, "Linear": 1, "ThinPlateSplineRBF": 0.1, "Cauchy": 2}, False),
])
def test_same_points_as_the_step_by_step_sampler(BAS, table, weights):
    kw = {} if table is None else {"kernel_type": table}
    if weights:
        kw["weights"] = np.linspace(1.0, 2.0, 40)
    got = seeded_resample(make(BAS, **kw), 5, display=True)
    want = seeded_resample(make(BayesianOracle, **kw), 5, display=True)
    assert np.array_equal(got[0], want[0]) and got[1] == want[1]
    assert len(got[0]) > 0


def test_seed_changes_nothing_and_runs_repeat_in_a_fresh_process(BAS, fresh_process):
    X, f = points(40, 3, 5)
    s = BAS(X, f, 1, box(3), kernel_type={"Gaussian": 1, "Laplace": 1}, h=[0.2] * 3)
    np_state = np.random.get_state()
    a, _ = seeded_resample(s, 4, rseed=11, seed=1)
    np.random.set_state(np_state)
    t = BAS(X, f, 1, box(3), kernel_type={"Gaussian": 1, "Laplace": 1}, h=[0.2] * 3)
    b, _ = seeded_resample(t, 4, rseed=11, seed=99)
    assert np.array_equal(a, b)
    assert a.tolist() == fresh_process["resample"]


def test_without_size_the_stored_count_is_used(BAS):
    s = make(BAS, n_r=3)
    state = np.random.get_state()
    a, _ = seeded_resample(s, None)
    np.random.set_state(state)
    b, _ = seeded_resample(make(BAS), 3)
    assert np.array_equal(a, b)


@pytest.mark.parametrize("bad, error", [(2.5, TypeError), (None, TypeError), (-1, ValueError)])
def test_unusable_stored_count_is_refused_first(BAS, capsys, bad, error):
    s = make(BAS)
    s.n_r = bad
    with pytest.raises(error, match="n_r"):
        s.resample(display=True)
    # Nothing printed, nothing fitted.
    assert capsys.readouterr().out == "" and s.kernel[0].bw_method == "SCOTT"


def test_iteration_count_must_be_an_integer(BAS):
    s = make(BAS)
    with pytest.raises(TypeError):
        quiet(s.resample, 2.0)
    assert s.kernel[0].bw_method == "SILVERMAN"  # fitted before the range failed


# ---------------------------------------------------------------------------
# The loop's acceptance rule, with models whose answers are fixed


class Fixed:
    def __init__(self, m, u):
        self.m, self.u = m, u

    def fit(self, X, y):
        pass

    def predict(self, x):
        return self.m

    def uncertainty(self, x):
        return self.u


def run_fixed(BAS, m, u, f_test, iterations=2):
    """The loop with two equal fixed models: mean m, spread |u|, z = (f - m) / |u|."""

    class Seen(BAS):
        def resample_near_incumbents(self, *args, **kw):
            c = super().resample_near_incumbents(*args, **kw)
            self.seen.append(c)
            return c

    s = make(Seen)
    s.seen = []
    s._f_testing = np.asarray(f_test, dtype=float)
    s._data_testing = s._data_testing[: len(f_test)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        (xs, fs), _ = quiet(s.bayesian_optimization_ensemble, [Fixed(m, u), Fixed(m, u)], "fixed", iterations)
    return s, xs, fs


@pytest.mark.parametrize("m, u, f_test, kept", [
    (1.0, float("nan"), [1.0, 1.5], False),   # uncertainty not finite
    (1.0, float("inf"), [1.0, 1.5], False),
    (0.25, 0.5, [0.25, 3.25], False),          # |s/m| 2 > 1 and mean |z| 3 > 2
    (0.25, 0.5, [0.25, 2.25], True),           # mean |z| exactly 2
    (0.5, 0.5, [0.5, 5.5], True),              # |s/m| exactly 1
    (0.0, 0.5, [0.0, 3.0], False),             # zero prediction: infinite ratio
    (0.0, 0.5, [0.0, 1.0], True),
    (0.0, 0.0, [0.0, 1.0], True),              # 0/0 is NaN, which is not > 1
    (1.0, 100.0, [1.0, 1.5], True),            # a good fit keeps any finite uncertainty
])
def test_acceptance(BAS, m, u, f_test, kept):
    s, xs, fs = run_fixed(BAS, m, u, f_test)
    assert len(xs) == (2 if kept else 0)
    if kept:
        # All scores tie, so the first candidate of each batch is taken.
        assert all(np.array_equal(x, c[0]) for x, c in zip(xs, s.seen))


def test_nan_prediction_is_kept_and_recorded(S, BAS, monkeypatch):
    # An ensemble that predicts NaN with a finite uncertainty and misfits the
    # test points: the ratio test is false for NaN.
    class Odd:
        def __init__(self, models):
            pass

        def fit(self, X, y):
            pass

        def predict(self, x):
            return float("nan")

        def uncertainty(self, x):
            return 0.5

        def predict_with_zscore(self, xps, y_obs=None):
            return [10.0, -10.0]

    monkeypatch.setattr(S, "AdaptiveEnsemble", Odd)
    s = make(BAS)
    (xs, fs), _ = quiet(s.bayesian_optimization_ensemble, [], "odd", 2)
    assert len(xs) == 2 and all(np.isnan(fs))


def test_one_training_point(BAS):
    class Seen(BAS):
        def adjusted_expected_improvement(self, x, model, f_best):
            self.f_best.append(f_best)
            return super().adjusted_expected_improvement(x, model, f_best)

    class Still:
        def _sample_noise(self):
            return np.zeros(3)

    s = make(Seen)
    s.f_best = []
    s._data_training, s._f_training = s._data_training[4:5], s._f_training[4:5]
    s.kernel[:] = [Still()]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        (xs, fs), _ = quiet(s.bayesian_optimization_ensemble, [Fixed(0.5, 0.1), Fixed(0.5, 0.1)], "one", 2)
    assert [x.tolist() for x in xs] == [s._data_training[0].tolist()] * 2
    assert s.f_best == [s._f_training[0]] * 10


def test_kept_points_never_join_the_training_set(BAS):
    s = make(BAS)
    X, y = s._data_training, s._f_training
    before = X.copy(), y.copy()
    out, _ = seeded_resample(s, 3)
    assert len(out) and s._data_training is X and s._f_training is y
    assert np.array_equal(X, before[0]) and np.array_equal(y, before[1])


def test_no_test_points_and_a_large_ratio(BAS):
    with pytest.raises(ZeroDivisionError):
        run_fixed(BAS, 0.25, 0.5, [])


# ---------------------------------------------------------------------------
# resample_with_ei


def scripted(BAS, offsets=None):
    """A sampler whose acquisition_ei answers (x[0], x[1], x[2]) for a candidate x, or with
    offsets[batch] = (a, m): (x[0] + a, m, x[2]); it keeps the batches it drew."""

    class Scripted(BAS):
        def resample_near_incumbents(self, *args, **kw):
            c = super().resample_near_incumbents(*args, **kw)
            self.batches.append(c)
            return c

        def acquisition_ei(self, x, f_values, best_fx):
            if self.offsets is None:
                return (x[0], x[1], x[2])
            a, m = self.offsets[len(self.batches) - 1]
            return (x[0] + a, m, x[2])

    s = make(Scripted)
    s.batches, s.offsets = [], offsets
    return s


def test_each_candidate_is_scored_alone(BAS):
    s = scripted(BAS)
    best = s.resample_with_ei(s._f_training, 0.0)
    (batch,) = s.batches
    i = int(np.argmax(batch[:, 0]))
    assert isinstance(best, tuple) and len(best) == 4
    assert np.array_equal(best[0], batch[i]) and best[1:] == (batch[i, 1], batch[i, 2], batch[i, 0])


def test_batches_until_one_is_accepted(BAS):
    s = scripted(BAS, offsets=[(-5.0, 0.0), (-5.0, 0.0), (0.0, 0.0)])
    best = s.resample_with_ei(s._f_training, 0.0)
    assert len(s.batches) == 3 and np.array_equal(best[0], s.batches[2][np.argmax(s.batches[2][:, 0])])


def test_many_samples_draw_every_batch_and_keep_the_lowest_mean(BAS):
    # Means 3, 1, 2, 1: the second and the fourth batch tie, and the later one stays.
    s = scripted(BAS, offsets=[(1.0, 3.0), (1.0, 1.0), (1.0, 2.0), (1.0, 1.0)])
    best = s.resample_with_ei(s._f_training, 0.0, num_samples=5, max_attempts=4)
    assert len(s.batches) == 4
    last = s.batches[3]
    assert np.array_equal(best[0], last[np.argmax(last[:, 0])]) and best[1] == 1.0


@pytest.mark.parametrize("kw", [dict(max_attempts=0), dict(num_samples=0), dict(num_samples=-1)])
def test_nothing_drawn(BAS, kw):
    s = scripted(BAS)
    state = np.random.get_state()
    assert s.resample_with_ei(s._f_training, 0.0, **kw) == []
    assert s.batches == [] and np.random.get_state()[1].tolist() == state[1].tolist()


def test_acquisition_must_give_three_values(BAS):
    class Two(BAS):
        def acquisition_ei(self, x, f_values, best_fx):
            return (1.0, 2.0)

    s = make(Two)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        s.resample_with_ei(s._f_training, 0.0)


def test_resample_with_ei_as_the_step_by_step_sampler(BAS):
    out = []
    for cls in (BAS, BayesianOracle):
        s = make(cls, n=30, d=2)
        np.random.seed(4)
        random.seed(4)
        out.append(s.resample_with_ei(s._f_training, float(np.min(s._f_training)), ei_threshold=-1.0,
                                      num_samples=5, max_attempts=3))
    (a, b) = out
    assert np.array_equal(a[0], b[0]) and a[1:] == b[1:]


@pytest.mark.parametrize("position, error", [(-1, None), (7, IndexError), (1.5, TypeError)])
def test_chosen_position_indexes_as_python_does(S, BAS, monkeypatch, position, error):
    # A module `np` whose argmax answers oddly: the position goes to the scored
    # list and the candidates as the step-by-step sampler hands it to them.
    class Numpy:
        def __getattr__(self, name):
            return (lambda a: position) if name == "argmax" else getattr(np, name)

    out = []
    for cls, module in ((BAS, S), (BayesianOracle, sys.modules["oracles.bayesian"])):
        s = make(cls, n=30, d=2)
        monkeypatch.setattr(module, "np", Numpy())
        np.random.seed(4)
        random.seed(4)
        try:
            out.append(s.resample_with_ei(s._f_training, 1.0, ei_threshold=-1.0, max_attempts=2))
        except Exception as exc:  # noqa: BLE001 - compared below
            out.append((type(exc), str(exc)))
        monkeypatch.undo()
    if error is None:
        (a, b) = out
        assert np.array_equal(a[0], b[0]) and a[1:] == b[1:]
    else:
        assert out[0] == out[1] and out[0][0] is error
