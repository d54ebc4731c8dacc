"""What exists after importing Zorvane.samplers: names, classes, method kinds."""
import abc
import importlib
import inspect
import subprocess
import sys
import textwrap
import types

import pytest

KERNEL_CLASSES = [
    "ArdRbfShared", "Biweight", "Cauchy", "Cosine", "Epanechnikov", "Gaussian", "GaussianRBF",
    "InverseMultiquadricRBF", "Laplace", "Linear", "Logistic", "MixtureGaussian", "MultiquadricRBF",
    "Sigmoid", "Silverman", "SparseGpFitc", "ThinPlateSplineRBF", "Tricube", "Triweight", "UniformRectangular",
]

CLASS_ORDER = [
    "Sampling", "FullFactorial", "LHS", "RS", "Halton", "KernelFunctions", "ActiveSampling",
    "TunablePSS", "TunableSA", "BayesianActiveSampling", "TPE", "BiTPE",
]
BUILT_HERE = ["Sampling", "FullFactorial", "RS", "Halton", "KernelFunctions"]


def test_import_table_binds_every_name(S):
    import copy, math, random
    import matplotlib.pyplot
    import numpy, pandas, seaborn
    import scipy.spatial.distance as dist
    import scipy.stats
    import typing
    import dataclasses

    expected = {
        "copy": copy, "math": math, "random": random, "ABC": abc.ABC, "abstractmethod": abc.abstractmethod,
        "dataclass": dataclasses.dataclass, "Any": typing.Any, "Dict": typing.Dict, "List": typing.List,
        "plt": matplotlib.pyplot, "np": numpy, "pd": pandas, "sns": seaborn, "cdist": dist.cdist,
        "pdist": dist.pdist, "norm": scipy.stats.norm,
    }
    for name, obj in expected.items():
        assert getattr(S, name) is obj, name

    common = importlib.import_module("Zorvane._common")
    importance = importlib.import_module("Zorvane.importance")
    kernels = importlib.import_module("Zorvane.kernels")
    metrics = importlib.import_module("Zorvane.metrics")
    particle = importlib.import_module("Zorvane.particle")
    predictors = importlib.import_module("Zorvane.predictors")
    reducers = importlib.import_module("Zorvane.reducers")
    assert S.TUNING_METHOD is common.TUNING_METHOD
    assert S.RF is importance.RandomForest
    assert not hasattr(S, "RandomForest")
    for k in KERNEL_CLASSES:
        assert getattr(S, k) is getattr(kernels, k), k
    assert S.KERNEL is kernels.Kernel
    assert not hasattr(S, "Kernel")
    assert S.TrustWorthiness is metrics.TrustWorthiness
    assert S.compute_dimension_relevance is metrics.compute_dimension_relevance
    assert S.Particle is particle.Particle
    for k in ["AdaptiveEnsemble", "GPWithMixedKernel", "KernelRidgeRegression", "KNNKernelWeighted"]:
        assert getattr(S, k) is getattr(predictors, k), k
    assert S.Reducers is reducers.Reducers


def test_namespace_order_imports_then_classes(S):
    names = [n for n in vars(S) if not n.startswith("__")]
    imports = ["copy", "math", "random", "ABC", "abstractmethod", "dataclass", "Any", "Dict", "List", "plt",
               "np", "pd", "sns", "cdist", "pdist", "norm", "TUNING_METHOD", "RF", *KERNEL_CLASSES, "KERNEL",
               "TrustWorthiness", "compute_dimension_relevance", "Particle", "AdaptiveEnsemble",
               "GPWithMixedKernel", "KernelRidgeRegression", "KNNKernelWeighted", "Reducers"]
    assert names[: len(imports)] == imports
    classes = names[len(imports):]
    # Only the twelve classes follow, in their table order; those of this
    # framework are always there.
    assert all(c in CLASS_ORDER for c in classes)
    assert classes == sorted(classes, key=CLASS_ORDER.index)
    for c in BUILT_HERE:
        assert c in classes
    assert S.__doc__ is None
    assert S.__name__ == "Zorvane.samplers"
    assert S.__package__ == "Zorvane"


