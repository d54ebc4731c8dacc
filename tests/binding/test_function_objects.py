"""The native method objects must be indistinguishable from Python functions
wherever callers look: names, defaults, signatures, abstractness, binding and
the interpreter's own argument errors."""
import abc
import gc
import inspect
import pickle
import sys
import weakref

import pytest

from Zorvane import predictors, samplers


def test_names_module_and_doc():
    f = predictors.Predictor.fit
    assert f.__name__ == "fit"
    assert f.__qualname__ == "Predictor.fit"
    assert f.__module__ == "Zorvane.predictors"
    assert f.__doc__ is None
    assert f.__kwdefaults__ is None
    assert repr(f).startswith("<function Predictor.fit at 0x")
    assert samplers.Sampling.scale_to_limits.__module__ == "Zorvane.samplers"


def test_signature_and_shared_defaults():
    init = samplers.RS.__init__
    sig = inspect.signature(init)
    assert list(sig.parameters) == ["self", "ns", "vlim", "options"]
    kinds = {p.kind for p in sig.parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    # The default is one object made at import and handed to every call.
    assert sig.parameters["options"].default is init.__defaults__[0]
    assert inspect.signature(samplers.RS) == inspect.signature(init).replace(
        parameters=list(sig.parameters.values())[1:])


def test_defaults_are_assignable_like_python_functions():
    f = samplers.Halton.van_der_corput
    saved = f.__defaults__
    h = samplers.Halton(2, __import__("numpy").array([[0.0, 1.0]]))
    try:
        f.__defaults__ = (3,)
        assert h.van_der_corput(3) == pytest.approx([0.0, 1 / 3, 2 / 3])
        assert inspect.signature(f).parameters["base"].default == 3
    finally:
        f.__defaults__ = saved
    assert h.van_der_corput(3) == [0.0, 0.5, 0.25]
    with pytest.raises(TypeError):
        f.__defaults__ = [1]


def test_abstract_methods_register():
    P = predictors.Predictor
    assert P.__abstractmethods__ == frozenset({"fit", "predict", "uncertainty"})
    assert P.fit.__isabstractmethod__ is True
    with pytest.raises(TypeError, match="abstract"):
        P()

    class Partial(P):
        def fit(self, X, y):
            pass

        def predict(self, x):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Partial()

    class Full(Partial):
        def uncertainty(self, x):
            # zero-argument super() reaches the native base body
            return super().uncertainty(x)

    obj = Full()
    assert obj.uncertainty(1.0) is None
    assert P.fit(obj, 1, 2) is None


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Predictor.fit() missing 3 required positional arguments: 'self', 'X', and 'y'"),
        ((0,), {}, "Predictor.fit() missing 2 required positional arguments: 'X' and 'y'"),
        ((0, 1), {}, "Predictor.fit() missing 1 required positional argument: 'y'"),
        ((0, 1, 2, 3), {}, "Predictor.fit() takes 3 positional arguments but 4 were given"),
        ((0, 1), {"X": 2}, "Predictor.fit() got multiple values for argument 'X'"),
        ((0, 1, 2), {"z": 3}, "Predictor.fit() got an unexpected keyword argument 'z'"),
    ],
)
def test_argument_errors_use_interpreter_wording(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        predictors.Predictor.fit(*args, **kwargs)
    assert str(err.value) == message


def test_argument_errors_with_defaults():
    with pytest.raises(TypeError) as err:
        samplers.Halton.van_der_corput(None, 1, 2, 3)
    assert str(err.value) == "Halton.van_der_corput() takes from 2 to 3 positional arguments but 4 were given"


def test_keywords_bind_by_name():
    import numpy as np

    h = samplers.Halton(ns=3, vlim=np.array([[0.0, 1.0]]))
    assert h.van_der_corput(base=3, n_sample=2) == [0.0, pytest.approx(1 / 3)]


def test_method_kinds_bind_like_python():
    S = samplers.Sampling
    # class-level: callable on the class and on instances
    assert isinstance(inspect.getattr_static(S, "normal_pdf"), classmethod)
    assert S.normal_pdf.__self__ is S
    # properties: getter and setter share one name, there is no deleter
    prop = inspect.getattr_static(S, "n_s")
    assert isinstance(prop, property)
    assert prop.fget.__name__ == prop.fset.__name__ == "n_s"
    assert prop.fdel is None
    # plain methods bind to the instance
    import numpy as np

    rs = samplers.RS(2, np.array([[0.0, 1.0]]))
    bound = rs.generate_samples
    assert bound.__self__ is rs and bound.__func__ is samplers.RS.generate_samples


def test_pickle_weakref_and_identity():
    f = predictors.Predictor.predict
    assert pickle.loads(pickle.dumps(f)) is f
    ref = weakref.ref(f)
    assert ref() is f


def test_calls_do_not_leak_references():
    import numpy as np

    h = samplers.Halton(2, np.array([[0.0, 1.0]]))
    arg = object()
    before = sys.getrefcount(arg)
    defaults = samplers.Halton.van_der_corput.__defaults__
    dbefore = sys.getrefcount(defaults[0])
    for _ in range(2000):
        try:
            h.van_der_corput(arg)
        except TypeError:
            pass
        h.van_der_corput(1)
    gc.collect()
    # Read both counts before asserting: the default probed here is the int 2,
    # which is also what getrefcount(arg) returns, so a value kept alive by the
    # assertion machinery would otherwise be counted as a leak.
    dafter = sys.getrefcount(defaults[0])
    after = sys.getrefcount(arg)
    assert after == before
    assert dafter == dbefore


def test_function_objects_take_part_in_garbage_collection():
    # function -> module namespace -> class -> function is a cycle, as for
    # Python functions; the collector must be able to see through it.
    f = predictors.Predictor.fit
    assert gc.is_tracked(f)
    assert predictors.__dict__ in gc.get_referents(f)
