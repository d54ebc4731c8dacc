import numpy as np
import pytest

from Zorvane.reducers import Reducers


@pytest.fixture
def box():
    rng = np.random.default_rng(4)
    vlim = np.array([[0.0, 1.0], [-5.0, 5.0], [10.0, 20.0], [0.0, 100.0], [-1.0, 0.0]])
    unit = rng.random((30, 5))
    return vlim, unit, vlim[:, 0] + unit * (vlim[:, 1] - vlim[:, 0])


def test_rd_shapes_and_default_components(box):
    vlim, _, x = box
    r = Reducers(data=x, vlim=vlim, nd=5)
    assert r.rd().shape == (30, 3)
    assert Reducers(data=x[:, :2], vlim=vlim[:2], nd=2).rd().shape == (30, 2)
    out = r.project_rd_to_original_space(samples=np.array([]))
    assert out.shape == (0, 5)
    assert r.project_rd_to_original_space(samples=np.zeros((0, 3))).shape == (0, 5)
    assert r.project_rd_to_original_space(samples=r.rd()[:7]).shape == (7, 5)


def test_rd_reconstructs_unit_box_points_of_a_three_dimensional_subspace(box):
    vlim, unit, _ = box
    rng = np.random.default_rng(0)
    basis = rng.normal(size=(3, 5))
    unit = 0.5 + 0.05 * rng.normal(size=(30, 3)) @ basis      # rank 3 around the box centre
    x = vlim[:, 0] + unit * (vlim[:, 1] - vlim[:, 0])
    r = Reducers(data=x.tolist(), vlim=vlim, nd=5)
    np.testing.assert_allclose(r.project_rd_to_original_space(samples=r.rd()), unit, atol=1e-10)


def test_reduce_and_project_round_trip_in_the_limits_coordinates(box):
    vlim, _, x = box
    kw = dict(vlim=vlim, nd=5, n_components=5, method="pca")
    red = Reducers.reduce(data=x, **kw)
    assert red.shape == (30, 5)
    np.testing.assert_allclose(Reducers.project(original_data=x, samples=red, **kw), x, atol=1e-9)
    np.testing.assert_array_equal(Reducers.reduce(data=x, **kw), red)      # deterministic fit
    kw3 = dict(kw, n_components=3)
    red3 = Reducers.reduce(data=x, **kw3)
    assert red3.shape == (30, 3)
    back = Reducers.project(original_data=x, samples=red3, **kw3)
    assert back.shape == (30, 5)
    # The reduction is PCA in the unit box: the same scores as the instance form.
    np.testing.assert_allclose(red3, Reducers(data=x, vlim=vlim, nd=5).rd())
    assert Reducers.project(original_data=x, samples=np.array([]), **kw3).shape == (0, 5)


def test_project_clips_into_the_limits(box):
    vlim, _, x = box
    kw = dict(vlim=vlim, nd=5, n_components=3, method="pca")
    far = 100.0 * np.ones((4, 3))
    out = Reducers.project(original_data=x, samples=far, **kw)
    assert np.all(out >= vlim[:, 0]) and np.all(out <= vlim[:, 1])


def test_fewer_points_than_components_keep_the_column_count(box):
    vlim, _, x = box
    kw = dict(vlim=vlim, nd=5, n_components=3, method="pca")
    for rows in (1, 2):
        red = Reducers.reduce(data=x[:rows], **kw)
        assert red.shape == (rows, 3) and np.all(np.isfinite(red))
        np.testing.assert_allclose(Reducers.project(original_data=x[:rows], samples=red, **kw)[0], x[0])


def test_no_limits_means_no_scaling(box):
    _, _, x = box
    kw = dict(vlim=None, nd=5, n_components=5, method="pca")
    np.testing.assert_allclose(Reducers.project(original_data=x, samples=Reducers.reduce(data=x, **kw), **kw), x)


@pytest.mark.parametrize("kw,match", [
    (dict(method="tsne"), "Unknown reduction method"),
    (dict(n_components=6), "n_components"),
    (dict(n_components=0), "n_components"),
    (dict(nd=4), "columns"),
    (dict(vlim=np.zeros((2, 5))), "vlim"),
])
def test_bad_arguments_are_refused(box, kw, match):
    vlim, _, x = box
    args = dict(data=x, vlim=vlim, nd=5, n_components=3, method="pca")
    args.update(kw)
    with pytest.raises(ValueError, match=match):
        Reducers.reduce(**args)
