"""KernelFunctions: the catalogue of kernel classes."""
import pytest

ORDER = [
    "Linear", "Gaussian", "Epanechnikov", "Cosine", "UniformRectangular", "Triweight", "Tricube", "Silverman",
    "Sigmoid", "Biweight", "Logistic", "Laplace", "GaussianRBF", "MultiquadricRBF", "InverseMultiquadricRBF",
    "ThinPlateSplineRBF", "Cauchy", "SparseGpFitc", "ArdRbfShared", "MixtureGaussian",
]


def test_catalogue_holds_the_classes_in_order(S):
    kf = S.KernelFunctions()
    assert list(kf.kfs) == ORDER
    for name, cls in kf.kfs.items():
        assert cls is getattr(S, name)
        assert isinstance(cls, type)
    assert S.KernelFunctions.kfs is None


def test_instances_equal_but_own_their_mappings(S):
    a, b = S.KernelFunctions(), S.KernelFunctions()
    assert a == b and a.kfs is not b.kfs
    a.kfs["Linear"] = None
    assert b.kfs["Linear"] is S.Linear
    assert a != b
    assert a != object() and (a == 1) is False
    assert repr(b) == f"KernelFunctions(kfs={b.kfs!r})"
    for generated in ("__eq__", "__repr__"):
        f = S.KernelFunctions.__dict__[generated]
        assert f.__module__ == "Zorvane.samplers" and f.__qualname__ == f"KernelFunctions.{generated}"
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}


def test_constructor_takes_nothing(S):
    with pytest.raises(TypeError):
        S.KernelFunctions(kfs={})
    with pytest.raises(TypeError):
        S.KernelFunctions({})


def test_names_are_matched_exactly(S):
    kfs = S.KernelFunctions().kfs
    with pytest.raises(KeyError):
        kfs["gaussian"]
    with pytest.raises(KeyError):
        kfs["Kernel"]


def test_classes_are_looked_up_at_construction(S, monkeypatch):
    class Other:
        pass

    monkeypatch.setattr(S, "Gaussian", Other)
    assert S.KernelFunctions().kfs["Gaussian"] is Other
    monkeypatch.undo()
    assert S.KernelFunctions().kfs["Gaussian"] is S.Gaussian
