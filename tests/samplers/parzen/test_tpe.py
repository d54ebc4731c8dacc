"""The Parzen base: construction, point-set shaping, stacking and splitting,
reduction of many variables, and the entry that hands over to _suggest."""
import copy

import numpy as np
import pytest

from parzen_helpers import problem, same_array


class Probe:
    """A TPE subclass that defines the two abstract operations and records calls."""

    @staticmethod
    def make(S):
        class Concrete(S.TPE):
            def _rank_data_and_initialize_kernels(self):
                return None

            def _suggest(self, size=None, seed=None, scale=None):
                self.seen = (size, seed, scale)
                return "proposals"

        return Concrete


def test_full_space_state_matches_the_step_by_step_base(S, O):
    g, fg, b, fb, vlim = problem(nd=3, n_good=7, n_bad=11)
    T = Probe.make(S)
    obj = T(g, fg, b, fb, 4, vlim)
    ref = Probe.make(O)(g, fg, b, fb, 4, vlim)
    assert list(vars(obj)) == ["_msgs", "seed", "_resample_calls", "kernel_funcs", "kernel", "kernels", "_all_data",
                               "_all_data_reduced", "_loc", "n_r", "_space_reduced", "_n_d_orig", "_var_limits",
                               "_n_reduced_dims", "_reduction_method", "good_data", "bad_data", "n_d", "_ns",
                               "good_f_values", "bad_f_values", "resampled_data", "gamma"]
    assert list(vars(obj)) == list(vars(ref))
    assert obj._msgs == [] and obj.seed == 10000 and obj._resample_calls == 0 and obj.kernel == []
    assert obj.kernels == {"Gaussian": 1} and type(obj.kernels["Gaussian"]) is int
    assert obj.kernel_funcs == S.KernelFunctions().kfs
    assert obj._all_data is None and obj._all_data_reduced is None
    assert obj._loc == 7 and obj._space_reduced is False and obj._n_d_orig == 3 and obj.n_d == 3
    assert obj.n_s == 18 and obj._ns == 18
    # Float matrices and value arrays of the caller are kept, not copied;
    # the limits are copies.
    assert obj.good_data is g and obj.bad_data is b
    assert obj.good_f_values is fg and obj.bad_f_values is fb
    assert obj.var_limits is not vlim and np.array_equal(obj.var_limits, vlim)
    assert same_array(obj.resampled_data, np.zeros((4, 3)))
    assert obj.gamma == 0.25 and obj.n_r == 4
    assert obj._n_reduced_dims == 3 and obj._reduction_method == "pca"


def test_reduced_space_calls_reduce_once_with_the_stacked_points(S, O, monkeypatch):
    g, fg, b, fb, vlim = problem(nd=4, n_good=6, n_bad=9)
    calls = []
    real = S.Reducers.reduce

    def spy(**kw):
        calls.append(kw)
        return real(**kw)

    monkeypatch.setattr(S.Reducers, "reduce", spy)
    obj = Probe.make(S)(g, fg, b, fb, 2, vlim)
    (kw,) = calls
    assert list(kw) == ["data", "vlim", "nd", "n_components", "method"]
    assert same_array(kw["data"], np.vstack([g, b])) and kw["vlim"] is obj.var_limits
    assert (kw["nd"], kw["n_components"], kw["method"]) == (4, 3, "pca")
    red = obj._all_data_reduced
    assert obj._space_reduced is True and obj._loc == [6, 9] and obj.n_d == 3 and obj._n_d_orig == 4
    assert same_array(obj._all_data, np.vstack([g, b]))
    assert obj.good_data.base is red or obj.good_data.base is red.base
    assert same_array(obj.good_data, red[:6]) and same_array(obj.bad_data, red[6:])
    assert obj.n_s == 15 and obj.resampled_data.shape == (2, 3)


@pytest.mark.parametrize("nd, n_reduced, reduced", [(3, 3, False), (4, 3, True), (2, 1, True), (5, 5, False)])
def test_reduction_only_above_the_reduced_count(S, nd, n_reduced, reduced):
    g, fg, b, fb, vlim = problem(nd=nd, n_good=5, n_bad=5)
    obj = Probe.make(S)(g, fg, b, fb, 1, vlim, n_reduced_dims=n_reduced)
    assert obj._space_reduced is reduced
    assert obj.n_d == (n_reduced if reduced else nd)


