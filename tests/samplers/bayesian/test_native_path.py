"""The surrogate models' kernel weighing done natively, against the same work done pair by pair.

The native path applies when every piece is the library's own; a sampler
subclass that overrides `_combined_kernel` (and calls the original) makes the
models call it once per pair, as the algorithm is written.  Both must give the
same points, the same printed lines and leave the kernel objects alike.
"""
import copy
import random
import warnings

import numpy as np
import pytest

from Zorvane import kernels as K
from Zorvane.predictors import AdaptiveEnsemble, KernelRidgeRegression, KNNKernelWeighted

from bayes_helpers import box, kernel_state, points, python_calls, quiet, seeded_resample

CATALOGUE = ["Linear", "Gaussian", "Epanechnikov", "Cosine", "UniformRectangular", "Triweight", "Tricube",
             "Silverman", "Sigmoid", "Biweight", "Logistic", "Laplace", "GaussianRBF", "MultiquadricRBF",
             "InverseMultiquadricRBF", "ThinPlateSplineRBF", "Cauchy", "SparseGpFitc", "ArdRbfShared",
             "MixtureGaussian"]


@pytest.fixture(scope="module")
def PairByPair(BAS):
    class PairByPair(BAS):
        def _combined_kernel(self, x, xi):
            return super()._combined_kernel(x, xi)

    return PairByPair


def both(BAS, PairByPair, X, f, size=3, rseed=1, prepare=None, **kw):
    """(native, pair by pair): each a (sampler, points, printed text, Python calls)."""
    out = []
    for cls in (BAS, PairByPair):
        np.random.seed(0)
        s = cls(X, f, 1, box(X.shape[1]), **{k: copy.copy(v) for k, v in kw.items()})
        if prepare:
            prepare(s)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            (res, text), calls = python_calls(seeded_resample, s, size, rseed, display=True)
        out.append((s, res, text, calls, [(w.category, str(w.message)) for w in caught]))
    return out


def assert_same(a, b):
    sa, ra, ta, _, wa = a
    sb, rb, tb, _, wb = b
    assert np.array_equal(ra, rb) and ra.dtype == rb.dtype
    assert ta == tb and wa == wb
    assert [kernel_state(k) for k in sa.kernel] == [kernel_state(k) for k in sb.kernel]


def test_no_call_per_pair_and_the_same_result(BAS, PairByPair):
    X, f = points(40, 3)
    native, literal = both(BAS, PairByPair, X, f, h=[0.2] * 3, kernel_type={"Gaussian": 1, "Laplace": 2})
    assert native[3]["kf_multivar"] == 0
    assert literal[3]["kf_multivar"] > 40 * 40
    assert len(native[1]) > 0
    assert_same(native, literal)


@pytest.mark.parametrize("name", CATALOGUE)
def test_every_kernel_class(BAS, PairByPair, name):
    X, f = points(20, 2, seed=3)
    native, literal = both(BAS, PairByPair, X, f, size=2, h=[0.3, 0.3], kernel_type={name: 1, "Gaussian": 0.5})
    assert native[3]["kf_multivar"] == 0
    assert_same(native, literal)


def scores(BAS, PairByPair, X, f, prepare=None, **kw):
    """For each class: fit the two models through the loop (no iteration), then score a few
    points with adjusted_expected_improvement; (scores, alpha_vec, kernel states, Python calls)."""
    out = []
    for cls in (BAS, PairByPair):
        np.random.seed(0)
        s = cls(X, f, 1, box(X.shape[1]), **{k: copy.copy(v) for k, v in kw.items()})
        if prepare:
            prepare(s)
        models = [KernelRidgeRegression(kw_calculator=s._combined_kernel),
                  KNNKernelWeighted(k=len(s._data_training), kw_calculator=s._combined_kernel)]
        quiet(s.bayesian_optimization_ensemble, models, "n", 0)
        ens = AdaptiveEnsemble(models)
        probe = np.random.default_rng(1).random((4, X.shape[1]))
        vals, calls = python_calls(lambda: [s.adjusted_expected_improvement(x, ens, 0.1) for x in probe])
        out.append((vals, models[0].alpha_vec, [kernel_state(k) for k in s.kernel], calls))
    return out


def drop_laplace(s):
    del s.kernels["Laplace"]


def add_stranger(s):
    s.kernel.append(K.Cauchy(data=s._data_training, h=[0.2, 0.2]))


