"""LHS: options, stored random states, dispatch and the classic criteria."""
import copy

import numpy as np
import pytest

from isolated import crashed, run
from lhs_helpers import is_latin, unit


def test_new_object_holds_default_options_and_no_random_state(LHS):
    vlim = np.array([[0.0, 1.0], [-2.0, 3.0]])
    s = LHS(5, vlim)
    assert list(s.options.items()) == [("criterion", "ExactSE"), ("randomness", 10000)]
    assert s.n_s == 5
    assert np.array_equal(s.var_limits, vlim) and s.var_limits is not vlim
    assert isinstance(s.rng, np.random.Generator)
    assert not hasattr(s, "random_state")
    with pytest.raises(AttributeError):
        s._exactse(2, 3)


def test_class_shape(LHS):
    from Zorvane import samplers

    names = ["__init__", "lhs", "_lhs_basic", "_lhs_maximin", "_min_pairwise_distance",
             "randomstate_to_generator", "_lhs_correlation", "_correlation_score", "utilities",
             "set_options", "generate_samples", "methods", "_optimize_exact_se", "_phi_p",
             "_phi_p_transfer", "_exactse", "expand_lhs"]
    assert [k for k in vars(LHS) if k in names] == names
    assert LHS.__bases__ == (samplers.Sampling,)
    assert LHS.lhs.__defaults__ == (None, None, 5, None)
    assert LHS._optimize_exact_se.__defaults__[:7] == (None, None, None, 20, 0.001, 10, False)
    a = LHS._optimize_exact_se.__defaults__[7]
    b, c = LHS._exactse.__defaults__
    assert a == [] and b == [] and c == [] and len({id(a), id(b), id(c)}) == 3
    assert LHS.expand_lhs.__defaults__ == ("basic",)
    assert LHS.methods.__qualname__ == "LHS.methods" and LHS.methods.__module__ == "Zorvane.samplers"


def test_default_design_is_scaled_latin_and_repeatable(LHS):
    vlim = np.array([[0.0, 1.0], [-5.0, 5.0], [10.0, 12.0]])
    s = LHS(12, vlim)
    a = s.generate_samples()
    b = s.generate_samples()
    assert a.shape == (12, 3) and np.array_equal(a, b)
    assert is_latin((a - vlim[:, 0]) / (vlim[:, 1] - vlim[:, 0]))
    assert np.array_equal(LHS(12, vlim).generate_samples(), a)
    assert s.random_state["bit_generator"] == "PCG64"


@pytest.mark.parametrize("randomness, same", [
    (3, True), (True, True), (None, False), (np.int64(3), False), (2.0, False), ("x", False),
])
def test_randomness_kinds(LHS, randomness, same):
    s = LHS(8, unit(2))
    s.set_options("maximin", randomness)
    a, b = s.generate_samples(), s.generate_samples()
    assert np.array_equal(a, b) == same
    if isinstance(randomness, int):
        assert isinstance(s.random_state, dict)
    else:
        assert isinstance(s.random_state, np.random.RandomState)


def test_randomness_generator_option_gives_fresh_state(LHS):
    s = LHS(8, unit(2))
    s.set_options("center", np.random.default_rng(1))
    s.generate_samples()
    assert isinstance(s.random_state, np.random.RandomState)


def test_randomstate_option_is_shared_and_never_advanced(LHS):
    rs = np.random.RandomState(5)
    before = copy.deepcopy(rs.get_state())
    s = LHS(10, unit(3))
    s.set_options("ExactSE", rs)
    a, b = s.generate_samples(), s.generate_samples()
    assert np.array_equal(a, b) and s.random_state is rs
    after = rs.get_state()
    assert all(np.array_equal(x, y) for x, y in zip(before, after))


