"""The sibling modules driven the way the samplers drive them."""

import random

import numpy as np
import pytest

from Zorvane import kernels as K
from Zorvane.importance import RandomForest
from Zorvane.reducers import Reducers


def mixture_density(ks, candidate, samples):
    # How the Parzen sampler weighs a candidate: batch where offered, else row by row.
    D = np.atleast_2d(np.asarray(samples, float)) - np.asarray(candidate, float).reshape(-1)
    rows = [k.batch_kf_multivar(D) if hasattr(k, "batch_kf_multivar")
            else np.array([k.kf_multivar(d) for d in D]) for k in ks]
    return float(np.mean(np.nan_to_num(np.mean(rows, axis=0))))


def test_reduced_space_kernels_with_cleared_covariances_are_tuned_and_used():
    rng = np.random.default_rng(0)
    vlim = np.array([[0.0, 1.0]] * 5)
    good, bad = rng.random((12, 5)), rng.random((1, 5))
    allr = Reducers.reduce(data=np.vstack([good, bad]), vlim=vlim, nd=5, n_components=3, method="pca")
    made = []
    for name in ("Gaussian", "Linear", "SparseGpFitc"):
        for pts in (allr[:12], allr[12:]):
            k = getattr(K, name)(data=pts, weights=None, bw_method="SCOTT", h=[0.2, 0.2, 0.2, 0.2, 0.2][:3],
                                 calculate_bw=True)
            k._cov = k._inv_cov = k._data_cov = k._data_inv_cov = None
            made.append(k)
    failures = []
    for k in made:
        if k.calculate_bw:
            try:
                k.tune_bw()
            except Exception as exc:          # the sampler records these and goes on
                failures.append(str(exc))
    assert failures == ["tune_bw needs at least two points."] * 3
    cand = allr[0] + 0.05
    for k in made:
        assert np.all(np.isfinite(k._sample_noise()))
    assert mixture_density(made[0::2], cand, allr[:12]) > 0
    assert np.isfinite(mixture_density(made[1::2], cand, allr[12:]))
    back = Reducers.project(original_data=np.vstack([good, bad]), samples=np.asarray([cand]), vlim=vlim,
                            nd=5, n_components=3, method="pca")
    assert back.shape == (1, 5) and np.all((back >= 0) & (back <= 1))


def test_active_sampling_pattern_reseeds_rng_per_draw():
    rng = np.random.default_rng(1)
    vlim = np.array([[0.0, 2.0]] * 4)
    data = 2 * rng.random((15, 4))
    red = Reducers(data=data.tolist(), vlim=vlim, nd=4)
    pts = red.rd()
    k = K.Epanechnikov(data=pts, vlim=vlim, weights=np.full(15, 1 / 15), bw_method="SCOTT", h=[0.1] * 3, n_r=5)

    def draw(seed):
        rnd = random.Random(seed)
        point = rnd.choice(pts.tolist())
        k.rng = np.random.default_rng(rnd.randint(0, 4294967295))
        return [a + b for a, b in zip(point, k._sample_noise())]

    first = np.array([draw(10000 + i) for i in range(6)])
    np.testing.assert_array_equal(first, np.array([draw(10000 + i) for i in range(6)]))
    q = red.project_rd_to_original_space(samples=first)
    assert q.shape == (6, 4)
    assert red.project_rd_to_original_space(samples=np.array([])).shape == (0, 4)


def test_bayesian_pattern_combined_kernel_and_noise_scaling():
    rng = np.random.default_rng(2)
    data = rng.random((11, 3))
    train = data[:10]
    with pytest.warns(UserWarning):
        ks = [K.Gaussian(data=train, weights=np.ones(11), bw_method="SCOTT", h=[0.3, 0.3, 0.3]),
              K.Laplace(data=train, weights=np.ones(11), bw_method="SCOTT", h=[0.3, 0.3, 0.3])]

    def combined(x, xi):
        d = (xi - x).T
        r = 0.0
        for k in ks:
            k.set_bw("SILVERMAN")
            r = r + 1 * k.kf_multivar(d)
        return r / 2

    gram = np.array([[combined(a, b) for b in train] for a in train])
    np.testing.assert_allclose(gram, gram.T)
    batch = combined(train[:5], train[7])        # five candidates at once: one number
    assert isinstance(batch, float)
    assert batch == pytest.approx(np.mean([combined(c, train[7]) for c in train[:5]]))
    noise = ks[0]._sample_noise()
    for i, w in enumerate([0.0, 1.0]):
        noise[i] *= w
    assert noise[0] == 0.0


def test_tunable_pattern_sums_importances_over_outputs():
    rng = np.random.default_rng(3)
    data = rng.random((30, 3))
    y = np.column_stack([4 * data[:, 0], (data[:, 2] > 0.5).astype(float)])
    rf = RandomForest(n_estimators=10, max_depth=3)
    w = None
    for i in range(y.shape[1]):
        rf.fit(data, y[:, i])
        imp = rf.get_feature_importance(data, y[:, i])
        w = imp if w is None else w.__iadd__(imp)
    assert w.shape == (3,) and w.sum() == pytest.approx(2.0)
    assert w[1] < w[0] and w[1] < w[2]
