"""The kernel-mixture density: guards, shaping, kernels with and without a
batch method, kept values, and the library's own kernels evaluated natively
with the same numbers their Python methods give."""
import warnings

import numpy as np
import pytest

from Zorvane import kernels as K
from parzen_helpers import recorded

ALL_KERNELS = [n for n in K.__all__ if n != "Kernel"]


class Batch:
    def __init__(self, fn):
        self.fn, self.calls = fn, []

    def batch_kf_multivar(self, D):
        self.calls.append(np.array(D))
        return self.fn(np.asarray(D))


class Single:
    def __init__(self, fn):
        self.fn, self.calls = fn, []

    def kf_multivar(self, d):
        self.calls.append(np.array(d))
        return self.fn(np.asarray(d))


class Exploding:
    """Any use of a kernel operation fails the test."""

    def __getattr__(self, name):
        raise AssertionError(f"{name} used")

    def __len__(self):
        return 1


def gauss(D):
    return np.exp(-0.5 * np.sum(np.atleast_2d(D) ** 2, axis=-1))


def both(S, O, kernels, candidate, samples):
    got = S.TPE._get_density(kernels, candidate, samples)
    ref = O.TPE._get_density(kernels, candidate, samples)
    assert type(got) is float
    assert got == ref or (np.isnan(got) and np.isnan(ref))
    return got


V = np.array([[0.0, 0.0], [1.0, 0.5], [-0.5, 2.0]])


@pytest.mark.parametrize("kernels, candidate, samples", [
    ([], [0.0, 0.0], V),
    ([Exploding()], [0.0, 0.0], np.zeros((0, 2))),
    ([Exploding()], [np.nan, 0.0], V),
    ([Exploding()], [0.0, np.inf], V),
    ([Exploding()], [0.0, 0.0], np.array([[0.0, -np.inf], [1.0, 1.0]])),
])
def test_guards_return_zero_before_any_kernel_is_used(S, kernels, candidate, samples):
    assert S.TPE._get_density(kernels, candidate, samples) == 0.0
    assert S.TPE._get_density(kernels=kernels, candidate=candidate, samples_vecs=samples) == 0.0


def test_shaping_comes_before_the_guards(S):
    with pytest.raises(ValueError):
        S.TPE._get_density([], ["x"], V)
    with pytest.raises(TypeError):
        S.TPE._get_density((k for k in [Batch(gauss)]), [0.0, 0.0], V)


@pytest.mark.parametrize("fn", [
    lambda D: 3.0,                                        # one value stands for every point
    lambda D: np.array([1.0, 2.0]),                       # too few: repeated
    lambda D: np.arange(7.0),                             # too many: the leading ones
    lambda D: np.array([]),                               # none: zeros
    lambda D: np.array([np.nan, np.inf, 2.0]),            # not finite: zero
    lambda D: [[1.0], [2.0], [3.0]],                      # any shape NumPy flattens
    lambda D: np.array([1, 2, 3], dtype=np.int8),
])
def test_batch_results_are_kept_as_numpy_keeps_them(S, O, fn):
    both(S, O, [Batch(fn)], [0.2, 0.1], V)
    both(S, O, [Batch(fn), Batch(gauss)], [0.2, 0.1], V)


def test_nan_values_count_as_zero_but_still_divide_by_the_kernel_count(S):
    k1, k2 = Batch(lambda D: np.array([np.nan, 4.0, 4.0])), Batch(lambda D: np.full(3, 2.0))
    assert S.TPE._get_density([k1, k2], [0.0, 0.0], V) == pytest.approx(((0 + 2) / 2 + 3 + 3) / 3)


def test_batch_once_and_single_once_per_row(S, O):
    kb, ks = Batch(gauss), Single(lambda d: float(gauss(d)[0]))
    both(S, O, [kb, ks], [0.25, -0.5], V)
    assert len(kb.calls) == 2 and len(ks.calls) == 6    # the reference made the same calls again
    assert np.array_equal(kb.calls[0], V - [0.25, -0.5])
    assert [c.shape for c in ks.calls[:3]] == [(2,)] * 3
    assert np.array_equal(np.array(ks.calls[:3]), V - [0.25, -0.5])