def test_randomstate_to_generator(LHS, reference):
    s = LHS(3, unit(1))
    rs = np.random.RandomState(7)
    g1, g2 = s.randomstate_to_generator(rs), s.randomstate_to_generator(rs)
    assert isinstance(g1.bit_generator, np.random.MT19937)
    assert np.array_equal(g1.random(5), g2.random(5))
    assert np.array_equal(rs.random_sample(2), np.random.RandomState(7).random_sample(2))
    for kind in (np.random.PCG64, np.random.MT19937, np.random.Philox, np.random.SFC64):
        state = kind(11).state
        assert np.array_equal(s.randomstate_to_generator(state).random(4),
                              np.random.Generator(kind(11)).random(4))
    with pytest.raises(ValueError, match=r"^Unsupported PRNG type: PCG64DXSM$"):
        s.randomstate_to_generator(np.random.PCG64DXSM(1).state)
    with pytest.raises(AttributeError):
        s.randomstate_to_generator(5)
    with pytest.raises(KeyError):
        s.randomstate_to_generator({})


def test_lhs_plain_and_centred(LHS, reference):
    s = LHS(3, unit(3))
    H = s.lhs(3)
    assert H.shape == (3, 3) and is_latin(H)
    C = s.lhs(4, samples=2, criterion="center")
    assert C.shape == (2, 4)
    assert all(sorted(C[:, j]) == [0.25, 0.75] for j in range(4))
    state = np.random.default_rng(4).bit_generator.state
    assert np.array_equal(s.lhs(4, samples=3, criterion="CENTER", random_state=state),
                          reference.lhs_basic(4, 3, np.random.default_rng(4), centered=True))


def test_lhs_draws_exactly_like_numpy(LHS, reference):
    s = LHS(3, unit(3))
    for kind in (np.random.PCG64, np.random.MT19937, np.random.Philox, np.random.SFC64):
        for seed in range(5):
            for n, samples in [(1, 1), (3, 7), (5, 40), (2, 300), (2, 140_001)]:
                state = kind(seed).state
                ours = s.lhs(n, samples, random_state=state)
                ref = reference.lhs_basic(n, samples, np.random.Generator(kind(seed)))
                assert np.array_equal(ours, ref)
    state = np.random.PCG64(1).state
    s.lhs(3, 5, random_state=state)
    assert state == np.random.PCG64(1).state  # the stored state is only read


def test_lhs_generator_sources(LHS):
    a, b = LHS(3, unit(2)), LHS(3, unit(2))
    first = a.lhs(2, 5)
    assert np.array_equal(first, b.lhs(2, 5))
    assert not np.array_equal(first, a.lhs(2, 5))  # rng advances
    g = np.random.default_rng(3)
    assert not np.array_equal(a.lhs(2, 5, random_state=g), a.lhs(2, 5, random_state=g))
    state = np.random.default_rng(3).bit_generator.state
    assert np.array_equal(a.lhs(2, 5, random_state=state), a.lhs(2, 5, random_state=state))


def test_generator_like_object_is_used_through_its_methods(LHS):
    class Rng:
        def __init__(self):
            self.g = np.random.default_rng(2)

        def random(self, n):
            return self.g.random(n)

        def shuffle(self, x):
            self.g.shuffle(x)

    s = LHS(3, unit(2))
    assert np.array_equal(s._lhs_basic(3, 6, Rng()), s._lhs_basic(3, 6, np.random.default_rng(2)))


def test_unknown_criterion(LHS):
    s = LHS(3, unit(2))
    with pytest.raises(ValueError, match=r"^Unknown criterion 'exactse'$"):
        s.lhs(2, criterion="ExactSE")
    with pytest.raises(ValueError, match=r"^Unknown criterion ''$"):
        s.lhs(2, criterion="")
    with pytest.raises(AttributeError):
        s.lhs(2, criterion=0)
    s.set_options("exactse", 1)
    with pytest.raises(ValueError, match="Unknown criterion 'exactse'"):
        s.generate_samples()
    assert isinstance(s.random_state, dict)  # stored before the failure