@pytest.mark.parametrize("name, base, abstract", [
    ("Sampling", "ABC", {"generate_samples", "set_options", "utilities", "methods"}),
    ("FullFactorial", "Sampling", set()),
    ("RS", "Sampling", set()),
    ("Halton", "Sampling", set()),
])
def test_class_tree(S, name, base, abstract):
    cls = getattr(S, name)
    assert cls.__bases__ == (getattr(S, base),)
    assert type(cls) is abc.ABCMeta
    assert set(cls.__abstractmethods__) == abstract
    assert cls.__module__ == "Zorvane.samplers"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None


def test_kernel_functions_is_a_plain_dataclass(S):
    import dataclasses

    cls = S.KernelFunctions
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert dataclasses.is_dataclass(cls)
    assert cls.__dict__["__annotations__"] == {"kfs": "Dict[str, KERNEL]"}
    assert [f.name for f in dataclasses.fields(cls)] == ["kfs"]
    assert cls.__hash__ is None
    assert cls.__module__ == "Zorvane.samplers" and cls.__qualname__ == "KernelFunctions"
    assert cls.__doc__ is None or "KernelFunctions(" in cls.__doc__  # dataclass may synthesise one


def test_sampling_cannot_be_built_and_subclasses_need_all_four(S):
    with pytest.raises(TypeError):
        S.Sampling()
    full = {m: (lambda self, *a: None) for m in ["generate_samples", "set_options", "utilities", "methods"]}
    type("Ok", (S.Sampling,), full)()
    for missing in full:
        body = {k: v for k, v in full.items() if k != missing}
        with pytest.raises(TypeError):
            type("Partial", (S.Sampling,), body)()


# (class, method, kind, parameters after self/cls, defaults)
METHODS = [
    ("Sampling", "scale_to_limits", "plain", ["samples"], None),
    ("Sampling", "generate_samples", "abstract", ["ns"], None),
    ("Sampling", "set_options", "abstract", [], None),
    ("Sampling", "utilities", "abstract", [], None),
    ("Sampling", "methods", "abstract", [], None),
    ("Sampling", "normal_pdf", "class", ["x"], None),
    ("Sampling", "normal_cdf", "class", ["x"], None),
    ("FullFactorial", "__init__", "plain", ["ns", "w", "c", "vlim"], None),
    ("FullFactorial", "set_options", "plain", ["w", "c", "la"], None),
    ("FullFactorial", "utilities", "plain", [], None),
    ("FullFactorial", "methods", "plain", [], None),
    ("FullFactorial", "generate_samples", "plain", [], None),
    ("RS", "__init__", "plain", ["ns", "vlim", "options"], "D"),
    ("RS", "generate_samples", "plain", [], None),
    ("RS", "methods", "plain", [], None),
    ("RS", "utilities", "plain", [], None),
    ("RS", "set_options", "plain", [], None),
    ("Halton", "__init__", "plain", ["ns", "vlim", "is_ham"], (True,)),
    ("Halton", "prime_generator", "plain", ["n"], None),
    ("Halton", "base_conv", "plain", ["a", "b"], None),
    ("Halton", "data_sequencing", "plain", ["pb"], None),
    ("Halton", "pb_to_dec", "plain", ["num", "base"], None),
    ("Halton", "primes_from_2_to", "plain", ["n"], None),
    ("Halton", "van_der_corput", "plain", ["n_sample", "base"], (2,)),
    ("Halton", "generate_samples", "plain", ["RS"], (None,)),
    ("Halton", "methods", "plain", [], None),
    ("Halton", "utilities", "plain", [], None),
    ("Halton", "set_options", "plain", [], None),
    ("KernelFunctions", "__init__", "plain", [], None),
]


@pytest.mark.parametrize("cls_name, meth, kind, params, defaults", METHODS,
                         ids=[f"{c}.{m}" for c, m, *_ in METHODS])
