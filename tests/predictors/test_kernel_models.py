import warnings

import numpy as np
import pytest

import Zorvane.predictors as P
from isolated import ctrl_c_delay
from oracles import predictors as oracle
from predictor_helpers import C_KERNEL_SETUP, Recorder, fit_and_query, gauss

LOCAL = [P.KernelWeightedAverage, P.MDNInspired, P.LocalPolynomialRegression]
AVERAGING = [P.KernelWeightedAverage, P.MDNInspired]
ALL_KERNEL = LOCAL + [P.KernelRidgeRegression, P.GPWithMixedKernel]


@pytest.mark.parametrize("cls,defaults,attrs", [
    (P.KernelWeightedAverage, {"bandwidth": 0.1}, ["mixed_kernel", "bandwidth"]),
    (P.MDNInspired, {"bandwidth": 0.2}, ["mixed_kernel", "bandwidth"]),
    (P.LocalPolynomialRegression, {"bandwidth": 0.2}, ["mixed_kernel", "bandwidth"]),
    (P.KernelRidgeRegression, {"alpha": 1.0, "bandwidth": 0.1}, ["alpha", "bandwidth", "mixed_kernel"]),
    (P.GPWithMixedKernel, {"noise": 1e-05, "bandwidth": 0.1}, ["mixed_kernel", "noise", "bandwidth"]),
])
def test_construction_stores_settings_in_order(cls, defaults, attrs):
    m = cls()
    assert list(vars(m)) == attrs
    assert m.mixed_kernel is None
    for k, v in defaults.items():
        assert getattr(m, k) == v and type(getattr(m, k)) is float
    kern = Recorder()
    bw = object()
    m = cls(bandwidth=bw, kw_calculator=kern)
    assert m.bandwidth is bw and m.mixed_kernel is kern


@pytest.mark.parametrize("cls", ALL_KERNEL)
def test_fit_keeps_callers_objects(cls, data):
    X, y, _ = data
    m = cls(kw_calculator=gauss)
    assert m.fit(X, y) is None
    assert m.X is X and m.y is y


@pytest.mark.parametrize("cls", ALL_KERNEL)
def test_bandwidth_changes_nothing(cls, data):
    X, y, x = data
    a, b = cls(kw_calculator=gauss), cls(bandwidth="wide", kw_calculator=gauss)
    a.fit(X, y)
    b.fit(X, y)
    assert a.predict(x) == b.predict(x)
    assert a.uncertainty(x) == b.uncertainty(x)


# --- kernel calls: count, order, query point first ---------------------------

def _ids(calls):
    return [(id(a), int(round(b[0] * 1e6))) for a, b in calls]


@pytest.mark.parametrize("cls,op,factor", [
    (P.KernelWeightedAverage, "predict", 1),
    (P.KernelWeightedAverage, "uncertainty", 2),
    (P.MDNInspired, "predict", 1),
    (P.MDNInspired, "uncertainty", 2),
    (P.LocalPolynomialRegression, "predict", 1),
    (P.KernelRidgeRegression, "predict", 1),
    (P.GPWithMixedKernel, "predict", 1),
])
def test_query_calls_kernel_once_per_point_in_order(cls, op, factor, data):
    X, y, x = data
    rec = Recorder(gauss)
    m = cls(kw_calculator=rec)
    m.fit(X, y)
    rec.calls.clear()
    getattr(m, op)(x)
    assert len(rec.calls) == factor * len(X)
    for a, b in rec.calls:
        assert a is x
    rows = [b for _, b in rec.calls[: len(X)]]
    for i, b in enumerate(rows):
        assert np.shares_memory(b, X) and np.array_equal(b, X[i])
    # The second pass of an uncertainty (its own predict) weighs the points
    # again, in the same order.
    later = [c[1].tolist() for c in rec.calls[len(X):]]
    assert later == ([] if factor == 1 else X.tolist())


@pytest.mark.parametrize("cls,op", [(P.KernelRidgeRegression, "uncertainty"),
                                    (P.LocalPolynomialRegression, "uncertainty")])
