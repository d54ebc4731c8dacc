"""BayesianActiveSampling: the class as created at import, construction and the data split."""
import functools
import inspect
import operator
import warnings

import numpy as np
import pytest

from bayes_helpers import MSG_FEW, MSG_NDIM, MSG_SIZE, MSG_TRAINING, MSG_UNKNOWN, box, points


def keep_messages(BAS):
    """A subclass whose failed construction leaves the object for inspection."""

    class Kept(BAS):
        def __init__(self, *args, **kw):
            try:
                super().__init__(*args, **kw)
            except Exception as exc:  # noqa: BLE001 - the test inspects it
                self.error = exc

    return Kept


# ---------------------------------------------------------------------------
# The class


def test_class_surface(S, BAS):
    assert BAS.__bases__ == (S.Sampling,)
    assert BAS.__module__ == "Zorvane.samplers" and BAS.__qualname__ == "BayesianActiveSampling"
    expected = [
        ("__init__", ["self", "data", "f_values", "n_r", "vlim", "kernel_type", "bw_method", "seed", "weights", "h"]),
        ("split_dataset", ["self", "xf", "y", "train_ratio", "val_ratio", "test_ratio", "shuffle", "random_seed"]),
        ("_combined_kernel", ["self", "x", "xi"]),
        ("estimate_local_f_and_uncertainty", ["self", "x", "f_values", "data"]),
        ("estimate_testing_dataset", ["self"]),
        ("acquisition_ei", ["self", "x", "f_values", "best_fx"]),
        ("kde_resample", ["cls", "ks", "weights", "base_point", "dim_weights"]),
        ("resample_near_incumbents", ["self", "n_samples", "dim_weights", "incumbents"]),
        ("adjusted_expected_improvement", ["self", "x", "model", "f_best"]),
        ("bayesian_optimization_ensemble", ["self", "models", "name", "n_iterations"]),
        ("resample_with_ei", ["self", "f_values", "best_fx", "ei_threshold", "num_samples", "max_attempts"]),
        ("resample", ["self", "size", "seed", "display"]),
        ("generate_samples", ["self", "ns"]),
        ("set_options", ["self"]),
        ("utilities", ["self"]),
        ("methods", ["self"]),
    ]
    names = [n for n in vars(BAS) if not (n.startswith("__") and n != "__init__") and n != "_abc_impl"]
    assert names == [n for n, _ in expected]
    for name, params in expected:
        raw = vars(BAS)[name]
        func = raw.__func__ if isinstance(raw, classmethod) else raw
        assert isinstance(raw, classmethod) == (name == "kde_resample"), name
        assert list(inspect.signature(func).parameters) == params, name
        assert func.__qualname__ == f"BayesianActiveSampling.{name}" and func.__doc__ is None
    d = BAS.__init__.__defaults__
    assert d[0] == {"Gaussian": 1} and d[1] == S.TUNING_METHOD.SCOTT.name and d[2:] == (10000, None, None)
    assert BAS.split_dataset.__defaults__ == (0.9, 0.0, 0.1, True, None)
    assert vars(BAS)["kde_resample"].__func__.__defaults__ == (None,)
    assert BAS.resample_near_incumbents.__defaults__ == (5, None, None)
    assert BAS.bayesian_optimization_ensemble.__defaults__ == (50,)
    assert BAS.resample_with_ei.__defaults__ == (0.01, 1, 1000)
    assert BAS.resample.__defaults__ == (None, None, False)
    assert not BAS.__abstractmethods__


def test_abstract_operations_do_nothing(BAS):
    X, f = points(6, 2)
    s = BAS(X, f, 3, box(2), h=[0.1, 0.1])
    assert s.generate_samples(7) is None and s.set_options() is None
    assert s.utilities() is None and s.methods() is None
    with pytest.raises(TypeError):
        s.generate_samples()


def test_default_table_is_one_shared_mapping(BAS):
    X, f = points(8, 2)
    a = BAS(X, f, 3, box(2), h=[0.1, 0.1])
    b = BAS(X, f, 3, box(2), h=[0.1, 0.1])
    assert a.kernels is b.kernels is BAS.__init__.__defaults__[0]
    own = {"Gaussian": 2}
    assert BAS(X, f, 3, box(2), kernel_type=own, h=[0.1, 0.1]).kernels is own


