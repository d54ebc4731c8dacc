"""Long native runs stop for a signal handler's exception and let go of the generator."""
import contextlib
import os
import signal
import threading
import time

import numpy as np
import pytest

from isolated import ctrl_c_delay

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")


class Stop(Exception):
    pass


@contextlib.contextmanager
def raises_stop_after(delay, handler):
    """`handler` runs on a timer signal after `delay` seconds; the block must end in its Stop."""
    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        with pytest.raises(Stop):
            yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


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

    np.random.seed(0)
    with raises_stop_after(full / 10, handler):
        run()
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


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def stops_while_clipping(run, points):
    """Runs `run` whole from NumPy's global seed 0, to learn the generator's state once every number is drawn;
    then again from that seed under a timer signal every millisecond, whose handler raises while the run still
    holds its `points` bytes of points and has drawn every number: only the clipping is left then, and it must
    poll too.  (Once the call is over its points are freed, so a signal left for after it does not raise.)"""
    def now():
        state = np.random.get_state()
        return state[1].tobytes(), state[2]

    np.random.seed(0)
    run()
    drawn = now()
    before = resident_bytes()

    def handler(signum, frame):
        if resident_bytes() > before + points // 2 and now() == drawn:
            raise Stop

    np.random.seed(0)
    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    returned = False
    try:
        run()
        returned = True
    except Stop:
        pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert not returned, "the run returned its points: its clipping never polled"
    assert now() == drawn           # every number drawn, as by a whole run, and nothing put back
    np.random.rand(3)               # the generator's lock was let go


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the process's resident memory")
def test_clipping_after_the_walk_and_the_swarm_stops_for_a_signal(S):
    # Fifty variables: clipping a point costs a good part of what making it
    # did, so the clipping (160 MB of points) takes a tenth of a second or
    # so, some polls' time.
    d = 50
    data = np.random.default_rng(0).random((6, d))
    limits = np.array([[0.0, 1.0]] * d)
    sa = S.TunableSA(data, data, data[0], 0, limits, weights=[1.0] * d)
    sa.n_s = 400_000
    stops_while_clipping(lambda: sa.simulated_annealing_sampling(5), 400_001 * d * 8)
    pss = S.TunablePSS(data, data, data[0], 0, limits, num_particles=100, max_iter=4000, weights=[1.0] * d)
    stops_while_clipping(lambda: pss.particle_swarm_sampling(5), 100 * 4000 * d * 8)


def test_recombining_many_rows_answers_ctrl_c():
    # Each row seeds a generator of its own (a microsecond or more of work): a
    # million rows take more than a second, and NumPy's own work on the result
    # as long again.  The signal comes after the incumbent is tiled (NumPy's
    # work too, a tenth of a second) once the rows are under way.
    setup = """
        import numpy as np
        import Zorvane.samplers as S
        rng = np.random.default_rng(0)
        V = rng.random((1_000_000, 5))
        data = rng.random((6, 5))
        sa = S.TunableSA(data, data, np.full(5, 0.5), 0, np.array([[0.0, 1.0]] * 5), weights=[1.0] * 5)
    """
    call = "sa.resample_multidimensional_variables(V, np.ones(5), 1_000_000)"
    assert ctrl_c_delay(setup, call, delay=0.3) < 0.3  # the old loop answered 0.6 s late


def stopped_within(run, fraction):
    """Runs `run` with a signal after `fraction` of its full time; the handler's exception must end it soon after."""
    t0 = time.perf_counter()
    run()
    full = time.perf_counter() - t0

    def handler(signum, frame):
        raise Stop

    t0 = time.perf_counter()
    with raises_stop_after(full * fraction, handler):
        run()
    return (time.perf_counter() - t0) / full


def test_long_point_neighbour_stops_for_a_signal(S):
    data = np.random.default_rng(0).random((6, 1))
    sa = S.TunableSA(data, data, data[0], 0, np.array([[0.0, 1.0]]), weights=[1.0])
    point = np.zeros(400_000)
    interrupted(lambda: sa.get_neighbor(point))


def test_clipping_many_collected_coordinates_stops_for_a_signal(S, monkeypatch):
    # Particles of a caller's class (so the swarm is driven call by call) that hand out long positions:
    # nearly all of the time goes into clipping them.
    d = 600_000

    class Far:
        def __init__(self, bounds, pos=None):
            self.best_value, self.best_position = 0.0, None

        def evaluate(self, f):
            pass

        def update_velocity(self, *args):
            pass

        def update_position(self, bounds):
            self.position = np.full(d, 2.0)

    data = np.zeros((3, 1))
    pss = S.TunablePSS(data, data, data[0], 0, np.array([[0.0, 1.0]]), num_particles=1, max_iter=1, weights=[1.0])
    pss.var_limits = np.vstack([np.zeros(d), np.ones(d)])
    monkeypatch.setattr(S, "Particle", Far)
    assert stopped_within(lambda: pss.particle_swarm_sampling(None), 0.1) < 0.5


def stopped_from_another_thread(run):
    """Runs `run` while another thread, once the run has begun, sends this process a signal whose handler
    raises: the run must end in that exception (not return and leave it to whatever comes next)."""
    def handler(signum, frame):
        raise Stop

    go = threading.Event()

    def watchdog():
        go.wait()
        time.sleep(0.005)
        os.kill(os.getpid(), signal.SIGUSR1)

    old = signal.signal(signal.SIGUSR1, handler)
    t = threading.Thread(target=watchdog)
    t.start()
    out = None
    try:
        try:
            go.set()
            out = run()
        except Stop:
            pass
        try:
            t.join()
            time.sleep(0.01)        # a signal left pending reaches its handler here
        except Stop:
            pass
    finally:
        signal.signal(signal.SIGUSR1, old)
    return out


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="needs SIGUSR1")
def test_other_threads_run_and_their_signals_stop_the_walk_and_the_swarm(S):
    data = np.random.default_rng(0).random((6, 1))
    sa = S.TunableSA(data, data, data[0], 0, np.array([[0.0, 1.0]]), weights=[1.0])
    sa.n_s = 30_000_000             # long enough to be under way whenever the other thread gets its turn
    sa.cooling_rate = 1.0
    assert stopped_from_another_thread(lambda: sa.simulated_annealing_sampling(5)) is None
    pss = S.TunablePSS(data, data, data[0], 0, np.array([[0.0, 1.0]]), weights=[1.0])
    pss.num_particles, pss.max_iter = 100, 300_000
    assert stopped_from_another_thread(lambda: pss.particle_swarm_sampling(5)) is None
    np.random.rand(3)               # the generator's lock was let go
