"""RS beside NumPy's own seed + rand, and Halton (both paths) beside SciPy's
unscrambled Halton, side by side in one process.

    PYTHONPATH=<install dir> python bench/bench_halton_rs.py [--quick]

Times are the best of several runs.  Every table has a legend line.
"""
import sys

import numpy as np
from _common import best_of, table
from scipy.stats import qmc

from Zorvane.samplers import RS, Halton

D = 10
QUICK = "--quick" in sys.argv


def interleaved(a, b, repeats):
    """Best times of a and b, run alternately so that both see the same machine."""
    ta = tb = float("inf")
    for _ in range(repeats):
        ta = min(ta, best_of(a, 1)[0])
        tb = min(tb, best_of(b, 1)[0])
    return ta, tb


def rs_rows():
    rows = []
    unit = np.array([[0.0, 1.0]] * D)
    for n in ([10 ** 3, 10 ** 5] if not QUICK else [10 ** 4]):
        sampler = RS(n, unit, {"randomness": 1})

        def numpy_draws():
            np.random.seed(1)
            return np.random.rand(n, D)

        assert np.array_equal(sampler.generate_samples(), numpy_draws())  # the same output
        reps = 200 if n <= 10 ** 3 else 30
        t_ours, t_np = interleaved(sampler.generate_samples, numpy_draws, reps)
        r = t_ours / t_np
        rows.append((f"{n:>7} x {D}", f"{t_ours * 1e3:.3f}", f"{t_np * 1e3:.3f}", f"{r:.2f}",
                     "met" if r <= 1.3 else "NOT met"))
    return rows


def halton_rows():
    rows = []
    vlim = np.array([[0.0, 1.0]] * D)
    # The digit path starts at index 0 like SciPy's sequence: the same points.
    assert np.allclose(Halton(1000, vlim).generate_samples(), qmc.Halton(d=D, scramble=False).random(1000),
                       rtol=0, atol=1e-15)
    for n in ([10 ** 5, 10 ** 6] if not QUICK else [10 ** 5]):
        reps = 5 if n >= 10 ** 6 else 15
        digit, scipy_t = interleaved(lambda: Halton(n, vlim).generate_samples(),
                                     lambda: qmc.Halton(d=D, scramble=False).random(n), reps)
        vdc, _ = best_of(lambda: Halton(n, vlim, is_ham=False).generate_samples(), reps)
        ahead = scipy_t / digit
        target = ("met" if ahead >= 2.0 else "NOT met") if n >= 10 ** 6 else "-"
        rows.append((f"{n:>8} x {D}", f"{digit * 1e3:.1f}", f"{vdc * 1e3:.1f}", f"{scipy_t * 1e3:.1f}",
                     f"{ahead:.2f}", target))
    return rows


def main():
    print(f"Python {sys.version.split()[0]}, NumPy {np.__version__}")
    table("RS, seeded, unit limits (target: Zorvane/NumPy <= 1.3 with the same output)",
          "points x variables; Zorvane RS(n, limits, {'randomness': 1}).generate_samples() ms; "
          "numpy.random.seed(1) then numpy.random.rand(n, d) ms (the same numbers); Zorvane/NumPy; target",
          ["design", "Zorvane", "NumPy seed+rand", "Z/NumPy", "target"], rs_rows())
    table("Halton, unit limits (target: at least 2x ahead of SciPy at 10^6 points)",
          "points x variables; Zorvane Halton default (digit) path ms; Zorvane van der Corput path ms; "
          "scipy.stats.qmc.Halton(d, scramble=False).random(n) ms; SciPy/Zorvane (digit path); target",
          ["design", "Zorvane digit", "Zorvane vdC", "SciPy", "SciPy/Z", "target"], halton_rows())


if __name__ == "__main__":
    main()