def test_method_surface(S, cls_name, meth, kind, params, defaults):
    cls = getattr(S, cls_name)
    raw = cls.__dict__[meth]
    if kind == "class":
        assert isinstance(raw, classmethod)
        fn = raw.__func__
        first = "cls"
    else:
        assert not isinstance(raw, (classmethod, staticmethod, property))
        fn = raw
        first = "self"
    assert getattr(fn, "__isabstractmethod__", False) == (kind == "abstract")
    assert fn.__name__ == meth
    assert fn.__qualname__ == f"{cls_name}.{meth}"
    assert fn.__module__ == "Zorvane.samplers"
    assert fn.__doc__ is None
    assert not fn.__annotations__
    sig = inspect.signature(fn)
    assert list(sig.parameters) == [first, *params]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    if defaults == "D":
        (d,) = fn.__defaults__
        assert d == {} and type(d) is dict
    else:
        assert fn.__defaults__ == defaults


def test_methods_in_class_body_order(S):
    for cls_name in ["Sampling", "FullFactorial", "RS", "Halton"]:
        expected = [m for c, m, *_ in METHODS if c == cls_name]
        if cls_name == "Sampling":
            expected = ["n_s", "var_limits", "options", *expected]
        body = [k for k in getattr(S, cls_name).__dict__ if not k.startswith("_") or k == "__init__"]
        body = [k for k in body if k not in ("_abc_impl",)]
        assert body == expected, cls_name


@pytest.mark.parametrize("prop", ["n_s", "var_limits", "options"])
def test_properties_share_one_name(S, prop):
    p = S.Sampling.__dict__[prop]
    assert isinstance(p, property)
    assert p.fdel is None
    for f, params in [(p.fget, ["self"]), (p.fset, ["self", "value"])]:
        assert f.__name__ == prop and f.__qualname__ == f"Sampling.{prop}"
        assert f.__module__ == "Zorvane.samplers" and f.__doc__ is None
        assert list(inspect.signature(f).parameters) == params


def test_shared_default_mapping_is_one_object_never_held(S):
    import numpy as np

    (d,) = S.RS.__init__.__defaults__
    a = S.RS(2, np.array([[0.0, 1.0]]))
    b = S.RS(3, np.array([[0.0, 1.0]]))
    assert a.options == {} and b.options == {}
    assert a.options is not d and b.options is not d and a.options is not b.options
    a.options["randomness"] = 3
    assert d == {}
    assert S.RS.__init__.__defaults__[0] is d


def test_second_import_is_the_same_module(S):
    import Zorvane.samplers as again

    assert again is S
    assert importlib.import_module("Zorvane.samplers") is S
    from Zorvane.samplers import Halton

    assert Halton is S.Halton


def test_methods_look_names_up_when_they_run(S, monkeypatch):
    import numpy as np

    # Rebinding a module-level name is seen by the next call.
    class FakeMath:
        pi = 0.5
        exp = staticmethod(lambda x: 2.0)
        sqrt = staticmethod(lambda x: x)
        erf = staticmethod(lambda x: 1.0)

    monkeypatch.setattr(S, "math", FakeMath)
    assert S.Sampling.normal_pdf(3) == 2.0
    assert S.Sampling.normal_cdf(3) == 1.0
    monkeypatch.undo()
    assert S.Sampling.normal_cdf(0) == 0.5

    class Marker(Exception):
        pass

    def boom(x):
        raise Marker

    fake_copy = types.SimpleNamespace(deepcopy=boom)
    monkeypatch.setattr(S, "copy", fake_copy)
    with pytest.raises(Marker):
        S.RS(2, np.array([[0.0, 1.0]]))


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=None, timeout=300)


FAIL_THEN_RETRY = """
    import sys, importlib.abc
    blocked = {blocked!r}

    class Block(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == blocked:
                raise ImportError("blocked " + name)
            return None

    hook = Block()
    sys.meta_path.insert(0, hook)
    try:
        import Zorvane.samplers
    except ImportError as e:
        assert "blocked" in str(e), e
    else:
        raise SystemExit("import did not fail")
    assert "Zorvane.samplers" not in sys.modules
    loaded = sorted(m for m in sys.modules if m.startswith("Zorvane."))
    print("LOADED", loaded)
    sys.meta_path.remove(hook)
    import Zorvane.samplers as S
    assert sys.modules["Zorvane.samplers"] is S
    for c in ["Sampling", "FullFactorial", "RS", "Halton", "KernelFunctions"]:
        assert getattr(S, c).__module__ == "Zorvane.samplers"
    print("RETRY OK")
"""


