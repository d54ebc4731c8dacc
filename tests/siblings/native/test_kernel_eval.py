"""The native kernel evaluator against plain NumPy formulas, and its argument checks."""

import inspect

import numpy as np
import pytest

from Zorvane import _kernel_eval as KE
from Zorvane import kernels as K
from oracles.kernels import kernel_values as reference

def test_kinds_name_every_kernel_class():
    assert sorted(KE.KINDS) == sorted(n for n in K.__all__ if n != "Kernel")
    for i, name in enumerate(KE.KINDS):
        assert getattr(K, name)._kind == i
    assert KE.values.__module__ == "Zorvane._kernel_eval" and KE.values.__qualname__ == "values"
    assert list(inspect.signature(KE.values).parameters) == ["kind", "rows", "whiten", "norm", "scale",
                                                             "inducing", "alpha"]


@pytest.mark.parametrize("name", [n for n in K.__all__ if n != "Kernel"])
@pytest.mark.parametrize("d", [1, 3])
def test_native_values_match_numpy_formulas(name, d):
    rng = np.random.default_rng(11 + d)
    A = rng.normal(size=(d, d))
    data = rng.multivariate_normal(np.zeros(d), A @ A.T + 0.5 * np.eye(d), size=8)
    k = getattr(K, name)(data=data)
    # Differences inside and well outside the unit box of the compact kernels.
    D = rng.normal(scale=0.7, size=(80, d)) * np.sqrt(np.diag(k._cov))
    D[0] = 0.0
    D[1] = -D[2]
    expected = reference(k, D)
    single = np.array([k.kf_multivar(r) for r in D])
    # FITC values near zero are sums of O(1) terms of both signs: judge them on that scale.
    atol = 1e-13 if name == "SparseGpFitc" else 1e-300
    np.testing.assert_allclose(single, expected, rtol=1e-12, atol=atol)
    if hasattr(k, "batch_kf_multivar"):
        got = k.batch_kf_multivar(D)
        assert type(got) is np.ndarray and got.shape == (80,) and got.dtype == float
        np.testing.assert_array_equal(got, single)
    # A strided (transposed) batch gives the mean of the same values.
    assert k.kf_multivar(np.asfortranarray(D).T[:, :7]) == pytest.approx(np.mean(single[:7]), rel=1e-12)


def test_base_class_still_refuses_to_evaluate():
    with pytest.raises(NotImplementedError, match="base class"):
        K.Kernel(data=[[0.0], [1.0]]).kf_multivar([0.5])


def test_strided_and_already_whitened_rows():
    rng = np.random.default_rng(0)
    big = rng.normal(size=(10, 6))
    view = big[::2, ::2]                      # neither C- nor F-contiguous
    W = np.tril(rng.normal(size=(3, 3))) + 3 * np.eye(3)
    kind = KE.KINDS.index("Gaussian")
    np.testing.assert_array_equal(KE.values(kind, view, W, 2.0), KE.values(kind, view.copy(), W, 2.0))
    np.testing.assert_allclose(KE.values(kind, view @ W.T), KE.values(kind, view, W, 1.0), rtol=1e-13)
    assert KE.values(kind, np.zeros((0, 3))).shape == (0,)
    # Non-finite differences give NaN or a limit, never a crash.
    out = KE.values(kind, np.array([[np.inf, 0.0, 0.0], [np.nan, 0.0, 0.0]]))
    assert out[0] == 0.0 and np.isnan(out[1])


GOOD = np.zeros((2, 3))
ARD = KE.KINDS.index("ArdRbfShared")
FITC = KE.KINDS.index("SparseGpFitc")


@pytest.mark.parametrize("call,error,match", [
    (lambda: KE.values("Gaussian", GOOD), TypeError, "kind"),
    (lambda: KE.values(1.0, GOOD), TypeError, "kind"),
    (lambda: KE.values(True, GOOD), TypeError, "kind"),
    (lambda: KE.values(-1, GOOD), ValueError, "kind"),
    (lambda: KE.values(len(KE.KINDS), GOOD), ValueError, "kind"),
    (lambda: KE.values(2 ** 80, GOOD), ValueError, "kind"),
    (lambda: KE.values(0, [[0.0, 1.0]]), TypeError, "rows"),
    (lambda: KE.values(0, np.zeros((2, 3), dtype=np.int64)), TypeError, "float64"),
    (lambda: KE.values(0, np.zeros((2, 3), dtype=np.float32)), TypeError, "float64"),
    (lambda: KE.values(0, np.zeros(3)), ValueError, "rows must be 2-D"),
    (lambda: KE.values(0, np.zeros((1, 2, 3))), ValueError, "rows must be 2-D"),
    (lambda: KE.values(0, GOOD, np.eye(2)), ValueError, "whiten"),
    (lambda: KE.values(0, GOOD, np.eye(3)[:, :2]), ValueError, "whiten"),
    (lambda: KE.values(0, GOOD, np.eye(3).ravel()), ValueError, "whiten"),
    (lambda: KE.values(0, GOOD, np.eye(3, dtype=np.float32)), TypeError, "whiten"),
    (lambda: KE.values(0, GOOD, None, "1"), TypeError, "real number"),
    (lambda: KE.values(ARD, GOOD), ValueError, "scale"),
    (lambda: KE.values(ARD, GOOD, scale=np.ones(2)), ValueError, "scale"),
    (lambda: KE.values(FITC, GOOD), ValueError, "inducing"),
    (lambda: KE.values(FITC, GOOD, inducing=np.zeros((4, 2)), alpha=np.ones(4)), ValueError, "inducing"),
    (lambda: KE.values(FITC, GOOD, inducing=np.zeros((4, 3)), alpha=np.ones(3)), ValueError, "alpha"),
    (lambda: KE.values(FITC, GOOD, inducing=np.zeros((4, 3)), alpha=[1.0] * 4), TypeError, "alpha"),
    (lambda: KE.values(0), TypeError, "missing 1 required positional argument: 'rows'"),
])
def test_bad_arguments_raise(call, error, match):
    with pytest.raises(error, match=match):
        call()
