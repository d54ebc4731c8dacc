import warnings

import numpy as np
import pytest

import Zorvane.predictors as P
from isolated import ctrl_c_delay
from predictor_helpers import C_KERNEL_SETUP


class Stub(P.Predictor):
    """A member with fixed answers that records what it is asked."""

    def __init__(self, pred, unc=0.0, log=None, name=""):
        self.pred, self.unc, self.log, self.name = pred, unc, log if log is not None else [], name

    def fit(self, X, y):
        self.log.append(("fit", self.name, X, y))

    def predict(self, x):
        self.log.append(("predict", self.name))
        return self.pred(x) if callable(self.pred) else self.pred

    def uncertainty(self, x):
        self.log.append(("uncertainty", self.name))
        return self.unc


def test_construction():
    models = [Stub(1.0), Stub(2.0), Stub(3.0)]
    e = P.AdaptiveEnsemble(models)
    assert list(vars(e)) == ["models", "n_models", "weights", "bandwidth", "history_predictions",
                             "history_targets"]
    assert e.models is models and e.n_models == 3 and e.bandwidth == 0.1
    assert e.weights.dtype == np.float64 and all(w == 1.0 / 3 for w in e.weights)
    assert e.history_predictions == [] and e.history_targets == []
    assert e.history_predictions is not P.AdaptiveEnsemble([]).history_predictions


def test_empty_ensemble_answers_zero_without_warning():
    e = P.AdaptiveEnsemble([])
    assert e.weights.shape == (0,)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert e.predict([1.0]) == 0.0 and e.uncertainty([1.0]) == 0.0


def test_fit_in_member_order_with_same_objects():
    log = []
    e = P.AdaptiveEnsemble([Stub(1.0, log=log, name="a"), Stub(2.0, log=log, name="b")])
    X, y = np.ones((2, 2)), np.ones(2)
    w = e.weights
    assert e.fit(X, y) is None
    assert [(op, n) for op, n, *_ in log] == [("fit", "a"), ("fit", "b")]
    assert all(entry[2] is X and entry[3] is y for entry in log)
    assert e.weights is w


def test_worked_example_uncertainty_and_zscore_spread():
    log = []
    e = P.AdaptiveEnsemble([Stub(1.0, 1.0, log, "a"), Stub(3.0, 3.0, log, "b")])
    assert e.predict(0) == 2.0 and type(e.predict(0)) is np.float64
    log.clear()
    assert e.uncertainty(0) == pytest.approx(np.sqrt(5.0), rel=1e-15)
    assert log == [("predict", "a"), ("predict", "b"), ("uncertainty", "a"), ("uncertainty", "b")]
    z = e.predict_with_zscore([0], [2.0 + np.sqrt(6.0)])
    assert len(z) == 1 and z[0] == pytest.approx(1.0, rel=1e-15)


def test_one_member_passes_through():
    e = P.AdaptiveEnsemble([Stub(lambda x: 2.5 * x, -0.75)])
    assert e.predict(2.0) == 5.0 and e.uncertainty(2.0) == 0.75


def test_zscores_skip_missing_observations():
    e = P.AdaptiveEnsemble([Stub(lambda x: x, 1.0)])
    assert e.predict_with_zscore([1.0, 2.0, 3.0]) == []
    z = e.predict_with_zscore([1.0, 2.0, 3.0], [3.0, None, 0.0])
    assert z == [2.0, -3.0] and all(type(v) is np.float64 for v in z)
    assert e.predict_with_zscore([1.0, 2.0], [np.nan, 0.0])[1] == -2.0
    with pytest.raises(IndexError):
        e.predict_with_zscore([1.0, 2.0, 3.0], [1.0])


def test_zero_spread_zscore_is_inf_or_nan():
    e = P.AdaptiveEnsemble([Stub(1.0, 0.0), Stub(1.0, 0.0)])
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        z = e.predict_with_zscore([0, 0], np.array([2.0, 1.0]))
    assert np.isinf(z[0]) and np.isnan(z[1])
    assert w and all(issubclass(i.category, RuntimeWarning) for i in w)


@pytest.mark.parametrize("xps,yps,expected", [
    ([1.0, 2.0, 3.0], [1.0, 4.0, 6.0], (0.0 + 4.0 + 9.0) / 3),
    ([5.0], [7.0], 4.0),
    ([], [], 0.0),
])
def test_testing_error_is_mean_over_points(xps, yps, expected):
    e = P.AdaptiveEnsemble([Stub(lambda x: x), Stub(lambda x: x)])
    err = e.calculate_testing_error(xps, yps)
    assert err == pytest.approx(expected, rel=1e-15) and type(err) is np.float64


