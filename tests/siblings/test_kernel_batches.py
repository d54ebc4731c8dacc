"""The kernels' hooks for native callers: the evaluator's arguments, which
give every class's own values (those without batch_kf_multivar too), and runs
of noise vectors equal to successive single draws."""
import copy

import numpy as np
import pytest

from Zorvane import _kernel_eval as KE
from Zorvane import kernels as K

ALL = [n for n in K.__all__ if n != "Kernel"]


def made(name, d, seed, h=None):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(30, d)) @ rng.normal(size=(d, d))
    k = getattr(K, name)(data=data, h=h)
    k.rng = np.random.default_rng(seed + 1)
    return k


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("d", [1, 2, 3, 5])
def test_noise_runs_equal_successive_draws(name, d):
    for count in (0, 1, 2, 7, 33):
        k = made(name, d, count)
        twin = copy.deepcopy(k)
        single = [k._sample_noise() for _ in range(count)]
        run = twin._sample_noises(count)
        assert run.shape == (count, d) and run.dtype == np.float64 and run.flags.c_contiguous
        assert all(np.array_equal(a, b) for a, b in zip(single, run))
        assert k.rng.bit_generator.state == twin.rng.bit_generator.state
    # Reduced-space kernels with cleared covariances work them out first.
    k = made(name, d, 3)
    k._cov = k._inv_cov = k._data_cov = k._data_inv_cov = None
    twin = copy.deepcopy(k)
    assert np.array_equal(k._sample_noise(), twin._sample_noises(1)[0])


@pytest.mark.parametrize("name", ALL)
def test_native_arguments_give_the_objects_own_values(name):
    rng = np.random.default_rng(9)
    for h in (None, [0.4, 0.9, 1.3]):
        k = made(name, 3, 5, h=h)
        D = rng.normal(size=(50, 3))
        kind, *rest = k._native_args()
        assert KE.KINDS[kind] == name
        got = KE.values(kind, D, *rest)
        own = k.batch_kf_multivar(D) if hasattr(k, "batch_kf_multivar") else [k.kf_multivar(r) for r in D]
        assert np.array_equal(got, np.asarray(own, dtype=float))
    k = made(name, 3, 5)
    k._cov = None
    k._native_args()
    assert k._cov is not None
    with pytest.raises(NotImplementedError):
        K.Kernel(data=[[0.0], [1.0]])._native_args()


DENSITY = [n for n in ALL if getattr(K, n)._density]


def loo_reference(kind, z, factors, w, rows=None):
    """The leave-one-out sums pair by pair in NumPy: every ordered pair, the
    kernel at (z_a - z_b) / f from the evaluator, the point itself left out;
    for the points `rows` (all by default)."""
    m, d = z.shape
    rows = np.arange(m) if rows is None else np.asarray(rows)
    u = (z[rows, None, :] - z[None, :, :]).reshape(len(rows) * m, d)
    off = np.arange(m)[None, :] != rows[:, None]
    weights = np.ones(m) if w is None else w
    return np.array([((KE.values(kind, np.ascontiguousarray(u / f)).reshape(len(rows), m) * off)
                      * weights[None, :]).sum(axis=1) for f in factors])


# Long enough that each of the first points' pairs are summed in several runs
# (the costlier a pair, the fewer pairs a run holds).
LONG = {"Gaussian": (240, 600), "MixtureGaussian": (450, 200)}


@pytest.mark.parametrize("name", DENSITY)
def test_leave_one_out_sums_equal_the_pairwise_sums(name):
    rng = np.random.default_rng(len(name))
    kind = KE.KINDS.index(name)
    for m, d in [(2, 1), (7, 2), (40, 3), (25, 6), LONG.get(name, (60, 200))]:
        # Many coordinates close together, so that the values stay far from
        # underflow; of many points, the first, a middle and the last.
        z = rng.normal(size=(m, d)) / (np.sqrt(d) if d > 10 else 1.0)
        rows = None if m <= 40 else [0, 1, m // 2, m - 1]
        factors = np.geomspace(0.2, 3.0, 5)
        for w in (None, rng.random(m) + 0.1):
            got = KE.loo_sums(kind, z, factors, w)
            assert got.shape == (5, m)
            np.testing.assert_allclose(got if rows is None else got[:, rows], loo_reference(kind, z, factors, w, rows),
                                       rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize("name", ["Gaussian", "Epanechnikov", "Laplace", "MixtureGaussian"])
def test_tuning_picks_the_best_leave_one_out_factor_of_its_grid(name):
    """The factor tune_bw keeps maximises the weighted leave-one-out
    log-likelihood over the 17 multiples of the rule's factor it tries."""
    rng = np.random.default_rng(3)
    data = np.concatenate([rng.normal(0, 1, (60, 2)), rng.normal(4, 0.3, (40, 2))])
    for weights in (None, rng.random(100) + 0.5):
        k = getattr(K, name)(data=data, weights=weights)
        chosen = k.tune_bw()
        w = np.ones(100) if k.weights is None else k.weights
        _, whiten, norm = K._factorise(K._regularised(k._data_covariance()), 2)
        f0 = K._rule_factor(K.TUNING_METHOD.SCOTT, k._n_eff(), 2)
        z = data @ whiten.T
        scores = []
        for f in f0 * 2.0 ** np.linspace(-2.0, 2.0, 17):
            dens = loo_reference(k._kind, z, [f], k.weights)[0] * norm / f ** 2 / (w.sum() - w)
            scores.append(np.sum(w * np.log(dens)) if np.all(dens > 0) else -np.inf)
        assert chosen == f0 * 2.0 ** np.linspace(-2.0, 2.0, 17)[int(np.argmax(scores))]


def test_leave_one_out_sums_check_their_arguments():
    z = np.zeros((4, 2))
    with pytest.raises(TypeError):
        KE.loo_sums(0, z.astype(np.float32), np.ones(2))
    with pytest.raises(ValueError):
        KE.loo_sums(0, z, np.ones(2), np.ones(3))
    with pytest.raises(ValueError):
        KE.loo_sums(99, z, np.ones(2))
    assert KE.loo_sums(0, np.zeros((0, 2)), np.ones(2)).shape == (2, 0)
    assert np.array_equal(KE.loo_sums(0, np.zeros((1, 2)), np.ones(2)), np.zeros((2, 1)))
