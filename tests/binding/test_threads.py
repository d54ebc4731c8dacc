"""Threads inside native bodies when the interpreter exits or the process forks.

Each case runs in a fresh interpreter (a hang or a crash is the fault), with
daemon threads looping over long native runs while the main thread ends or
forks."""
import os
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from isolated import TESTS, crashed, ctrl_c_delay

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="daemon threads at exit and fork are POSIX cases")

WORKERS = """
import os, sys, threading, time
import numpy as np
import Zorvane.samplers as S

rng = np.random.default_rng(0)
data = rng.random((40, 3))
y = (data ** 2).sum(axis=1)[:, None]
vlim = np.array([[0.0, 1.0]] * 3)

def swarm():      # lock-free runs drawing from NumPy's global generator
    while True:
        S.TunablePSS(data, y, data[0], 0, vlim, num_particles=2000, max_iter=500, weights=[1.0] * 3).resample(5)

def walk():
    while True:
        sa = S.TunableSA(data, y, data[0], 0, vlim, weights=[1.0] * 3)
        sa.n_s = 300_000
        sa.resample(5)

def lhs():
    while True:
        S.LHS(3000, np.array([[0.0, 1.0]] * 5)).generate_samples()

class Slow(S.LHS):
    def randomstate_to_generator(self, random_state):
        time.sleep(0.05)     # Python code that lets the interpreter lock go inside a native body
        return super().randomstate_to_generator(random_state)

def slow_lhs():
    s = Slow(50, vlim)
    s.random_state = np.random.PCG64(1).state
    X = rng.random((50, 3))
    while True:
        s._optimize_exact_se(X, outer_loop=2, inner_loop=2)

def start(*targets):
    for t in targets:
        threading.Thread(target=t, daemon=True).start()
"""

EXITS = {
    # Generator locks of threads stopped at exit are let go: what runs after
    # the package's exit handler can still draw.
    "atexit draws": """
        import atexit
        import numpy as np
        atexit.register(lambda: print("drawn at exit", np.random.random()))   # runs after the package's handler
        {workers}
        start(swarm, swarm, swarm)
        time.sleep(0.3)
        """,
    "swarm, walk and designs": """
        {workers}
        start(swarm, walk, lhs)
        time.sleep(0.2)
        print("drawn at exit")
        """,
    # Threads inside a native body, in Python code that lets the lock go, while
    # finalization runs on: none may be ended by the interpreter inside it.
    "Python code inside a native body": """
        {workers}
        class Linger:        # finalization lasts long enough for the threads to wake in it
            def __del__(self):
                time.sleep(1.0)
        linger = Linger()
        start(slow_lhs, slow_lhs, slow_lhs, slow_lhs)
        time.sleep(0.1)
        print("drawn at exit")
        """,
    # ... or in a loop of Python callbacks: they park at the loop's next poll.
    "Python kernel inside a model's loop": """
        {workers}
        import Zorvane.predictors as P
        def kernel(a, b):
            time.sleep(0.0005)
            return 1.0
        m = P.KernelWeightedAverage(kw_calculator=kernel)
        m.fit(np.zeros((10**6, 2)), np.zeros(10**6))
        start(*[lambda: m.predict(np.zeros(2))] * 3)
        time.sleep(0.1)
        print("drawn at exit")
        """,
}


def run_script(code, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [TESTS, os.environ.get("PYTHONPATH", "")] if p))
    try:
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung for {timeout} s")


@pytest.mark.parametrize("case", list(EXITS))
def test_the_interpreter_exits_while_threads_run_native_code(case):
    code = textwrap.dedent(EXITS[case]).format(workers=WORKERS)
    # The last case is a race that the interpreter does not always lose: a
    # few runs side by side.
    runs = 3 if case.startswith("Python") else 1
    with ThreadPoolExecutor(runs) as pool:
        for proc in pool.map(run_script, [code] * runs):
            assert not crashed(proc) and proc.returncode == 0, proc.stderr[-3000:]
            assert "drawn at exit" in proc.stdout