# ---------------------------------------------------------------------------
# Construction


def test_attributes_after_construction(S, BAS):
    X, f = points(11, 3)
    vlim = np.array([[0.0, 2.0], [-1.0, 1.0], [0.0, 4.0]])
    s = BAS(X, f, 4, vlim, seed=3, h=[0.2, 0.3, 0.4])
    assert np.array_equal(s.data, X) and np.array_equal(s.f_values, f)
    assert (s.n_s, s.n_d, s._ns, s.n_r, s.seed) == (11, 3, 11, 4, 3)
    assert np.array_equal(s.var_limits, vlim) and s.var_limits is not vlim
    assert s.kernel_funcs == S.KernelFunctions().kfs
    assert s._msgs == [] and s._weights is None and not hasattr(s, "_ne")
    assert s.resampled_data.shape == (4, 3) and not s.resampled_data.any()
    assert np.array_equal(s.data_normalized, X / np.array([2.0, 2.0, 4.0]))
    assert np.array_equal(s.cov, np.cov(s._data_training, rowvar=False))
    assert np.allclose(s.inv_cov @ s.cov, np.eye(3))
    assert s._cov is None and s._cov_decomp == "svd" and s.bandwidth == 0.2
    assert s.reducer is None and s.data_reduced is None and s.data_standardized is None
    assert [type(k).__name__ for k in s.kernel] == ["Gaussian"]
    k = s.kernel[0]
    assert np.array_equal(k.data, s._data_training) and k.h.tolist() == [0.2, 0.3, 0.4]


@pytest.mark.parametrize("n, train, test", [(5, 4, 1), (6, 5, 1), (11, 10, 1), (12, 10, 2), (21, 19, 2),
                                            (101, 91, 10)])
def test_split_sizes(BAS, n, train, test):
    X, f = points(n, 2)
    s = BAS(X, f, 1, box(2), h=[0.1, 0.1])
    assert s._data_training.shape == (train, 2) and s._f_training.shape == (train,)
    assert s._data_testing.shape == (test, 2) and s._f_testing.shape == (test,)
    assert s._data_validating.shape == (0, 2) and s._f_validating.shape == (0,)


def test_split_follows_the_seeded_global_generator(BAS):
    X, f = points(11, 2)
    s = BAS(X, f, 1, box(2), h=[0.1, 0.1])
    rs = np.random.RandomState(10000)
    perm = rs.permutation(10)
    assert np.array_equal(s._data_training, np.vstack((X[perm[:9]], X[-1])))
    assert np.array_equal(s._f_training, np.concatenate((f[perm[:9]], [f[-1]])))
    assert np.array_equal(s._data_testing, X[perm[9:]]) and np.array_equal(s._f_testing, f[perm[9:]])
    # The global generator continues from the permutation.
    assert np.random.randint(1000, size=5).tolist() == rs.randint(1000, size=5).tolist()
    # Without a seed the split takes the generator as it stands.
    np.random.seed(5)
    t = BAS(X, f, 1, box(2), seed=None, h=[0.1, 0.1])
    assert np.array_equal(t._data_testing, X[np.random.RandomState(5).permutation(10)[9:]])


def test_sets_keep_the_element_type(BAS):
    X = np.arange(24).reshape(8, 3)
    f = np.arange(8, dtype=np.float32)
    s = BAS(X, f, 1, box(3, 0, 30), h=[1.0, 1.0, 1.0])
    assert s._data_training.dtype == X.dtype and s._data_testing.dtype == X.dtype
    assert s._f_training.dtype == np.float32 and s._f_testing.dtype == np.float32