def numpy_weight(s):
    s.kernels["Gaussian"] = np.float64(1.5)


class Gaussian(K.Gaussian):
    """A kernel class that is not the library's own (same name, same values)."""


def replace_class(s):
    s.kernel[0] = Gaussian(data=s._data_training, h=[0.2, 0.2])
    s._kernel_keys[0] = (s.kernel[0], "Gaussian")


@pytest.mark.parametrize("kw, prepare, native_kernel", [
    (dict(kernel_type={"Gaussian": 1, "Laplace": 2, "NoSuchKernel": 0.5}), None, True),
    (dict(kernel_type={"Gaussian": 1, "Laplace": 2}), drop_laplace, True),
    (dict(kernel_type={"Gaussian": 1}), add_stranger, True),   # counts under its class name
    (dict(kernel_type={"Gaussian": 2, "Laplace": -2}), None, True),        # total 0: every pair weighs 0.0
    (dict(weights=np.linspace(0.5, 1.5, 30)), None, True),
    (dict(), numpy_weight, False),
    (dict(), replace_class, False),
])
def test_tables_and_kernel_objects(BAS, PairByPair, kw, prepare, native_kernel):
    X, f = points(30, 2, seed=4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        native, literal = scores(BAS, PairByPair, X, f, prepare=prepare, h=[0.2, 0.2], **kw)
    assert (native[3]["kf_multivar"] == 0) == native_kernel
    assert literal[3]["kf_multivar"] > 0
    np.testing.assert_array_equal(native[0], literal[0])
    assert np.array_equal(native[1], literal[1]) and native[2] == literal[2]


@pytest.mark.parametrize("make", [
    lambda X, f: (np.round(X * 10).astype(int), f),   # integer points: NumPy's own subtraction
    lambda X, f: (X.astype(np.float32), f),
    lambda X, f: (X[:, :1], f),                         # one variable
])
def test_point_types(BAS, PairByPair, make):
    X, f = make(*points(25, 2, seed=5))
    native, literal = both(BAS, PairByPair, X, f, h=[0.3] * X.shape[1])
    assert_same(native, literal)


def test_non_finite_test_point(BAS, PairByPair):
    X, f = points(30, 2, seed=6)

    def infinite(s):
        s._data_testing = s._data_testing.copy()
        s._data_testing[0, 0] = np.inf

    native, literal = both(BAS, PairByPair, X, f, prepare=infinite, h=[0.2, 0.2])
    assert_same(native, literal)


def test_models_end_as_their_own_fit_leaves_them(BAS):
    X, f = points(30, 3, seed=7)
    s = BAS(X, f, 1, box(3), h=[0.2] * 3)
    models = [KernelRidgeRegression(bandwidth=0.2, kw_calculator=s._combined_kernel),
              KNNKernelWeighted(k=len(s._data_training), kw_calculator=s._combined_kernel)]
    random.seed(2)
    (xs, fs), _ = quiet(s.bayesian_optimization_ensemble, models, "n", 3)
    assert models[0].X is s._data_training and models[0].y is s._f_training
    ref = KernelRidgeRegression(bandwidth=0.2, kw_calculator=s._combined_kernel)
    ref.fit(s._data_training, s._f_training)
    assert np.array_equal(models[0].alpha_vec, ref.alpha_vec)
    assert np.array_equal(models[1].X, s._data_training) and models[1].kdtree is not None
    # The kept predictions are what the ensemble's own predict gives there.
    ens = AdaptiveEnsemble([ref, models[1]])
    assert len(xs) > 0 and all(ens.predict(x) == m for x, m in zip(xs, fs))


def test_replaced_model_methods_are_called(BAS):
    X, f = points(30, 2, seed=8)
    s = BAS(X, f, 1, box(2), h=[0.2, 0.2])
    calls = []
    knn = KNNKernelWeighted(k=len(s._data_training), kw_calculator=s._combined_kernel)
    real = knn.predict

    def predict(x):
        calls.append(1)
        return real(x)

    knn.predict = predict
    krr = KernelRidgeRegression(kw_calculator=s._combined_kernel)
    random.seed(2)
    _, counts = python_calls(quiet, s.bayesian_optimization_ensemble, [krr, knn], "n", 2)
    assert calls and counts["kf_multivar"] > 0  # the replaced predict weighs pair by pair
