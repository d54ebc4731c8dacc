"""ActiveSampling: construction, kernel-density resampling, principal components."""
import random

import numpy as np
import pytest

from oracles import resamplers as O

DATA_MSG = ("`data` passed in to the" + " " * 32 + "`activeSampling` constructor should" + " " * 32
            + "include multiple sample points.",
            "`data` passed in to the `activeSampling`" + " " * 30 + "constructor should include multiple sample points.")
W = "`weights` passed in to the `activeSampling`"
DIM_MSG = (W + " " * 36 + "constructor should be on-diemsional vector.",) * 2
LEN_MSG = (W + " " * 36 + "constructor should have the same size of" + " " * 36 + "the input `data` array.",
           W + " " * 34 + "constructor should have the same size of the input `data` array.")
FALLBACK = "Unknown kernel type." + " " * 36 + "Switched to the default Gaussian kernel."


def points(n, d, seed=0, lo=0.0, hi=1.0):
    return np.random.default_rng(seed).uniform(lo, hi, (n, d))


def box(d, lo=0.0, hi=1.0):
    return np.array([[lo, hi]] * d)


def test_attributes_in_order_and_values(S):
    data = points(10, 2).tolist()
    vlim = np.array([[0.0, 2.0], [-1.0, 1.0]])
    a = S.ActiveSampling(data, 4, vlim)
    assert list(vars(a)) == ["_cov_decomp", "reducer", "data_reduced", "data_standardized", "data", "_msgs",
                             "kernel_funcs", "n_r", "_ns", "n_d", "_weights", "_ne", "resampled_data", "seed",
                             "_var_limits", "data_normalized", "kernel"]
    assert a._cov_decomp == "svd" and a.reducer is None and a.data_reduced is None
    assert a.data_standardized is None and a._msgs == []
    assert a.kernel_funcs == S.KernelFunctions().kfs
    assert isinstance(a.data, np.ndarray) and a.data.shape == (10, 2)
    assert (a.n_r, a.n_s, a.n_d, a.seed) == (4, 10, 2, 10000)
    np.testing.assert_array_equal(a._weights, [0.1] * 10)
    assert a._ne == 9 and type(a._ne) is int          # 9.999999999999998 truncated
    np.testing.assert_array_equal(a.resampled_data, np.zeros((4, 2)))
    assert a.var_limits is not vlim and np.array_equal(a.var_limits, vlim)
    np.testing.assert_array_equal(a.data_normalized, a.data / np.array([2.0, 2.0]))
    (k,) = a.kernel
    assert type(k) is S.Gaussian and k.data.shape == (10, 2)
    assert k.bw_method == S.TUNING_METHOD.SCOTT.name and k.n_r == 4 and k.vlim is vlim


@pytest.mark.parametrize("n, weights, expect_w, expect_ne", [
    (5, None, [0.2] * 5, 4),
    (4, None, [0.25] * 4, 4),
    (3, [1, 1, 2], [0.25, 0.25, 0.5], 2.6666666666666665),
])
def test_weights_and_effective_size(S, n, weights, expect_w, expect_ne):
    a = S.ActiveSampling(points(n, 2), 1, box(2), weights=weights)
    np.testing.assert_array_equal(a._weights, expect_w)
    assert a._ne == expect_ne
    assert type(a._ne) is int if isinstance(expect_ne, int) else isinstance(a._ne, float)


@pytest.mark.parametrize("data, weights, msgs", [
    (np.array([[0.1, 0.2]]), None, DATA_MSG),
    (np.array([0.1, 0.2, 0.3]), None, DATA_MSG),
    (points(3, 2), np.ones((3, 2)), DIM_MSG),
    (points(3, 2), [1, 1, 1, 1], LEN_MSG),
])
def test_constructor_checks_record_then_raise(S, data, weights, msgs):
    recorded, raised = msgs
    a = S.ActiveSampling.__new__(S.ActiveSampling)
    with pytest.raises(ValueError) as e:
        a.__init__(data, 2, box(2), weights=weights)
    assert str(e.value) == raised
    assert a._msgs == [[2, recorded]]


def test_three_dimensional_data_fails_on_its_shape(S):
    with pytest.raises(ValueError, match="too many values to unpack"):
        S.ActiveSampling(np.zeros((3, 2, 2)), 2, box(2))


def test_unknown_kernel_falls_back_to_gaussian_once(S):
    a = S.ActiveSampling(points(6, 2), 2, box(2), kernel_type=["Gaussian", "NoSuchKernel"])
    assert [type(k) for k in a.kernel] == [S.Gaussian, S.Gaussian]
    assert a._msgs == [[1, FALLBACK]]
    b = S.ActiveSampling(points(6, 2), 2, box(2), kernel_type=("Laplace", "Cauchy", "Laplace"))
    assert [type(k).__name__ for k in b.kernel] == ["Laplace", "Cauchy", "Laplace"]


