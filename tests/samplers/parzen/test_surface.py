"""TPE and BiTPE as the module start-up creates them: place, bases, method
kinds and order, signatures and the defaults made at import."""
import abc
import inspect
import subprocess
import sys
import textwrap

import pytest

# (class, method, kind, parameters after self/cls, defaults)
METHODS = [
    ("TPE", "__init__", "plain", ["good_data", "good_f_values", "bad_data", "bad_f_values", "n_r", "vlim",
                                  "kernel_type", "seed", "gamma", "n_reduced_dims", "reduction_method"],
     (None, 10000, 0.25, 3, "pca")),
    ("TPE", "_as_2d_points", "static", ["data", "name"], None),
    ("TPE", "_split_all_data", "class", ["all_data", "loc"], None),
    ("TPE", "_combine_data", "class", ["*arrays"], None),
    ("TPE", "_rank_data_and_initialize_kernels", "abstract", [], None),
    ("TPE", "_suggest", "abstract", ["size", "seed", "scale"], (None, None, None)),
    ("TPE", "_get_density", "class", ["kernels", "candidate", "samples_vecs"], None),
    ("TPE", "resample", "plain", ["size", "seed", "scale"], (None, None, None)),
    ("TPE", "kde_resample", "class", ["ks", "weights", "base_point", "vlim", "scale"], (1.0,)),
    ("TPE", "generate_samples", "plain", [], None),
    ("TPE", "methods", "plain", [], None),
    ("TPE", "set_options", "plain", [], None),
    ("TPE", "utilities", "plain", [], None),
    ("BiTPE", "__init__", "plain", ["good_data", "good_f_values", "bad_data", "bad_f_values", "kernel_type", "n_r",
                                    "vlim", "bw_method", "seed", "weights", "h", "gamma", "n_reduced_dims",
                                    "reduction_method"],
     (None, 0, None, "SCOTT", 10000, None, None, 0.25, 3, "pca")),
    ("BiTPE", "_rank_data_and_initialize_kernels", "plain", ["bw_method", "h", "weights", "calculate_bw"],
     ("SCOTT", None, None, True)),
    ("BiTPE", "_finalize_kernel_covariance", "plain", ["kernel", "calculate_bw"], None),
    ("BiTPE", "_suggest", "plain", ["size", "seed", "scale"], (None, None, None)),
]


@pytest.mark.parametrize("cls_name, meth, kind, params, defaults", METHODS, ids=[f"{c}.{m}" for c, m, *_ in METHODS])
def test_method_surface(S, cls_name, meth, kind, params, defaults):
    raw = getattr(S, cls_name).__dict__[meth]
    first = []
    if kind == "class":
        assert isinstance(raw, classmethod)
        fn, first = raw.__func__, ["cls"]
    elif kind == "static":
        assert isinstance(raw, staticmethod)
        fn = raw.__func__
    else:
        assert not isinstance(raw, (classmethod, staticmethod, property))
        fn, first = raw, ["self"]
    assert getattr(fn, "__isabstractmethod__", False) == (kind == "abstract")
    assert fn.__name__ == meth and fn.__qualname__ == f"{cls_name}.{meth}"
    assert fn.__module__ == "Zorvane.samplers" and fn.__doc__ is None
    sig = inspect.signature(fn)
    shown = [("*" + p.name) if p.kind is p.VAR_POSITIONAL else p.name for p in sig.parameters.values()]
    assert shown == first + params
    assert fn.__defaults__ == defaults
    assert all(type(a) is type(b) for a, b in zip(fn.__defaults__ or (), defaults or ()))


def test_class_tree_order_and_abstractness(S):
    assert S.TPE.__bases__ == (S.Sampling,) and S.BiTPE.__bases__ == (S.TPE,)
    for cls in (S.TPE, S.BiTPE):
        assert type(cls) is abc.ABCMeta and cls.__module__ == "Zorvane.samplers" and cls.__doc__ is None
    assert S.TPE.__abstractmethods__ == frozenset({"_rank_data_and_initialize_kernels", "_suggest"})
    assert S.BiTPE.__abstractmethods__ == frozenset()
    names = [n for n in vars(S) if n in ("Sampling", "KernelFunctions", "TPE", "BiTPE")]
    assert names[-2:] == ["TPE", "BiTPE"]
    assert list(vars(S))[-1] == "BiTPE"
    for cls_name in ("TPE", "BiTPE"):
        body = [k for k in vars(getattr(S, cls_name)) if k in {m for c, m, *_ in METHODS if c == cls_name}]
        assert body == [m for c, m, *_ in METHODS if c == cls_name]


def test_tpe_and_incomplete_subclasses_cannot_be_built(S, O):
    for base in (S, O):
        with pytest.raises(TypeError, match="abstract"):
            base.TPE([[0.0]], [1.0], [[1.0]], [2.0], 1, None)
    only_rank = type("OnlyRank", (S.TPE,), {"_rank_data_and_initialize_kernels": lambda self: None})
    with pytest.raises(TypeError, match="abstract"):
        only_rank([[0.0]], [1.0], [[1.0]], [2.0], 1, None)
    both = type("Both", (S.TPE,), {"_rank_data_and_initialize_kernels": lambda self: None,
                                  "_suggest": lambda self, size=None, seed=None, scale=None: "ok"})
    obj = both([[0.0]], [1.0], [[1.0]], [2.0], 1, None)
    assert obj.resample() == "ok"


def test_default_bandwidth_rule_is_read_as_each_method_is_made():
    # A rule name that changes between reads shows the two methods made after
    # BiTPE.__init__ each read it once, at import, and later changes are not seen.
    code = textwrap.dedent("""
        import Zorvane._common as common

        class Counting:
            calls = 0
            @property
            def name(self):
                Counting.calls += 1
                return f"SCOTT-{Counting.calls}"

        class Rules:
            SCOTT = Counting()
            SILVERMAN = common.TUNING_METHOD.SILVERMAN

        real = common.TUNING_METHOD
        common.TUNING_METHOD = Rules
        import Zorvane.samplers as S
        common.TUNING_METHOD = real
        print(S.BiTPE.__init__.__defaults__[3], S.BiTPE._rank_data_and_initialize_kernels.__defaults__[0])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    n = int(out[0].split("-")[1])
    assert out == [f"SCOTT-{n}", f"SCOTT-{n + 1}"]
