"""The three resampler classes as the module start-up creates them."""
import inspect

import pytest

# (class, method, kind, parameters after self/cls, defaults)
METHODS = {
    "ActiveSampling": [
        ("__init__", "plain", ["data", "n_r", "vlim", "kernel_type", "bw_method", "seed", "weights", "h"], "E"),
        ("standardize_data", "plain", [], None),
        ("rd", "plain", [], None),
        ("project_rd_to_original_space", "plain", ["samples"], None),
        ("kde_resample", "class", ["ks", "weights", "data", "seed"], None),
        ("resample", "plain", ["size"], (None,)),
        ("generate_samples", "plain", ["ns"], None),
        ("set_options", "plain", [], None),
        ("utilities", "plain", [], None),
        ("methods", "plain", [], None),
    ],
    "TunablePSS": [
        ("__init__", "plain", ["data", "y", "x_inc", "it", "vlim", "num_particles", "max_iter", "inertia_weight",
                               "cognitive_weight", "social_weight", "seed", "weights"],
         (100, 100, 0.1, 1, 1, 10000, None)),
        ("generate_samples", "plain", ["ns"], None),
        ("set_options", "plain", [], None),
        ("utilities", "plain", [], None),
        ("methods", "plain", [], None),
        ("target_distribution", "plain", ["x"], None),
        ("particle_swarm_sampling", "plain", ["size"], None),
        ("resample", "plain", ["size", "seed"], (None, None)),
        ("plotting", "plain", ["data"], None),
        ("resample_multidimensional_variables", "plain", ["variables", "dimension_weights", "num_samples"], None),
    ],
    "TunableSA": [
        ("__init__", "plain", ["data", "y", "x_inc", "it", "vlim", "initial_temp", "cooling_rate", "max_iter",
                               "seed", "weights"], (100, 0.99, 100, 10000, None)),
        ("generate_samples", "plain", ["ns"], None),
        ("set_options", "plain", [], None),
        ("utilities", "plain", [], None),
        ("methods", "plain", [], None),
        ("target_distribution", "plain", ["x"], None),
        ("get_neighbor", "plain", ["current_point", "step_size"], (0.1,)),
        ("acceptance_probability", "plain", ["temperature"], None),
        ("simulated_annealing_sampling", "plain", ["size"], None),
        ("resample", "plain", ["size", "seed"], (None, None)),
        ("plotting", "plain", ["data"], None),
        ("resample_multidimensional_variables", "plain", ["variables", "dimension_weights", "num_samples"], None),
    ],
}


def test_classes_follow_the_catalogue_and_derive_from_sampling(S):
    import abc

    names = [n for n in vars(S) if n in ("KernelFunctions", "ActiveSampling", "TunablePSS", "TunableSA")]
    assert names == ["KernelFunctions", "ActiveSampling", "TunablePSS", "TunableSA"]
    for name in METHODS:
        cls = getattr(S, name)
        assert cls.__bases__ == (S.Sampling,) and type(cls) is abc.ABCMeta
        assert not cls.__abstractmethods__
        assert cls.__module__ == "Zorvane.samplers" and cls.__qualname__ == name and cls.__doc__ is None
        body = [k for k in cls.__dict__ if not k.startswith("_") or k == "__init__"]
        assert body == [m for m, *_ in METHODS[name]]


@pytest.mark.parametrize("cls_name, meth, kind, params, defaults",
                         [(c, *m) for c, ms in METHODS.items() for m in ms],
                         ids=[f"{c}.{m[0]}" for c, ms in METHODS.items() for m in ms])
def test_method_surface(S, cls_name, meth, kind, params, defaults):
    cls = getattr(S, cls_name)
    raw = cls.__dict__[meth]
    if kind == "class":
        assert isinstance(raw, classmethod)
        fn, first = raw.__func__, "cls"
    else:
        assert not isinstance(raw, (classmethod, staticmethod, property))
        fn, first = raw, "self"
    assert fn.__name__ == meth and fn.__qualname__ == f"{cls_name}.{meth}"
    assert fn.__module__ == "Zorvane.samplers" and fn.__doc__ is None
    sig = inspect.signature(fn)
    assert list(sig.parameters) == [first, *params]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    if defaults == "E":
        kernel_type, bw, seed, weights, h = fn.__defaults__
        assert kernel_type == ["Gaussian"] and type(kernel_type) is list
        assert bw == S.TUNING_METHOD.SCOTT.name
        assert (seed, weights, h) == (10000, None, None)
    else:
        assert fn.__defaults__ == defaults
        if defaults:
            assert [type(v) for v in fn.__defaults__] == [type(v) for v in defaults]


def test_shared_kernel_list_is_one_object_never_changed(S):
    import numpy as np

    (default, *_), = [S.ActiveSampling.__init__.__defaults__]
    data = np.array([[0.0, 0.1], [0.5, 0.4], [0.9, 0.7]])
    a = S.ActiveSampling(data, 2, np.array([[0.0, 1.0]] * 2))
    b = S.ActiveSampling(data, 2, np.array([[0.0, 1.0]] * 2), "Gaussian Gaussian".split())
    assert S.ActiveSampling.__init__.__defaults__[0] is default and default == ["Gaussian"]
    assert len(a.kernel) == 1 and len(b.kernel) == 2


def test_scott_default_is_read_when_the_class_is_made():
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        import Zorvane._common as common
        class Rules:
            class SCOTT:
                name = "SILVERMAN"
        real = common.TUNING_METHOD
        common.TUNING_METHOD = Rules
        import Zorvane.samplers as S
        assert S.ActiveSampling.__init__.__defaults__[1] == "SILVERMAN"
        common.TUNING_METHOD = real
        assert S.ActiveSampling.__init__.__defaults__[1] == "SILVERMAN"
        print("OK")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and "OK" in r.stdout, r.stdout + r.stderr


@pytest.mark.parametrize("name", ["ActiveSampling", "TunablePSS", "TunableSA"])
def test_empty_overrides_do_nothing(S, name):
    import numpy as np

    data = np.array([[0.0, 0.1], [0.5, 0.4], [0.9, 0.7]])
    vlim = np.array([[0.0, 1.0]] * 2)
    if name == "ActiveSampling":
        obj = S.ActiveSampling(data, 2, vlim)
    else:
        obj = getattr(S, name)(data, np.array([[1.0], [2.0], [3.0]]), data[0], 0, vlim, weights=[1, 1])
    before = dict(vars(obj))
    assert obj.generate_samples(5) is None
    assert obj.set_options() is None and obj.utilities() is None and obj.methods() is None
    assert vars(obj).keys() == before.keys()
    with pytest.raises(TypeError):
        obj.generate_samples()