def test_bandwidths_cut_to_the_kernel_data_or_left_to_the_rule(S):
    # Without h the kernels choose their bandwidth by rule (the literal slice of None would fail).
    a = S.ActiveSampling(points(12, 5), 2, box(5))
    assert all(k.h is None and k.calculate_bw for k in a.kernel)
    b = S.ActiveSampling(points(12, 5), 2, box(5), h=[0.1, 0.2, 0.3, 0.4, 0.5])
    np.testing.assert_array_equal(b.kernel[0].h, [0.1, 0.2, 0.3])      # three reduced columns
    c = S.ActiveSampling(points(12, 2), 2, box(2), h=[0.1, 0.2, 0.3])
    np.testing.assert_array_equal(c.kernel[0].h, [0.1, 0.2])


def test_kernel_objects_are_built_with_these_keywords(S, monkeypatch):
    seen = []

    class Recording:
        def __init__(self, **kw):
            seen.append(list(kw.items()))

    monkeypatch.setattr(S, "Gaussian", Recording)        # the fallback class, looked up when it is needed
    vlim = box(2)
    a = S.ActiveSampling(points(6, 2), 3, vlim, kernel_type=["NoSuchKernel"], bw_method="RULE", h=(0.1, 0.2, 0.3))
    (kw,) = seen
    assert [k for k, _ in kw] == ["data", "vlim", "weights", "bw_method", "h", "n_r"]
    kw = dict(kw)
    assert kw["data"] is a.data and kw["vlim"] is vlim and kw["weights"] is a._weights
    assert kw["bw_method"] == "RULE" and kw["h"] == (0.1, 0.2) and kw["n_r"] == 3


def test_more_than_three_variables_are_reduced(S, monkeypatch):
    seen = {}
    real = S.Reducers

    def spy(**kw):
        seen.update(kw)
        return real(**kw)

    monkeypatch.setattr(S, "Reducers", spy)
    raw = points(9, 4).tolist()
    a = S.ActiveSampling(raw, 3, box(4))
    assert seen["data"] is raw and seen["nd"] == 4 and seen["vlim"] is a.var_limits
    assert a.data_reduced.shape == (9, 3) and a.kernel[0].data.shape == (9, 3)
    np.testing.assert_array_equal(a.data_reduced, a.reducer.rd())
    three = S.ActiveSampling(points(9, 3), 3, box(3))
    assert three.reducer is None and three.data_reduced is None


def test_kde_resample_draws_only_from_its_private_generator(S, same_global_state):
    a = S.ActiveSampling(points(8, 2), 2, box(2), kernel_type=["Gaussian", "Laplace"])
    data = a.data.tolist()
    np.random.seed(3)
    random.seed(3)
    before_np, before_py = np.random.get_state(), random.getstate()
    out = S.ActiveSampling.kde_resample(a.kernel, [0.5, 0.5], data, 77)
    same_global_state(np.random.get_state(), before_np)
    assert random.getstate() == before_py
    # The three draws, in order, from Random(77); the chosen kernel got a new generator from the third.
    rnd = random.Random(77)
    point = rnd.choice(data)
    k = rnd.choices(a.kernel, weights=[0.5, 0.5])[0]
    state = rnd.randint(0, 4294967295)
    used = np.random.default_rng(state)
    noise = type(k)._sample_noise(_with_rng(k, used))
    assert out == [p + q for p, q in zip(point, noise)] and type(out) is list
    assert a.kde_resample.__self__ is S.ActiveSampling


def _with_rng(k, rng):
    k.rng = rng
    return k


def test_kde_resample_errors_pass_through(S):
    a = S.ActiveSampling(points(4, 2), 2, box(2))
    with pytest.raises(IndexError):
        a.kde_resample(a.kernel, [1.0], [], 1)
    with pytest.raises(ValueError):
        a.kde_resample(a.kernel, [1.0, 1.0], a.data.tolist(), 1)


@pytest.mark.parametrize("d, h", [(2, [0.05, 0.05]), (3, None), (5, [0.1] * 5)])
def test_resample_is_reproducible_and_matches_the_oracle(S, d, h):
    data, vlim = points(15, d, seed=d), box(d, -1.0, 2.0)
    a = S.ActiveSampling(data, 6, vlim, kernel_type=["Gaussian", "Epanechnikov"], seed=42, h=h)
    b = O.ActiveSampling(data, 6, vlim, kernel_type=["Gaussian", "Epanechnikov"], seed=42, h=h)
    first = a.resample(10)
    np.testing.assert_array_equal(first, b.resample(10))
    np.testing.assert_array_equal(a.resample(10), first)
    np.testing.assert_array_equal(a.resample(4), first[:4])
    np.testing.assert_array_equal(S.ActiveSampling(data, 6, vlim, kernel_type=["Gaussian", "Epanechnikov"],
                                                   seed=42, h=h).resample(10), first)
    assert a.resample().shape == (6, d)
    if d > 3:
        assert np.all((first >= -1.0) & (first <= 2.0))


