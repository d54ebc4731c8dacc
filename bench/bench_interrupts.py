"""How soon long calls answer Ctrl-C: each call runs in a fresh interpreter,
which this script sends SIGINT a moment after the call starts (from outside:
a native loop holding the interpreter lock would keep a thread of the child
from sending it in time), and the child reports when KeyboardInterrupt
reached the caller, on the same monotonic clock.

Run with the package importable, e.g. python bench/bench_interrupts.py
(`-k text` runs only the cases whose name holds the text).
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

from _common import table

DELAY = 0.5      # seconds from the start of the call to the signal
TIMEOUT = 300    # a case that has not answered by then is reported as such

CHILD = """
import math, signal, sys, time
import numpy as np
import Zorvane.samplers as S
import Zorvane.predictors as P
import Zorvane.kernels as K
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(0)
{setup}
print("start", flush=True)
start = time.monotonic()
try:
    {call}
    print("finished", time.monotonic() - start, flush=True)
except KeyboardInterrupt:
    print("stopped", time.monotonic(), flush=True)
"""

UNIT3 = "vlim = np.array([[0.0, 1.0]] * 3)"

# (name, setup, call)
CASES = [
    ("LHS._phi_p, 60,000 x 3", UNIT3 + "; X = rng.random((60_000, 3)); l = S.LHS(10, vlim)", "l._phi_p(X)"),
    ("LHS(40000, 3 vars).generate_samples()", UNIT3 + "; l = S.LHS(40_000, vlim)", "l.generate_samples()"),
    ("LHS.lhs(2, samples=60_000_000)", UNIT3 + "; l = S.LHS(10, vlim)", "l.lhs(2, samples=60_000_000)"),
    ("_optimize_exact_se, 2000 x 3, jj=3,000,000", UNIT3 + "; l = S.LHS(10, vlim); l.random_state = np.random.PCG64(1).state; X = rng.random((2000, 3))",
     "l._optimize_exact_se(X, t0=0, outer_loop=1, inner_loop=1, jj=3_000_000)"),
    ("_optimize_exact_se, 100,000 x 3, jj=3000", UNIT3 + "; l = S.LHS(10, vlim); l.random_state = np.random.PCG64(1).state; X = rng.random((100_000, 3))",
     "l._optimize_exact_se(X, t0=0, outer_loop=1, inner_loop=1, jj=3000)"),
    ("_optimize_exact_se, 2000 x 3000", UNIT3 + "; l = S.LHS(10, vlim); l.random_state = np.random.PCG64(1).state; X = rng.random((2000, 3000))",
     "l._optimize_exact_se(X, t0=0, outer_loop=1, inner_loop=1)"),
    ("LHS(2000, 1500 vars).generate_samples()", "l = S.LHS(2000, np.array([[0.0, 1.0]] * 1500))",
     "l.generate_samples()"),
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
    ("TPE._get_density([Gaussian]), 2000 variables",
     "V = rng.random((1000, 2000)); k = K.Gaussian(data=V); c = rng.random(2000)",
     "S.TPE._get_density([k], c, V)"),
]


def measure(setup, call):
    code = CHILD.format(setup=setup, call=call)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        if proc.stdout.readline().strip() != "start":
            return "failed: " + (proc.communicate()[1].strip().splitlines() or ["?"])[-1]
        time.sleep(DELAY)
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return f"no answer in {TIMEOUT} s"
    words = out.split()
    if len(words) < 2:
        return "failed: " + (err.strip().splitlines() or ["?"])[-1]
    if words[0] == "finished":
        return f"finished before the signal ({float(words[1]):.2f} s)"
    return f"{float(words[1]) - sent:.3f}"


def main():
    pick = sys.argv[sys.argv.index("-k") + 1] if "-k" in sys.argv else ""
    rows = [(name, measure(setup, call)) for name, setup, call in CASES if pick in name]
    table("Ctrl-C during long calls", f"seconds from SIGINT (sent {DELAY} s into the call) to KeyboardInterrupt "
          "in the caller; one run each", ["call", "late by (s)"], rows)


if __name__ == "__main__":
    main()
