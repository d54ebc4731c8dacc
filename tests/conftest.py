import os
import signal
import sys

import pytest

# Plots must never open a window while the suite runs.
os.environ.setdefault("MPLBACKEND", "Agg")

# The step-by-step oracles (tests/oracles) import as `oracles.<topic>`,
# whatever import mode pytest uses; so do the helpers beside them
# (isolated.py).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def alarm():
    """alarm(delay): raises KeyboardInterrupt in the main thread after `delay`
    seconds, as Ctrl-C would."""
    if not hasattr(signal, "setitimer"):
        pytest.skip("needs signal.setitimer")

    def stop(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, stop)
    yield lambda delay: signal.setitimer(signal.ITIMER_REAL, delay)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)
