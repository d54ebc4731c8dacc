"""Simulated-annealing candidates of TunableSA."""
import math
import tracemalloc

import numpy as np
import pytest

from oracles import resamplers as O


def build(S, n=10, d=2, lo=0.0, hi=1.0, x=None, cls=None, **kw):
    rng = np.random.default_rng(n + d)
    data = rng.uniform(lo, hi, (n, d))
    vlim = np.array([[lo, hi]] * d) if np.ndim(lo) == 0 else np.column_stack([lo, hi])
    kw.setdefault("weights", np.ones(d))
    return (cls or S.TunableSA)(data, data[:, :1], data[0].copy() if x is None else x, 2, vlim, **kw)


def run(obj, seed, size):
    np.random.seed(seed)
    out = obj.simulated_annealing_sampling(size)
    return out, np.random.get_state()


def via_calls(obj):
    # Instance attributes in place of the class's own step methods: the walk then calls them.
    obj.get_neighbor = lambda p, s=0.1: type(obj).get_neighbor(obj, p, s)
    obj.acceptance_probability = lambda t: type(obj).acceptance_probability(obj, t)
    return obj


CASES = [
    dict(n=40, d=2),
    dict(n=25, d=4, lo=-3.0, hi=5.0, initial_temp=2, cooling_rate=0.9),
    dict(n=30, d=3, lo=np.array([0.0, 10.0, -1.0]), hi=np.array([1.0, 20.0, 1.0]), x=[1, 15, 0]),
    dict(n=30, d=3, x=np.array([0, 1, 1])),
    dict(n=15, d=2, initial_temp=0.5, cooling_rate=1.01),
]


@pytest.mark.parametrize("case", CASES, ids=range(len(CASES)))
@pytest.mark.parametrize("seed", [0, 5, 99])
def test_walk_matches_the_oracle_and_the_call_by_call_run(S, same_global_state, case, seed):
    obj, ref = build(S, **case), build(S, cls=O.TunableSA, **case)
    out, state = run(obj, seed, 1000)
    expect, expect_state = run(ref, seed, 1000)
    np.testing.assert_array_equal(out, expect)
    same_global_state(state, expect_state)
    again, again_state = run(via_calls(obj), seed, 1000)
    np.testing.assert_array_equal(again, out)
    same_global_state(again_state, state)
    assert out.shape == (case["n"] + 1, case["d"]) and out.dtype == np.float64


@pytest.mark.filterwarnings("ignore:overflow encountered")
@pytest.mark.parametrize("limits", [
    np.array([[0.1, -2.0], [0.7, 3.3]], dtype=np.float32),     # the step is a float32 tenth
    np.array([[0.1, -2.0], [0.7, 3.3]], dtype=np.float16),
    np.array([[-100, -1], [100, 1]], dtype=np.int8),           # 100 - (-100) wraps to -56
    np.array([[5, 0], [3, 1]], dtype=np.uint8),                # 3 - 5 wraps to 254
    np.array([[-3, 0], [4, 1]], dtype=np.int64),
], ids=["float32", "float16", "int8", "uint8", "int64"])
def test_limits_of_every_type_give_the_calls_step(S, same_global_state, limits):
    obj, ref = build(S, n=20, d=2), build(S, cls=O.TunableSA, n=20, d=2)
    obj.var_limits = ref.var_limits = limits
    out, state = run(obj, 3, None)
    expect, expect_state = run(ref, 3, None)
    np.testing.assert_array_equal(out, expect)
    same_global_state(state, expect_state)
    again, again_state = run(via_calls(obj), 3, None)
    np.testing.assert_array_equal(again, out)


class Shifted(float):
    """A coordinate with an addition of its own, which the neighbour step must call."""

    def __add__(self, other):
        return float(self) + 0.5 * other


@pytest.mark.parametrize("x", [[np.float64(0.2), np.float64(0.4)], [Shifted(0.2), Shifted(0.4)]],
                         ids=["numpy-floats", "float-subclass"])
def test_incumbent_coordinates_add_as_their_own_type(S, same_global_state, x):
    obj, ref = build(S, n=20, d=2, x=list(x)), build(S, cls=O.TunableSA, n=20, d=2, x=list(x))
    out, state = run(obj, 3, None)
    expect, expect_state = run(ref, 3, None)
    np.testing.assert_array_equal(out, expect)
    same_global_state(state, expect_state)