@pytest.mark.parametrize("candidate, samples", [
    ([0.3], V),                                 # one coordinate, subtracted from every coordinate
    ([0.3, 0.1], [1.0, 2.0]),                   # one sample point of two coordinates
    (np.array([[0.3, 0.1]]), V),                # any shape, flattened
    (np.full(6, 0.3), np.arange(12.0).reshape(2, 3, 2) / 10),  # more than two dimensions: one row each
    ([0.3, 0.1, 0.2], np.array([[0.5], [1.0]])),         # one column broadcast against the candidate
    (5.0, 2.0),
    (np.array([[0.3, 9.0], [0.1, 9.0]])[:, 0], V),     # a strided view: one column of a matrix
    (np.array([0.1, 0.3])[::-1], V),
])
def test_shapes_as_numpy_broadcasts_them(S, O, candidate, samples):
    both(S, O, [Batch(gauss), Single(lambda d: float(np.sum(d)))], candidate, samples)


def test_unbroadcastable_candidate_is_numpys_error(S):
    with pytest.raises(ValueError):
        S.TPE._get_density([Batch(gauss)], [0.0, 0.0, 0.0], V)


def test_one_point_many_kernels_sums_as_numpy_does(S, O):
    rng = np.random.default_rng(0)
    vals = rng.random(20) * 10.0 ** rng.uniform(-9, 9, 20)
    ks = [Batch(lambda D, v=v: v) for v in vals]
    for count in (1, 7, 8, 9, 16, 20):
        both(S, O, ks[:count], [0.0, 0.0], V[:1])


def test_an_overflowing_sum_goes_through_numpy_with_its_warning(S, O):
    ks = [Batch(lambda D: np.full(len(D), 1.5e308)), Batch(lambda D: np.full(len(D), 1.5e308))]
    with pytest.warns(RuntimeWarning, match="overflow"):
        got = S.TPE._get_density(ks, [0.0, 0.0], V)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert got == O.TPE._get_density(ks, [0.0, 0.0], V) == 0.0


def test_errors_of_kernels_propagate(S):
    def boom(D):
        raise KeyError("from the kernel")

    with pytest.raises(KeyError, match="from the kernel"):
        S.TPE._get_density([Batch(boom)], [0.0, 0.0], V)

    class Looking:
        def __getattr__(self, name):
            raise RuntimeError("lookup failed")

    with pytest.raises(RuntimeError, match="lookup failed"):
        S.TPE._get_density([Looking()], [0.0, 0.0], V)


def test_a_collection_that_lies_about_its_length(S):
    class Long(list):
        def __len__(self):
            return 1

    with pytest.raises(IndexError, match="index 1 is out of bounds for axis 0 with size 1"):
        S.TPE._get_density(Long([Batch(gauss), Batch(gauss)]), [0.0, 0.0], V)

    class Short(list):
        def __len__(self):
            return 3

    # Rows the iteration never fills count as zeros.
    one = S.TPE._get_density([Batch(gauss)], [0.0, 0.0], V)
    assert S.TPE._get_density(Short([Batch(gauss)]), [0.0, 0.0], V) == pytest.approx(one / 3, rel=1e-15)


def kernel_on(name, rng, d=3, n=25, h=None):
    data = rng.normal(size=(n, d)) @ rng.normal(size=(d, d))
    return getattr(K, name)(data=data, h=h)


def python_path_twin(k):
    """The same kernel object seen through a proxy the native path cannot recognise."""

    class Proxy:
        def __init__(self, inner):
            self.inner = inner

        def kf_multivar(self, d):
            return self.inner.kf_multivar(d)

    p = Proxy(k)
    if hasattr(k, "batch_kf_multivar"):
        p.batch_kf_multivar = k.batch_kf_multivar
    return p


@pytest.mark.parametrize("name", ALL_KERNELS)
def test_library_kernels_natively_equal_their_python_methods(S, O, name):
    rng = np.random.default_rng(len(name))
    ks = [kernel_on(name, rng), kernel_on(name, rng, h=[0.3, 0.7, 1.1])]
    samples = rng.normal(size=(300, 3)) * 2
    for _ in range(5):
        c = rng.normal(size=3)
        native = both(S, O, ks, c, samples)
        assert native == S.TPE._get_density([python_path_twin(k) for k in ks], c, samples)
    # One sample point with a broadcast candidate, and reduced-space kernels
    # whose covariances were cleared (worked out again on first use).
    both(S, O, ks, [0.4], samples[:1])
    k = kernel_on(name, rng)
    k._cov = k._inv_cov = k._data_cov = k._data_inv_cov = None
    assert np.isfinite(both(S, O, [k], c, samples)) and k._cov is not None


def test_a_library_kernel_with_a_replaced_method_is_asked_through_python(S):
    rng = np.random.default_rng(1)
    k = kernel_on("Gaussian", rng)
    calls = []
    real = k.batch_kf_multivar
    k.batch_kf_multivar = lambda D: calls.append(1) or real(D) * 2
    assert S.TPE._get_density([k], [0.0, 0.0, 0.0], np.ones((4, 3))) > 0 and calls == [1]