FORK = """
{workers}
{setup}
time.sleep(0.3)
pid = os.fork()
if pid == 0:
    {child}
    sys.exit(0)
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child ended", status)
        os._exit(0)
    time.sleep(0.01)
os.kill(pid, 9)
print("child hung")
os._exit(0)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.parametrize("setup, child", [
    # The child inherits no thread of the parent: its exit waits for none.
    ("start(lhs)", "pass"),
    ("start(swarm)", "pass"),
    # ... and no generator lock that another thread held.
    ("start(swarm)", "np.random.random()"),
    ("start(walk)", "np.random.random()"),
])
def test_a_child_forked_while_threads_run_native_code_can_draw_and_exit(setup, child):
    proc = run_script(FORK.format(workers=WORKERS, setup=setup, child=child))
    assert not crashed(proc) and proc.stdout.strip() == "child ended 0", proc.stdout + proc.stderr[-3000:]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_child_forked_while_a_thread_takes_the_lock_back_can_exit(probe_dir):
    # A thread that keeps taking the interpreter lock back from native code:
    # at the fork it is very likely between deciding to take it and having it.
    code = FORK.format(workers="import _glue_probe as g, os, sys, threading, time",
                       setup=textwrap.dedent("""
                           def call_back():
                               while True:
                                   g.call_back(lambda: None, 1000)
                           threading.Thread(target=call_back, daemon=True).start()
                           """), child="pass")
    env_path = os.pathsep.join([str(probe_dir), TESTS, os.environ.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=env_path))
    assert proc.stdout.strip() == "child ended 0", proc.stdout + proc.stderr[-3000:]


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
def test_a_run_knows_when_a_signal_handler_drew_from_its_generator(probe):
    # What a run that is undone needs to know: it may put the generator back
    # only if nothing else drew from it meanwhile.
    gen = np.random.default_rng(3)
    assert probe.watched_draws(gen, 0.1) is False

    def handler(signum, frame):
        gen.random()

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        assert probe.watched_draws(gen, 0.3) is True
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert probe.watched_draws(gen, 0.1) is False


class Stop(Exception):
    pass


class Unequal:
    def __eq__(self, other):
        raise Stop   # as a signal handler raises inside NumPy's comparison of two states


class StateComparedWithError(np.random.PCG64):
    @property
    def state(self):
        return {"state": Unequal()}


def test_an_error_raised_while_a_poll_compares_states_stops_the_run(probe):
    gen = np.random.Generator(StateComparedWithError(4))
    with pytest.raises(Stop):
        probe.watched_draws(gen, 5.0)
    gen.random()    # the generator's lock was let go


# Another thread holds NumPy's global generator for seconds, as its own long
# run would: from before the main thread's call, or from one of the call's own
# polls on (the other thread takes the lock the moment the run lets it go).
HOLDER = """
import threading, time
import numpy as np
import Zorvane.samplers as S

rng = np.random.default_rng(0)
data = rng.random((40, 3))
y = (data ** 2).sum(axis=1)[:, None]
vlim = np.array([[0.0, 1.0]] * 3)
lock = np.random.mtrand._rand._bit_generator.lock

def hold(after):
    time.sleep(after)
    with lock:
        time.sleep(5)

sa = S.TunableSA(data, y, data[0], 0, vlim, weights=[1.0] * 3)
sa.n_s = 3_000_000
pss = S.TunablePSS(data, y, data[0], 0, vlim, num_particles=2000, max_iter=3000, weights=[1.0] * 3)
"""


@pytest.mark.skipif(not hasattr(signal, "SIGINT"), reason="needs SIGINT")
@pytest.mark.parametrize("after, call", [
    pytest.param(0.0, "sa.resample(5)", id="held before the call"),
    pytest.param(0.1, "pss.resample(5)", id="taken at one of the call's polls"),
])
def test_a_call_waiting_for_the_generator_answers_ctrl_c(after, call):
    setup = HOLDER + f"threading.Thread(target=hold, args=({after},), daemon=True).start()\ntime.sleep({after} / 2)\n"
    assert ctrl_c_delay(setup, call, delay=0.3) < 0.3