def test_maximin_best_of_candidates(LHS, reference):
    s = LHS(3, unit(2))
    state = np.random.default_rng(9).bit_generator.state
    assert np.array_equal(s.lhs(3, 6, criterion="maximin", iterations=1, random_state=state),
                          s.lhs(3, 6, random_state=state))
    g = np.random.default_rng(9)
    cands = [reference.lhs_basic(3, 6, g) for _ in range(5)]
    scores = [min(np.linalg.norm(c[i] - c[j]) for i in range(6) for j in range(i + 1, 6)) for c in cands]
    best = cands[int(np.argmax(scores))]
    assert np.array_equal(s.lhs(3, 6, criterion="MaxiMin", random_state=state), best)
    cm = s.lhs(3, 6, criterion="centermaximin", random_state=state)
    assert all(sorted(cm[:, j]) == list((np.arange(6) + 0.5) / 6) for j in range(3))
    for none_run in (0, -1, -2**64):  # no candidate at all, however negative the count
        assert s.lhs(3, 6, criterion="maximin", iterations=none_run) is None


def test_generate_samples_uses_ten_candidates(LHS):
    calls = []

    class Counting(LHS):
        def _min_pairwise_distance(self, H):
            calls.append(1)
            return super()._min_pairwise_distance(H)

    s = Counting(6, unit(2))
    s.set_options("maximin", 1)
    s.generate_samples()
    assert len(calls) == 10
    calls.clear()
    s.lhs(2, 6, criterion="maximin", random_state=s.random_state)
    assert len(calls) == 5


@pytest.mark.parametrize("shape", [
    (2, 3), (10, 4), (30, 12), (9, 130),
    # One row past a panel of 16; each column count below 8 has a loop of its own.
    (17, 1), (33, 7),
    # 8 partial sums with no rest, with a rest of 7, one whole leaf of 128 terms.
    (40, 8), (50, 23), (20, 128),
    # Halves of halves (300 = 144 + 156, each halved again).
    (12, 300),
    # Past one tile and one block of earlier rows (few columns: tiles of 1024
    # rows; 20 columns: tiles of 96 rows, blocks of 512).
    (1100, 2), (600, 20),
])
def test_min_pairwise_distance(LHS, reference, shape):
    s = LHS(3, unit(2))
    H = np.random.default_rng(0).random(shape)
    assert s._min_pairwise_distance(H) == reference.min_pairwise_distance(H)


def test_min_pairwise_distance_edges(LHS, reference):
    s = LHS(3, unit(2))
    assert s._min_pairwise_distance(np.zeros((1, 3))) == np.inf
    assert s._min_pairwise_distance(np.arange(6).reshape(3, 2)) == np.sqrt(8)
    assert s._min_pairwise_distance(np.zeros((4, 0))) == 0.0
    # A NaN distance makes its row's np.min NaN, which never replaces the
    # running minimum: every pair of that row drops out, close ones too.
    H = np.random.default_rng(1).random((40, 3))
    H[1] = H[0] + 1e-9
    H[25, 1] = np.nan
    H[30, 2] = H[31, 2] = np.inf  # inf - inf: one more NaN distance
    H[35, 0] = -np.inf
    with np.errstate(invalid="ignore"):
        ref = reference.min_pairwise_distance(H)
    assert s._min_pairwise_distance(H) == ref and ref > 1e-3
    with np.errstate(invalid="ignore"):
        assert s._min_pairwise_distance(np.full((3, 2), np.nan)) == np.inf


def test_correlation_score_and_design(LHS, reference):
    s = LHS(3, unit(2))
    rng = np.random.default_rng(1)
    for shape in [(5, 2), (20, 4), (50, 9)]:
        H = rng.random(shape)
        C = np.corrcoef(H, rowvar=False)
        assert s._correlation_score(H) == np.sum((C - np.eye(C.shape[0])) ** 2)


