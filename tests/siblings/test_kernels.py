import random

import numpy as np
import pytest
from scipy import stats

from Zorvane import kernels as K
from Zorvane._common import TUNING_METHOD

ALL = [n for n in K.__all__ if n != "Kernel"]
UNBATCHED = {"Linear", "ThinPlateSplineRBF"}
# Density kernels and the whitened half-width of the box that holds their mass.
DENSITY_RANGE = {
    "Gaussian": 12, "Epanechnikov": 1.2, "Biweight": 1.2, "Triweight": 1.2, "Tricube": 1.2,
    "Cosine": 1.2, "UniformRectangular": 1.2, "Linear": 1.2, "Laplace": 40, "Logistic": 40,
    "Sigmoid": 40, "Silverman": 40, "MixtureGaussian": 20, "Cauchy": 2000,
}
RBF_AT_ZERO = {"GaussianRBF": 1.0, "MultiquadricRBF": 1.0, "InverseMultiquadricRBF": 1.0,
               "ThinPlateSplineRBF": 0.0, "ArdRbfShared": 1.0, "SparseGpFitc": 1.0}
# Variance of one whitened noise coordinate (unit bandwidth).
UNIT_VARIANCE = {
    "Gaussian": 1.0, "Epanechnikov": 0.2, "Biweight": 1 / 7, "Triweight": 1 / 9, "Tricube": 35 / 243,
    "Cosine": 1 - 8 / np.pi ** 2, "UniformRectangular": 1 / 3, "Linear": 1 / 6, "Laplace": 2.0,
    "Logistic": np.pi ** 2 / 3, "Sigmoid": np.pi ** 2 / 4, "MixtureGaussian": 2.5,
}


@pytest.fixture
def data2():
    rng = np.random.default_rng(3)
    return rng.multivariate_normal([1.0, -2.0], [[2.0, 0.8], [0.8, 1.0]], size=40)


def values(k, D):
    if hasattr(k, "batch_kf_multivar"):
        return k.batch_kf_multivar(D)
    return np.array([k.kf_multivar(d) for d in D])


def test_catalogue_names_and_batch_support():
    assert len(ALL) == 20
    for name in ALL:
        cls = getattr(K, name)
        assert cls.__name__ == name and issubclass(cls, K.Kernel)
        k = cls(data=np.arange(6.0).reshape(3, 2))
        assert type(k).__name__ == name
        assert hasattr(k, "batch_kf_multivar") == (name not in UNBATCHED)
    assert TUNING_METHOD.SCOTT.name == "SCOTT" and TUNING_METHOD.SILVERMAN.name == "SILVERMAN"


@pytest.mark.parametrize("name", sorted(DENSITY_RANGE))
def test_density_kernels_integrate_to_one_in_1d(name):
    k = getattr(K, name)(data=[[0.0], [1.0]], h=[0.7])
    r = DENSITY_RANGE[name] * 0.7
    n = 200001 if name == "Cauchy" else 20001
    if name in UNBATCHED:
        n = 4001
    x = np.linspace(-r, r, n)
    total = np.trapezoid(values(k, x[:, None]), x)
    assert total == pytest.approx(1.0, abs=1e-3 if name != "Cauchy" else 1e-3 + 2 / (np.pi * 2000))


@pytest.mark.parametrize("name", sorted(DENSITY_RANGE))
def test_density_kernels_integrate_to_one_in_2d_with_correlated_bandwidth(name, data2):
    k = getattr(K, name)(data=data2)
    lam = np.linalg.eigvalsh(k._cov)[-1]
    r = DENSITY_RANGE[name] * np.sqrt(2 * lam)
    n = 201 if name in UNBATCHED else 701
    if name == "Cauchy":
        r = 200 * np.sqrt(2 * lam)
        n = 2001
    g = np.linspace(-r, r, n)
    gx, gy = np.meshgrid(g, g, indexing="ij")
    v = values(k, np.column_stack([gx.ravel(), gy.ravel()])).reshape(n, n)
    total = np.trapezoid(np.trapezoid(v, g, axis=1), g)
    tol = 0.03 if name == "Cauchy" else (0.02 if name in UNBATCHED else 5e-3)
    assert total == pytest.approx(1.0, abs=tol)


@pytest.mark.parametrize("name,at_zero", sorted(RBF_AT_ZERO.items()))
def test_rbf_kernels_have_their_textbook_value_at_zero(name, at_zero, data2):
    k = getattr(K, name)(data=data2)
    assert k.kf_multivar(np.zeros(2)) == pytest.approx(at_zero)


