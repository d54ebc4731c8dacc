"""FullFactorial and RS designs."""
import numpy as np
import pytest

from hostile import NumpyWith
from isolated import crashed, run
from oracles.designs import full_factorial as ff_reference
from oracles.designs import full_factorial_levels as ff_reference_levels


def unit(nx):
    return np.array([[0.0, 1.0]] * nx)


@pytest.mark.parametrize("n, weights, clip, expected", [
    # Weights [1, 2]: the level counts grow to [3, 4], ties going to the lower index.
    (10, [1, 2], False,
     [[0, 0], [0, 1 / 3], [0, 2 / 3], [0, 1], [0.5, 0], [0.5, 1 / 3], [0.5, 2 / 3], [0.5, 1], [1, 0], [1, 1 / 3]]),
    (10, [1, 2], True,
     [[0, 0], [0, 1 / 3], [0, 2 / 3], [0, 1], [0.5, 0], [0.5, 1 / 3], [0.5, 2 / 3], [0.5, 1], [1, 0], [1, 1 / 3],
      [1, 2 / 3], [1, 1]]),
    (4, None, False, [[0, 0], [0, 1], [1, 0], [1, 1]]),
    (5, None, False, [[0, 0], [0, 1], [0.5, 0], [0.5, 1], [1, 0]]),
    (5, None, "yes", [[0, 0], [0, 1], [0.5, 0], [0.5, 1], [1, 0], [1, 1]]),
    (5, [0, 1], False, [[0, 0], [0, 0.25], [0, 0.5], [0, 0.75], [0, 1]]),
    (1, None, False, [[0, 0]]),
    (1, None, True, [[0, 0]]),
    (0, None, 1, [[0, 0]]),
])
def test_full_factorial_worked_designs(S, n, weights, clip, expected):
    ff = S.FullFactorial(n, weights, clip, unit(2))
    X = ff.generate_samples()
    assert X.dtype == np.float64
    np.testing.assert_array_equal(X, np.array(expected, dtype=float))


def test_equal_weights_ten_points_four_by_three(S):
    X = S.FullFactorial(10, None, False, unit(2)).generate_samples()
    assert X.shape == (10, 2)
    assert sorted(set(X[:, 0])) == [0.0, 1 / 3, 2 / 3, 1.0]
    assert sorted(set(X[:, 1])) == [0.0, 0.5, 1.0]
    assert S.FullFactorial(10, None, True, unit(2)).generate_samples().shape == (12, 2)


def test_zero_points_unclipped_is_empty(S):
    X = S.FullFactorial(0, None, False, unit(3)).generate_samples()
    assert X.shape == (0, 3)


@pytest.mark.parametrize("n, nx, weights", [
    (7, 1, None), (50, 3, None), (100, 3, [1, 2, 3]), (33, 4, [0.1, 0.0, 5, 1]), (17, 2, 3.0),
    (64, 6, None), (1000, 5, [1, 1, 1, 1, 2]), (9, 3, np.array([1, 2, 3], dtype=np.float32)),
    (12, 2, [True, True]), (257, 2, [1e-9, 1]), (20, 3, [np.nan, 1, 1]),
])
@pytest.mark.parametrize("clip", [False, True])
def test_full_factorial_matches_the_numpy_loop(S, n, nx, weights, clip):
    vlim = np.array([[-1.0 - i, 2.0 + 0.5 * i] for i in range(nx)])
    with np.errstate(all="ignore"):
        X = S.FullFactorial(n, weights, clip, vlim).generate_samples()
        ref = ff_reference(n, weights, clip, vlim)
    np.testing.assert_array_equal(X, ref)


def test_single_weight_acts_as_equal_weights(S):
    a = S.FullFactorial(30, 4.0, False, unit(3)).generate_samples()
    b = S.FullFactorial(30, None, False, unit(3)).generate_samples()
    np.testing.assert_array_equal(a, b)


def test_one_variable_is_evenly_spaced(S):
    X = S.FullFactorial(6, None, False, np.array([[2.0, 4.0]])).generate_samples()
    np.testing.assert_array_equal(X.ravel(), 2.0 + np.linspace(0.0, 1.0, 6) * 2.0)


def test_constructor_and_set_options(S):
    w = [1, 2]
    vl = unit(2)
    clip = [1]
    ff = S.FullFactorial(3, w, clip, vl)
    assert ff.options == {"weights": [1, 2], "clip": [1]}
    assert ff.options["weights"] is not w and ff.options["clip"] is clip
    assert ff.var_limits is not vl and ff.n_s == 3
    ff.options["msize"] = 0.5
    la = [[0, 1]]
    assert ff.set_options(None, 0, la) is None
    assert ff.options == {"weights": None, "clip": 0, "limits": [[0, 1]]}
    assert ff.options["limits"] is not la
    assert ff.utilities() is None and ff.methods() is None


