"""Candidates drawn around incumbent points: which generator draws what, scaling and clipping."""
import copy
import random

import numpy as np
import pytest

from bayes_helpers import box, points


class Noise:
    """A stand-in kernel object whose noise is a fixed vector."""

    def __init__(self, vector):
        self.vector = vector

    def _sample_noise(self):
        return np.array(self.vector, dtype=float)


@pytest.fixture
def s(BAS):
    X, f = points(12, 3)
    return BAS(X, f, 1, box(3), kernel_type={"Gaussian": 1, "Laplace": 2}, h=[0.1] * 3)


def test_draws_follow_numpy_then_random_then_the_kernel(s):
    np.random.seed(7)
    random.seed(3)
    kernels = copy.deepcopy(s.kernel)
    dim = [1.0, 0.5, 2.0]
    got = s.resample_near_incumbents(n_samples=4, dim_weights=dim)
    np.random.seed(7)
    random.seed(3)
    rows = s._data_training.tolist()
    expected = []
    for _ in range(4):
        base = rows[np.random.randint(len(rows))]
        k = random.choices(kernels, weights=[1, 2])[0]
        noise = k._sample_noise()
        new = [b + n * w for b, n, w in zip(base, noise, dim)]
        expected.append(np.clip(new, 0.0, 1.0))
    assert np.array_equal(got, np.array(expected))
    assert got.dtype == np.float64 and got.shape == (4, 3)


def test_kde_resample_is_class_level(BAS):
    random.seed(0)
    p = BAS.kde_resample(ks=[Noise([0.5, -1.0, 2.0])], weights=[1], base_point=[1.0, 1.0, 1.0, 9.0],
                         dim_weights=[2.0, 0.5])
    assert p == [2.0, 0.5, 3.0]  # scaled as far as dim_weights goes, cut to the shorter length
    after = random.random()
    random.seed(0)
    random.random()  # the one draw of random.choices
    assert after == random.random()
    with pytest.raises(IndexError):
        BAS.kde_resample([Noise([0.5])], [1], [1.0], dim_weights=[1.0, 1.0])


class Component(float):
    """A noise component that shows whether it was scaled in place."""

    def __imul__(self, w):
        return Component(float(self) * w + 1000.0)


class ComponentNoise:
    def _sample_noise(self):
        return [Component(0.5), Component(-1.0)]


def test_noise_is_scaled_in_place_element_by_element(BAS):
    from oracles.bayesian import BayesianOracle

    got = []
    for cls in (BAS, BayesianOracle):
        random.seed(0)
        got.append(cls.kde_resample([ComponentNoise()], [1], [1.0, 1.0], dim_weights=[2.0, 3.0]))
    assert got[0] == got[1] == [1002.0, 998.0]


def test_nothing_drawn_for_no_samples(s):
    np.random.seed(1)
    random.seed(1)
    out = s.resample_near_incumbents(n_samples=0)
    assert out.shape == (0,) and out.dtype == np.float64
    assert np.random.randint(1000) == np.random.RandomState(1).randint(1000)
    assert random.random() == random.Random(1).random()


def test_zero_table_weight_is_never_chosen_and_clipping(s):
    s.kernel[:] = [Noise([5.0, -5.0, 0.25]), Noise([0.0, 0.0, 0.0])]
    s.kernels["Gaussian"], s.kernels["Laplace"] = 1, 0
    s.var_limits = np.array([[0.0, 1.0], [0.2, 0.8], [0.9, 0.1]])  # the last: lower above upper
    inc = np.array([[0.5, 0.5, 0.5]])
    out = s.resample_near_incumbents(n_samples=6, incumbents=inc)
    assert out.tolist() == [[1.0, 0.2, 0.1]] * 6
    out = s.resample_near_incumbents(n_samples=2, dim_weights=[0.0, 0.0, 0.0], incumbents=inc)
    assert out.tolist() == [[0.5, 0.5, 0.1]] * 2


def test_single_incumbent_still_advances_numpy(s):
    s.kernel[:] = [Noise([0.0, 0.0, 0.0]), Noise([0.0, 0.0, 0.0])]
    np.random.seed(2)
    s.resample_near_incumbents(n_samples=3, incumbents=np.array([[0.1, 0.2, 0.3]]))
    rs = np.random.RandomState(2)
    for _ in range(3):
        rs.randint(1)
    assert np.random.randint(1000) == rs.randint(1000)


@pytest.mark.parametrize("kw, error", [
    (dict(incumbents=np.zeros((0, 3))), ValueError),
    (dict(incumbents=[[0.1, 0.2, 0.3]]), AttributeError),
    (dict(dim_weights=[1.0] * 4), IndexError),
])
def test_bad_incumbents_and_weights(s, kw, error):
    with pytest.raises(error):
        s.resample_near_incumbents(**kw)


def test_table_that_does_not_match_the_kernels(s):
    s.kernels["Extra"] = 1  # three weights for two kernel objects
    with pytest.raises(ValueError):
        s.resample_near_incumbents()


def test_each_round_draws_its_own_noise(BAS):
    """A sampler built on the same points starts its kernels' noise where the
    first did; one built on one more evaluated point (the next round of a
    caller's loop) starts it elsewhere."""
    X, f = points(20, 2)

    def starts(data, values):
        s = BAS(data, values, 1, box(2), kernel_type={"Gaussian": 1, "Laplace": 1}, h=[0.1, 0.1])
        return [k.rng.bit_generator.state for k in s.kernel]

    first = starts(X, f)
    assert starts(X.copy(), f.tolist()) == first
    assert first[0] != first[1]
    later = starts(np.vstack([X, [[0.3, 0.4]]]), np.append(f, 0.0))
    assert all(a != b for a, b in zip(first, later))
