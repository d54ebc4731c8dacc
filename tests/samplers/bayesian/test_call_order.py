"""What the sampler's own code does that a caller can see, in the order the step-by-step sampler does it.

Attribute reads show through a subclass that logs `__getattribute__`; number
arithmetic through a float subclass that logs its operators.
"""
import contextlib
import io
import random

import numpy as np
import pytest

from oracles.bayesian import BayesianOracle

from bayes_helpers import box, points

# The step-by-step sampler's own helpers, which the library has no need of.
ORACLE_HELPERS = {"_table_key", "_training_weights"}


def reading(cls):
    class Reading(cls):
        def __getattribute__(self, name):
            log = object.__getattribute__(self, "__dict__").get("reads")
            if log is not None:
                log.append(name)
            return super().__getattribute__(name)

    return Reading


def reads(cls):
    """The attributes each step reads on the sampler, in order."""
    X, f = points(30, 2)
    s = reading(cls).__new__(reading(cls))
    s.__dict__["reads"] = []
    steps = {}

    def step(name, fn):
        del s.reads[:]
        fn()
        steps[name] = [n for n in s.reads if n not in ORACLE_HELPERS]

    step("construction", lambda: s.__init__(X, f, 1, box(2), kernel_type={"Gaussian": 1, "Laplace": 1},
                                            weights=np.linspace(1.0, 2.0, 30), h=[0.2, 0.2]))
    step("split", lambda: s.split_dataset(s.data[:-1], s.f_values[:-1], random_seed=3))
    step("test estimates", s.estimate_testing_dataset)
    step("acquisition", lambda: s.acquisition_ei(np.array([0.3, 0.6]), s._f_training, 0.1))
    random.seed(2)
    np.random.seed(2)
    step("candidates", lambda: s.resample_near_incumbents(3, [1.0, 0.5]))
    with contextlib.redirect_stdout(io.StringIO()):
        step("resample", lambda: s.resample(2, display=True))
    return steps


def test_attributes_are_read_as_the_step_by_step_sampler_reads_them(BAS):
    got, want = reads(BAS), reads(BayesianOracle)
    for name in want:
        assert got[name] == want[name], name


class Logged(float):
    """A number that logs its arithmetic, for values the caller hands in."""

    def __new__(cls, value, name, log):
        obj = float.__new__(cls, value)
        obj.name, obj.log = name, log
        return obj

    def _op(self, sym, other, value, right=False):
        self.log.append(f"{sym}{self.name}" if right else f"{self.name}{sym}")
        return Logged(value, self.name + sym, self.log)

    def __sub__(self, o):
        return self._op("-", o, float(self) - float(o))

    def __rsub__(self, o):
        return self._op("-", o, float(o) - float(self), True)

    def __add__(self, o):
        return self._op("+", o, float(self) + float(o))

    def __mul__(self, o):
        return self._op("*", o, float(self) * float(o))

    def __rmul__(self, o):
        return self._op("*", o, float(o) * float(self), True)

    def __truediv__(self, o):
        return self._op("/", o, float(self) / float(o))


def logged_sampler(base, log):
    class Distributions(base):
        def normal_cdf(self, z):
            log.append("cdf")
            return 0.5

        def normal_pdf(self, z):
            log.append("pdf")
            return 0.25

    X, f = points(30, 2)
    return Distributions(X, f, 1, box(2), h=[0.2, 0.2])


class Model:
    def __init__(self, log):
        self.log = log

    def predict(self, x):
        return Logged(0.4, "m", self.log)

    def uncertainty(self, x):
        return Logged(0.2, "s", self.log)


class Norm:
    """Stands in for the normal distribution of the model-based score, logging its calls."""

    def __init__(self, log):
        self.log = log

    def cdf(self, z):
        self.log.append("cdf")
        return 0.5

    def pdf(self, z):
        self.log.append("pdf")
        return 0.25


@pytest.mark.parametrize("call", [
    lambda s, log: s.acquisition_ei(np.array([0.3, 0.6]), s._f_training, Logged(2.0, "b", log)),
    lambda s, log: s.adjusted_expected_improvement(np.array([0.3, 0.6]), Model(log), Logged(0.5, "b", log)),
])
def test_formulas_evaluate_left_to_right(S, BAS, monkeypatch, call):
    got, want = [], []
    monkeypatch.setattr(S, "norm", Norm(got))
    monkeypatch.setattr("oracles.bayesian.norm", Norm(want))
    for base, log in ((BAS, got), (BayesianOracle, want)):
        call(logged_sampler(base, log), log)
    assert got == want and got.index("cdf") < got.index("pdf")