@pytest.mark.parametrize("name,d,expected", [
    ("GaussianRBF", 2.0, np.exp(-0.5)),
    ("MultiquadricRBF", 2.0, np.sqrt(2.0)),
    ("InverseMultiquadricRBF", 2.0, 1 / np.sqrt(2.0)),
    ("ThinPlateSplineRBF", 2.0 * np.e, np.e ** 2),
    ("ArdRbfShared", 2.0, np.exp(-0.5)),
    ("Gaussian", 2.0, stats.norm.pdf(1.0) / 2.0),
    ("Epanechnikov", 1.0, 0.75 * 0.75 / 2.0),
    ("Laplace", 2.0, 0.5 * np.exp(-1.0) / 2.0),
])
def test_kernel_values_scale_with_the_bandwidth(name, d, expected):
    k = getattr(K, name)(data=[[0.0], [1.0], [3.0]], h=2.0)
    assert k.kf_multivar([d]) == pytest.approx(expected)
    assert k.kf_multivar([-d]) == pytest.approx(expected)


def test_gaussian_matches_the_multivariate_normal_density(data2):
    k = K.Gaussian(data=data2)
    for d in ([0.0, 0.0], [0.5, -0.3], [-1.0, 2.0]):
        assert k.kf_multivar(np.array(d)) == pytest.approx(stats.multivariate_normal(cov=k._cov).pdf(d))


@pytest.mark.parametrize("name", sorted(set(ALL) - UNBATCHED))
def test_batch_agrees_with_single_evaluation(name, data2):
    k = getattr(K, name)(data=data2)
    D = np.random.default_rng(5).normal(scale=0.6, size=(50, 2))
    D[0] = 0.0
    batch = k.batch_kf_multivar(D)
    assert batch.shape == (50,)
    np.testing.assert_allclose(batch, [k.kf_multivar(d) for d in D], rtol=1e-12, atol=1e-15)
    assert k.batch_kf_multivar(np.zeros((0, 2))).shape == (0,)


def test_kf_multivar_shapes():
    k = K.Gaussian(data=np.random.default_rng(0).normal(size=(10, 3)))
    d = np.array([0.1, -0.2, 0.3])
    single = k.kf_multivar(d)
    assert isinstance(single, float)
    # A transposed batch (one difference per column) gives the mean value.
    cols = np.column_stack([d, 2 * d])
    assert k.kf_multivar(cols) == pytest.approx((single + k.kf_multivar(2 * d)) / 2)
    assert k.kf_multivar(d[None, :]) == pytest.approx(single)
    with pytest.raises(ValueError):
        k.kf_multivar([1.0, 2.0])
    with pytest.raises(ValueError):
        k.batch_kf_multivar(np.zeros((4, 2)))


@pytest.mark.parametrize("rule", ["SCOTT", "SILVERMAN"])
def test_set_bw_rules_match_their_formulas(rule, data2):
    k = K.Gaussian(data=data2, h=[0.1, 0.1])
    k.set_bw(rule)
    n, d = data2.shape
    factor = n ** (-1 / (d + 4)) if rule == "SCOTT" else (n * (d + 2) / 4) ** (-1 / (d + 4))
    assert k.factor == pytest.approx(factor)
    np.testing.assert_allclose(k._data_cov, np.cov(data2, rowvar=False))
    np.testing.assert_allclose(k._cov, factor ** 2 * np.cov(data2, rowvar=False))
    np.testing.assert_allclose(k._inv_cov @ k._cov, np.eye(2), atol=1e-10)
    np.testing.assert_allclose(k._data_inv_cov, np.linalg.inv(k._data_cov))
    assert k.h is None and k.bw_method == rule
    # Independent reference: SciPy's Gaussian KDE uses the same two rules.
    ref = stats.gaussian_kde(data2.T, bw_method=rule.lower())
    np.testing.assert_allclose(k._cov, ref.covariance)


def test_weighted_rule_uses_the_effective_sample_size(data2):
    w = np.linspace(1, 3, len(data2))
    k = K.Gaussian(data=data2, weights=w, bw_method="silverman")
    ref = stats.gaussian_kde(data2.T, bw_method="silverman", weights=w)
    np.testing.assert_allclose(k._cov, ref.covariance)


