"""Sampling: properties, scaling into the limits with mesh snapping, normal functions."""
import math

import numpy as np
import pytest

from oracles.sampling import scale_to_limits


@pytest.fixture
def Concrete(S):
    body = {m: (lambda self, *a: None) for m in ["generate_samples", "set_options", "utilities", "methods"]}
    return type("Concrete", (S.Sampling,), body)


def make(Concrete, limits, options=None):
    s = Concrete()
    s.var_limits = np.array(limits, dtype=float)
    s.options = {} if options is None else options
    return s


@pytest.mark.parametrize("prop, storage", [("n_s", "_ns"), ("var_limits", "_var_limits"), ("options", "_options")])
def test_unassigned_property_raises_and_cannot_be_deleted(Concrete, prop, storage):
    s = Concrete()
    with pytest.raises(AttributeError):
        getattr(s, prop)
    setattr(s, prop, 5)
    assert getattr(s, storage) == 5
    with pytest.raises(AttributeError):
        delattr(s, prop)
    assert getattr(s, prop) == 5


def test_setters_copy_deeply_getters_hand_out_live_objects(Concrete):
    s = Concrete()
    n = [1, 2]
    s.n_s = n
    assert s.n_s is n  # stored as given
    d = {"msize": [0.5, [1]]}
    s.options = d
    assert s.options == d and s.options is not d
    d["msize"][1].append(2)
    d["new"] = 1
    assert s.options == {"msize": [0.5, [1]]}
    s.options["clip"] = True
    assert s.options["clip"] is True
    vl = np.array([[0.0, 1.0]])
    s.var_limits = vl
    assert s.var_limits is not vl
    vl[0, 1] = 9
    assert s.var_limits[0, 1] == 1.0
    s.var_limits[0, 1] = 4.0
    assert s.var_limits[0, 1] == 4.0


def test_scaling_without_mesh_returns_the_same_array(Concrete):
    s = make(Concrete, [[-1.0, 3.0], [10.0, 20.0]])
    x = np.array([[0.0, 0.0], [1.0, 1.0], [0.25, 0.5]])
    out = s.scale_to_limits(x)
    assert out is x
    np.testing.assert_array_equal(x, [[-1.0, 10.0], [3.0, 20.0], [0.0, 15.0]])


def test_columns_beyond_the_limits_rows_stay(Concrete):
    s = make(Concrete, [[2.0, 4.0]])
    x = np.array([[0.5, 0.5, 0.7]])
    s.scale_to_limits(x)
    np.testing.assert_array_equal(x, [[3.0, 0.5, 0.7]])


def test_integer_array_gets_values_cast_by_numpy(Concrete):
    s = make(Concrete, [[0.0, 10.0], [0.0, 3.0]])
    x = np.array([[1, 0], [0, 1]])
    s.scale_to_limits(x)
    assert x.dtype.kind == "i"
    np.testing.assert_array_equal(x, [[10, 0], [0, 3]])
    # Fractional results are truncated by NumPy's casting assignment.
    s2 = make(Concrete, [[0.5, 2.7]])
    y = np.array([[1]])
    s2.scale_to_limits(y)
    assert y[0, 0] == 2


def test_float32_column_keeps_its_type(Concrete):
    s = make(Concrete, [[0.0, 3.0]])
    x = np.array([[0.1]], dtype=np.float32)
    s.scale_to_limits(x)
    assert x.dtype == np.float32
    assert x[0, 0] == np.float32(np.float32(0.1) * 3.0)


@pytest.mark.parametrize("limits, msize, unit, expected", [
    # Range 2.0 and mesh 0.8: two cells of 1.0; values move down to multiples of 1.0 counted from 0.
    ([[0.5, 2.5]], 0.8, [0.0, 0.1, 0.55, 1.0], [0.0, 0.0, 1.0, 2.0]),
    ([[0.0, 10.0]], 3, [0.75], [6.666666666666667]),
    ([[0.0, 10.0]], [3], [0.75], [6.666666666666667]),
    # Negative values: floored modulo keeps the remainder's sign of the step.
    ([[-2.0, 2.0]], 1.0, [0.0, 0.3, 0.6], [-2.0, -1.0, 0.0]),
    ([[-1.0, 0.0]], 0.3, [0.5], [-2 / 3]),
])
def test_mesh_snapping(Concrete, limits, msize, unit, expected):
    s = make(Concrete, limits, {"msize": msize})
    x = np.array(unit, dtype=float).reshape(-1, 1)
    s.scale_to_limits(x)
    np.testing.assert_allclose(x.ravel(), expected, rtol=0, atol=1e-15)


def test_mesh_list_per_variable_and_scalar_for_all(Concrete):
    lim = [[0.0, 10.0], [0.0, 1.0]]
    x = np.array([[0.77, 0.77]])
    make(Concrete, lim, {"msize": [5, 0.5]}).scale_to_limits(x)
    np.testing.assert_array_equal(x, [[5.0, 0.5]])
    y = np.array([[0.77, 0.77]])
    make(Concrete, lim, {"msize": 0.25}).scale_to_limits(y)
    np.testing.assert_array_equal(y, [[7.5, 0.75]])