def test_testing_error_index_error_on_short_targets():
    e = P.AdaptiveEnsemble([Stub(1.0)])
    with pytest.raises(IndexError):
        e.calculate_testing_error([1.0, 2.0], [1.0])


def test_update_weights_worked_example():
    log = []
    a = Stub(lambda x: x + 1.0, log=log, name="a")  # error 1
    b = Stub(lambda x: x - 3.0, log=log, name="b")  # error 3
    e = P.AdaptiveEnsemble([a, b])
    old = e.weights
    assert e.update_weights([0.0, 1.0], np.array([0.0, 1.0])) is None
    assert [n for op, n in log] == ["a", "a", "b", "b"]
    inv = 1 / (np.array([1.0, 3.0]) + 1e-08)
    blended = 0.7 * np.array([0.5, 0.5]) + 0.30000000000000004 * (inv / np.sum(inv))
    assert np.array_equal(e.weights, blended / np.sum(blended))
    assert e.weights == pytest.approx([0.575, 0.425], rel=1e-7)
    assert old.tolist() == [0.5, 0.5] and e.weights is not old
    assert e.n_models == 2 and e.models == [a, b]


def test_update_weights_perfect_member_and_repeated_blending():
    e = P.AdaptiveEnsemble([Stub(lambda x: x), Stub(lambda x: x + 1.0)])
    e.update_weights([0.0, 1.0], [0.0, 1.0])
    assert e.weights[0] == pytest.approx(0.5 * 0.7 + 0.3, rel=1e-7)
    for _ in range(40):
        e.update_weights([0.0, 1.0], [0.0, 1.0])
    assert e.weights[0] == pytest.approx(1.0, abs=1e-6) and np.sum(e.weights) == pytest.approx(1.0)


def test_update_weights_empty_validation_gives_nan():
    e = P.AdaptiveEnsemble([Stub(1.0), Stub(2.0)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        e.update_weights([], [])
    assert np.isnan(e.weights).all()


def test_member_list_changed_after_construction_is_shape_error():
    models = [Stub(1.0)]
    e = P.AdaptiveEnsemble(models)
    models.append(Stub(2.0))
    with pytest.raises(ValueError):
        e.predict(0)


def test_member_failure_propagates_and_stops_fit():
    log = []

    class Bad(Stub):
        def fit(self, X, y):
            raise RuntimeError("member failed")

    e = P.AdaptiveEnsemble([Stub(1.0, log=log, name="a"), Bad(1.0), Stub(1.0, log=log, name="c")])
    with pytest.raises(RuntimeError, match="member failed"):
        e.fit(1, 2)
    assert [n for _, n, *_ in log] == ["a"]


def test_with_real_members(data):
    X, y, x = data
    k = lambda a, b: float(np.exp(-np.sum((a - b) ** 2)))
    members = [P.KernelRidgeRegression(kw_calculator=k), P.KNNKernelWeighted(k=len(X), kw_calculator=k)]
    e = P.AdaptiveEnsemble(members)
    e.fit(X, y)
    p = np.array([m.predict(x) for m in members])
    assert e.predict(x) == np.dot(e.weights, p)
    z = e.predict_with_zscore(X[:4], y[:4])
    assert len(z) == 4 and all(np.isfinite(z))
    e.update_weights(X[:6], y[:6])
    assert np.sum(e.weights) == pytest.approx(1.0)


@pytest.mark.parametrize("models", [None, 5, [None], ["model"]], ids=str)
def test_bad_members_raise(models):
    with pytest.raises((TypeError, AttributeError)):
        e = P.AdaptiveEnsemble(models)
        e.fit([[1.0]], [1.0])
        e.predict([1.0])


# Members whose predict is written in C (the built-in sum, over a point of
# 5000 coordinates: some 15 microseconds a call) run no Python code, so only
# the ensemble's own loop can look for signals; this call makes 1.8 million
# of them (25 s or more uninterrupted).
def test_ctrl_c_stops_a_long_loop_over_members_written_in_c():
    setup = "from types import SimpleNamespace; m = P.AdaptiveEnsemble([SimpleNamespace(predict=sum)] * 2); " \
            "xs = [row] * 900_000"
    assert ctrl_c_delay(C_KERNEL_SETUP + setup, "m.update_weights(xs, np.zeros(len(xs)))") < 2.0