def test_constant_uncertainty_reads_nothing(cls, op, data):
    X, y, x = data
    rec = Recorder(gauss)
    m = cls(kw_calculator=rec)
    assert getattr(m, op)("anything") == 0.1 and type(getattr(m, op)(None)) is float
    m.fit(X, y)
    rec.calls.clear()
    assert getattr(m, op)(x) == 0.1
    assert rec.calls == []


@pytest.mark.parametrize("cls", [P.KernelRidgeRegression, P.GPWithMixedKernel])
def test_fit_builds_gram_matrix_row_by_row(cls, data):
    X, y, _ = data
    X = X[:4]
    rec = Recorder(gauss)
    m = cls(kw_calculator=rec)
    m.fit(X, y[:4])
    pairs = [(a.tolist(), b.tolist()) for a, b in rec.calls]
    assert pairs == [(X[i].tolist(), X[j].tolist()) for i in range(4) for j in range(4)]


def test_gp_uncertainty_calls_n_then_query_pair(data):
    X, y, x = data
    rec = Recorder(gauss)
    m = P.GPWithMixedKernel(kw_calculator=rec)
    m.fit(X, y)
    rec.calls.clear()
    m.uncertainty(x)
    assert len(rec.calls) == len(X) + 1
    assert rec.calls[-1][0] is x and rec.calls[-1][1] is x


def test_asymmetric_kernel_sees_query_first():
    X = np.array([[0.0], [1.0]])
    y = np.array([1.0, 3.0])
    # weight depends on the first argument only: k(x, p) = 1, k(p, x) would be p
    m = P.KernelWeightedAverage(kw_calculator=lambda a, b: float(a[0]) + 1.0)
    m.fit(X, y)
    assert m.predict(np.array([0.0])) == pytest.approx(2.0, rel=1e-7)


# --- values -------------------------------------------------------------------

@pytest.mark.parametrize("cls", AVERAGING)
def test_averaging_models_match_weighted_mean_and_spread(cls, data):
    X, y, x = data
    m = cls(kw_calculator=gauss)
    m.fit(X, y)
    w = np.array([gauss(x, p) for p in X])
    mean = np.dot(w, y) / (np.sum(w) + 1e-08)
    spread = np.sqrt(np.dot(w, (y - mean) ** 2) / (np.sum(w) + 1e-08))
    p, u = m.predict(x), m.uncertainty(x)
    assert type(p) is np.float64 and type(u) is np.float64
    assert p == pytest.approx(mean, rel=1e-12)
    assert u == pytest.approx(spread, rel=1e-12)


def test_kwa_and_mdn_agree_up_to_rounding(data):
    X, y, x = data
    a, b = P.KernelWeightedAverage(kw_calculator=gauss), P.MDNInspired(kw_calculator=gauss)
    a.fit(X, y)
    b.fit(X, y)
    assert a.predict(x) == pytest.approx(b.predict(x), rel=1e-13)
    assert a.uncertainty(x) == pytest.approx(b.uncertainty(x), rel=1e-12)


@pytest.mark.parametrize("cls", AVERAGING)
def test_one_point_prediction_is_guarded(cls):
    m = cls(kw_calculator=lambda a, b: 0.5)
    m.fit(np.array([[1.0, 2.0]]), np.array([4.0]))
    assert m.predict(np.array([0.0, 0.0])) == 4.0 * 0.5 / (0.5 + 1e-08)
    assert m.predict(np.array([0.0, 0.0])) != 4.0


@pytest.mark.parametrize("cls", LOCAL)
def test_zero_weights_give_zero(cls, data):
    X, y, x = data
    m = cls(kw_calculator=lambda a, b: 0.0)
    m.fit(X, y)
    assert m.predict(x) == 0.0
    if cls is not P.LocalPolynomialRegression:
        assert m.uncertainty(x) == 0.0


@pytest.mark.parametrize("cls", LOCAL)
def test_empty_training_set(cls):
    rec = Recorder()
    m = cls(kw_calculator=rec)
    m.fit(np.zeros((0, 2)), np.zeros(0))
    assert m.predict(np.array([1.0, 2.0])) == 0.0
    if cls is not P.LocalPolynomialRegression:
        assert m.uncertainty(np.array([1.0, 2.0])) == 0.0
    assert rec.calls == []


