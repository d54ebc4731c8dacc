"""How soon long Latin hypercube calls answer Ctrl-C: each call runs in a
fresh interpreter (tests/isolated.py), which gets SIGINT while the part
under test works.  Every call runs ten times the asserted bound or more
uninterrupted."""
import pytest

from isolated import ctrl_c_delay

SETUP = """
import numpy as np
from Zorvane.samplers import LHS

rng = np.random.default_rng(0)
l = LHS(10, np.array([[0.0, 1.0]] * 3))
l.random_state = np.random.PCG64(1).state
"""

# The search scores its start design before anything else (all n^2/2 pairs,
# a loop with its own check); handing it a score (large enough that every
# trial's value is finite) lets the signal land in the part under test.
GIVEN_START = "l._phi_p = lambda x, p=10: np.float64(1e4)\n"


@pytest.mark.parametrize("setup, call, bound", [
    # One column of 35 million rows (seconds of draws and shuffling).
    pytest.param("", "l.lhs(1, samples=35_000_000)", 0.3, id="basic design, one long column"),
    # The maximin score of 150,000 points: 10^10 pairs (seconds).
    pytest.param("", "l.lhs(3, samples=150_000, criterion='maximin', iterations=1)", 0.2,
                 id="maximin score, many rows"),
    # 1.5 million trials screened by their estimates, 2000 rows each.
    pytest.param("X = rng.random((2000, 3))",
                 "l._optimize_exact_se(X, t0=0, outer_loop=1, inner_loop=1, jj=1_500_000)", 0.3,
                 id="search, screening the trials"),
    # Too many rows for the distance caches: each trial measures 2n distances.
    pytest.param(GIVEN_START + "X = rng.random((100_000, 3))",
                 "l._optimize_exact_se(X, t0=0, outer_loop=1, inner_loop=1, jj=3000)", 0.3,
                 id="search, trials without the caches"),
    # The caches' n^2/2 distances over 4000 columns, before the first step.
    pytest.param(GIVEN_START + "X = rng.random((2000, 4000))",
                 "l._optimize_exact_se(X, t0=0, outer_loop=1, inner_loop=1, jj=1)", 0.3,
                 id="search, filling the distance caches"),
    # All rows but two fixed: a trial's rows are redrawn about a million times.
    pytest.param(GIVEN_START + "X = rng.random((1_000_000, 3)); F = np.arange(2, 1_000_000)",
                 "l._optimize_exact_se(X, t0=0, outer_loop=1, inner_loop=1, jj=300, fixed_index=F)", 0.3,
                 id="search, redrawing fixed rows"),
])
def test_long_lhs_calls_answer_ctrl_c(setup, call, bound):
    assert ctrl_c_delay(SETUP + setup, call, delay=0.3) < bound
