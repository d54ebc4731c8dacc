import numpy as np
import pytest
from scipy import stats

from Zorvane import metrics
from Zorvane.metrics import TrustWorthiness, compute_dimension_relevance


@pytest.mark.parametrize("ref,pred,expected", [
    ([1, 2, 3, 4], [10, 20, 30, 40], 1.0),
    ([1, 2, 3, 4], [4, 3, 2, 1], -1.0),
    ([1, 2, 2, 3], [1, 2, 3, 3], 0.8),              # S = 4, 5 untied pairs on each side
    ([1, 2, 3], [1, 3, 2], 1 / 3),
    ([1.0], [2.0], 0.0),                            # fewer than two points
    ([], [], 0.0),
    ([2, 2, 2], [1, 2, 3], 0.0),                    # all ties
    ([1, 2, 3], [1, 2], 0.0),                       # unequal lengths
    ([1, np.nan, 2, 3], [1, 5, 2, 3], 1.0),         # NaN positions are left out
])
def test_kendall_tau_b_known_values(ref, pred, expected):
    tau = TrustWorthiness(ref=ref, pred=pred).kendalltau_b_fast()
    assert isinstance(tau, float)
    assert tau == pytest.approx(expected)


def test_kendall_tau_b_matches_reference_with_ties_across_blocks(monkeypatch):
    rng = np.random.default_rng(7)
    a = rng.integers(0, 6, 60).astype(float)
    b = a + rng.integers(-3, 4, 60)
    ref = stats.kendalltau(a, b, variant="b").statistic
    assert TrustWorthiness(ref=a, pred=b).kendalltau_b_fast() == pytest.approx(ref)
    monkeypatch.setattr(metrics, "_BLOCK_CELLS", 100)
    assert TrustWorthiness(ref=a, pred=b).kendalltau_b_fast() == pytest.approx(ref)
    assert TrustWorthiness(ref=b, pred=a).kendalltau_b_fast() == pytest.approx(ref)


def test_relevance_finds_the_informative_column():
    rng = np.random.default_rng(1)
    X = rng.random((40, 4))
    y = 3 * X[:, 2] + 0.1 * rng.random(40)
    w = compute_dimension_relevance(X=X, y=y, top_k=40)
    assert w.shape == (4,) and np.all(w >= 0)
    assert np.argmax(w) == 2 and w[2] == 1.0
    top = compute_dimension_relevance(X=X, y=y + 2 * X[:, 0], top_k=2)
    assert np.count_nonzero(top) == 2 and top[2] > 0 and top[0] > 0


def test_relevance_degenerate_inputs_give_no_nan():
    X = np.column_stack([np.full(6, 0.1), np.arange(6.0)])
    w = compute_dimension_relevance(X=X, y=np.arange(6.0) ** 2, top_k=5)
    assert w[0] == 0.0 and w[1] == 1.0
    np.testing.assert_array_equal(compute_dimension_relevance(X=X, y=np.ones(6), top_k=1), [1.0, 1.0])
    np.testing.assert_array_equal(compute_dimension_relevance(X=X[:1], y=[3.0], top_k=1), [1.0, 1.0])
    with pytest.raises(ValueError):
        compute_dimension_relevance(X=X, y=np.ones(5), top_k=1)
    with pytest.raises(ValueError):
        compute_dimension_relevance(X=X, y=np.ones(6), top_k=0)