def test_walk_stays_in_the_variables_units(S):
    # Limits [10, 20] and an incumbent of 15: the walk starts at 15, not at an image of it.
    x = np.array([15.0, 15.0])
    obj = build(S, n=50, d=2, lo=10.0, hi=20.0, x=x)
    out, _ = run(obj, 1, None)
    np.testing.assert_array_equal(out[0], [15.0, 15.0])
    assert np.all((out >= 10.0) & (out <= 20.0))
    assert 0 < np.abs(np.diff(out, axis=0)).max() <= 2 * 1.0      # steps of at most a tenth of the range
    np.testing.assert_array_equal(obj.x_incumbent, [15.0, 15.0])


def test_clipping_leaves_the_incumbent_and_walk_points_alone(S):
    x = [-4.0, 0.5, 3.0]
    obj = build(S, n=3, d=3, x=x)
    obj.var_limits = np.array([[0.0, 0.0, 4.0], [1.0, 1.0, 2.0]])
    obj.initial_temp = 1e-4            # every step refused: the walk repeats the incumbent
    out, _ = run(obj, 2, None)
    np.testing.assert_array_equal(out, [[0.0, 0.5, 2.0]] * 4)
    assert obj.x_incumbent == [-4.0, 0.5, 3.0]
    held = []
    obj.acceptance_probability = lambda t: held.append(t) or False
    run(obj, 2, None)
    assert held == [1e-4, 1e-4 * 0.99, 1e-4 * 0.99 * 0.99]


def test_nan_coordinates_stay_nan(S):
    obj = build(S, n=2, d=2, x=np.array([np.nan, 0.5]))
    out, _ = run(obj, 0, None)
    assert np.isnan(out[:, 0]).all() and np.all((out[:, 1] >= 0) & (out[:, 1] <= 1))


@pytest.mark.parametrize("size, rows", [(None, 11), (11, 11), (50, 11), (1, 1), (-2, 9), (0, 0)])
def test_size_cuts_the_walk(S, size, rows):
    obj = build(S, n=10)
    full, state = run(obj, 4, None)
    out, after = run(obj, 4, size)
    np.testing.assert_array_equal(out, np.array(list(full)[:size]))
    assert len(out) == rows
    np.testing.assert_array_equal(after[1], state[1])       # the whole walk is drawn whatever the size
    with pytest.raises(TypeError):
        obj.simulated_annealing_sampling("3")


def test_zero_temperature_fails_after_its_draw(S):
    for temp, message in [(0, "division by zero"), (0.0, "division by zero")]:
        obj = build(S, n=5, d=2, initial_temp=temp)
        np.random.seed(3)
        with pytest.raises(ZeroDivisionError) as e:
            obj.simulated_annealing_sampling(5)
        assert message in str(e.value)
        done = np.random.get_state()
        np.random.seed(3)
        np.random.rand(3)                 # two neighbour draws and the acceptance draw
        np.testing.assert_array_equal(done[1], np.random.get_state()[1])
        assert done[2] == np.random.get_state()[2]
    with pytest.raises(ZeroDivisionError):
        via_calls(build(S, n=5, d=2, initial_temp=0)).simulated_annealing_sampling(5)


def test_cooling_to_zero_fails_on_the_second_step(S):
    obj = build(S, n=5, d=2, cooling_rate=0.0)
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        obj.simulated_annealing_sampling(5)


@pytest.mark.parametrize("calls", [False, True])
def test_small_negative_temperature_overflows_and_other_negatives_accept(S, calls):
    obj = build(S, n=5, d=2, initial_temp=-1e-3)
    obj = via_calls(obj) if calls else obj
    with pytest.raises(OverflowError, match="math range error"):
        obj.simulated_annealing_sampling(5)
    # exp(-1 / -5) exceeds 1: every step is taken (five steps of at most a tenth stay inside the box).
    warm = build(S, n=5, d=2, lo=-1.0, hi=1.0, x=np.zeros(2), initial_temp=-5.0, cooling_rate=1.0)
    warm = via_calls(warm) if calls else warm
    out, _ = run(warm, 0, None)
    assert np.all(np.all(np.diff(out, axis=0) != 0, axis=1))