def test_repeated_set_bw_takes_the_cheap_path_and_stays_correct(data2):
    # Three columns: in two dimensions the Scott and Silverman factors coincide.
    data3 = np.column_stack([data2, data2[:, 0] ** 2])
    k = K.Laplace(data=data3, h=[1.0, 2.0, 3.0])
    k.set_bw("SILVERMAN")
    cov = k._cov
    k.set_bw("SILVERMAN")
    assert k._cov is cov
    value = k.kf_multivar([0.2, 0.1, 0.0])
    k._cov = k._inv_cov = k._data_cov = k._data_inv_cov = None
    k.set_bw("SILVERMAN")
    np.testing.assert_allclose(k._cov, cov)
    assert k.kf_multivar([0.2, 0.1, 0.0]) == pytest.approx(value)
    k.set_bw("SCOTT")
    assert not np.allclose(k._cov, cov)
    k.set_bw("silverman")
    np.testing.assert_allclose(k._cov, cov)
    with pytest.raises(ValueError, match="Unknown bandwidth method"):
        k.set_bw("MEDIAN")


def test_cleared_covariances_are_recomputed_on_use(data2):
    k = K.Epanechnikov(data=data2)
    d = np.array([0.3, 0.1])
    before, noise_cov = k.kf_multivar(d), k._cov.copy()
    k._cov = k._inv_cov = k._data_cov = k._data_inv_cov = None
    assert k.kf_multivar(d) == pytest.approx(before)
    np.testing.assert_allclose(k._cov, noise_cov)
    assert k._sample_noise().shape == (2,)


def test_tune_bw_improves_leave_one_out_fit_and_refuses_one_point():
    rng = np.random.default_rng(1)
    bimodal = np.concatenate([rng.normal(-5, 0.3, 30), rng.normal(5, 0.3, 30)])[:, None]
    k = K.Gaussian(data=bimodal, calculate_bw=True)
    scott = k.factor
    tuned = k.tune_bw()
    assert tuned == k.factor and tuned < scott  # the rule oversmooths two narrow modes
    assert k._cov[0, 0] == pytest.approx(tuned ** 2 * np.var(bimodal, ddof=1))
    cov = k._cov
    assert k.tune_bw() == tuned and k._cov is cov          # unchanged data: nothing redone
    k.set_bw("SCOTT")
    assert k.factor == scott
    assert k.tune_bw() == tuned
    for name in ("MultiquadricRBF", "Epanechnikov", "Silverman"):
        kk = getattr(K, name)(data=bimodal)
        assert np.isfinite(kk.tune_bw())
    with pytest.raises(ValueError):
        K.Gaussian(data=[[1.0, 2.0]]).tune_bw()


def test_constructor_keywords_and_bandwidths():
    X = np.random.default_rng(2).normal(size=(8, 3))
    with pytest.raises(TypeError):
        K.Gaussian(X)
    k = K.Cosine(data=X, weights=None, bw_method="SCOTT", h=0.5, vlim=np.array([[0, 1]] * 3), n_r=4,
                 calculate_bw=False)
    np.testing.assert_allclose(k._cov, np.diag([0.25] * 3))
    assert k.calculate_bw is False and k.n_r == 4
    assert K.Cosine(data=X).calculate_bw is True
    assert K.Cosine(data=X, h=[1, 2, 3]).calculate_bw is False
    np.testing.assert_allclose(np.diag(K.Cosine(data=X, h=[1, 2, 3, 4, 5])._cov), [1, 4, 9])
    for bad in ([1.0, 2.0], [1.0, -1.0, 1.0], [np.nan]):
        with pytest.raises(ValueError):
            K.Cosine(data=X, h=bad)
    with pytest.raises(ValueError):
        K.Cosine(data=X, bw_method="nope")
    with pytest.raises(ValueError):
        K.Cosine(data=X, weights=[-1.0] + [1.0] * 7)
    with pytest.warns(UserWarning, match="weights ignored"):
        assert K.Cosine(data=X, weights=np.ones(10)).weights is None


@pytest.mark.parametrize("data", [
    [[1.0, 2.0]],                                   # one point
    [[0.0, 1.0], [1.0, 1.0], [2.0, 1.0]],           # constant column
    [[1.0, 1.0]] * 4,                               # identical points
    np.zeros((0, 2)),                               # no points
])
def test_degenerate_data_gives_finite_kernels(data):
    for name in ALL:
        k = getattr(K, name)(data=data)
        assert np.all(np.isfinite(k._cov)) and np.all(np.isfinite(k._inv_cov))
        assert np.all(np.isfinite(k._data_inv_cov))
        assert np.isfinite(k.kf_multivar([0.1, -0.1]))
        assert np.all(np.isfinite(k._sample_noise()))