@pytest.mark.parametrize("data, shape", [
    ([[1, 2], [3, 4]], (2, 2)),
    (np.arange(24.0).reshape(4, 2, 3), (4, 6)),
    (7.5, (1, 1)),
    (np.zeros((0, 3)), (0, 3)),
    (np.arange(5.0).reshape(5, 1), (5, 1)),
    ([[True, False]], (1, 2)),
])
def test_as_2d_points_shapes(S, O, data, shape):
    got = S.TPE._as_2d_points(data, "good_data")
    assert got.shape == shape and got.dtype == np.float64
    assert same_array(got, O.TPE._as_2d_points(data, "good_data"))


@pytest.mark.parametrize("data, name, length", [(np.arange(5.0), "good_data", 5), ([], "bad_data", 0),
                                                 ([1, 2, 3], 42, 3)])
def test_as_2d_points_refuses_one_dimension_with_the_exact_message(S, data, name, length):
    expected = (f"`{name}` must be a 2D array of shape (n_points, n_dims); got a 1D array of length {length}. "
                "For a single-variable problem, reshape it explicitly to (-1, 1) to disambiguate from a single "
                "multi-dimensional point.")
    with pytest.raises(ValueError) as err:
        S.TPE._as_2d_points(data, name)
    assert str(err.value) == expected
    with pytest.raises(ValueError, match="could not convert"):
        S.TPE._as_2d_points([["a"]], "good_data")


class Name:
    """A name whose text differs from its formatting: the message takes its text."""

    def __str__(self):
        return "text"

    def __format__(self, spec):
        return "formatted"


def test_the_message_quotes_the_names_text_as_the_step_by_step_base_does(S, O):
    messages = []
    for cls in (S.TPE, O.TPE):
        with pytest.raises(ValueError) as err:
            cls._as_2d_points([1.0, 2.0], Name())
        messages.append(str(err.value))
    assert messages[0] == messages[1] and messages[0].startswith("`text` must be")


def test_constructor_shapes_good_points_first_and_names_them(S):
    T = Probe.make(S)
    with pytest.raises(ValueError, match="^`good_data` .* length 5\\."):
        T(np.arange(5.0), [1.0], np.arange(4.0), [1.0], 1, None)
    with pytest.raises(ValueError, match="^`bad_data` .* length 4\\."):
        T(np.ones((5, 2)), [1.0], np.arange(4.0), [1.0], 1, None)


def test_combine_and_split(S, O):
    a, b = [[1, 2], [3, 4]], np.array([5, 6], dtype=np.int32)
    stacked, counts = S.TPE._combine_data(a, b)
    ref_stacked, ref_counts = O.TPE._combine_data(a, b)
    assert same_array(stacked, ref_stacked) and stacked.dtype == np.int64 and counts == ref_counts == [2, 1]
    assert S.TPE._combine_data(np.ones((2, 3)))[1] == [2]
    with pytest.raises(TypeError):
        S.TPE._combine_data(arrays=[a])
    with pytest.raises(ValueError):
        S.TPE._combine_data()
    with pytest.raises(ValueError):
        S.TPE._combine_data(np.ones((2, 3)), np.ones((1, 2)))
    head, tail = S.TPE._split_all_data(stacked, 2)
    assert same_array(head, stacked[:2]) and same_array(tail, stacked[2:]) and head.base is stacked
    assert S.TPE._split_all_data(all_data=[1, 2, 3], loc=1) == ([1], [2, 3])


def test_kernel_table_is_a_fresh_copy(S):
    T = Probe.make(S)
    g, fg, b, fb, vlim = problem(n_good=3, n_bad=3)
    mine = {"Gaussian": 0.5, "Linear": 2}
    obj = T(g, fg, b, fb, 1, vlim, kernel_type=mine)
    mine["Linear"] = 7
    assert obj.kernels == {"Gaussian": 0.5, "Linear": 2} and obj.kernels is not mine
    assert T(g, fg, b, fb, 1, vlim, kernel_type={}).kernels == {}
    assert T(g, fg, b, fb, 1, vlim, kernel_type=[("Cosine", 3)]).kernels == {"Cosine": 3}
    first, second = T(g, fg, b, fb, 1, vlim), T(g, fg, b, fb, 1, vlim)
    assert first.kernels is not second.kernels
    with pytest.raises((TypeError, ValueError)):
        T(g, fg, b, fb, 1, vlim, kernel_type=["Gaussian"])


def test_values_are_kept_as_given(S):
    T = Probe.make(S)
    g, _, b, _, vlim = problem(n_good=4, n_bad=6)
    obj = T(g[:1], 3, b[:2], [1, 2], 0, vlim)
    assert same_array(obj.good_f_values, np.array([3])) and same_array(obj.bad_f_values, np.array([1, 2]))
    assert obj.resampled_data.shape == (0, 3)


