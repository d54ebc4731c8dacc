"""Long native runs stop for a signal handler's exception and let go of the generator."""
import signal
import time

import numpy as np
import pytest

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")


class Stop(Exception):
    pass


def interrupted(run):
    np.random.seed(0)
    t0 = time.perf_counter()
    run()
    full = time.perf_counter() - t0
    np.random.rand()
    after_full_run = np.random.get_state()[1].copy()

    def handler(signum, frame):
        np.random.rand()            # a handler may draw from the same generator
        raise Stop

    old = signal.signal(signal.SIGALRM, handler)
    np.random.seed(0)
    signal.setitimer(signal.ITIMER_REAL, full / 10)
    try:
        with pytest.raises(Stop):
            run()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # Stopped inside the run: fewer draws were taken than by a whole run.
    assert not np.array_equal(np.random.get_state()[1], after_full_run)
    np.random.rand(3)               # the generator's lock was let go


def test_walk_and_swarm_stop_for_a_signal(S):
    data = np.random.default_rng(0).random((6, 1))
    sa = S.TunableSA(data, data, data[0], 0, np.array([[0.0, 1.0]]), weights=[1.0])
    sa.n_s = 3_000_000
    sa.cooling_rate = 1.0
    interrupted(lambda: sa.simulated_annealing_sampling(5))
    pss = S.TunablePSS(data, data, data[0], 0, np.array([[0.0, 1.0]]), weights=[1.0])
    pss.num_particles, pss.max_iter = 100, 30_000
    interrupted(lambda: pss.particle_swarm_sampling(5))