def test_sample_noise_draws_only_from_rng(data2):
    np_state, py_state = np.random.get_state()[1].copy(), random.getstate()
    for name in ALL:
        k = getattr(K, name)(data=data2)
        k.rng = np.random.default_rng(42)
        first = [k._sample_noise() for _ in range(3)]
        k.rng = np.random.default_rng(42)
        again = [k._sample_noise() for _ in range(3)]
        np.testing.assert_array_equal(first, again)
        assert first[0].shape == (2,) and first[0].dtype == float
        assert not np.array_equal(first[0], first[1])
        first[0][0] = 99.0                      # a fresh array: callers may scale it in place
        assert k._sample_noise()[0] != 99.0
    assert np.array_equal(np.random.get_state()[1], np_state) and random.getstate() == py_state


def test_rng_is_seeded_deterministically_at_construction(data2):
    a, b = K.Gaussian(data=data2), K.Gaussian(data=data2)
    np.testing.assert_array_equal(a._sample_noise(), b._sample_noise())


def start(k):
    return k.rng.bit_generator.state


POINTS = np.array([[1, 2], [3, 5], [4, 4], [0, 7]])


@pytest.mark.parametrize("same, ref", [
    (lambda: K.Gaussian(data=POINTS.tolist()), lambda: K.Gaussian(data=POINTS)),   # any form of the same numbers
    (lambda: K.Gaussian(data=POINTS.astype(np.float32)), lambda: K.Gaussian(data=POINTS)),
    (lambda: K.Gaussian(data=POINTS, h=[0.3, 0.4]), lambda: K.Gaussian(data=POINTS)),  # bandwidths scale the noise
    (lambda: K.Laplace(data=POINTS, weights=[1, 2, 3, 4]), lambda: K.Laplace(data=POINTS, weights=[2, 4, 6, 8])),
])
def test_equal_inputs_start_equal_noise(same, ref):
    a, b = same(), ref()
    assert start(a) == start(b)
    assert np.array_equal(a.rng.random(4), b.rng.random(4))


@pytest.mark.parametrize("other", [
    lambda: K.Gaussian(data=np.vstack([POINTS, [[2, 2]]])),                  # a round later: one more point
    lambda: K.Gaussian(data=POINTS[::-1]),
    lambda: K.Gaussian(data=POINTS + np.array([0, 1e-12])),
    lambda: K.Gaussian(data=POINTS.reshape(2, 4)),                            # the same numbers, other points
    lambda: K.Gaussian(data=POINTS, weights=[1, 1, 1, 2]),
    lambda: K.Epanechnikov(data=POINTS),                                      # another kind of kernel
])
def test_other_inputs_start_other_noise(other):
    a, b = other(), K.Gaussian(data=POINTS)
    assert start(a) != start(b)
    assert not np.array_equal(a.rng.random(4), b.rng.random(4))


def test_the_start_is_the_same_in_every_process():
    """Not Python's salted hash: another process, hashing with another salt,
    starts every kernel where this one does."""
    from isolated import run

    code = """
        import numpy as np
        from Zorvane import kernels as K
        pts = np.array([[1, 2], [3, 5], [4, 4], [0, 7]])
        for k in (K.Gaussian(data=pts), K.Cauchy(data=pts, weights=[1, 2, 3, 4])):
            print(k.rng.bit_generator.state["state"]["state"])
    """
    runs = [run(code, env={"PYTHONHASHSEED": salt}) for salt in ("1", "2")]
    assert all(r.returncode == 0 for r in runs), [r.stderr for r in runs]
    here = [str(k.rng.bit_generator.state["state"]["state"])
            for k in (K.Gaussian(data=POINTS), K.Cauchy(data=POINTS, weights=[1, 2, 3, 4]))]
    assert runs[0].stdout.split() == runs[1].stdout.split() == here


@pytest.mark.parametrize("name", sorted(UNIT_VARIANCE))
def test_noise_follows_the_kernel_distribution(name):
    k = getattr(K, name)(data=[[0.0], [1.0]], h=[2.0])
    z = np.array([k._sample_noise()[0] for _ in range(20000)]) / 2.0
    assert np.var(z) == pytest.approx(UNIT_VARIANCE[name], rel=0.05)
    assert abs(np.mean(z)) < 0.05 * np.sqrt(UNIT_VARIANCE[name]) + 0.02


def test_cauchy_noise_quartiles_and_correlated_gaussian_noise(data2):
    k = K.Cauchy(data=[[0.0], [1.0]], h=[1.0])
    z = np.array([k._sample_noise()[0] for _ in range(20000)])
    np.testing.assert_allclose(np.percentile(z, [25, 75]), [-1, 1], atol=0.05)
    g = K.Gaussian(data=data2)
    draws = np.array([g._sample_noise() for _ in range(20000)])
    np.testing.assert_allclose(np.cov(draws, rowvar=False), g._cov, rtol=0.06, atol=0.01)