def test_full_factorial_honours_mesh(S):
    ff = S.FullFactorial(5, None, True, np.array([[0.0, 10.0], [0.0, 1.0]]))
    ff.options["msize"] = [4, 0.5]
    X = ff.generate_samples()
    np.testing.assert_array_equal(X[:, 0], [0, 0, 5, 5, 10, 10])


@pytest.mark.parametrize("make, exc", [
    (lambda S: S.FullFactorial(5, [1, 2, 3], False, unit(2)), ValueError),  # broadcasting
    (lambda S: S.FullFactorial(-1, None, False, unit(2)), ValueError),  # negative dimension
    (lambda S: S.FullFactorial(2.5, None, False, unit(2)), TypeError),  # not a dimension
    (lambda S: S.FullFactorial(2, None, False, np.zeros((0, 2))), ValueError),  # argmax of nothing
    (lambda S: S.FullFactorial(10 ** 30, None, False, unit(2)), ValueError),
    (lambda S: S.FullFactorial(float("inf"), None, True, unit(2)), ValueError),
    (lambda S: S.FullFactorial(2, None, False, [[0, 1]]), AttributeError),  # limits must be an array
])
def test_full_factorial_bad_input(S, make, exc):
    with pytest.raises(exc):
        make(S).generate_samples()


def test_missing_option_keys_fail_with_key_error(S):
    ff = S.FullFactorial(3, None, False, unit(2))
    ff.options = {"clip": False}
    with pytest.raises(KeyError):
        ff.generate_samples()
    ff.options = {"weights": None}
    with pytest.raises(KeyError):
        ff.generate_samples()


def test_fractional_target_with_clip_gives_whole_grid(S):
    X = S.FullFactorial(10.5, None, True, unit(2)).generate_samples()
    assert X.shape == (12, 2)


@pytest.mark.parametrize("n, nx, weights, clip", [
    (2 ** 61, 1, None, False), (2 ** 61, 2, None, True), (2 ** 60, 3, None, False), (float(2 ** 55), 2, None, True),
    # a zero weight hands every step of the allocation to one variable
    (10 ** 11, 2, [1, 0], False), (10 ** 11, 3, [0, 1, 0], True), (10 ** 7, 10 ** 6, [1] + [0] * (10 ** 6 - 1), False),
    # weights the allocation runs through NumPy
    (2 ** 41, 2, np.array([1, 0], dtype=complex), False), (10 ** 11, 2, [[1, 2]], True),
])
def test_huge_designs_fail_fast(S, n, nx, weights, clip):
    with pytest.raises((MemoryError, ValueError)):
        S.FullFactorial(n, weights, clip, unit(nx)).generate_samples()


def test_huge_design_with_mismatched_weights_reports_broadcasting(S):
    with pytest.raises(ValueError, match="broadcast"):
        S.FullFactorial(2 ** 41, [1, 2, 3], False, unit(2)).generate_samples()


# --- RS -------------------------------------------------------------------

@pytest.mark.parametrize("seed, n, nx", [(7, 5, 2), (0, 1, 4), (123, 100, 10), (None, 3, 3)])
def test_rs_seeds_and_draws_the_global_generator(S, seed, n, nx):
    vlim = np.array([[-1.0, 1.0 + i] for i in range(nx)])
    rs = S.RS(n, vlim, {"randomness": seed})
    if seed is None:
        np.random.seed(99)
        state = np.random.get_state()
    X = rs.generate_samples()
    if seed is None:
        # Seeding with None draws fresh entropy: only the shape is fixed.
        assert X.shape == (n, nx)
        return
    after = np.random.get_state()
    np.random.seed(seed)
    U = np.random.rand(n, nx)
    expected = vlim[:, 0] + U * (vlim[:, 1] - vlim[:, 0])
    np.testing.assert_array_equal(X, expected)
    ref_after = np.random.get_state()
    assert (after[1] == ref_after[1]).all() and after[2] == ref_after[2]


@pytest.mark.parametrize("limits", [
    [[-1.0, 1.0], [0.0, 1e-3], [5.0, 2.0]],
    [[3.0, 3.0], [-1e300, 1e300], [0.0, 1.0]],
    [[0.0, 1e-300], [0.0, 1.0], [0.0, 1.0]],  # products that underflow: left to NumPy
])
def test_rs_long_designs_are_numpy_draws_scaled(S, limits):
    vlim = np.array(limits)
    rs = S.RS(7000, vlim, {"randomness": 5})
    X = rs.generate_samples()
    after = np.random.get_state()
    np.random.seed(5)
    U = np.random.rand(7000, 3)
    for i in range(3):
        U[:, i] = vlim[i, 0] + U[:, i] * (vlim[i, 1] - vlim[i, 0])
    np.testing.assert_array_equal(X, U)
    ref_after = np.random.get_state()
    assert (after[1] == ref_after[1]).all() and after[2] == ref_after[2]


