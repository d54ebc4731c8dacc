"""Halton (both paths) and RS beside SciPy's unscrambled Halton and NumPy's rand.

Run with the package importable, e.g. PYTHONPATH=<site> python bench/bench_halton_rs.py
"""
import os
import time

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np
from scipy.stats import qmc

from Zorvane.samplers import RS, Halton

D = 10
SIZES = [10 ** 3, 10 ** 5]


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    vlim = np.array([[0.0, 1.0]] * D)
    rows = []
    for n in SIZES:
        reps = 20 if n <= 10 ** 3 else 5
        cases = [
            ("Halton, digit path", lambda: Halton(n, vlim).generate_samples()),
            ("Halton, van der Corput path", lambda: Halton(n, vlim, is_ham=False).generate_samples()),
            ("scipy qmc.Halton(scramble=False)", lambda: qmc.Halton(d=D, scramble=False).random(n)),
            ("RS (seeded)", lambda: RS(n, vlim, {"randomness": 1}).generate_samples()),
            ("numpy.random.rand", lambda: np.random.rand(n, D)),
        ]
        for name, fn in cases:
            rows.append((name, n, best_of(fn, reps)))
    # Same points as SciPy's sequence (which starts at index 0, like the digit path)?
    same = np.allclose(Halton(1000, vlim).generate_samples(), qmc.Halton(d=D, scramble=False).random(1000),
                       rtol=0, atol=1e-15)
    print(f"d = {D}; best time of several runs")
    print(f"{'design':36s} {'n':>8s} {'time [ms]':>12s} {'points/s':>14s}")
    for name, n, t in rows:
        print(f"{name:36s} {n:8d} {t * 1e3:12.3f} {n / t:14.3e}")
    print(f"digit path equals SciPy's unscrambled Halton for n = 1000 (to 1e-15): {same}")


if __name__ == "__main__":
    main()