def test_wrong_dimension_for_a_library_kernel_raises_its_own_error(S):
    k = kernel_on("Gaussian", np.random.default_rng(2))
    with pytest.raises(ValueError, match="expected difference vectors of 3 entries"):
        S.TPE._get_density([k], [0.0, 0.0], np.ones((4, 2)))
    lin = kernel_on("Linear", np.random.default_rng(2))
    with pytest.raises(ValueError, match="expected one difference vector of 3 entries"):
        S.TPE._get_density([lin], [0.0, 0.0], np.ones((4, 2)))


def test_mixture_weights_play_no_part(S):
    rng = np.random.default_rng(3)
    g, fg, b, fb = rng.random((10, 2)), rng.random(10), rng.random((30, 2)), rng.random(30)
    one = S.BiTPE(g, fg, b, fb, kernel_type={"Gaussian": 1, "Cosine": 1}, vlim=np.array([[0, 1], [0, 1]]))
    other = S.BiTPE(g, fg, b, fb, kernel_type={"Gaussian": 9, "Cosine": 0.1}, vlim=np.array([[0, 1], [0, 1]]))
    c = [0.5, 0.5]
    assert one._get_density(one.good_kernel, c, one.good_obs) == other._get_density(other.good_kernel, c,
                                                                                     other.good_obs)


@pytest.mark.parametrize("bufsize", [None, 1024])
def test_long_runs_of_points_sum_as_numpy_does(S, O, bufsize):
    rng = np.random.default_rng(4)
    ks = [kernel_on("Gaussian", rng), kernel_on("Cosine", rng)]
    samples = rng.normal(size=(70001, 3))
    old = np.getbufsize()
    try:
        if bufsize:
            np.setbufsize(bufsize)
        for _ in range(3):
            both(S, O, ks, rng.normal(size=3), samples)
            both(S, O, ks[:1], rng.normal(size=3), samples)
    finally:
        np.setbufsize(old)


QUANTUM = np.nextafter(0.0, 1.0)


@pytest.mark.parametrize("errstate, kernels, candidate, samples", [
    # Differences beyond the largest double: NumPy's overflow in the subtraction.
    ({}, "gaussian", [-1.7e308, 0.0, 0.0], [[1.7e308, 0.0, 0.0], [0.0, 0.0, 0.0]]),
    ({"over": "raise"}, "gaussian", [-1.7e308, 0.0, 0.0], [[1.7e308, 0.0, 0.0], [0.0, 0.0, 0.0]]),
    ({"over": "raise"}, "gaussian", [0.0, 0.0, 0.0], [[1.7e308, 0.0, 0.0], [0.0, 0.0, 0.0]]),
    # Means of the smallest doubles, which NumPy reports when asked to.
    ({"under": "warn"}, "tiny", [0.0, 0.0], V),
    ({"under": "raise"}, "tiny", [0.0, 0.0], V),
])
def test_numpys_warnings_and_errors_come_as_the_steps_give_them(S, O, errstate, kernels, candidate, samples):
    if kernels == "gaussian":
        ks = [kernel_on("Gaussian", np.random.default_rng(6), h=[1.0, 1.0, 1.0])]
    else:
        ks = [Batch(lambda D: np.full(len(D), QUANTUM)), Batch(lambda D: np.full(len(D), QUANTUM)),
              Batch(lambda D: np.full(len(D), 2 * QUANTUM))]
    with np.errstate(**errstate):
        got = recorded(lambda: S.TPE._get_density(ks, candidate, samples))
        expected = recorded(lambda: O.TPE._get_density(ks, candidate, samples))
    assert got == expected


class Doubled:
    """NumPy, except that its means over an axis come out doubled."""

    def __init__(self, real):
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)

    def nanmean(self, *args, **kw):
        return self.real.nanmean(*args, **kw) * 2


def test_a_rebound_np_serves_every_step(S, O, monkeypatch):
    import oracles.parzen as oracle_module

    rng = np.random.default_rng(5)
    ks = [kernel_on("Gaussian", rng), kernel_on("Linear", rng)]
    samples, c = rng.normal(size=(40, 3)), rng.normal(size=3)
    plain = S.TPE._get_density(ks, c, samples)
    monkeypatch.setattr(S, "np", Doubled(np))
    monkeypatch.setattr(oracle_module, "np", Doubled(np))
    assert S.TPE._get_density(ks, c, samples) == O.TPE._get_density(ks, c, samples) == 2 * plain
