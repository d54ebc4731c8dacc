"""How soon long calls answer Ctrl-C: each call runs in a fresh interpreter,
which gets SIGINT a moment after the call starts, sent from this process
(tests/isolated.py's ctrl_c_delay, the same measure the tests assert on).

Run with the package importable, e.g. python bench/bench_interrupts.py
(`-k text` runs only the cases whose name holds the text).
"""
import subprocess
import sys

from _common import table

from isolated import ctrl_c_delay, run

DELAY = 0.5      # seconds from the start of the call to the signal
TIMEOUT = 300    # a case that has not answered by then is reported as such

PRELUDE = """
import math
import numpy as np
import Zorvane.samplers as S
import Zorvane.predictors as P
import Zorvane.kernels as K
rng = np.random.default_rng(0)
"""

UNIT3 = "vlim = np.array([[0.0, 1.0]] * 3)"
# The search scores its start design (n^2/2 pairs) before anything else: a
# large design's score would take the whole wait, so these cases hand the
# search a score (large enough that every trial's value is finite) and the
# signal lands in the part the case is about.
GIVEN_START = "; l._phi_p = lambda x, p=10: np.float64(1e4)"

SWARMS = """import threading, time
data = rng.random((40, 3)); y = (data ** 2).sum(axis=1)[:, None]; vlim = np.array([[0.0, 1.0]] * 3)
def swarm():
    while True:
        S.TunablePSS(data, y, data[0], 0, vlim, num_particles=2000, max_iter=500, weights=[1.0] * 3).resample(5)
for _ in range(3):
    threading.Thread(target=swarm, daemon=True).start()
time.sleep(0.3)"""