@pytest.mark.parametrize("samples, n, kind, seed, iterations", [
    (8, 3, np.random.PCG64, 2, 5),
    # Two points: every correlation is +-1 and the scores differ only in
    # their last bit, which decides the candidate.
    (2, 3, np.random.Philox, 522753026, 4), (2, 5, np.random.Philox, 1527824323, 11),
    (2, 9, np.random.MT19937, 1036084276, 8), (2, 2, np.random.SFC64, 498116884, 6),
])
def test_correlation_design_is_the_best_candidate(LHS, reference, samples, n, kind, seed, iterations):
    s = LHS(3, unit(2))
    g = reference.randomstate_to_generator(kind(seed).state)
    cands = [reference.lhs_basic(n, samples, g) for _ in range(iterations)]
    sc = [np.sum((np.corrcoef(c, rowvar=False) - np.eye(n)) ** 2) for c in cands]
    out = s.lhs(n, samples, criterion="correlation", iterations=iterations, random_state=kind(seed).state)
    assert np.array_equal(out, cands[int(np.argmin(sc))])


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # NumPy's own, for the single point
def test_correlation_with_one_point_returns_the_first_candidate(LHS):
    s = LHS(1, np.array([[2.0, 4.0], [0.0, 1.0]]))
    s.set_options("correlation", 3)
    out = s.generate_samples()
    assert out.shape == (1, 2) and np.all((out >= [2.0, 0.0]) & (out <= [4.0, 1.0]))
    state = np.random.default_rng(3).bit_generator.state
    assert np.array_equal(s.lhs(2, 1, criterion="correlation", random_state=state), s.lhs(2, 1, random_state=state))


def test_correlation_with_one_variable_scores_zero(LHS):
    s = LHS(6, unit(1))
    assert s._correlation_score(np.random.default_rng(0).random((6, 1))) == 0.0
    state = np.random.default_rng(3).bit_generator.state
    assert np.array_equal(s.lhs(1, 6, criterion="correlation", random_state=state), s.lhs(1, 6, random_state=state))
    s.set_options("correlation", 3)
    assert s.generate_samples().shape == (6, 1)


def test_methods_dispatch(LHS):
    s = LHS(6, unit(2))
    s.set_options("center", 4)
    s.generate_samples()
    state = s.random_state
    assert np.array_equal(s.methods(2, 6), s._exactse(2, 6))
    assert np.array_equal(s.methods(2, 6, criterion="x", r=state), s.lhs(2, 6, criterion="center", random_state=state))
    s.options["criterion"] = None
    exact = s.generate_samples()
    s.set_options("ExactSE", 4)
    assert np.array_equal(exact, s.generate_samples())


def test_generate_samples_returns_none_for_incomparable_criterion(LHS):
    class Odd:
        def __eq__(self, other):
            return False

        def __ne__(self, other):
            return False

    s = LHS(4, unit(2))
    s.options["criterion"] = Odd()
    assert s.generate_samples() is None


@pytest.mark.parametrize("ns, exc", [(-1, ValueError), (2.5, TypeError), ("3", TypeError)])
def test_bad_sizes_raise(LHS, ns, exc):
    s = LHS(ns, unit(2))
    with pytest.raises(exc):
        s.generate_samples()
    s.set_options("maximin", 1)
    with pytest.raises(exc):
        s.generate_samples()


def test_bad_limits_raise_or_propagate(LHS):
    with pytest.raises(AttributeError):
        LHS(4, [[0.0, 1.0]]).generate_samples()
    with pytest.raises(IndexError):
        LHS(4, np.array([0.0, 1.0])).generate_samples()
    out = LHS(4, np.array([[np.nan, 1.0], [0.0, 1.0]])).generate_samples()
    assert np.isnan(out[:, 0]).all() and is_latin(out[:, 1:])


def test_zero_points_and_variables(LHS):
    assert LHS(0, unit(2)).generate_samples().shape == (0, 2)
    assert LHS(1, unit(2)).generate_samples().shape == (1, 2)
    assert LHS(3, np.zeros((0, 2))).generate_samples().shape == (3, 0)


def test_rebound_float_gives_a_plain_design_of_that_type():
    # `float` rebound in the module makes np.zeros(..., dtype=float) a float32
    # array: the plain design is filled column by column through NumPy (never
    # as raw doubles past its end), rounded to float32 as NumPy assigns.
    proc = run("""
        import numpy as np
        import Zorvane.samplers as S
        from oracles.lhs import lhs_basic

        S.float = np.float32
        out = S.LHS(1000, np.array([[0.0, 1.0]] * 3)).lhs(3, 1000)
        ref = lhs_basic(3, 1000, np.random.default_rng(seed=10000)).astype(np.float32)
        print(out.dtype, np.array_equal(out, ref))
        """)
    assert proc.stdout.split() == ["float32", "True"] and not crashed(proc), proc.stderr[-2000:]
