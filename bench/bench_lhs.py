"""Times the default LHS design against the step-by-step NumPy/SciPy search
and SciPy's own optimised Latin hypercube, and prints the quality of each.

    PYTHONPATH=<site with Zorvane> python bench/bench_lhs.py

Columns: milliseconds per design (best of several runs for the fast ones),
phi_p (p = 10, smaller is better) and the smallest distance between two
points (larger is better), all in the unit cube.
"""
import os
import sys
import time

import numpy as np
from scipy.spatial.distance import pdist
from scipy.stats import qmc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from oracles import lhs as lhs_reference  # noqa: E402

from Zorvane.samplers import LHS  # noqa: E402

SIZES = [(50, 5), (100, 10), (200, 20)]


def best_time(fn, repeat):
    times = []
    out = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times) * 1e3, out


def quality(design):
    d = pdist(design)
    return (d ** -10.0).sum() ** 0.1, d.min()


def main():
    quick = "--quick" in sys.argv
    header = (f"{'ns x nx':>9} | {'LHS ms':>8} {'phi_p':>8} {'min d':>7} | {'reference ms':>12} {'speed-up':>8}"
              f" {'same':>5} | {'scipy random-cd ms':>18} {'phi_p':>8} {'min d':>7}")
    print(header)
    print("-" * len(header))
    for ns, nx in SIZES:
        vlim = np.array([[0.0, 1.0]] * nx)
        sampler = LHS(ns, vlim)
        ours_ms, ours = best_time(sampler.generate_samples, 5)
        ref_ms, (ref, _) = best_time(lambda: lhs_reference.default_design(ns, vlim), 1)
        sp_ms, sp = best_time(lambda: qmc.LatinHypercube(d=nx, optimization="random-cd", seed=10000).random(ns),
                              1 if quick else 3)
        phi_o, min_o = quality(ours)
        phi_s, min_s = quality(sp)
        same = "yes" if np.array_equal(ours, ref) else "NO"
        print(f"{ns:>4} x {nx:<2} | {ours_ms:8.2f} {phi_o:8.4f} {min_o:7.4f} | {ref_ms:12.1f} {ref_ms / ours_ms:7.0f}x"
              f" {same:>5} | {sp_ms:18.2f} {phi_s:8.4f} {min_s:7.4f}")


if __name__ == "__main__":
    main()