# (name, setup, call), or (name, setup, call, at): `at` holds fractions of the
# call's whole time (measured first, uninterrupted), for a part that only
# comes late in the call; the signal is sent at each, and the longest delay
# is shown.
CASES = [
    ("LHS._phi_p, 60,000 x 3", UNIT3 + "; X = rng.random((60_000, 3)); l = S.LHS(10, vlim)", "l._phi_p(X)"),
    ("LHS(40000, 3 vars).generate_samples()", UNIT3 + "; l = S.LHS(40_000, vlim)", "l.generate_samples()"),
    ("LHS.lhs(2, samples=60_000_000)", UNIT3 + "; l = S.LHS(10, vlim)", "l.lhs(2, samples=60_000_000)"),
    ("_optimize_exact_se, 2000 x 3, jj=3,000,000", UNIT3 + "; l = S.LHS(10, vlim); l.random_state = np.random.PCG64(1).state; X = rng.random((2000, 3))",
     "l._optimize_exact_se(X, t0=0, outer_loop=1, inner_loop=1, jj=3_000_000)"),
    ("_optimize_exact_se, 100,000 x 3, jj=3000 (trials without the caches)",
     UNIT3 + "; l = S.LHS(10, vlim); l.random_state = np.random.PCG64(1).state; X = rng.random((100_000, 3))"
     + GIVEN_START, "l._optimize_exact_se(X, t0=0, outer_loop=1, inner_loop=1, jj=3000)"),
    ("_optimize_exact_se, 2000 x 3000 (the cached distances)",
     UNIT3 + "; l = S.LHS(10, vlim); l.random_state = np.random.PCG64(1).state; X = rng.random((2000, 3000))"
     + GIVEN_START, "l._optimize_exact_se(X, t0=0, outer_loop=1, inner_loop=1)"),
    ("LHS(2000, 1500 vars).generate_samples() (the cached distances)",
     "l = S.LHS(2000, np.array([[0.0, 1.0]] * 1500))" + GIVEN_START, "l.generate_samples()"),
    ("KernelWeightedAverage(math.dist).predict, 5e6 rows",
     "m = P.KernelWeightedAverage(kw_calculator=math.dist); m.fit(rng.random((5_000_000, 2)), rng.random(5_000_000))",
     "m.predict(np.zeros(2))"),
    ("KernelRidgeRegression(math.dist).fit, 2000 rows", "m = P.KernelRidgeRegression(kw_calculator=math.dist)",
     "m.fit(rng.random((2000, 2)), rng.random(2000))"),
    ("GPWithMixedKernel(math.dist).fit, 2000 rows", "m = P.GPWithMixedKernel(kw_calculator=math.dist)",
     "m.fit(rng.random((2000, 2)), rng.random(2000))"),
    ("KNNKernelWeighted(math.dist, k=2e6).predict, 2e6 rows",
     "m = P.KNNKernelWeighted(k=2_000_000, kw_calculator=math.dist); "
     "m.fit(rng.random((2_000_000, 2)), rng.random(2_000_000))",
     "m.predict(np.full(2, 0.5))"),
    ("KDTree.query(k=3e6), 3e6 points", "t = P.KDTree(rng.random((3_000_000, 2)), rng.random(3_000_000))",
     "t.query(np.full(2, 0.5), k=3_000_000)"),
    ("KDTree.query(k=2e6) after every label changed, 2e6 points",
     "t = P.KDTree(rng.random((2_000_000, 2)), rng.random(2_000_000)); t.query(np.zeros(2), 1); s = [t.root]\n"
     "while s:\n    n = s.pop()\n    if n is not None: n.label = 0.5; s += [n.left, n.right]",
     "t.query(np.full(2, 0.5), k=2_000_000)"),
    ("KDTree.query, tree read anew, 2e6 points",
     "t = P.KDTree(rng.random((2_000_000, 2)), rng.random(2_000_000)); t.query(np.zeros(2), 1); r = t.root; "
     "t.root = P.KDNode(r.point, r.label, r.axis, r.index, r.left, r.right)",
     "t.query(np.full(2, 0.5))"),
    ("AdaptiveEnsemble.update_weights, members in C, 9e5 points",
     "from types import SimpleNamespace; row = tuple(np.linspace(0.0, 1.0, 5000).tolist()); "
     "m = P.AdaptiveEnsemble([SimpleNamespace(predict=sum)] * 2); xs = [row] * 900_000",
     "m.update_weights(xs, np.zeros(len(xs)))"),
    # The kernel's factorisations (LAPACK's own long calls) are made in the
    # setup: the call is the kernel rows, d * d of work per point.
    ("TPE._get_density([Gaussian]), 2000 variables",
     "V = rng.random((1000, 2000)); k = K.Gaussian(data=V); k._native_args(); c = rng.random(2000)",
     "S.TPE._get_density([k], c, V)"),
    # Twenty thousand inducing points set in the kernel's geometry cache (the
    # class picks ten): each point of one variable is costly.
    ("TPE._get_density([SparseGpFitc]), 20,000 inducing points",
     "k = K.SparseGpFitc(data=rng.random((50, 1))); g = k._geometry(); z = rng.normal(size=(20_000, 1)); "
     "k._geom = g[:4] + ((g[2], 1.0, None, z, rng.random(20_000)),); V = rng.random((120_000, 1)); c = np.full(1, 0.5)",
     "S.TPE._get_density([k], c, V)"),
    # The clipping of every stored point, after the walk's or the swarm's
    # draws (the last fifth or so of the call; 4 GB and 2.4 GB of points).
    # On a busy machine the calls' times vary by a fifth from run to run:
    # the signal comes ever later, until a run ends before it.
    ("TunableSA.resample(5), 1e8 walk steps x 5 variables (the clipping after the walk)",
     "data = rng.random((6, 5)); sa = S.TunableSA(data, data, data[0], 0, np.array([[0.0, 1.0]] * 5), "
     "weights=[1.0] * 5); sa.n_s = 100_000_000", "sa.resample(5)", (0.7, 0.75, 0.8, 0.85, 0.9, 0.95)),
    ("TunablePSS.resample(5), 2000 particles x 30,000 iterations x 5 variables (the clipping after the swarm)",
     "data = rng.random((6, 5)); p = S.TunablePSS(data, data, data[0], 0, np.array([[0.0, 1.0]] * 5), "
     "num_particles=2000, max_iter=30_000, weights=[1.0] * 5)", "p.resample(5)", (0.7, 0.75, 0.8, 0.85, 0.9, 0.95)),
    # All of the swarm's points as the result: their copy into the new array
    # (760 MB of pages first touched there) is the last half of the call.
    ("TunablePSS.particle_swarm_sampling(None), 2000 particles x 10,000 iterations x 5 variables (the copy)",
     "data = rng.random((6, 5)); p = S.TunablePSS(data, data, data[0], 0, np.array([[0.0, 1.0]] * 5), "
     "num_particles=2000, max_iter=10_000, weights=[1.0] * 5)", "p.particle_swarm_sampling(None)",
     (0.7, 0.75, 0.8, 0.85, 0.9, 0.95)),
    # NumPy's global generator drawn from by three daemon threads' swarms,
    # each holding it for its whole run but for moments at its polls: the
    # call waits for it at its start and at each of its own polls.
    ("TunablePSS.resample(5), 2000 particles x 3000 iterations, the generator shared with 3 swarm threads",
     SWARMS + "; p = S.TunablePSS(data, y, data[0], 0, vlim, num_particles=2000, max_iter=3000, weights=[1.0] * 3)",
     "p.resample(5)"),
    ("TunableSA.resample(5), 3e6 walk steps, the generator shared with 3 swarm threads",
     SWARMS + "; sa = S.TunableSA(data, y, data[0], 0, vlim, weights=[1.0] * 3); sa.n_s = 3_000_000",
     "sa.resample(5)"),
    # A generator seeded for each row.
    ("TunableSA.resample_multidimensional_variables, 2e6 x 5",
     "V = rng.random((2_000_000, 5)); data = rng.random((6, 5)); "
     "sa = S.TunableSA(data, data, data[0], 0, np.array([[0.0, 1.0]] * 5), weights=[1.0] * 5)",
     "sa.resample_multidimensional_variables(V, np.ones(5), 2_000_000)"),
    # The table of level values, before the rows (after the level allocation
    # of two hundred million steps in the second).
    ("FullFactorial(3e8, 1 variable).generate_samples() (the level values)",
     "ff = S.FullFactorial(300_000_000, None, 0, np.array([[0.0, 1.0]]))", "ff.generate_samples()"),
    ("FullFactorial(2e8, weights [1, 1e-9]).generate_samples() (the level values)",
     "ff = S.FullFactorial(200_000_000, [1.0, 1e-9], 0, np.array([[0.0, 1.0]] * 2))", "ff.generate_samples()",
     (0.15, 0.2, 0.25)),
]


