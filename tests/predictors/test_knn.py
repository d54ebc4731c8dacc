import numpy as np
import pytest

import Zorvane.predictors as P
from oracles.kdtree import KNNKernelWeighted as StepByStepKNN
from predictor_helpers import Recorder, fit_and_query, gauss


def test_defaults_and_attributes():
    m = P.KNNKernelWeighted()
    assert list(vars(m)) == ["mixed_kernel", "k", "bandwidth"]
    assert (m.mixed_kernel, m.k, m.bandwidth) == (None, 10, 0.0)
    assert type(m.k) is int and type(m.bandwidth) is float


def test_fit_stores_copies_and_builds_tree_on_them():
    X = [[0, 0], [1, 1], [2, 2]]
    y = [1, 2, 3]
    m = P.KNNKernelWeighted(kw_calculator=gauss)
    assert m.fit(X, y) is None
    assert list(vars(m))[3:] == ["X", "y", "kdtree"]
    assert isinstance(m.X, np.ndarray) and m.X.dtype.kind == "i" and m.X.tolist() == X
    assert type(m.kdtree) is P.KDTree
    assert np.shares_memory(m.kdtree.root.point, m.X)
    Xa = np.array([[0.0, 0.0], [1.0, 1.0]])
    m.fit(Xa, np.array([1.0, 2.0]))
    assert m.X is not Xa and np.array_equal(m.X, Xa)


@pytest.mark.parametrize("kernel,values,k,pred,unc", [
    (lambda a, b: 1.0, [2.0], 10, 2 / (1 + 1e-08), 2e-08),
    (lambda a, b: 1.0, [1.0, 2.0, 3.0], 10, 6 / (3 + 1e-08), 0.8164965796),
    (lambda a, b: 1.0, [1.0, 2.0, 3.0], 3, 6 / (3 + 1e-08), 0.8164965796),
    (lambda a, b: 0.0, [5.0, -7.0, 1e6], 10, 0.0, 0.0),
])
def test_worked_examples(kernel, values, k, pred, unc):
    X = np.arange(len(values), dtype=float).reshape(-1, 1)
    m = P.KNNKernelWeighted(k=k, kw_calculator=kernel)
    m.fit(X, values)
    p, u = m.predict([0.2]), m.uncertainty([0.2])
    assert type(p) is np.float64 and type(u) is np.float64
    assert p == pytest.approx(pred, rel=1e-12, abs=1e-300)
    assert u == pytest.approx(unc, rel=1e-6, abs=1e-300)
    if values == [2.0]:
        assert p != 2.0


def test_matches_weighted_mean_of_nearest(data):
    X, y, x = data
    m = P.KNNKernelWeighted(k=4, kw_calculator=gauss)
    m.fit(X, y)
    idx = np.argsort(np.sqrt(((X - x) ** 2).sum(1)))[:4]
    w = np.array([gauss(x, X[i]) for i in idx])
    w /= np.sum(w) + 1e-08
    assert m.predict(x) == pytest.approx(np.dot(w, y[idx]), rel=1e-12)
    assert m.uncertainty(x) == pytest.approx(np.sqrt(np.sum(w * (y[idx] - np.dot(w, y[idx])) ** 2)), rel=1e-12)


@pytest.mark.parametrize("kernel", [
    lambda a, b: float(np.exp(-np.sum((a - b) ** 2))),   # a float
    lambda a, b: np.exp(-np.sum((a - b) ** 2)),          # a NumPy float64
    lambda a, b: np.array(np.exp(-np.sum((a - b) ** 2))),  # a 0-d array
    lambda a, b: np.float32(np.exp(-np.sum((a - b) ** 2))),
], ids=["float", "float64", "0-d array", "float32"])
@pytest.mark.parametrize("as_list", [False, True])
def test_same_numbers_as_the_step_by_step_model(kernel, as_list):
    rng = np.random.default_rng(26)
    X, y = rng.random((200, 4)), rng.random(200)
    for k in (1, 10, 200, 1000):
        m, ref = P.KNNKernelWeighted(k=k, kw_calculator=kernel), StepByStepKNN(k=k, kw_calculator=kernel)
        m.fit(X, y)
        ref.fit(X, y)
        for x in rng.random((4, 4)):
            x = list(x) if as_list else x
            for got, want in [(m.predict(x), ref.predict(x)), (m.uncertainty(x), ref.uncertainty(x))]:
                assert type(got) is type(want) and (got == want or (np.isnan(got) and np.isnan(want)))
            for got, want in zip(m._get_k_nearest(x), ref._get_k_nearest(x)):
                assert got.dtype == want.dtype and np.array_equal(got, want)


