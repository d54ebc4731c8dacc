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
    s.kernels = {"Gaussian": np.float64(1.5)}   # not the shared default table, which later samplers use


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
    # A float total: the interpreter's sum (compensated from 3.12 on) divides.
    (dict(kernel_type={"Gaussian": 0.1, "Laplace": 0.2, "Cauchy": 0.3}), None, True),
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


def huge_points(X, f):
    X[3], X[7] = [1e308, -1e308], [-1e308, 1e308]   # differences overflow
    return X, f


def far_point(X, f):
    X[3] = [1e160, 1e160]   # distances of the neighbour search overflow, differences do not
    return X, f


def huge_values(X, f):
    return X, f * 1e307     # the weighted sums overflow


@pytest.mark.parametrize("make", [huge_points, far_point, huge_values])
@pytest.mark.parametrize("weight", [1, np.float64(1.0)])   # the second weighs every pair through the method
def test_numpy_warns_as_often_as_for_the_models_themselves(BAS, PairByPair, make, weight):
    X, f = make(*points(25, 2, seed=5))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)   # the constructor's covariance
        native, literal = both(BAS, PairByPair, X, f, size=2, h=[0.3, 0.3], kernel_type={"Gaussian": weight})
    assert native[4] and native[4] == literal[4]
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


# ---------------------------------------------------------------------------
# Names and objects a caller can rebind or hand in


class Counting:
    """A stand-in for a function or module that counts its calls and forwards them."""

    def __init__(self, target, names=None):
        self.target, self.names, self.calls = target, names, 0

    def __call__(self, *a, **kw):
        self.calls += 1
        return self.target(*a, **kw)

    def __getattr__(self, name):
        value = getattr(self.target, name)
        if self.names and name in self.names:
            inner = Counting(value)
            outer = self

            def counted(*a, **kw):
                outer.calls += 1
                return inner(*a, **kw)

            return counted
        return value


def counting_float(counter):
    class CountingFloat(float):
        def __new__(cls, *a):
            counter.calls += 1
            return float.__new__(cls, *a)

    return CountingFloat


@pytest.mark.parametrize("module, name, make", [
    ("samplers", "np", lambda: Counting(np, {"asarray"})),
    ("samplers", "sum", lambda: Counting(sum)),
    ("kernels", "np", lambda: Counting(np, {"asarray"})),
    ("kernels", "_native_values", lambda: Counting(K._native_values)),
    ("kernels", "resolve_tuning_method", lambda: Counting(K.resolve_tuning_method)),
    ("kernels", "float", None),   # a float of the caller's: the kernels then refuse their differences
])
def test_rebound_names_are_used_as_the_methods_use_them(S, BAS, PairByPair, monkeypatch, module, name, make):
    mod = S if module == "samplers" else K
    X, f = points(25, 2, seed=9)
    out = []
    for cls in (BAS, PairByPair):
        s = cls(X, f, 1, box(2), kernel_type={"Gaussian": 1, "Laplace": 2}, h=[0.2, 0.2])
        models = [KernelRidgeRegression(kw_calculator=s._combined_kernel),
                  KNNKernelWeighted(k=len(s._data_training), kw_calculator=s._combined_kernel)]
        ens = AdaptiveEnsemble(models)
        ens.fit(s._data_training, s._f_training)
        if make is None:
            counter = Counting(None)
            stand_in = counting_float(counter)
        else:
            counter = stand_in = make()
        monkeypatch.setattr(mod, name, stand_in, raising=False)
        x = np.array([0.3, 0.6])
        try:
            got = (s.estimate_local_f_and_uncertainty(x, s._f_training, s._data_training),
                   s.adjusted_expected_improvement(x, ens, 0.2))
        except Exception as exc:  # noqa: BLE001 - both runs must fail alike
            got = (type(exc), str(exc))
        finally:
            monkeypatch.undo()
        out.append((got, counter.calls))
    assert out[0] == out[1]
    assert out[0][1] > 0 or make is None


class Point:
    """A query point that is no array: it counts its conversions."""

    def __init__(self, values):
        self.values, self.conversions = values, 0

    def __array__(self, dtype=None, copy=None):
        self.conversions += 1
        return np.asarray(self.values, dtype=dtype)

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        return self.values[i]


def fitted(cls, X, f, members=None):
    s = cls(X, f, 1, box(X.shape[1]), kernel_type={"Gaussian": 1, "Laplace": 2}, h=[0.2] * X.shape[1])
    models = members(s) if members else [
        KernelRidgeRegression(kw_calculator=s._combined_kernel),
        KNNKernelWeighted(k=len(s._data_training), kw_calculator=s._combined_kernel)]
    ens = AdaptiveEnsemble(models)
    ens.fit(s._data_training, s._f_training)
    return s, ens