def test_rs_draws_through_numpy_functions_put_in_their_place(S, monkeypatch):
    calls = []
    real = np.random.rand

    def counting(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(np.random, "rand", counting)
    X = S.RS(50, unit(2), {"randomness": 1}).generate_samples()
    assert calls == [(50, 2)]
    np.random.seed(1)
    np.testing.assert_array_equal(X, real(50, 2))


def test_rs_two_instances_same_design_and_state(S):
    a = S.RS(6, unit(3), {"randomness": 7})
    b = S.RS(6, unit(3), {"randomness": 7})
    xa = a.generate_samples()
    sa = np.random.get_state()[1].copy()
    xb = b.generate_samples()
    sb = np.random.get_state()[1].copy()
    np.testing.assert_array_equal(xa, xb)
    assert (sa == sb).all()


@pytest.mark.parametrize("options", [None, {}, {"other": 1}])
def test_rs_without_randomness_does_not_seed(S, options):
    rs = S.RS(4, unit(2)) if options is None else S.RS(4, unit(2), options)
    np.random.seed(11)
    X = rs.generate_samples()
    np.random.seed(11)
    np.testing.assert_array_equal(X, np.random.rand(4, 2))


def test_rs_options_are_copied_and_mesh_applies(S):
    opts = {"randomness": 3, "msize": 0.25}
    rs = S.RS(50, unit(2), opts)
    assert rs.options == opts and rs.options is not opts
    X = rs.generate_samples()
    assert set(np.unique(X)) <= {0.0, 0.25, 0.5, 0.75}
    assert rs.set_options() is None and rs.utilities() is None and rs.methods() is None


def test_rs_bad_options(S):
    rs = S.RS(2, unit(2))
    rs.options = None
    with pytest.raises(TypeError):
        rs.generate_samples()


# --- hostile callers ----------------------------------------------------------

def test_full_factorial_refuses_a_design_array_of_another_type():
    # np.zeros rebound to hand back float32: the grid is refused, never
    # written as raw doubles past the array's end.
    proc = run("""
        import numpy as np
        import Zorvane.samplers as S
        from hostile import NumpyWith, float32_arrays

        S.np = NumpyWith(zeros=float32_arrays)
        try:
            S.FullFactorial(1000, None, 0, np.array([[0.0, 1.0]] * 3)).generate_samples()
        except TypeError as e:
            print(e)
        """)
    assert proc.stdout.strip() == ("the design made by np.zeros must have dtype float64 in native byte order, "
                                   "not float32") and not crashed(proc), proc.stderr[-2000:]


@pytest.mark.parametrize("n, nx, rows", [
    # Ten million rows of two variables (a few thousand levels each): a few
    # tenths of a second of native work, nearly all of it the rows.
    pytest.param(10_000_000, 2, None, id="the rows"),
    # Twenty million levels of one variable for a design of two rows: nearly
    # all of the work is the table of level values, made before any row.
    pytest.param(20_000_000, 1, 2, id="the level values"),
])
def test_the_grid_answers_ctrl_c(S, monkeypatch, alarm, n, nx, rows):
    # The design array is kept, so that the test sees the interruption come
    # before its last row was written.
    made = []

    def zeros(shape, *args, **kwargs):
        made.append(np.zeros(shape if rows is None else (rows, shape[1])))
        alarm(0.02)  # from the moment the design's array exists
        return made[-1]

    monkeypatch.setattr(S, "np", NumpyWith(zeros=zeros))
    limits = np.array([[2.0, 3.0]] * nx)
    with pytest.raises(KeyboardInterrupt):
        S.FullFactorial(n, None, 0, limits).generate_samples()
    assert not made[-1][-1].any()


def test_the_level_allocation_answers_ctrl_c(S, monkeypatch, alarm):
    # A zero weight leaves every step to the other variable: a billion steps
    # (seconds of work) before the design is asked for.  Only the trial
    # allocation may have happened when Ctrl-C stops it: the interruption
    # must not come from inside the design's own allocation.
    asked = []

    def zeros(shape, *args, **kwargs):
        asked.append(shape)
        alarm(0.05)  # the trial comes just before the allocation loop
        return np.zeros((1, 1))

    monkeypatch.setattr(S, "np", NumpyWith(zeros=zeros))
    with pytest.raises(KeyboardInterrupt) as info:
        S.FullFactorial(10**9, [1.0, 0.0], 0, unit(2)).generate_samples()
    assert asked == [(10**9, 2)]
    assert "zeros" not in [entry.name for entry in info.traceback]
