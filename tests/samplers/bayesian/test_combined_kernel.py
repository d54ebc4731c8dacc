"""The combined kernel over pairs of points and the kernel-weighted local estimates."""
import math

import numpy as np
import pytest

from Zorvane import kernels as K

from bayes_helpers import box, points


def sampler(BAS, table=None, n=12, d=3, **kw):
    X, f = points(n, d)
    if table is not None:
        kw["kernel_type"] = table
    return BAS(X, f, 1, box(d), h=[0.2] * d, **kw)


class Log:
    def __init__(self):
        self.events = []


def recording(cls, log, tag):
    """A replaced kernel class (of the same name) whose objects log their calls."""

    def set_bw(self, method):
        log.events.append(("set_bw", tag, method))
        return cls.set_bw(self, method)

    def kf_multivar(self, d):
        log.events.append(("kf", tag))
        return cls.kf_multivar(self, d)

    return type(cls.__name__, (cls,), {"set_bw": set_bw, "kf_multivar": kf_multivar})


def test_default_table_is_the_kernel_value(BAS):
    s = sampler(BAS)
    x, xi = np.array([0.2, 0.4, 0.1]), np.array([0.3, 0.35, 0.2])
    v = s._combined_kernel(x, xi)
    assert type(v) is float
    # The call set the bandwidth by the Silverman rule, which lasts.
    k = s.kernel[0]
    assert k.bw_method == "SILVERMAN" and k.h is None
    assert v == k.kf_multivar(xi - x)


def test_table_weights_average_the_kernel_values(BAS):
    s = sampler(BAS, {"Gaussian": 2, "Laplace": 2})
    x, xi = np.array([0.2, 0.4, 0.1]), np.array([0.25, 0.35, 0.2])
    v = s._combined_kernel(x, xi)
    g, lap = (k.kf_multivar(xi - x) for k in s.kernel)
    assert v == (2 * g + 2 * lap) / 4
    s.kernels["Laplace"] = 0.5
    assert s._combined_kernel(x, xi) == (2 * g + 0.5 * lap) / 2.5


def test_each_object_weighs_with_the_entry_it_was_built_for(BAS):
    x, xi = np.array([0.2, 0.4, 0.1]), np.array([0.25, 0.35, 0.2])
    only_unknown = sampler(BAS, {"NoSuchKernel": 1})
    g = only_unknown._combined_kernel(x, xi)
    assert g == only_unknown.kernel[0].kf_multivar(xi - x) and g > 0
    both = sampler(BAS, {"Gaussian": 1, "NoSuchKernel": 3})
    v = both._combined_kernel(x, xi)
    g1, g2 = (k.kf_multivar(xi - x) for k in (both.kernel[0], both.kernel[1]))
    assert v == (1 * g1 + 3 * g2) / 4
    assert np.isclose(both._combined_kernel(x, xi), g)
    # A key deleted since counts nothing; a stranger counts under its class name.
    del both.kernels["NoSuchKernel"]
    assert both._combined_kernel(x, xi) == g1
    both.kernel.append(K.Gaussian(data=both._data_training, h=[0.2] * 3))
    both.kernel[-1].set_bw("SILVERMAN")
    assert both._combined_kernel(x, xi) == g1 + both.kernel[-1].kf_multivar(xi - x)


@pytest.mark.parametrize("table", [{"Gaussian": 1, "Laplace": -1}, {"Gaussian": -2}, {"Gaussian": 0}, {}])
def test_no_positive_total_weighs_nothing(BAS, table):
    s = sampler(BAS, table)
    v = s._combined_kernel(np.zeros(3), np.full(3, 0.1))
    assert v == 0.0 and type(v) is float
    assert all(k.bw_method == "SILVERMAN" for k in s.kernel)
    assert s.estimate_local_f_and_uncertainty(np.zeros(3), [1.0] * 11, s._data_training) == (np.inf, np.inf)