def test_weights_are_normalised_with_a_running_sum(BAS):
    X, f = points(5, 2)
    given = [1, 1, 1, 1, 4]
    s = BAS(X, f, 1, box(2), weights=given, h=[0.1, 0.1])
    assert s._weights.tolist() == [0.125, 0.125, 0.125, 0.125, 0.5] and s._weights.dtype == np.float64
    assert s._ne == 3.2 and given == [1, 1, 1, 1, 4]
    # Entries added one after another, not pairwise as numpy.sum adds them.
    w = np.array([0.1] * 9 + [1e-17] * 30 + [0.3] * 11)
    running = functools.reduce(operator.add, w, 0)
    assert running != np.sum(w)
    X, f = points(50, 2)
    s = BAS(X, f, 1, box(2), weights=w, h=[0.1, 0.1])
    assert np.array_equal(s._weights, w / running)
    assert s._ne == 1 / functools.reduce(operator.add, (v ** 2 for v in s._weights), 0)


def test_kernels_get_the_training_rows_weights(BAS):
    # Each kernel describes the training rows only: it gets their weights, in
    # training order, renormalised (the caller's N weights stay in _weights).
    X, f = points(21, 2)
    w = np.arange(1.0, 22.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = BAS(X, f, 1, box(2), weights=w, kernel_type={"Gaussian": 1, "Laplace": 1}, h=[0.1, 0.1])
    perm = np.random.RandomState(10000).permutation(20)
    expected = np.concatenate((w[perm[:18]], [w[-1]]))
    for k in s.kernel:
        assert np.allclose(k.weights, expected / expected.sum())
    assert s._weights.shape == (21,)


def test_training_rows_without_weight_are_refused(BAS):
    X, f = points(11, 2)
    perm = np.random.RandomState(10000).permutation(10)
    w = np.zeros(11)
    w[perm[9]] = 1.0  # only the test row weighs
    Kept = keep_messages(BAS)
    s = Kept(X, f, 1, box(2), weights=w, h=[0.1, 0.1])
    assert isinstance(s.error, ValueError) and str(s.error) == MSG_TRAINING
    assert s._msgs == [[2, MSG_TRAINING]]
    # A zero total is not refused while no kernel needs the weights.
    with pytest.warns(RuntimeWarning):
        t = BAS(X, f, 1, box(2), kernel_type={}, weights=np.r_[np.ones(5), -np.ones(5), 0.0], h=[0.1, 0.1])
    assert t.kernel == [] and not np.isfinite(t._weights).all()


@pytest.mark.parametrize("data, weights, message", [
    (np.ones((4, 3)), None, MSG_FEW),
    (np.ones((4, 1)), None, MSG_FEW),
    (np.ones(7), None, MSG_FEW),                       # one point of seven variables
    (np.ones((5, 2)), np.ones((5, 1)), MSG_NDIM),
    (np.ones((5, 2)), np.ones(4), MSG_SIZE),
])
def test_refusals_are_recorded_then_raised(BAS, data, weights, message):
    Kept = keep_messages(BAS)
    n = np.atleast_2d(data).shape[0]
    s = Kept(data, np.arange(float(n)), 1, box(np.atleast_2d(data).shape[1]), weights=weights, h=[0.1] * 7)
    assert type(s.error) is ValueError and str(s.error) == message
    assert s._msgs == [[2, message]]
    with pytest.raises(ValueError) as info:
        BAS(data, np.arange(float(n)), 1, box(np.atleast_2d(data).shape[1]), weights=weights, h=[0.1] * 7)
    assert str(info.value) == message


def test_five_points_of_one_variable_pass(BAS):
    # One variable: the covariance is 0-d and is inverted as a 1 x 1 matrix.
    X, f = points(5, 1)
    s = BAS(X, f, 1, box(1), h=[0.1])
    assert np.ndim(s.cov) == 0
    assert s.inv_cov.shape == (1, 1) and np.isclose(s.inv_cov[0, 0], 1 / s.cov)


@pytest.mark.parametrize("make, error, text", [
    (lambda X, f: dict(data=X, f_values=f[:-1]), AssertionError, "X and y must have the same number of samples."),
    (lambda X, f: dict(data=X.reshape(3, 2, 2), f_values=f[:3]), ValueError, "too many values to unpack (expected 2)"),
    (lambda X, f: dict(data=X, f_values=f, kernel_type=["Gaussian"]), AttributeError, "keys"),
    (lambda X, f: dict(data=X, f_values=f, kernel_type=None), AttributeError, "keys"),
    (lambda X, f: dict(data=X, f_values=f, h=0.3), TypeError, "subscriptable"),
])
def test_other_failures_propagate(BAS, make, error, text):
    X, f = points(6, 2)
    kw = dict(n_r=1, vlim=box(2), h=[0.1, 0.1])
    kw.update(make(X, f))
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        BAS(**kw)


def test_bandwidth_is_none_without_h(BAS):
    X, f = points(9, 2)
    s = BAS(X, f, 1, box(2))
    assert s.bandwidth is None and s.kernel[0].h is None


def test_unknown_names_become_gaussian_and_stay_in_the_table(BAS):
    X, f = points(9, 2)
    table = {"Gaussian": 1, "NoSuchKernel": 3}
    s = BAS(X, f, 1, box(2), kernel_type=table, h=[0.1, 0.1])
    assert [type(k).__name__ for k in s.kernel] == ["Gaussian", "Gaussian"]
    assert s._msgs == [[1, MSG_UNKNOWN]] and s.kernels is table and table == {"Gaussian": 1, "NoSuchKernel": 3}
    e = BAS(X, f, 1, box(2), kernel_type={}, h=[0.1, 0.1])
    assert e.kernel == [] and e._msgs == []


def test_kernel_constructors_get_exactly_their_keywords(S, BAS, monkeypatch):
    calls = []
    real = S.Gaussian

    def recording(**kw):
        calls.append(kw)
        return real(**kw)

    monkeypatch.setattr(S, "Laplace", recording)
    X, f = points(9, 2)
    s = BAS(X, f, 1, box(2), kernel_type={"Laplace": 1}, bw_method="SILVERMAN", h=[0.2, 0.3])
    assert len(calls) == 1 and set(calls[0]) == {"data", "weights", "bw_method", "h"}
    assert calls[0]["data"] is s._data_training and calls[0]["weights"] is None
    assert calls[0]["bw_method"] == "SILVERMAN" and calls[0]["h"] == [0.2, 0.3]


def test_singular_covariance_uses_the_pseudo_inverse(BAS):
    X, f = points(9, 3)
    X[:, 1] = 0.5
    s = BAS(X, f, 1, box(3), h=[0.1] * 3)
    assert np.array_equal(s.inv_cov, np.linalg.pinv(s.cov)) and s._msgs == []


# ---------------------------------------------------------------------------
# split_dataset called again


def test_split_dataset_ratios_and_order(BAS):
    X, f = points(11, 2)
    s = BAS(X, f, 1, box(2), h=[0.1, 0.1])
    kernels, cov = list(s.kernel), s.cov
    xf, y = np.arange(20.0).reshape(10, 2), np.arange(10.0)
    assert s.split_dataset(xf, y, 0.7, 0.2, 0.1, random_seed=4) is None
    perm = np.random.RandomState(4).permutation(10)
    assert np.array_equal(s._data_training, np.vstack((xf[perm[:7]], X[-1])))
    assert np.array_equal(s._data_validating, xf[perm[7:9]]) and np.array_equal(s._data_testing, xf[perm[9:]])
    assert np.array_equal(s._f_training, np.concatenate((y[perm[:7]], [f[-1]])))
    s.split_dataset(xf=xf, y=y, shuffle=False, random_seed=123)
    assert np.array_equal(s._data_training[:9], xf[:9]) and np.array_equal(s._data_testing, xf[9:])
    assert s.kernel == kernels and s.cov is cov
    with pytest.raises(AssertionError, match="^Ratios must sum to 1.$"):
        s.split_dataset(xf, y, 0.8, 0.0, 0.1)
    with pytest.raises(AssertionError, match="^X and y must have the same number of samples.$"):
        s.split_dataset(xf, y[:-1])


def test_assertions_are_skipped_under_optimisation(fresh_process):
    # The same two calls raise AssertionError in this process (above).
    assert fresh_process["split"] == [10, 9]