def test_lpr_one_point_is_minimum_norm_intercept():
    m = P.LocalPolynomialRegression(kw_calculator=lambda a, b: 0.7)
    m.fit(np.array([[1.0, 2.0]]), np.array([5.0]))
    x = np.array([0.0, 0.5])
    delta2 = 1.0 + 1.5 ** 2
    assert m.predict(x) == pytest.approx(5.0 / (1 + delta2), rel=1e-10)
    assert m.predict(np.array([1.0, 2.0])) == pytest.approx(5.0, rel=1e-10)


def test_lpr_reproduces_linear_function(data):
    X, _, x = data
    y = 2.0 + X @ np.array([1.0, -3.0, 0.5])
    m = P.LocalPolynomialRegression(kw_calculator=gauss)
    m.fit(X, y)
    assert m.predict(x) == pytest.approx(2.0 + x @ np.array([1.0, -3.0, 0.5]), rel=1e-9)
    assert type(m.predict(x)) is np.float64


@pytest.mark.parametrize("cls", LOCAL)
def test_in_place_changes_after_fit_show(cls, data):
    X, y, x = data
    X, y = X.copy(), y.copy()
    m = cls(kw_calculator=gauss)
    m.fit(X, y)
    before = m.predict(x)
    y += 10.0
    assert m.predict(x) != before


def test_lists_accepted_where_only_iterated():
    X = [[0.0, 0.0], [1.0, 1.0]]
    y = [1.0, 3.0]
    for cls in AVERAGING:
        m = cls(kw_calculator=lambda a, b: 1.0)
        m.fit(X, y)
        assert m.predict([0.5, 0.5]) == pytest.approx(2.0)
    m = P.LocalPolynomialRegression(kw_calculator=lambda a, b: 1.0)
    m.fit(X, y)
    with pytest.raises(TypeError):
        m.predict([0.5, 0.5])
    m.fit(np.array([1.0, 2.0]), np.array(y))
    with pytest.raises(ValueError):
        m.predict(np.array([0.5]))


# --- ridge regression and Gaussian process -----------------------------------

def test_krr_one_point_and_identity_kernel():
    m = P.KernelRidgeRegression(kw_calculator=lambda a, b: 2.0)
    m.fit(np.array([[1.0]]), np.array([6.0]))
    assert m.alpha_vec.tolist() == [6.0 / (2.0 + 1.0)]
    same = lambda a, b: 1.0 if np.array_equal(a, b) else 0.0
    X = np.array([[0.0], [1.0], [2.0]])
    m = P.KernelRidgeRegression(kw_calculator=same)
    m.fit(X, np.array([2.0, 4.0, 6.0]))
    assert [m.predict(X[i]) for i in range(3)] == [1.0, 2.0, 3.0]
    assert type(m.predict(X[0])) is np.float64


def test_krr_matches_linear_solve(data):
    X, y, x = data
    m = P.KernelRidgeRegression(alpha=0.3, kw_calculator=gauss)
    m.fit(X, y)
    K = np.array([[gauss(a, b) for b in X] for a in X])
    assert np.array_equal(m.alpha_vec, np.linalg.solve(K + 0.3 * np.eye(len(X)), y))
    assert m.predict(x) == np.dot([gauss(x, p) for p in X], m.alpha_vec)


def test_gp_fit_and_queries(data):
    X, y, x = data
    m = P.GPWithMixedKernel(kw_calculator=gauss)
    m.fit(X, y)
    K = np.array([[gauss(a, b) for b in X] for a in X]) + 1e-05 * np.eye(len(X))
    assert np.array_equal(m.K, K)
    assert np.array_equal(m.K_inv, np.linalg.inv(K))
    k = np.array([gauss(x, p) for p in X])
    assert m.predict(x) == np.dot(k, np.dot(m.K_inv, y))
    assert m.uncertainty(x) == np.sqrt(gauss(x, x) - np.dot(k, np.dot(m.K_inv, k)))