def test_mesh_read_through_the_live_options(Concrete):
    s = make(Concrete, [[0.0, 4.0]])
    s.options["msize"] = 2
    x = np.array([[0.6]])
    s.scale_to_limits(x)
    assert x[0, 0] == 2.0


@pytest.mark.parametrize("limits, msize, var", [
    ([[0.0, 1.0], [0.0, 0.5]], 0.8, 1),      # mesh larger than the range
    ([[0.0, 1.0], [2.0, 2.0]], [0.5, 0.1], 1),  # equal limits
    ([[0.0, 1.0]], float("inf"), 0),
])
def test_mesh_without_a_cell_is_refused(Concrete, limits, msize, var):
    s = make(Concrete, limits, {"msize": msize})
    x = np.full((3, len(limits)), 0.5)
    with _no_warning():
        with pytest.raises(ValueError, match=f"msize .* is larger than the range of variable {var}"):
            s.scale_to_limits(x)
    assert np.isfinite(x).all()
    if var == 1:
        # The column before the refused one is scaled and snapped as usual.
        m = msize[0] if isinstance(msize, list) else msize
        assert x[0, 0] == 0.5 - 0.5 % (1.0 / int(1.0 / m))


class _no_warning:
    def __enter__(self):
        import warnings

        self._cm = warnings.catch_warnings()
        self._cm.__enter__()
        warnings.simplefilter("error")

    def __exit__(self, *exc):
        return self._cm.__exit__(*exc)


def test_zero_mesh_fails_in_the_whole_number_conversion(Concrete):
    s = make(Concrete, [[0.0, 1.0]], {"msize": 0})
    with np.errstate(divide="ignore"), pytest.raises((OverflowError, ZeroDivisionError)):
        s.scale_to_limits(np.array([[0.5]]))


@pytest.mark.parametrize("options, limits, x, exc", [
    ({"msize": [0.5]}, [[0.0, 1.0], [0.0, 1.0]], [[0.4, 0.4]], IndexError),  # list too short
    ({}, [[0.0, 1.0], [0.0, 1.0]], [[0.4]], IndexError),  # fewer columns than variables
])
def test_partial_failure_keeps_processed_columns(Concrete, options, limits, x, exc):
    s = make(Concrete, [[0.0, 2.0], *limits[1:]], options)
    a = np.array(x)
    with pytest.raises(exc):
        s.scale_to_limits(a)
    assert a[0, 0] == (0.5 if options else 0.8)


def test_missing_options_fail_after_the_first_column(Concrete):
    s = Concrete()
    s.var_limits = np.array([[0.0, 2.0], [0.0, 2.0]])
    a = np.array([[0.25, 0.25]])
    with pytest.raises(AttributeError):
        s.scale_to_limits(a)
    np.testing.assert_array_equal(a, [[0.5, 0.25]])


@pytest.mark.parametrize("x, pdf, cdf", [
    (0, 0.3989422804014327, 0.5),
    (1.5, math.exp(-0.5 * 1.5 ** 2) / math.sqrt(2 * math.pi), (1.0 + math.erf(1.5 / math.sqrt(2.0))) / 2.0),
    (-2, math.exp(-0.5 * 4) / math.sqrt(2 * math.pi), (1.0 + math.erf(-2 / math.sqrt(2.0))) / 2.0),
    (np.float64(0.3), math.exp(-0.5 * 0.3 ** 2) / math.sqrt(2 * math.pi), (1.0 + math.erf(0.3 / math.sqrt(2.0))) / 2.0),
    (np.int64(1), math.exp(-0.5) / math.sqrt(2 * math.pi), (1.0 + math.erf(1 / math.sqrt(2.0))) / 2.0),
])
def test_normal_functions(S, Concrete, x, pdf, cdf):
    for owner in (S.Sampling, Concrete, Concrete()):
        p, c = owner.normal_pdf(x), owner.normal_cdf(x)
        assert type(p) is float and type(c) is float
        assert p == pdf and c == cdf


def test_normal_functions_refuse_arrays(S):
    with pytest.raises(TypeError):
        S.Sampling.normal_pdf(np.array([0.0, 1.0]))
    with pytest.raises(TypeError):
        S.Sampling.normal_cdf(np.array([0.0, 1.0]))
    with pytest.raises(TypeError):
        S.Sampling.normal_cdf()


def test_abstract_bodies_return_none_through_the_base(S, Concrete):
    s = Concrete()
    assert S.Sampling.generate_samples(s, 3) is None
    for m in ("set_options", "utilities", "methods"):
        assert getattr(S.Sampling, m)(s) is None


