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
