"""Native runs stand in for calls into the module's `np` and `math` only while those names are NumPy and math."""
import math
import types

import numpy as np
import pytest


class Counting(types.ModuleType):
    """A module whose attributes are another module's, with the calls of some of them counted."""

    def __init__(self, real, counted):
        super().__init__(real.__name__)
        self._real, self._counted, self.calls = real, counted, []

    def __getattr__(self, name):
        value = getattr(self._real, name)
        if name not in self._counted:
            return value

        def counted(*args, **kw):
            self.calls.append(name)
            return value(*args, **kw)

        return counted


def swarm(S):
    data = np.random.default_rng(0).uniform(-1.0, 2.0, (6, 2))
    obj = S.TunablePSS(data, data[:, :1], data[0], 1, np.array([[-1.0, 2.0]] * 2), num_particles=4, max_iter=3,
                       weights=np.ones(2))
    return lambda: obj.particle_swarm_sampling(None)


def walk(S):
    data = np.random.default_rng(0).uniform(0.0, 1.0, (5, 2))
    obj = S.TunableSA(data, data[:, :1], data[0].copy(), 1, np.array([[0.0, 1.0]] * 2), weights=np.ones(2))
    return lambda: obj.simulated_annealing_sampling(None)


def recombination(S):
    data = np.random.default_rng(0).uniform(0.0, 1.0, (5, 3))
    obj = S.TunablePSS(data, data[:, :1], np.zeros(3), 4, np.array([[0.0, 1.0]] * 3), weights=np.ones(3))
    cand = np.random.default_rng(1).uniform(0.0, 1.0, (8, 3))
    return lambda: obj.resample_multidimensional_variables(cand, np.array([1.0, 2.0, 3.0]), 8)


CASES = [
    # (module name, counted attributes, run, calls a run makes through them)
    ("np", {"exp"}, swarm, 4 * 3),                  # one density per particle and iteration
    ("math", {"exp"}, walk, 5),                      # one acceptance per step
    ("np", {"array"}, walk, 6 + 1),                  # a copy of each of the walk's points, then the result
    ("np", {"searchsorted"}, recombination, 8),      # one column chosen per row
]


@pytest.mark.parametrize("name, counted, make, calls", CASES, ids=[c[0] + "-" + c[2].__name__ for c in CASES])
def test_rebound_module_names_are_called(S, monkeypatch, name, counted, make, calls):
    run = make(S)
    np.random.seed(5)
    expect = run()
    proxy = Counting({"np": np, "math": math}[name], counted)
    monkeypatch.setattr(S, name, proxy)
    np.random.seed(5)
    out = run()
    assert len(proxy.calls) == calls
    np.testing.assert_array_equal(out, expect)


def test_an_object_posing_as_numpys_exponential_is_called(S, monkeypatch):
    # A class named like NumPy's ufunc type is still a Python object: the swarm must call it, not read it as one.
    real = np.exp
    Posing = type("numpy.ufunc", (), {"__call__": lambda self, x: real(x)})
    run = swarm(S)
    np.random.seed(5)
    expect = run()
    monkeypatch.setattr(np, "exp", Posing())
    np.random.seed(5)
    np.testing.assert_array_equal(run(), expect)
