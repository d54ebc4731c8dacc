"""Pair plots of samples, drawn headless with the window call replaced."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
import pytest


@pytest.fixture
def shown(monkeypatch):
    calls = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: calls.append((a, k)))
    yield calls
    plt.close("all")


def samplers(S):
    rng = np.random.default_rng(0)
    data = rng.random((8, 3))
    y = data[:, :1]
    vlim = np.array([[0.0, 1.0]] * 3)
    return [S.TunablePSS(data, y, data[0], 0, vlim, weights=np.ones(3)),
            S.TunableSA(data, y, data[0], 0, vlim, weights=np.ones(3))]


@pytest.mark.parametrize("which", [0, 1])
def test_pair_plot_of_three_variables(S, shown, which):
    obj = samplers(S)[which]
    before = dict(vars(obj))
    points = np.random.default_rng(1).random((20, 3))
    assert obj.plotting(points) is None
    assert shown == [((), {})]
    fig = plt.gcf()
    assert fig._suptitle.get_text() == "Pairwise Scatter Plot Matrix of 3 Dimensions"
    assert fig._suptitle.get_position()[1] == 1.02
    assert len({ax.get_position().bounds for ax in fig.axes}) == 9     # a 3 x 3 matrix of panels
    np.testing.assert_allclose(fig.get_size_inches(), [7.5, 7.5])     # 2.5 inches per panel
    labels = {ax.get_xlabel() for ax in fig.axes} | {ax.get_ylabel() for ax in fig.axes}
    assert {"x1", "x2", "x3"} <= labels
    assert vars(obj).keys() == before.keys()


@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::DeprecationWarning")
def test_rows_as_lists_and_errors_of_the_libraries(S, shown):
    obj = samplers(S)[0]
    obj.plotting([[0.1, 0.2], [0.3, 0.1], [0.5, 0.9]])
    assert plt.gcf()._suptitle.get_text() == "Pairwise Scatter Plot Matrix of 2 Dimensions"
    with pytest.raises(IndexError):
        obj.plotting([])
    with pytest.raises(ValueError):
        obj.plotting([[0.1, 0.2], [0.3, 0.1, 0.4]])


@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::DeprecationWarning", "ignore::UserWarning")
def test_first_row_is_taken_by_item_access(S, shown):
    # `data[0]`, as the interpreter reads it: a mapping's entry under 0 as well as a sequence's first row.
    obj = samplers(S)[1]
    obj.plotting({0: [0.1, 0.2, 0.3, 0.4], 1: [0.5, 0.6, 0.7, 0.8]})
    assert plt.gcf()._suptitle.get_text() == "Pairwise Scatter Plot Matrix of 4 Dimensions"