@pytest.mark.parametrize("name", ["array", "sum"])
def test_numpy_functions_put_in_their_place_are_called(monkeypatch, name, data):
    X, y, x = data
    calls = []
    real = getattr(np, name)

    def counting(*args, **kwargs):
        calls.append(1)
        return real(*args, **kwargs)

    m, ref = P.KNNKernelWeighted(k=3, kw_calculator=gauss), StepByStepKNN(k=3, kw_calculator=gauss)
    m.fit(X, y)
    ref.fit(X, y)
    want = m.predict(x)
    monkeypatch.setattr(np, name, counting)
    assert ref.predict(x) == want
    made = len(calls)
    assert m.predict(x) == want
    assert len(calls) == 2 * made  # the same calls as the step-by-step model


def test_kernel_calls_nearest_first_with_converted_point(data):
    X, y, _ = data
    rec = Recorder(gauss)
    m = P.KNNKernelWeighted(k=3, kw_calculator=rec)
    m.fit(X, y)
    x = [0.5, 0.5, 0.5]
    m.predict(x)
    assert len(rec.calls) == 3
    d, idx = m._get_k_nearest(x)
    assert [b.tolist() for _, b in rec.calls] == [X[i].tolist() for i in idx]
    assert all(type(a) is np.ndarray and a is not x and a.tolist() == x for a, _ in rec.calls)
    rec.calls.clear()
    m.uncertainty(x)
    assert len(rec.calls) == 6
    rec.calls.clear()
    m.predict([1, 0, 0])
    assert rec.calls[0][0].dtype.kind == "i"


def test_get_k_nearest_types_and_order(data):
    X, y, x = data
    m = P.KNNKernelWeighted(k=5, kw_calculator=gauss)
    m.fit(X, y)
    d, idx = m._get_k_nearest(x)
    assert d.dtype == np.float64 and idx.dtype == np.int_
    assert list(d) == sorted(d) and len(idx) == 5
    assert np.allclose(d, np.sqrt(((X[idx] - x) ** 2).sum(1)), rtol=1e-15)


def test_empty_fit_makes_no_kernel_call():
    rec = Recorder()
    m = P.KNNKernelWeighted(kw_calculator=rec)
    m.fit(np.zeros((0, 2)), np.zeros(0))
    assert m.predict([1.0, 2.0]) == 0.0 and m.uncertainty([1.0, 2.0]) == 0.0
    assert rec.calls == []
    d, idx = m._get_k_nearest([1.0, 2.0])
    assert d.shape == (0,) and idx.shape == (0,)


def test_failures(data):
    X, y, x = data
    m = P.KNNKernelWeighted()
    with pytest.raises(AttributeError, match="kdtree"):
        m.predict(x)
    m.fit(X, y)  # no kernel: fitting works
    with pytest.raises(TypeError, match="not callable"):
        m.predict(x)
    m = P.KNNKernelWeighted(k=0, kw_calculator=gauss)
    m.fit(X, y)
    with pytest.raises(IndexError):
        m.predict(x)
    m = P.KNNKernelWeighted(kw_calculator=lambda a, b: 1)
    m.fit(X, y)
    with pytest.raises(TypeError):
        m.predict(x)  # integer weights cannot be divided in place


def test_flat_points_fail_in_tree_building_keeping_old_tree(data):
    X, y, _ = data
    m = P.KNNKernelWeighted(kw_calculator=gauss)
    m.fit(X, y)
    tree = m.kdtree
    with pytest.raises(IndexError):
        m.fit([1.0, 2.0, 3.0], [1.0, 2.0, 3.0])
    assert m.X.tolist() == [1.0, 2.0, 3.0] and m.kdtree is tree


def test_negative_weights_give_nan_with_warning(data):
    X, y, x = data
    m = P.KNNKernelWeighted(k=3, kw_calculator=lambda a, b: -1.0 if b[0] > 0.5 else 2.0)
    m.fit(X, y * 100)
    # The weighted spread comes out negative under these weights: NaN, with
    # NumPy's warning for the square root of a negative number.
    with pytest.warns(RuntimeWarning, match="invalid value encountered in sqrt"):
        u = m.uncertainty(x)
    assert np.isnan(u)


@pytest.mark.parametrize("X,y,x", [
    (None, None, None),
    ([[1.0, 2.0], [3.0]], [1.0, 2.0], [1.0, 2.0]),
    (np.array([[np.nan, 0.0], [1.0, np.inf]]), [np.nan, 1.0], [np.nan, 0.0]),
    (np.ones((3, 2)), np.ones(2), [1.0, 1.0]),
    (np.ones((3, 2)), np.ones(3), [1.0, 1.0, 1.0]),
    (np.array([["a", "b"], ["c", "d"]]), ["x", "y"], ["a", "b"]),
], ids=["none", "ragged", "nan", "short-y", "long-x", "strings"])
def test_bad_input_gives_what_the_reference_gives(X, y, x):
    fit_and_query(P.KNNKernelWeighted(kw_calculator=gauss), StepByStepKNN(kw_calculator=gauss), X, y, x)