@pytest.mark.parametrize("seed, same_as", [
    (np.int64(5), 5), (np.uint32(7), 7), (np.int8(-3), -3),
    (np.int64(2**63 - 1), 2**63 - 1),             # the proposal index adds on without wrapping round
    (np.uint64(2**64 - 1), 2**64 - 1),
])
def test_a_numpy_integer_seed_draws_as_the_equal_int(S, seed, same_as):
    data, vlim = points(9, 2), box(2)
    kw = dict(kernel_type=["Gaussian", "Laplace"], h=[0.1, 0.1])
    expected = S.ActiveSampling(data, 3, vlim, seed=same_as, **kw).resample(4)
    a = S.ActiveSampling(data, 3, vlim, seed=seed, **kw)
    assert a.seed is seed
    np.testing.assert_array_equal(a.resample(4), expected)
    np.testing.assert_array_equal(O.ActiveSampling(data, 3, vlim, seed=seed, **kw).resample(4), expected)
    rows = a.data.tolist()
    assert a.kde_resample(a.kernel, [0.5, 0.5], rows, seed) == a.kde_resample(a.kernel, [0.5, 0.5], rows, same_as)


@pytest.mark.parametrize("size", [0, -1, -2**63, -2**63 - 1, -2**100])
def test_a_negative_size_of_any_magnitude_draws_nothing(S, size):
    data, vlim = points(6, 2), box(2)
    for cls in (S.ActiveSampling, O.ActiveSampling):
        assert cls(data, 3, vlim, h=[0.1, 0.1]).resample(size).shape == (0,)


def test_three_variables_are_not_clipped(S):
    data = np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [0.0, 1.0, 0.0]])
    a = S.ActiveSampling(data, 200, box(3), h=[0.5] * 3)
    out = a.resample()
    assert out.shape == (200, 3) and (out.min() < 0 or out.max() > 1)


def test_empty_kernel_list(S):
    a = S.ActiveSampling(points(4, 2), 2, box(2), kernel_type=[])
    assert a.kernel == []
    empty = a.resample(0)
    assert empty.shape == (0,)
    with pytest.raises(ZeroDivisionError):
        a.resample(1)


def test_zero_weights_reach_the_kernels(S):
    # The sampler does not guard a zero sum; the kernel objects refuse what they cannot use.
    with pytest.warns(RuntimeWarning), pytest.raises(ValueError, match="weights must be finite"):
        S.ActiveSampling(points(3, 2), 2, box(2), weights=[0, 0, 0])


def test_standardize_data_fills_constant_columns_with_one_draw(S, same_global_state):
    data = np.array([[0.0, 0.2, 0.1], [0.0, 0.5, 0.1], [0.0, 0.9, 0.1]])
    a = S.ActiveSampling(data, 2, box(3))
    b = O.ActiveSampling(data, 2, box(3))
    np.random.seed(9)
    with pytest.warns(RuntimeWarning):
        a.standardize_data()
    after = np.random.get_state()
    np.random.seed(9)
    with pytest.warns(RuntimeWarning):
        b.standardize_data()
    same_global_state(after, np.random.get_state())
    np.testing.assert_array_equal(a.data_standardized, b.data_standardized)
    col = a.data_standardized[:, 0]
    assert np.all(col == col[0]) and 0 < abs(col[0]) < 1e-3
    np.random.seed(9)
    assert col[0] == np.random.normal(0, 1e-05, size=3)[0]
    assert not np.isnan(a.data_standardized[:, 2]).any()   # 0.1 three times: a tiny std, no NaN
    np.testing.assert_array_equal(a.means, np.mean(a.data_scaled, axis=0))


@pytest.mark.parametrize("d, k", [(5, 3), (2, 2)])
def test_rd_keeps_leading_components_and_projection_inverts_it(S, d, k):
    data = points(20, d, seed=1, lo=-2.0, hi=3.0)
    a = S.ActiveSampling(data, 2, box(d, -2.0, 3.0))
    np.random.seed(0)
    a.rd()
    assert a.k == 3 and a.eigenvectors_top_k.shape == (d, k) and a.data_reduced.shape == (20, k)
    ev = np.linalg.eigvalsh(np.cov(a.data_standardized, rowvar=False))
    proj = a.eigenvectors_top_k.T @ np.cov(a.data_standardized, rowvar=False) @ a.eigenvectors_top_k
    np.testing.assert_allclose(np.diag(proj), ev[::-1][:k], atol=1e-12)
    back = a.project_rd_to_original_space(a.data_reduced)
    assert back.shape == (20, d)
    if k == d:
        np.testing.assert_allclose(back, a.data_scaled, atol=1e-12)      # all components kept: exact inverse
    else:
        err = np.abs(back - a.data_scaled).max()
        assert err < np.abs(a.data_scaled - a.means).max()


def test_projection_needs_rd_first(S):
    a = S.ActiveSampling(points(5, 2), 2, box(2))
    with pytest.raises(AttributeError):
        a.project_rd_to_original_space(np.zeros((1, 2)))