def count_message(side, values, points):
    return (f"the number of `{side}_f_values` ({values}) differs from the number of points in `{side}_data` "
            f"({points}); give one value per point.")


@pytest.mark.parametrize("nd", [3, 5])
@pytest.mark.parametrize("n_gv, n_bv, side, values, points", [
    (3, 12, "good", 3, 10),            # 10 good points, 3 values: 7 points would leave the good density
    (11, 12, "good", 11, 10),
    (10, 5, "bad", 5, 12),
    (3, 5, "good", 3, 10),             # the good set is checked first
    (10, 1, "bad", 1, 12),             # a single value is not spread over the points
])
def test_one_value_per_point_is_checked_before_anything_is_built(S, O, monkeypatch, nd, n_gv, n_bv, side, values,
                                                                 points):
    g, fg, b, fb, vlim = problem(nd=nd, n_good=10, n_bad=12)
    fg, fb = np.resize(fg, n_gv), np.resize(fb, n_bv)
    built = []
    monkeypatch.setattr(S.Reducers, "reduce", lambda **kw: built.append("reduce"))
    monkeypatch.setattr(S.BiTPE, "_rank_data_and_initialize_kernels", lambda *a, **kw: built.append("kernels"))
    for cls in (Probe.make(S), Probe.make(O)):
        with pytest.raises(ValueError) as err:
            cls(g, fg, b, fb, 2, vlim)
        assert str(err.value) == count_message(side, values, points)
    for cls in (S.BiTPE, O.BiTPE):
        with pytest.raises(ValueError) as err:
            cls(g, fg, b, fb, vlim=vlim)
        assert str(err.value) == count_message(side, values, points)
    assert built == []


@pytest.mark.parametrize("kw, error", [
    ({"n_reduced_dims": None}, TypeError),
    ({"n_r": -1}, ValueError),
    ({"n_r": 2.5}, TypeError),
    ({"n_r": None}, TypeError),
])
def test_bad_settings_raise_python_and_numpy_errors(S, kw, error):
    g, fg, b, fb, vlim = problem(n_good=3, n_bad=3)
    args = dict(good_data=g, good_f_values=fg, bad_data=b, bad_f_values=fb, n_r=1, vlim=vlim)
    args.update(kw)
    with pytest.raises(error):
        Probe.make(S)(**args)


def test_argument_errors_are_the_interpreters(S):
    T = Probe.make(S)
    g, fg, b, fb, vlim = problem(n_good=3, n_bad=3)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'vlim'"):
        T(g, fg, b, fb, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bw_method'"):
        T(g, fg, b, fb, 1, vlim, bw_method="SCOTT")
    with pytest.raises(TypeError, match="multiple values"):
        T(g, fg, b, fb, 1, vlim, good_data=g)
    with pytest.raises(TypeError, match="takes from 7 to 12 positional arguments but 13 were given"):
        T(g, fg, b, fb, 1, vlim, None, 1, 0.25, 3, "pca", 0)


def test_reduced_space_with_mismatched_columns_is_numpys_error(S):
    g, fg, _, _, vlim = problem(nd=4, n_good=3, n_bad=3)
    with pytest.raises(ValueError):
        Probe.make(S)(g, fg, np.ones((3, 5)), [1, 2, 3], 1, vlim)


def test_construction_uses_the_base_helpers_not_a_subclass_override(S):
    class Odd(Probe.make(S)):
        @staticmethod
        def _as_2d_points(data, name):
            raise AssertionError("not reached")

    g, fg, b, fb, vlim = problem(n_good=3, n_bad=3)
    obj = Odd(g, fg, b, fb, 1, vlim)
    assert obj.good_data is g


def test_resample_hands_its_arguments_over_by_keyword_and_the_four_no_ops(S):
    g, fg, b, fb, vlim = problem(n_good=3, n_bad=3)
    obj = Probe.make(S)(g, fg, b, fb, 1, vlim)
    assert obj.resample() == "proposals" and obj.seen == (None, None, None)
    assert obj.resample(5, scale=[1.0], seed=3) == "proposals" and obj.seen == (5, 3, [1.0])
    before = copy.copy(vars(obj))
    for name in ("generate_samples", "methods", "set_options", "utilities"):
        assert getattr(obj, name)() is None
    assert vars(obj).keys() == before.keys()
    with pytest.raises(TypeError):
        obj.generate_samples(5)
    with pytest.raises(TypeError):
        obj.resample(1, 2, 3, 4)
    assert S.TPE._suggest(obj) is None and S.TPE._rank_data_and_initialize_kernels(obj) is None