def test_gp_one_point():
    m = P.GPWithMixedKernel(kw_calculator=lambda a, b: 2.0)
    x0 = np.array([1.0])
    m.fit(np.array([x0]), np.array([3.0]))
    assert m.K.tolist() == [[2.0 + 1e-05]]
    assert m.K_inv[0, 0] == pytest.approx(1 / (2.0 + 1e-05), rel=1e-15)
    assert m.predict(x0) == pytest.approx(2.0 * 3.0 / (2.0 + 1e-05), rel=1e-15)


def test_gp_asymmetric_kernel_not_symmetrised():
    X = np.array([[1.0], [2.0]])
    m = P.GPWithMixedKernel(noise=0.5, kw_calculator=lambda a, b: float(a[0] * 10 + b[0]))
    m.fit(X, np.array([0.0, 1.0]))
    assert m.K.tolist() == [[11.5, 12.0], [21.0, 22.5]]


def test_gp_negative_variance_is_nan():
    X = np.array([[0.0], [1.0]])
    m = P.GPWithMixedKernel(noise=-0.5, kw_calculator=lambda a, b: 1.0 if np.array_equal(a, b) else 0.0)
    m.fit(X, np.array([1.0, 2.0]))
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        u = m.uncertainty(X[0])
    assert np.isnan(u)
    assert any(issubclass(i.category, RuntimeWarning) for i in w)


@pytest.mark.parametrize("cls,attr", [(P.KernelRidgeRegression, "alpha_vec"), (P.GPWithMixedKernel, "K_inv")])
def test_singular_system_raises_and_keeps_previous(cls, attr):
    ones = lambda a, b: 1.0
    m = cls(kw_calculator=ones, **({"alpha": 0.0} if cls is P.KernelRidgeRegression else {"noise": 0.0}))
    X = np.array([[0.0], [1.0]])
    with pytest.raises(np.linalg.LinAlgError):
        m.fit(X, np.array([1.0, 2.0]))
    assert not hasattr(m, attr)
    assert m.X is X
    m.mixed_kernel = lambda a, b: 1.0 if np.array_equal(a, b) else 0.0
    m.fit(X, np.array([1.0, 2.0]))
    kept = getattr(m, attr)
    m.mixed_kernel = ones
    X2 = np.array([[5.0], [6.0]])
    with pytest.raises(np.linalg.LinAlgError):
        m.fit(X2, np.array([1.0, 2.0]))
    assert getattr(m, attr) is kept and m.X is X2


def test_gp_integer_kernel_fails_in_place_add():
    m = P.GPWithMixedKernel(kw_calculator=lambda a, b: 1)
    with pytest.raises(TypeError):
        m.fit(np.array([[0.0], [1.0]]), np.array([1.0, 2.0]))
    assert m.K.dtype.kind == "i" and not hasattr(m, "K_inv")
    krr = P.KernelRidgeRegression(kw_calculator=lambda a, b: 1 if a is b or np.array_equal(a, b) else 0)
    krr.fit(np.array([[0.0], [1.0]]), np.array([1.0, 2.0]))
    assert krr.alpha_vec.dtype == np.float64


def test_gp_in_place_noise_keeps_array_object():
    seen = []

    class Spy(P.GPWithMixedKernel):
        def __setattr__(self, name, value):
            if name == "K":
                seen.append(value)
            object.__setattr__(self, name, value)

    m = Spy(kw_calculator=gauss)
    m.fit(np.eye(2), np.ones(2))
    assert len(seen) == 2 and seen[0] is seen[1] is m.K


# --- failures -----------------------------------------------------------------

@pytest.mark.parametrize("cls", ALL_KERNEL)
def test_before_fit_attribute_error(cls):
    m = cls(kw_calculator=gauss)
    with pytest.raises(AttributeError, match="'X'"):
        m.predict(np.zeros(2))


@pytest.mark.parametrize("cls,fit_fails", [(P.KernelWeightedAverage, False), (P.MDNInspired, False),
                                           (P.LocalPolynomialRegression, False),
                                           (P.KernelRidgeRegression, True), (P.GPWithMixedKernel, True)])