@pytest.mark.filterwarnings("ignore:overflow encountered")
@pytest.mark.parametrize("limits", [[[np.nan, 0.0], [1.0, 1.0]], [[-np.inf, -np.inf], [1.0, np.inf]],
                                    [[-1e308, -1e308], [1e308, 1e308]]])
def test_limits_without_a_finite_range_stop_the_neighbour_draw(S, limits):
    for calls in (False, True):
        obj = build(S, n=4, d=2)
        obj.var_limits = np.array(limits)
        if calls:
            via_calls(obj)
        np.random.seed(0)
        with pytest.raises(OverflowError, match="Range exceeds valid bounds"):
            obj.simulated_annealing_sampling(3)
        assert np.random.get_state()[2] == np.random.RandomState(0).get_state()[2]     # nothing drawn


def test_get_neighbor_and_acceptance_draw_from_the_global_generator(S):
    obj = build(S)
    np.random.seed(12)
    nb = obj.get_neighbor(np.array([1.0, 2.0, 3.0]))
    np.random.seed(12)
    u = np.random.uniform(-0.1, 0.1, size=3)
    assert type(nb) is list and np.array_equal(nb, np.array([1.0, 2.0, 3.0]) + u)
    nb2 = obj.get_neighbor([0.0, 0.0], step_size=2.0)
    assert len(nb2) == 2 and all(-2.0 <= v < 2.0 for v in nb2)
    np.random.seed(12)
    assert obj.acceptance_probability(100) is (np.random.random() < math.exp(-0.01))
    np.random.seed(12)
    with pytest.raises(ZeroDivisionError):
        obj.acceptance_probability(0)
    after = np.random.get_state()[2]
    np.random.seed(12)
    np.random.random()
    assert after == np.random.get_state()[2]


def test_resample_recombines_the_walk(S):
    obj = build(S, n=40, d=3)
    ref = build(S, cls=O.TunableSA, n=40, d=3)
    for size in (10, 41, 60):
        np.random.seed(6)
        out = obj.resample(size)
        np.random.seed(6)
        np.testing.assert_array_equal(out, ref.resample(size))
        assert len(out) <= min(size, 41)


def test_overflowing_arithmetic_is_reported_as_numpy_reports_it(S, same_global_state):
    obj = build(S, n=4, d=2)
    obj.var_limits = np.array([[-1e308, -1e308], [1e308, 1e308]])
    np.random.seed(1)
    with np.errstate(over="raise"), pytest.raises(FloatingPointError):
        obj.simulated_annealing_sampling(3)
    same_global_state(np.random.get_state(), np.random.RandomState(1).get_state())


@pytest.mark.parametrize("mode", ["raise", "warn", "ignore"])
def test_underflow_of_the_step_is_reported_as_numpy_reports_it(S, reported_as_numpy_reports, mode):
    # A tenth of the narrowest range is a NumPy division, whose subnormal result NumPy's setting judges.
    obj, ref = build(S, n=6, d=2), build(S, cls=O.TunableSA, n=6, d=2)
    obj.var_limits = ref.var_limits = np.array([[0.0, 0.0], [1e-308, 1e-308]])
    reported_as_numpy_reports(lambda: obj.simulated_annealing_sampling(10),
                              lambda: ref.simulated_annealing_sampling(10), 4, mode)


def test_a_temperature_cooled_to_a_subnormal_stays_a_python_float(S, same_global_state, outcome):
    # The temperature, -1 / T and its exponential are Python float arithmetic, which no NumPy setting judges:
    # T underflows to subnormals, -1 / T overflows to -inf and the exponential to 0 without a word, and the walk
    # still runs natively (it keeps no Python object per step, as a step-by-step run would).
    steps = 20_000
    obj = build(S, n=steps, d=2, initial_temp=1e-300)
    ref = build(S, cls=O.TunableSA, n=steps, d=2, initial_temp=1e-300)
    tracemalloc.start()
    try:
        out, err, warned, state = outcome(lambda: obj.simulated_annealing_sampling(50), 6, all="raise")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (err, warned) == (None, [])
    assert peak < 16 * steps
    expect, _, _, expect_state = outcome(lambda: ref.simulated_annealing_sampling(50), 6, all="raise")
    np.testing.assert_array_equal(out, expect)
    same_global_state(state, expect_state)
