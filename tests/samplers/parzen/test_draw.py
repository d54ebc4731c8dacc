"""The kernel-mixture draw: what each kernel's noise contributes by its shape,
weights and scales, clipping, and the errors on the way."""
import numpy as np
import pytest

from parzen_helpers import same_array

VLIM = np.array([[-10.0, 10.0]] * 4)


class Noise:
    """A kernel whose noise is a fixed value (a fresh copy each draw)."""

    def __init__(self, value):
        self.value, self.draws = value, 0

    def _sample_noise(self):
        self.draws += 1
        return self.value if np.isscalar(self.value) else np.array(self.value)


def both(S, O, ks_values, weights, base, vlim=VLIM, scale=1.0):
    ours = [Noise(v) for v in ks_values]
    ref = [Noise(v) for v in ks_values]
    got = S.TPE.kde_resample(ks=ours, weights=weights, base_point=base, vlim=vlim, scale=scale)
    expected = O.TPE.kde_resample(ks=ref, weights=weights, base_point=base, vlim=vlim, scale=scale)
    assert same_array(got, expected)
    assert [k.draws for k in ours] == [k.draws for k in ref]
    return got


BASE = np.array([1.0, 2.0, 3.0, 4.0])


@pytest.mark.parametrize("noise, expected", [
    ([0.5, -0.5, 1.0, 2.0], [1.5, 1.5, 4.0, 6.0]),                   # a vector of d numbers
    ([0.5, -0.5], [1.5, 1.5, 3.0, 4.0]),                             # fewer: zeros after
    ([1.0, 1.0, 1.0, 1.0, 9.0, 9.0], [2.0, 3.0, 4.0, 5.0]),          # more: the first d
    (np.diag([1.0, 2.0, 3.0, 4.0]) + 7 * (1 - np.eye(4)), [2.0, 4.0, 6.0, 8.0]),   # square: the diagonal
    (np.arange(6.0).reshape(2, 3), [1.0, 3.0, 5.0, 7.0]),            # r x c: row after row
    (np.full((3, 3), 2.0), [3.0, 4.0, 5.0, 4.0]),                    # a smaller square: diagonal, padded
    (2.5, [3.5, 2.0, 3.0, 4.0]),                                     # one number: dimension 0
    ([np.nan, np.inf, -np.inf, 1.0], [1.0, 2.0, 3.0, 5.0]),          # not finite: zero, the rest still counts
])
def test_each_noise_shape_contributes_as_stated(S, O, noise, expected):
    got = both(S, O, [noise], [1], BASE)
    assert np.array_equal(got, expected)


def test_weights_scales_and_zip(S, O):
    noises = [[1.0, 1.0, 1.0, 1.0], [0.0, 2.0, 0.0, 2.0], [5.0, 5.0, 5.0, 5.0]]
    both(S, O, noises, [0.5, "2", np.float32(1.5)], BASE)
    both(S, O, noises, [1, 1], BASE)                        # fewer weights: fewer kernels take part
    both(S, O, noises[:1], [1, 2, 3], BASE)                 # fewer kernels: surplus weights ignored
    both(S, O, [], [1], BASE)
    both(S, O, noises, [], BASE)
    both(S, O, noises, [1, 1, 1], BASE, scale=0)
    got = both(S, O, noises, [1, 1, 1], BASE, scale=[1.0, 0.0, 2.0, 0.5])
    assert got[1] == BASE[1]
    both(S, O, noises, [1, 1, 1], BASE, scale=np.array([2.0]))
    both(S, O, noises, [1, 1, 1], BASE, scale="0.25")
    both(S, O, noises, [1, 1, 1], BASE, scale=[3])


def test_limits_clip_and_base_shapes(S, O):
    out = both(S, O, [[0.0] * 4], [1], np.array([[-20.0, 0.0, 20.0, 5.0]]),
               vlim=np.array([[-1, 1], [-1, 1], [-1, 1], [-1, 1]]))
    assert out.shape == (4,) and np.array_equal(out, [-1.0, 0.0, 1.0, 1.0])
    both(S, O, [[1.0] * 4], [1], BASE, vlim=np.array([[0.0, 2.5]]))           # one row for all dimensions
    both(S, O, [[1.0] * 4], [1], BASE, vlim=np.array([[0.0, 2.5, 99.0]] * 4))  # extra columns unused
    base = BASE.copy()
    S.TPE.kde_resample([Noise([1.0] * 4)], [1], base, VLIM)
    assert np.array_equal(base, BASE)


def test_a_list_scale_is_not_changed(S):
    scale = [1, 2, 3, 4]
    S.TPE.kde_resample([Noise([1.0] * 4)], [1], BASE, VLIM, scale)
    assert scale == [1, 2, 3, 4] and type(scale[0]) is int


@pytest.mark.parametrize("kw, error, drawn", [
    ({"scale": ["x"]}, ValueError, 0),            # a list NumPy cannot convert: before any draw
    ({"scale": None}, TypeError, 1),               # after every draw
    ({"scale": (1.0, 2.0)}, TypeError, 1),
    ({"scale": "big"}, ValueError, 1),
    ({"scale": [1.0, 2.0]}, ValueError, 1),        # broadcasting
    ({"vlim": np.array([[0.0, 1.0]] * 3)}, ValueError, 1),
    ({"vlim": np.array([0.0, 1.0])}, IndexError, 1),
    ({"vlim": None}, TypeError, 1),
    ({"weights": ["w"]}, ValueError, 1),
    ({"weights": [None]}, TypeError, 1),
])
def test_errors_are_numpys_and_the_interpreters(S, kw, error, drawn):
    k = Noise([1.0] * 4)
    args = dict(ks=[k], weights=[1], base_point=BASE, vlim=VLIM)
    args.update(kw)
    with pytest.raises(error):
        S.TPE.kde_resample(**args)
    assert k.draws == drawn


def test_noise_errors_stop_after_the_kernels_before(S):
    class Failing:
        def _sample_noise(self):
            raise RuntimeError("no noise")

    first = Noise([1.0] * 4)
    with pytest.raises(RuntimeError, match="no noise"):
        S.TPE.kde_resample([first, Failing(), Noise([1.0] * 4)], [1, 1, 1], BASE, VLIM)
    assert first.draws == 1
    with pytest.raises(ValueError):
        S.TPE.kde_resample([Noise(np.ones((2, 2, 3)))], [1], BASE, VLIM)


def test_library_kernel_noise_comes_from_its_own_generator(S):
    from Zorvane import kernels as K

    k = K.Gaussian(data=np.random.default_rng(0).normal(size=(20, 4)))
    k.rng = np.random.default_rng(5)
    a = S.TPE.kde_resample([k], [1.0], BASE, VLIM)
    k.rng = np.random.default_rng(5)
    b = S.TPE.kde_resample([k], [1.0], BASE, VLIM)
    c = S.TPE.kde_resample([k], [1.0], BASE, VLIM)
    assert same_array(a, b) and not np.array_equal(b, c)
    k.rng = np.random.default_rng(5)
    assert same_array(a, np.clip(BASE + k._sample_noise(), VLIM[:, 0], VLIM[:, 1]))
