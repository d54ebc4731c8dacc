"""Recombination of candidates with the incumbent under per-variable weights."""
import numpy as np
import pytest

from oracles import resamplers as O


def sampler(S, cls_name, it, x_inc, d):
    data = np.random.default_rng(0).uniform(0.0, 1.0, (5, d))
    y = np.arange(5.0).reshape(-1, 1)
    return getattr(S, cls_name)(data, y, x_inc, it, np.array([[0.0, 1.0]] * d), weights=np.ones(d))


def oracle(cls_name, it, x_inc, d):
    data = np.random.default_rng(0).uniform(0.0, 1.0, (5, d))
    return getattr(O, cls_name)(data, np.arange(5.0).reshape(-1, 1), x_inc, it, np.array([[0.0, 1.0]] * d),
                                weights=np.ones(d))


def labelled(rows, d):
    # Candidate (j, k) holds 1000 j + k + 1, so each recombined row tells which cell it took.
    return 1000.0 * np.arange(rows)[:, None] + np.arange(d)[None, :] + 1.0


def legacy_draw(seed):
    return np.random.RandomState(np.random.MT19937(np.random.SeedSequence(seed))).rand()


@pytest.mark.parametrize("cls_name", ["TunablePSS", "TunableSA"])
@pytest.mark.parametrize("it", [0, 7, 123456789, 2 ** 40 + 3, 2 ** 63 - 3, 2 ** 64 + 5, 2 ** 100, 3.7, 0.5,
                                1e17 + 8.0, 2.0 ** 70, np.int64(12), np.float64(4.9), True])