def test_missing_kernel_is_type_error_at_first_weight(cls, fit_fails, data):
    X, y, x = data
    m = cls()
    if fit_fails:
        with pytest.raises(TypeError, match="'NoneType' object is not callable"):
            m.fit(X, y)
        if cls is P.KernelRidgeRegression:
            m.fit(np.zeros((0, 3)), np.zeros(0))  # no weights, no call
    else:
        m.fit(X, y)
        with pytest.raises(TypeError, match="'NoneType' object is not callable"):
            m.predict(x)


@pytest.mark.parametrize("cls", ALL_KERNEL)
def test_kernel_exception_propagates_unchanged(cls, data):
    X, y, x = data
    err = KeyError("boom")

    def bad(a, b):
        raise err

    m = cls(kw_calculator=bad)
    with pytest.raises(KeyError) as info:
        m.fit(X, y)
        m.predict(x)
    assert info.value is err


GARBAGE = [None, "w", [1.0, 2.0], np.ones(3), object(), complex(1, 1), float("nan")]


@pytest.mark.parametrize("cls", ALL_KERNEL)
@pytest.mark.parametrize("value", GARBAGE, ids=lambda v: type(v).__name__)
def test_kernel_garbage_gives_what_the_reference_gives(cls, value, data):
    X, y, x = data
    kern = lambda a, b: value  # noqa: E731
    fit_and_query(cls(kw_calculator=kern), getattr(oracle, cls.__name__)(kw_calculator=kern), X, y, x)


@pytest.mark.parametrize("cls", ALL_KERNEL)
@pytest.mark.parametrize("X,y,x", [
    (None, None, None),
    (np.array([[np.nan, 1.0], [2.0, np.inf]]), np.array([np.nan, 1.0]), np.array([np.nan, 0.0])),
    (np.zeros((0, 2)), np.zeros(0), np.zeros(2)),
    ([[1.0, 2.0], [3.0]], [1.0, 2.0], [1.0, 2.0]),
    (np.array([["a", "b"], ["c", "d"]]), np.array(["x", "y"]), np.array(["a", "b"])),
    (np.ones((3, 2)), np.ones(2), np.ones(5)),
], ids=["none", "nan", "empty", "ragged", "strings", "shapes"])
def test_bad_input_gives_what_the_reference_gives(cls, X, y, x):
    fit_and_query(cls(kw_calculator=gauss), getattr(oracle, cls.__name__)(kw_calculator=gauss), X, y, x)


def test_integer_weights_follow_numpy():
    # Integer weights lie outside the kernel contract; the divisions behave
    # as NumPy makes them: a new array is fine, an in-place one is refused.
    X, y = np.array([[0.0], [1.0]]), np.array([2.0, 4.0])
    m = P.MDNInspired(kw_calculator=lambda a, b: 1)
    m.fit(X, y)
    assert m.predict(np.array([0.5])) == pytest.approx(3.0)
    with pytest.raises(TypeError):
        m.uncertainty(np.array([0.5]))
    a = P.KernelWeightedAverage(kw_calculator=lambda a, b: 1)
    a.fit(X, y)
    assert a.uncertainty(np.array([0.5])) == pytest.approx(1.0)


# Each call makes some two million calls of a kernel written in C (25 s or
# more uninterrupted): one long run, or the 1400 rows of a Gram matrix.
CTRL_C_CALLS = {
    "KernelWeightedAverage.predict": (
        "m = P.KernelWeightedAverage(kw_calculator=math.dist); m.fit([row] * 2_000_000, np.zeros(2_000_000))",
        "m.predict(row)"),
    "KernelRidgeRegression.fit": ("m = P.KernelRidgeRegression(kw_calculator=math.dist); X = [row] * 1400",
                                  "m.fit(X, np.zeros(1400))"),
    "GPWithMixedKernel.fit": ("m = P.GPWithMixedKernel(kw_calculator=math.dist); X = [row] * 1400",
                              "m.fit(X, np.zeros(1400))"),
}


@pytest.mark.parametrize("name", list(CTRL_C_CALLS))
def test_ctrl_c_stops_a_long_run_of_calls_of_a_kernel_written_in_c(name):
    setup, call = CTRL_C_CALLS[name]
    assert ctrl_c_delay(C_KERNEL_SETUP + setup, call) < 2.0