def test_a_point_that_is_no_array_is_converted_as_often_as_the_models_convert_it(BAS, PairByPair):
    X, f = points(25, 2, seed=10)
    out = []
    for cls in (BAS, PairByPair):
        s, ens = fitted(cls, X, f)
        p = Point([0.3, 0.6])
        out.append((s.adjusted_expected_improvement(p, ens, 0.2), p.conversions))
    assert out[0] == out[1]


class Sequence1:
    """A one-entry sequence of another kind than NumPy's: array conversion reads it."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def __len__(self):
        self.log.append("len")
        return 1

    def __getitem__(self, i):
        if i > 0:
            raise IndexError(i)
        self.log.append("item")
        return self.value


class Member:
    def __init__(self, log):
        self.log = log

    def fit(self, X, y):
        pass

    def predict(self, x):
        self.log.append("predict")
        return Sequence1(0.5, self.log)

    def uncertainty(self, x):
        self.log.append("uncertainty")
        return 0.2


def test_member_predictions_become_an_array_before_the_uncertainties(BAS):
    X, f = points(25, 2, seed=11)
    got, want = [], []
    s, ens = fitted(BAS, X, f, lambda s: [Member(got), Member(got)])
    s.adjusted_expected_improvement(np.array([0.3, 0.6]), ens, 0.2)
    _, ref = fitted(BAS, X, f, lambda s: [Member(want), Member(want)])
    x = np.array([0.3, 0.6])
    ref.predict(x), ref.uncertainty(x)
    for t in s._data_testing:
        ref.predict(t)
    assert got == want


class Meddling(float):
    """A number whose arithmetic changes the sampler's kernel table, as foreign code may, and
    records the values it takes part in."""

    meddles = True

    def __new__(cls, value, sampler, seen):
        obj = float.__new__(cls, value)
        obj.sampler, obj.seen = sampler, seen
        return obj

    def _op(self, value):
        if self.meddles:
            self.sampler.kernels["Laplace"] = self.sampler.kernels["Laplace"] + 1
        self.seen.append(value)
        return type(self)(value, self.sampler, self.seen)

    def __mul__(self, o):
        return self._op(float(self) * float(o))

    __rmul__ = __mul__

    def __add__(self, o):
        return self._op(float(self) + float(o))

    __radd__ = __add__

    def __sub__(self, o):
        return self._op(float(self) - float(o))

    def __truediv__(self, o):
        return self._op(float(self) / float(o))


class Recording(Meddling):
    """The same number, only recording."""

    meddles = False


class MeddlingTests(list):
    """Test points whose iteration changes the kernel table before each point."""

    def __init__(self, rows, sampler):
        super().__init__(rows)
        self.sampler = sampler

    def __iter__(self):
        for row in super().__iter__():
            self.sampler.kernels["Laplace"] += 1
            yield row


def meddle_weights(s, ens, seen):
    ens.weights = np.array([Meddling(0.5, s, seen), Meddling(0.5, s, seen)], dtype=object)


def meddle_values(s, ens, seen):
    s._f_testing = np.array([Meddling(v, s, seen) for v in s._f_testing], dtype=object)


def meddle_points(s, ens, seen):
    s._data_testing = MeddlingTests(list(s._data_testing), s)
    s._f_testing = np.array([Recording(v, s, seen) for v in s._f_testing], dtype=object)


class Trust:
    """Stands in for TrustWorthiness: records the sequences it ranks."""

    def __init__(self, seen):
        self.seen = seen

    def __call__(self, ref, pred):
        self.seen.append(("trust", [float(v) for v in ref], [float(v) for v in pred]))
        return self

    def kendalltau_b_fast(self):
        return 0.5


@pytest.mark.parametrize("meddle", [meddle_weights, meddle_values, meddle_points])
def test_foreign_code_between_pairs_is_seen(S, BAS, PairByPair, monkeypatch, meddle):
    X, f = points(31, 2, seed=12)
    out = []
    for cls in (BAS, PairByPair):
        seen = []
        monkeypatch.setattr(S, "TrustWorthiness", Trust(seen))
        s, ens = fitted(cls, X, f)
        meddle(s, ens, seen)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            scores = [s.adjusted_expected_improvement(np.array(x), ens, 0.2) for x in ([0.3, 0.6], [0.5, 0.1])]
            random.seed(3)
            np.random.seed(3)
            (xs, fs), _ = quiet(s.bayesian_optimization_ensemble, ens.models, "n", 2)
        out.append((scores, seen, [a.tolist() for a in xs], fs, dict(s.kernels)))
    assert repr(out[0]) == repr(out[1])
