import numpy as np
import pytest

from Zorvane.importance import RandomForest


@pytest.fixture
def xy():
    rng = np.random.default_rng(2)
    X = rng.random((60, 4))
    return X, np.where(X[:, 1] > 0.5, 5.0, 0.0) + 0.05 * rng.random(60)


def test_importances_find_the_informative_column(xy):
    X, y = xy
    rf = RandomForest(n_estimators=10, max_depth=3)
    rf.fit(X, y)
    imp = rf.get_feature_importance(X, y)
    assert imp.shape == (4,) and imp.dtype == float and np.all(imp >= 0)
    assert imp.sum() == pytest.approx(1.0) and np.argmax(imp) == 1 and imp[1] > 0.8
    assert np.mean((rf.predict(X) - y) ** 2) < 0.05 * np.var(y)


def test_importances_are_new_arrays_that_callers_may_add_into(xy):
    X, y = xy
    rf = RandomForest(n_estimators=10, max_depth=3)
    rf.fit(X, y)
    w = rf.get_feature_importance(X, y)
    w += rf.get_feature_importance(X, y)
    np.testing.assert_allclose(w, 2 * rf.get_feature_importance(X, y))


def test_forest_is_deterministic_and_leaves_global_generators_alone(xy):
    X, y = xy
    state = np.random.get_state()[1].copy()
    a = RandomForest().fit(X, y).get_feature_importance(X, y)
    b = RandomForest().fit(X, y).get_feature_importance(X, y)
    np.testing.assert_array_equal(a, b)
    assert np.array_equal(np.random.get_state()[1], state)


@pytest.mark.parametrize("X,y", [
    (np.array([[0.3, 0.7]]), np.array([1.0])),          # one point
    (np.random.default_rng(0).random((10, 3)), np.full(10, 2.5)),   # constant y
    (np.ones((5, 2)), np.arange(5.0)),                   # nothing to split on
])
def test_degenerate_fits_give_zero_importances(X, y):
    imp = RandomForest().fit(X, y).get_feature_importance(X, y)
    np.testing.assert_array_equal(imp, np.zeros(X.shape[1]))


def test_get_feature_importance_fits_when_unfitted(xy):
    X, y = xy
    np.testing.assert_array_equal(RandomForest().get_feature_importance(X, y),
                                  RandomForest().fit(X, y).get_feature_importance())


@pytest.mark.parametrize("kw", [dict(n_estimators=0), dict(max_depth=-1), dict(n_estimators=2.5)])
def test_bad_settings_are_refused(kw):
    with pytest.raises(ValueError):
        RandomForest(**kw)


def test_bad_data_is_refused():
    with pytest.raises(ValueError):
        RandomForest().fit(np.ones((4, 2)), np.ones(3))
    with pytest.raises(ValueError):
        RandomForest().fit(np.ones((4, 2)), [1.0, np.nan, 2.0, 3.0])
    with pytest.raises(ValueError):
        RandomForest().get_feature_importance()
