"""expand_lhs: free cells, the basic expansion and the optimised one."""
import numpy as np
import pytest

from lhs_helpers import is_latin, unit
from oracles.lhs import expand_lhs as literal_expand


def test_new_values_go_into_free_cells(LHS):
    s = LHS(2, unit(1))
    out = s.expand_lhs(np.array([[0.1], [0.6]]), 2)
    assert out.shape == (4, 1) and np.array_equal(out[:2], [[0.1], [0.6]])
    new = np.sort(out[2:, 0])
    assert 0.25 <= new[0] < 0.5 and 0.75 <= new[1] < 1.0
    out = s.expand_lhs(np.array([[0.25], [0.5]]), 2)
    new = np.sort(out[2:, 0])
    assert 0.0 <= new[0] < 0.25 and 0.25 <= new[1] < 0.5
    one = LHS(2, unit(2)).expand_lhs(np.array([[0.1, 0.9]]), 1)
    assert 0.5 <= one[1, 0] < 1.0 and 0.0 <= one[1, 1] < 0.5


def test_basic_expansion_matches_literal_and_is_reproducible(LHS):
    vlim = np.array([[0.0, 10.0], [-1.0, 1.0], [5.0, 6.0]])
    s = LHS(6, vlim)
    x = s.generate_samples()
    np.random.seed(3)
    a = s.expand_lhs(x, 5)
    after = np.random.random()
    np.random.seed(3)
    ref = literal_expand(x, 5, vlim)
    assert np.array_equal(a, ref) and np.random.random() == after
    np.random.seed(3)
    assert np.array_equal(s.expand_lhs(x, 5, method="exactse"), a)
    np.random.seed(3)
    assert np.array_equal(s.expand_lhs(x, 5, method=None), a)
    assert not hasattr(s, "random_state") or isinstance(s.random_state, dict)
    assert list(s.options) == ["criterion", "randomness"]


def test_exactse_expansion_keeps_existing_rows_and_new_values(LHS):
    vlim = np.array([[0.0, 1.0], [0.0, 2.0]])
    s = LHS(5, vlim)
    x = s.generate_samples()
    before = x.copy()
    np.random.seed(8)
    basic = s.expand_lhs(x, 7)
    np.random.seed(8)
    opt = s.expand_lhs(x, 7, method="ExactSE")
    assert np.array_equal(x, before) and np.array_equal(opt[:5], x)
    assert all(sorted(opt[5:, j]) == sorted(basic[5:, j]) for j in range(2))
    assert s._phi_p(opt) <= s._phi_p(basic)


def test_exactse_expansion_of_an_empty_design(LHS):
    vlim = np.array([[0.0, 4.0], [1.0, 2.0]])
    s = LHS(3, vlim)
    np.random.seed(1)
    basic = s.expand_lhs(np.zeros((0, 2)), 8)
    np.random.seed(1)
    opt = s.expand_lhs(np.zeros((0, 2)), 8, method="ExactSE")
    assert opt.shape == (8, 2)
    assert all(sorted(opt[:, j]) == sorted(basic[:, j]) for j in range(2))
    assert is_latin((opt - vlim[:, 0]) / (vlim[:, 1] - vlim[:, 0]))
    assert s._phi_p(opt) <= s._phi_p(basic)


@pytest.mark.parametrize("perm", [
    lambda n: np.arange(n)[::-1], lambda n: -1 - np.arange(n), lambda n: np.array([0]),
    lambda n: np.array([n + 2] + [0] * (n - 1)), lambda n: np.arange(n - 1), lambda n: np.arange(n) + 0.5,
])
def test_permutations_index_the_cells_as_numpy_does(LHS, monkeypatch, perm):
    # Whatever numpy.random.permutation hands back is used as a NumPy index:
    # an index outside the new rows is refused, never read.
    x = np.array([[0.1, 0.2], [0.7, 0.6]])
    monkeypatch.setattr(np.random, "permutation", perm)
    try:
        ref = literal_expand(x, 4, unit(2))
    except (IndexError, ValueError) as e:
        with pytest.raises(type(e)):
            LHS(2, unit(2)).expand_lhs(x, 4)
    else:
        assert np.array_equal(LHS(2, unit(2)).expand_lhs(x, 4), ref)


def test_limits_from_options_when_var_limits_is_none(LHS):
    s = LHS(3, None)
    with pytest.raises(KeyError):
        s.expand_lhs(np.array([[0.5]]), 2)
    s.options["varLimits"] = np.array([[10.0, 20.0]])
    out = s.expand_lhs(np.array([[12.0]]), 3)
    assert out.shape == (4, 1) and np.all((out >= 10.0) & (out <= 20.0))
    assert is_latin(out, 10.0, 20.0)


def test_sequence_of_rows(LHS):
    out = LHS(2, unit(2)).expand_lhs([[0.1, 0.2], [0.7, 0.9]], 2)
    assert out.shape == (4, 2) and np.array_equal(out[:2], [[0.1, 0.2], [0.7, 0.9]])


def test_expansion_errors(LHS):
    s = LHS(2, unit(2))
    with pytest.raises(IndexError):
        s.expand_lhs(np.array([[0.1], [0.6]]), 2)
    with pytest.raises(ValueError):
        s.expand_lhs(np.array([[0.1, 0.2, 0.3]]), 2)
    with pytest.raises(ValueError):
        s.expand_lhs(np.array([[0.1, 0.2]]), -3)
    with pytest.raises(TypeError):
        s.expand_lhs(np.array([[0.1, 0.2]]), 1.5)
    assert np.array_equal(s.expand_lhs(np.array([[0.1, 0.2]]), 0), [[0.1, 0.2]])