@pytest.mark.parametrize("blocked, loaded_before, not_loaded", [
    ("Zorvane.kernels", ["Zorvane._common", "Zorvane.importance"],
     ["Zorvane.metrics", "Zorvane.particle", "Zorvane.reducers"]),
    ("Zorvane.metrics", ["Zorvane._common", "Zorvane.importance", "Zorvane.kernels"],
     ["Zorvane.particle", "Zorvane.reducers"]),
    ("Zorvane.reducers", ["Zorvane._common", "Zorvane.kernels", "Zorvane.particle", "Zorvane.predictors"], []),
    ("seaborn", [], ["Zorvane._common", "Zorvane.kernels"]),
])
def test_failed_import_leaves_no_module_and_retry_runs_again(blocked, loaded_before, not_loaded):
    r = _run(FAIL_THEN_RETRY.format(blocked=blocked))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "RETRY OK" in r.stdout
    line = next(l for l in r.stdout.splitlines() if l.startswith("LOADED"))
    loaded = eval(line[len("LOADED "):])
    for m in loaded_before:
        assert m in loaded, (m, loaded)
    for m in not_loaded:
        assert m not in loaded, (m, loaded)


def test_failing_metrics_module_in_sys_modules():
    # A sibling whose import raises (rather than one that is missing).
    r = _run("""
        import sys, importlib.abc, importlib.machinery

        class Loader(importlib.abc.Loader):
            def create_module(self, spec):
                return None
            def exec_module(self, module):
                raise RuntimeError("metrics is broken")

        class Finder(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "Zorvane.metrics":
                    return importlib.machinery.ModuleSpec(name, Loader())
                return None

        f = Finder()
        sys.meta_path.insert(0, f)
        try:
            import Zorvane.samplers
        except RuntimeError as e:
            assert str(e) == "metrics is broken"
        else:
            raise SystemExit("no failure")
        assert "Zorvane.samplers" not in sys.modules and "Zorvane.metrics" not in sys.modules
        sys.meta_path.remove(f)
        import Zorvane.samplers as S, Zorvane.metrics as M
        assert S.TrustWorthiness is M.TrustWorthiness
        print("OK")
    """)
    assert r.returncode == 0 and "OK" in r.stdout, r.stdout + r.stderr


def test_none_in_sys_modules_stops_the_import():
    r = _run("""
        import sys
        sys.modules["Zorvane.metrics"] = None
        try:
            import Zorvane.samplers
        except ImportError as e:
            assert "Zorvane.metrics" in str(e), e
        else:
            raise SystemExit("no failure")
        assert "Zorvane.samplers" not in sys.modules
        assert "Zorvane.kernels" in sys.modules and "Zorvane.particle" not in sys.modules
        del sys.modules["Zorvane.metrics"]
        import Zorvane.samplers as S
        assert S.KernelFunctions().kfs["Gaussian"] is S.Gaussian
        print("OK")
    """)
    assert r.returncode == 0 and "OK" in r.stdout, r.stdout + r.stderr


def test_import_is_quiet_and_draws_nothing():
    r = _run("""
        import random, numpy as np
        np.random.seed(5); random.seed(5)
        a, b = np.random.get_state()[1].copy(), random.getstate()
        np.random.seed(5); random.seed(5)
        import Zorvane.samplers
        assert (np.random.get_state()[1] == a).all() and random.getstate() == b
        import threading
        assert threading.active_count() == 1
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""


def test_missing_sibling_name_is_reported_as_the_interpreter_does():
    r = _run("""
        import sys, types
        import Zorvane.particle as real
        fake = types.ModuleType("Zorvane.particle")
        sys.modules["Zorvane.particle"] = fake
        try:
            import Zorvane.samplers
        except ImportError as e:
            assert str(e) == "cannot import name 'Particle' from 'Zorvane.particle' (unknown location)", e
            assert e.name == "Zorvane.particle" and e.path is None
        else:
            raise SystemExit("no failure")
        assert "Zorvane.samplers" not in sys.modules
        # A loaded submodule of that name serves, as for "from m import n".
        sys.modules["Zorvane.particle.Particle"] = real.Particle
        import Zorvane.samplers as S
        assert S.Particle is real.Particle
        print("OK")
    """)
    assert r.returncode == 0 and "OK" in r.stdout, r.stdout + r.stderr