def test_each_row_takes_its_seeded_column(S, cls_name, it):
    d, n = 6, 40
    w = np.array([1.0, 2.0, 0.5, 3.0, 1.0, 2.5])
    obj = sampler(S, cls_name, it, np.zeros(d), d)
    out = obj.resample_multidimensional_variables(labelled(n, d), w, n)
    c = np.cumsum(w / np.sum(w))
    taken = sorted((int(v) // 1000, int(v) % 1000 - 1) for v in out[out != 0])
    expect = sorted((j, int(np.searchsorted(c, legacy_draw(int(it + j))))) for j in range(n))
    assert taken == expect
    assert np.count_nonzero(out, axis=1).max() == 1
    np.testing.assert_array_equal(out, oracle(cls_name, it, np.zeros(d), d).resample_multidimensional_variables(
        labelled(n, d), w, n))


@pytest.mark.parametrize("cls_name", ["TunablePSS", "TunableSA"])
def test_mixed_sign_weights_take_numpys_search(S, cls_name):
    # An unsorted cumulative sum: every row takes the column NumPy's own search gives it, whatever NumPy.
    d, n = 10, 200
    w = np.array([0.4, -0.2, 1.2, 0.8, -1.0, 0.6, 0.2, 0.5, -0.6, 0.8])
    c = np.cumsum(w / np.sum(w))
    assert np.any(np.diff(c) < 0)
    out = sampler(S, cls_name, 17, np.zeros(d), d).resample_multidimensional_variables(labelled(n, d), w, n)
    taken = sorted((int(v) // 1000, int(v) % 1000 - 1) for v in out[out != 0])
    expect = []
    for j in range(n):
        k = int(np.searchsorted(c, legacy_draw(17 + j)))
        expect.append((j, d - 1 if k == d else k))
    assert taken == expect


def test_draws_ignore_and_keep_the_global_generator(S, same_global_state):
    obj = sampler(S, "TunablePSS", 11, np.full(3, 0.5), 3)
    cand = np.random.default_rng(1).random((30, 3))
    np.random.seed(0)
    first = obj.resample_multidimensional_variables(cand, np.array([1.0, 1.0, 2.0]), 30)
    state = np.random.get_state()
    np.random.rand(7)
    again = obj.resample_multidimensional_variables(variables=cand, dimension_weights=np.array([1.0, 1.0, 2.0]),
                                                    num_samples=30)
    np.testing.assert_array_equal(first, again)
    np.random.seed(0)
    obj.resample_multidimensional_variables(cand, np.array([1.0, 1.0, 2.0]), 30)
    same_global_state(np.random.get_state(), state)
    assert [tuple(r) for r in first] == sorted(tuple(r) for r in first)      # lexicographic, distinct
    assert len({tuple(r) for r in first}) == len(first) <= 30


def test_all_weight_on_one_variable(S):
    obj = sampler(S, "TunableSA", 3, np.array([5.0, 6.0, 7.0]), 3)
    cand = np.random.default_rng(2).random((25, 3))
    out = obj.resample_multidimensional_variables(cand, np.array([0.0, 4.0, 0.0]), 25)
    np.testing.assert_array_equal(out[:, [0, 2]], np.tile([5.0, 7.0], (len(out), 1)))
    np.testing.assert_array_equal(np.sort(out[:, 1]), np.sort(np.unique(cand[:, 1])))


def test_a_draw_above_the_last_cumulative_weight_takes_the_last_column(S):
    # Mixed-sign weights whose normalised cumulative sum ends visibly below 1 (cancellation), and a row
    # (it = 2, row 0) whose draw lies above all of it: the row takes the last column, not one past the end.
    weights = np.array([1e15 + 0.1, -1e15, 0.2])
    c = np.cumsum(weights / np.sum(weights))
    assert np.searchsorted(c, legacy_draw(2)) == 3
    for cls_name, cand in [("TunablePSS", labelled(1, 3)), ("TunableSA", labelled(1, 3)),
                           ("TunablePSS", labelled(1, 3).astype(object))]:      # native and NumPy cell writes
        obj = sampler(S, cls_name, 2, np.zeros(3), 3)
        out = obj.resample_multidimensional_variables(cand, weights, 1)
        np.testing.assert_array_equal(out, [[0.0, 0.0, 3.0]])
        ref = oracle(cls_name, 2, np.zeros(3), 3).resample_multidimensional_variables(labelled(1, 3), weights, 1)
        np.testing.assert_array_equal(out, ref)


def test_integer_incumbent_gives_integer_rows(S):
    obj = sampler(S, "TunablePSS", 1, np.array([1, 2, 3]), 3)
    out = obj.resample_multidimensional_variables(np.full((4, 3), 9.7), np.ones(3), 4)
    assert out.dtype.kind == "i" and set(out.ravel().tolist()) <= {1, 2, 3, 9}


@pytest.mark.parametrize("cls_name, rows, num, outcome", [
    ("TunablePSS", 3, 5, IndexError),     # rows past the candidates
    ("TunablePSS", 8, 5, 5),              # extra candidates ignored
    ("TunableSA", 3, 5, 4),               # rows without a candidate stay the incumbent
    ("TunableSA", 8, 5, IndexError),      # candidates past the working rows
])
def test_candidates_and_rows_of_different_counts(S, cls_name, rows, num, outcome):
    obj = sampler(S, cls_name, 0, np.zeros(2), 2)
    cand = labelled(rows, 2)
    if outcome is IndexError:
        with pytest.raises(IndexError, match="out of bounds"):
            obj.resample_multidimensional_variables(cand, np.ones(2), num)
        return
    out = obj.resample_multidimensional_variables(cand, np.ones(2), num)
    assert len(out) == outcome
    if cls_name == "TunableSA":
        assert [0.0, 0.0] in out.tolist()


def uncapped(obj, variables, weights, num_samples):
    """The annealing recombination with a working matrix of all num_samples rows."""
    R = np.tile(obj.x_incumbent, (num_samples, 1))
    c = np.cumsum(weights / np.sum(weights))
    for j in range(len(variables)):
        k = np.searchsorted(c, legacy_draw(int(obj.it + j)))
        R[j, k] = variables[j, k]
    return np.unique(R, axis=0)


@pytest.mark.parametrize("x_inc", [np.array([-1.0, -2.0]), np.array([[-1.0, -2.0], [5.0, 6.0]]), [7, 8]],
                         ids=["vector", "two-row", "list"])
def test_rows_far_beyond_the_candidates_are_never_made(S, x_inc):
    # The annealing recombination leaves the rows past its candidates as copies of the incumbent: one copy of
    # each incumbent row shows in the result, however many were asked for, and no more than that is made.
    obj = sampler(S, "TunableSA", 3, x_inc, 2)
    cand, w = labelled(8, 2), np.array([1.0, 3.0])
    for num in (9, 10, 31):
        expect = uncapped(obj, cand, w, num)
        np.testing.assert_array_equal(obj.resample_multidimensional_variables(cand, w, num), expect)
        np.testing.assert_array_equal(oracle("TunableSA", 3, x_inc, 2).resample_multidimensional_variables(
            cand, w, num), expect)
    np.testing.assert_array_equal(obj.resample_multidimensional_variables(cand, w, 2 ** 62), expect)
    np.testing.assert_array_equal(obj.resample_multidimensional_variables(cand, w, np.int64(10 ** 15)), expect)


def test_resample_of_far_more_points_than_the_walk_has(S):
    data = np.random.default_rng(0).uniform(0.0, 1.0, (30, 3))
    obj = S.TunableSA(data, data[:, :1], data[0].copy(), 4, np.array([[0.0, 1.0]] * 3))
    ref = O.TunableSA(data, data[:, :1], data[0].copy(), 4, np.array([[0.0, 1.0]] * 3))
    np.random.seed(1)
    out = obj.resample(10 ** 12)
    np.random.seed(1)
    np.testing.assert_array_equal(out, obj.resample(40))
    np.random.seed(1)
    np.testing.assert_array_equal(out, ref.resample(10 ** 12))
    assert data[0].tolist() in out.tolist()


@pytest.mark.parametrize("variables, weights, kind", [
    (np.arange(12.0).reshape(6, 2), np.ones(2, dtype=np.float32), "float32 weights"),
    (np.arange(12).reshape(6, 2), np.ones(2), "integer candidates"),
    (np.arange(12.0).reshape(6, 2).tolist(), np.ones(2), "list candidates"),
    (np.asfortranarray(np.arange(12.0).reshape(6, 2)), [1.0, 3.0], "list weights"),
])
def test_every_input_form_matches_the_oracle(S, variables, weights, kind):
    for cls_name in ("TunablePSS", "TunableSA"):
        obj = sampler(S, cls_name, 9, np.full(2, -1.0), 2)
        ref = oracle(cls_name, 9, np.full(2, -1.0), 2)
        if isinstance(variables, list):
            with pytest.raises(AttributeError):
                obj.resample_multidimensional_variables(variables, weights, 6)
            continue
        np.testing.assert_array_equal(obj.resample_multidimensional_variables(variables, np.asarray(weights), 6),
                                      ref.resample_multidimensional_variables(variables, np.asarray(weights), 6))


def test_bad_shapes_and_seeds(S):
    obj = sampler(S, "TunablePSS", 0, np.zeros(2), 2)
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        obj.resample_multidimensional_variables(np.zeros(2), np.ones(2), 1)
    for it in (-3, -1.5):                                       # int(-1.5 + 0) is -1
        neg = sampler(S, "TunablePSS", 0, np.zeros(2), 2)
        neg.it = it                                             # the constructor refuses it
        with pytest.raises(ValueError):
            neg.resample_multidimensional_variables(np.zeros((4, 2)), np.ones(2), 4)
    nan = sampler(S, "TunablePSS", 0, np.zeros(2), 2)
    nan.it = float("nan")
    with pytest.raises(ValueError):
        nan.resample_multidimensional_variables(np.zeros((4, 2)), np.ones(2), 4)
