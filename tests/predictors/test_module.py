import abc
import inspect

import numpy as np
import pytest

import Zorvane.predictors as P

CLASSES = [
    ("Predictor", ["fit", "predict", "uncertainty"]),
    ("KernelWeightedAverage", ["__init__", "fit", "predict", "uncertainty"]),
    ("KernelRidgeRegression", ["__init__", "fit", "predict", "uncertainty"]),
    ("LocalPolynomialRegression", ["__init__", "fit", "predict", "uncertainty"]),
    ("GPWithMixedKernel", ["__init__", "fit", "predict", "uncertainty"]),
    ("MDNInspired", ["__init__", "fit", "predict", "uncertainty"]),
    ("KDNode", ["__init__", "fit", "predict", "uncertainty"]),
    ("KDTree", ["__init__", "fit", "predict", "uncertainty", "build_tree", "_knn", "query"]),
    ("KNNKernelWeighted", ["__init__", "fit", "_get_k_nearest", "predict", "uncertainty"]),
    ("AdaptiveEnsemble", ["__init__", "fit", "predict", "uncertainty", "predict_with_zscore",
                          "calculate_testing_error", "update_weights"]),
]

SIGNATURES = {
    "Predictor.fit": "(self, X, y)",
    "Predictor.predict": "(self, x)",
    "KernelWeightedAverage.__init__": "(self, bandwidth=0.1, kw_calculator=None)",
    "KernelRidgeRegression.__init__": "(self, alpha=1.0, bandwidth=0.1, kw_calculator=None)",
    "LocalPolynomialRegression.__init__": "(self, bandwidth=0.2, kw_calculator=None)",
    "GPWithMixedKernel.__init__": "(self, noise=1e-05, bandwidth=0.1, kw_calculator=None)",
    "MDNInspired.__init__": "(self, bandwidth=0.2, kw_calculator=None)",
    "KDNode.__init__": "(self, point, label, axis, index=None, left=None, right=None)",
    "KDTree.__init__": "(self, X, y)",
    "KDTree.build_tree": "(self, X, y, indices=None, depth=0)",
    "KDTree._knn": "(self, node, target, k, heap)",
    "KDTree.query": "(self, x, k=1)",
    "KNNKernelWeighted.__init__": "(self, k=10, bandwidth=0.0, kw_calculator=None)",
    "KNNKernelWeighted._get_k_nearest": "(self, x)",
    "AdaptiveEnsemble.__init__": "(self, models, bandwidth=0.1)",
    "AdaptiveEnsemble.predict_with_zscore": "(self, xps, y_obs=None)",
    "AdaptiveEnsemble.calculate_testing_error": "(self, xps, yps)",
    "AdaptiveEnsemble.update_weights": "(self, X_val, y_val)",
}


def test_module_namespace_in_creation_order():
    names = [n for n in vars(P) if not n.startswith("__")]
    assert names == ["heapq", "ABC", "abstractmethod", "Callable", "np"] + [c for c, _ in CLASSES]
    assert P.np is np
    assert P.ABC is abc.ABC


@pytest.mark.parametrize("name,methods", CLASSES)
def test_class_surface(name, methods):
    cls = getattr(P, name)
    assert cls.__module__ == "Zorvane.predictors"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    expected_bases = (abc.ABC,) if name == "Predictor" else (P.Predictor,)
    assert cls.__bases__ == expected_bases
    assert type(cls) is abc.ABCMeta
    own = [k for k, v in vars(cls).items() if callable(v)]
    assert own == methods
    for m in methods:
        f = vars(cls)[m]
        assert f.__qualname__ == f"{name}.{m}"
        assert f.__name__ == m
        assert f.__module__ == "Zorvane.predictors"
        assert f.__doc__ is None
        for p in list(inspect.signature(f).parameters.values()):
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


@pytest.mark.parametrize("qualname,sig", sorted(SIGNATURES.items()))
def test_signatures(qualname, sig):
    cls, meth = qualname.split(".")
    assert str(inspect.signature(getattr(getattr(P, cls), meth))) == sig


def test_defaults_are_numbers_or_none():
    for name, methods in CLASSES:
        for m in methods:
            for d in getattr(getattr(P, name), m).__defaults__ or ():
                assert d is None or type(d) in (int, float)


def test_predictor_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        P.Predictor()
    assert P.Predictor.__abstractmethods__ == frozenset({"fit", "predict", "uncertainty"})

    class Partial(P.Predictor):
        def fit(self, X, y):
            pass

        def predict(self, x):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Partial()

    class Full(Partial):
        def uncertainty(self, x):
            return 5

    obj = Full()
    before = dict(vars(obj))
    assert P.Predictor.fit(obj, 1, 2) is None
    assert P.Predictor.predict(obj, 1) is None
    assert P.Predictor.uncertainty(obj, 1) is None
    assert vars(obj) == before


@pytest.mark.parametrize("name, args, state", [
    ("KernelWeightedAverage", (), {"mixed_kernel": None, "bandwidth": 0.1}),
    ("KernelRidgeRegression", (), {"alpha": 1.0, "bandwidth": 0.1, "mixed_kernel": None}),
    ("LocalPolynomialRegression", (), {"mixed_kernel": None, "bandwidth": 0.2}),
    ("GPWithMixedKernel", (), {"mixed_kernel": None, "noise": 1e-05, "bandwidth": 0.1}),
    ("MDNInspired", (), {"mixed_kernel": None, "bandwidth": 0.2}),
    ("KDNode", (np.zeros(2), 1.0, 0), {"label": 1.0, "axis": 0, "index": None, "left": None, "right": None}),
    ("KDTree", (np.zeros((0, 2)), np.zeros(0)), {"root": None}),
    ("KNNKernelWeighted", (), {"mixed_kernel": None, "k": 10, "bandwidth": 0.0}),
    ("AdaptiveEnsemble", ([],), {"models": [], "n_models": 0, "bandwidth": 0.1, "history_predictions": [],
                                 "history_targets": []}),
])
def test_every_model_can_be_instantiated(name, args, state):
    obj = getattr(P, name)(*args)
    assert isinstance(obj, P.Predictor)
    for attr, value in state.items():
        assert getattr(obj, attr) == value, attr


def test_wrong_argument_counts_use_interpreter_messages():
    with pytest.raises(TypeError, match=r"takes from 1 to 3 positional arguments but 4 were given"):
        P.KernelWeightedAverage(1, 2, 3)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'kernel'"):
        P.KernelWeightedAverage(kernel=None)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'y'"):
        P.KernelWeightedAverage().fit([1])


def test_runaway_recursion_through_overrides_raises_recursion_error():
    class Loop(P.KernelWeightedAverage):
        def predict(self, x):
            return self.uncertainty(x)

    m = Loop(kw_calculator=lambda a, b: 1.0)
    m.fit(np.ones((2, 2)), np.ones(2))
    with pytest.raises(RecursionError):
        m.uncertainty(np.ones(2))