def whole_time(setup, call):
    """Seconds the call takes uninterrupted, in a fresh interpreter."""
    proc = run(PRELUDE + setup + "\nimport time\nt0 = time.monotonic()\n" + call
               + "\nprint(time.monotonic() - t0)", timeout=TIMEOUT)
    assert proc.returncode == 0, f"the call failed: {proc.stderr.strip().splitlines()[-1:]}"
    return float(proc.stdout.split()[-1])


def measure(setup, call, at=None):
    try:
        if at is None:
            return f"{ctrl_c_delay(PRELUDE + setup, call, delay=DELAY, timeout=TIMEOUT):.3f}"
        whole = whole_time(setup, call)
        delays = []
        for f in at:
            try:
                delays.append(ctrl_c_delay(PRELUDE + setup, call, delay=f * whole, timeout=TIMEOUT))
            except AssertionError:  # this run went faster than the first, and finished before the signal
                break
        return f"{max(delays):.3f}" if delays else "every run finished before the signal"
    except subprocess.TimeoutExpired:
        return f"no answer in {TIMEOUT} s"
    except AssertionError as e:  # the call finished before the signal, or failed
        return str(e).splitlines()[-1][:120]


def name(case):
    if len(case) < 4:
        return case[0]
    return f"{case[0]}, signal at {'/'.join(f'{f:.0%}' for f in case[3])}"


def main():
    pick = sys.argv[sys.argv.index("-k") + 1] if "-k" in sys.argv else ""
    rows = [(name(case), measure(*case[1:])) for case in CASES if pick in case[0]]
    table("Ctrl-C during long calls", f"seconds from SIGINT (sent {DELAY} s into the call, or at the fractions of "
          "its uninterrupted time shown, the longest delay of those) to KeyboardInterrupt in the caller; one run "
          "each (at each fraction)", ["call", "late by (s)"], rows)


if __name__ == "__main__":
    main()