def test_set_bw_comes_first_for_every_object_on_every_call(BAS):
    log = Log()
    s = sampler(BAS, {"Gaussian": 1})
    a = recording(K.Gaussian, log, "a")(data=s._data_training, h=[0.2] * 3)
    b = recording(K.Laplace, log, "b")(data=s._data_training, h=[0.2] * 3)  # no table entry
    s.kernel[:] = [a, b]
    for _ in range(2):
        s._combined_kernel(np.zeros(3), np.full(3, 0.1))
    once = [("set_bw", "a", "SILVERMAN"), ("kf", "a"), ("set_bw", "b", "SILVERMAN")]
    assert log.events == once + once


def test_points_must_subtract(BAS):
    s = sampler(BAS)
    with pytest.raises(TypeError):
        s._combined_kernel([0.1, 0.2, 0.3], [0.2, 0.2, 0.2])
    with pytest.raises(ValueError):
        s._combined_kernel(np.zeros(3), np.zeros(2))


# ---------------------------------------------------------------------------
# Local estimates


def test_local_estimate_is_the_weighted_mean_and_variance(BAS):
    s = sampler(BAS)
    data = s._data_training[:6]
    f = np.array([1.0, 2.0, 4.0, 0.5, 3.0, 2.5])
    x = [0.3, 0.3, 0.3]
    m, v = s.estimate_local_f_and_uncertainty(x, f, data)
    w = [s._combined_kernel(np.asarray(x), p) for p in data]
    sw = sum(w)
    mean = sum(a * b for a, b in zip(w, f)) / sw
    assert m == mean and v == sum(a * (b - mean) ** 2 for a, b in zip(w, f)) / sw
    # A list of points gives the same, pair by pair.
    assert s.estimate_local_f_and_uncertainty(np.asarray(x), list(f), [np.array(p) for p in data]) == (m, v)


def test_local_estimate_sums_as_the_interpreter_does(BAS):
    # Plain floats of many magnitudes: from 3.12 on the interpreter's sum
    # compensates their rounding, and the estimate must use that sum.
    s = sampler(BAS, n=40, d=2)
    rng = np.random.default_rng(3)
    data = s._data_training
    for _ in range(20):
        x = rng.random(2)
        f = (rng.random(len(data)) * 10.0 ** rng.integers(-3, 8, len(data))).tolist()
        w = [s._combined_kernel(x, p) for p in data]
        sw = sum(w)
        m = sum(a * b for a, b in zip(w, f)) / sw
        v = sum(a * (b - m) ** 2 for a, b in zip(w, f)) / sw
        assert s.estimate_local_f_and_uncertainty(x, f, data) == (m, v)


def test_local_estimate_edge_cases(BAS):
    s = sampler(BAS)
    assert s.estimate_local_f_and_uncertainty([0.1] * 3, [], np.zeros((0, 3))) == (np.inf, np.inf)
    m, v = s.estimate_local_f_and_uncertainty([0.1] * 3, [2.5], s._data_training[:1])
    assert math.isclose(m, 2.5) and math.isclose(v, 0.0, abs_tol=1e-12)
    # Values stop with the shorter sequence; the weight total does not.
    data = s._data_training[:3]
    w = [s._combined_kernel(np.full(3, 0.1), p) for p in data]
    m, v = s.estimate_local_f_and_uncertainty([0.1] * 3, [1.0, 3.0], data)
    assert m == (w[0] * 1.0 + w[1] * 3.0) / sum(w)


def test_testing_estimates_over_the_test_points(BAS):
    s = sampler(BAS, n=31)
    means, variances = s.estimate_testing_dataset()
    assert len(means) == len(variances) == len(s._data_testing) == 3
    for i, x in enumerate(s._data_testing):
        assert (means[i], variances[i]) == s.estimate_local_f_and_uncertainty(x.tolist(), s._f_testing,
                                                                              s._data_testing)
    s._data_testing = s._data_testing[:0]
    assert s.estimate_testing_dataset() == ([], [])