@pytest.mark.parametrize("layout", ["C", "F", "view", "matrix-like"])
@pytest.mark.parametrize("limits_dtype", [np.float64, np.float32, np.int64, np.longdouble])
def test_scaling_matches_numpy_for_layouts_and_types(Concrete, layout, limits_dtype):
    rng = np.random.default_rng(4)
    vl = np.array([[0.1, 2.7], [-3.3, 1.1], [1e-3, 1e3]]).astype(limits_dtype)
    base = rng.random((7, 6))
    if layout == "C":
        x = base[:, :3].copy()
    elif layout == "F":
        x = np.asfortranarray(base[:, :3])
    elif layout == "view":
        x = base[:, ::2]
    else:
        x = base[:, :3].copy().view(type("Sub", (np.ndarray,), {}))
    expected = scale_to_limits(np.asarray(x).copy(), vl)
    s = Concrete()
    s.var_limits = vl
    s.options = {}
    out = s.scale_to_limits(x)
    assert out is x
    np.testing.assert_array_equal(np.asarray(x), expected)
    if layout == "view":
        # The view wrote through to its base; the skipped columns are untouched.
        np.testing.assert_array_equal(base[:, 1::2], np.random.default_rng(4).random((7, 6))[:, 1::2])


def test_read_only_samples_are_refused_by_numpy(Concrete):
    s = make(Concrete, [[0.0, 2.0]])
    x = np.zeros((2, 1))
    x.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        s.scale_to_limits(x)


# (limits of one variable, unit column): NumPy warns about the arithmetic
WARNING_CASES = [
    ([0.0, np.inf], [0.0, 0.5]),  # 0 times an infinite range
    ([-1e308, 1e308], [0.0, 1.0]),  # the range overflows
    ([1e308, 1e308], [np.inf]),  # inf times a zero range
    ([-np.inf, 0.0], [0.0, 1.0]),  # inf - inf
    ([-1e308, 0.0], [-1.0]),  # the sum overflows
]


def warning_texts(f):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = f()
    return result, sorted(str(w.message) for w in caught)


@pytest.mark.parametrize("limits, column", WARNING_CASES)
def test_scaling_warns_as_numpy_does(Concrete, limits, column):
    s = make(Concrete, [limits])
    x = np.array(column)[:, None]

    def by_numpy():
        y = x.copy()
        lo, hi = s.var_limits[0, 0], s.var_limits[0, 1]
        y[:, 0] = lo + y[:, 0] * (hi - lo)
        return y

    got, got_warnings = warning_texts(lambda: s.scale_to_limits(x.copy()))
    want, want_warnings = warning_texts(by_numpy)
    np.testing.assert_array_equal(got, want)
    assert want_warnings and got_warnings == want_warnings


@pytest.mark.parametrize("filter_", ["always", "error"])
@pytest.mark.parametrize("errstate", [{}, {"under": "raise"}, {"over": "ignore", "invalid": "ignore"}])
def test_large_matrices_fail_and_warn_column_by_column_as_numpy_does(Concrete, filter_, errstate):
    # Conditions deep in a long matrix, in two columns: warnings (or errors)
    # come column by column, and a failing column leaves it and every later
    # one as they were, whatever the warning filters and NumPy's error state.
    import warnings

    rng = np.random.default_rng(8)
    vl = np.array([[0.0, 2.0], [-1.0, 9.0], [5.0, 6.0], [-4.0, 0.0]])
    x = rng.random((6000, 4))
    x[4000, 1] = 1e308      # overflows in the product
    x[5000, 3] = np.inf     # inf times the range: no condition
    x[700, 2] = 1e-320      # underflows in the product
    s = make(Concrete, vl)

    def run(f, y):
        with warnings.catch_warnings(record=True) as caught, np.errstate(**errstate):
            warnings.simplefilter(filter_)
            try:
                f(y)
                error = None
            except Exception as e:  # a warning turned into an error, or NumPy raising
                error = (type(e), str(e))
        return y, error, [str(w.message) for w in caught]

    def by_numpy(y):
        for i in range(4):
            lo, hi = vl[i, 0], vl[i, 1]
            y[:, i] = lo + y[:, i] * (hi - lo)

    got = run(s.scale_to_limits, x.copy())
    want = run(by_numpy, x.copy())
    np.testing.assert_array_equal(got[0], want[0])
    assert got[1:] == want[1:]


def test_long_matrices_scale_as_numpy_does(Concrete):
    rng = np.random.default_rng(9)
    vl = np.array([[0.1, 2.7], [3.3, -1.1], [1e-3, 1e3], [7.0, 7.0], [-1e300, 1e300]])
    for x in (rng.random((5000, 5)), np.asfortranarray(rng.random((3000, 7))), rng.random((4000, 9))[:, ::2]):
        want = scale_to_limits(x, vl)
        s = make(Concrete, vl)
        assert s.scale_to_limits(x) is x
        np.testing.assert_array_equal(x, want)
