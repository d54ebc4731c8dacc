"""The default LHS design timed beside the step-by-step NumPy/SciPy search
(tests/oracles/lhs.py), SciPy's own optimised Latin hypercube, and the
arithmetic bound of the search, with the quality of each design; then large
designs (10,000 and 30,000 points) beside SciPy's, with time and peak memory.

    PYTHONPATH=<site with Zorvane> python bench/bench_lhs.py [--quick] [--large-only]

Every table has a legend line.  Times are the best of several runs (one run
for the large designs).  Peak memory is the resident peak of a fresh
interpreter per case (its own high-water mark), so no case pays for
another's.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np
from scipy.spatial.distance import pdist
from scipy.stats import qmc

from _common import best_of, table  # noqa: E402
from oracles import lhs as lhs_reference  # noqa: E402

from Zorvane.samplers import LHS  # noqa: E402

SIZES = [(50, 5), (100, 10), (200, 20)]


def quality(design):
    d = pdist(design)
    return (d ** -10.0).sum() ** 0.1, d.min()


# --- the arithmetic bound -------------------------------------------------------
#
# What the search cannot do without, counted from its own run, at this
# machine's rates:
# - every trial exchange of every inner step is screened: per other row, 32
#   additions and multiplications (the moved rows' squared distances, their
#   fifth powers by products, one reciprocal by an approximation and two
#   Newton steps, the terms and their running sums);
# - the chosen trial of every step is evaluated exactly: per other row, 14
#   additions and multiplications, 2 square roots and 2 powers d ** -10;
# - every accepted step computes its two rows' distances afresh: per other
#   row and row, 3 additions and multiplications per coordinate, a square
#   root and a power.
# Additions and multiplications are counted at the vector units' peak (16
# double operations a cycle with AVX-512 or two 256-bit pipes each for
# multiplying and adding, 8 with AVX2, 4 otherwise) at the clock the system
# reports; square roots and powers at the rate of NumPy's own vector loops
# over data in cache (the powers must be NumPy's, to the last bit).

def clock_ghz():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.lower().startswith("cpu mhz"):
                    return float(line.split(":")[1]) / 1000.0
    except OSError:
        pass
    return 3.0


def vector_ops_per_cycle():
    try:
        features = np._core._multiarray_umath.__cpu_features__
    except AttributeError:
        return 4
    return 16 if features.get("AVX512F") else 8 if features.get("AVX2") else 4


def per_element(op):
    rng = np.random.default_rng(0)

    def timed(n, reps=3000):
        a, out = rng.random(n) + 0.5, np.empty(n)
        best = float("inf")
        for _ in range(7):
            t0 = time.perf_counter()
            for _ in range(reps):
                op(a, out)
            best = min(best, (time.perf_counter() - t0) / reps)
        return best

    return (timed(6144) - timed(2048)) / 4096  # the per-call cost cancels


def arithmetic_bound(sampler, ns, nx, rates):
    ops_per_ns, t_sqrt, t_pow = rates
    outer, inner, jj = min(int(1.5 * nx), 30), min(20 * nx, 100), 20
    start = sampler.lhs(nx, ns, criterion=None, random_state=sampler.random_state)
    _, hist = sampler._optimize_exact_se(start, outer_loop=outer, inner_loop=inner, jj=jj, tol=0.001, p=10,
                                         return_hist=True)
    steps, accepted, m = outer * inner, round(sum(hist["proba"])), ns - 2
    screening = steps * jj * m * 32 / ops_per_ns
    exact = steps * m * (14 / ops_per_ns + 2 * t_sqrt + 2 * t_pow)
    refresh = accepted * 2 * (ns - 1) * (3 * nx / ops_per_ns + t_sqrt + t_pow)
    return (screening + exact + refresh) * 1e-9, steps, accepted


# --- large designs, one fresh interpreter per case ---------------------------------
#
# The child imports what its case needs, notes its resident peak, builds the
# design and notes the peak again; the quality is measured after that, with
# the library's own phi_p and smallest distance (neither holds all pairs).

LARGE = [(10_000, 3), (30_000, 3)]

LARGE_CASE = r"""
import json, resource, sys, time
import numpy as np

def peak_mib():
    # Linux carries the parent's peak over into ru_maxrss across fork and
    # exec; the high-water mark of this process's own memory map does not.
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 2**10
    except OSError:
        pass
    r = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return r / 2**20 if sys.platform == "darwin" else r / 2**10  # bytes there, KiB elsewhere

which, ns, nx = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
vlim = np.array([[0.0, 1.0]] * nx)
if which == "zorvane":
    from Zorvane.samplers import LHS
    imports = peak_mib()
    t0 = time.perf_counter()
    design = LHS(ns, vlim).generate_samples()
else:
    from scipy.stats import qmc
    imports = peak_mib()
    t0 = time.perf_counter()
    design = qmc.LatinHypercube(d=nx, optimization="random-cd", seed=10000).random(ns)
seconds = time.perf_counter() - t0
peak = peak_mib()
from Zorvane.samplers import LHS
judge = LHS(2, vlim)
print(json.dumps({"seconds": seconds, "imports": imports, "peak": peak,
                  "phi_p": float(judge._phi_p(design)), "min_d": float(judge._min_pairwise_distance(design))}))
"""


def large_case(which, ns, nx):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", LARGE_CASE, which, str(ns), str(nx)], capture_output=True,
                         text=True, env=env)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def large_designs():
    rows = []
    for ns, nx in LARGE:
        z, sp = large_case("zorvane", ns, nx), large_case("scipy", ns, nx)
        cells = [f"{ns} x {nx}"]
        for r in (z, sp):
            cells += ["failed"] * 3 if r is None else [f"{r['seconds']:.2f}", f"{r['peak']:.0f}", f"{r['imports']:.0f}"]
        for r in (z, sp):
            cells += ["-"] * 2 if r is None else [f"{r['phi_p']:.2f}", f"{r['min_d']:.2e}"]
        rows.append(cells)
    table("Large default LHS designs, unit cube, one fresh interpreter per case",
          "points x variables; Zorvane LHS.generate_samples() s, its process's peak resident MiB, of which the "
          "imports alone MiB; the same three for scipy qmc.LatinHypercube(optimization='random-cd'); phi_p "
          "(p = 10, smaller is better) and smallest distance (larger is better) of Zorvane's and SciPy's designs",
          ["design", "Zorvane s", "peak MiB", "imports MiB", "SciPy s", "peak MiB", "imports MiB",
           "Z phi_p", "Z min d", "SciPy phi_p", "SciPy min d"], rows)


def main():
    quick = "--quick" in sys.argv
    print(f"Python {sys.version.split()[0]}, NumPy {np.__version__}")
    if "--large-only" in sys.argv:
        large_designs()
        return
    ghz, width = clock_ghz(), vector_ops_per_cycle()
    t_sqrt = per_element(lambda a, o: np.sqrt(a, out=o)) * 1e9
    t_pow = per_element(lambda a, o: np.power(a, -10.0, out=o)) * 1e9
    rates = (ghz * width, t_sqrt, t_pow)
    rows, quality_rows = [], []
    for ns, nx in SIZES:
        vlim = np.array([[0.0, 1.0]] * nx)
        sampler = LHS(ns, vlim)
        ours_t, ours = best_of(sampler.generate_samples, 5 if quick else 15)
        ref_t, (ref, _) = best_of(lambda: lhs_reference.default_design(ns, vlim), 1)
        sp_t, sp = best_of(lambda: qmc.LatinHypercube(d=nx, optimization="random-cd", seed=10000).random(ns),
                             1 if quick else 3)
        bound, steps, accepted = arithmetic_bound(sampler, ns, nx, rates)
        same = "yes" if np.array_equal(ours, ref) else "NO"
        ratio = ours_t / bound
        target = ("met" if ratio <= 1.6 else "NOT met") if (ns, nx) == (100, 10) else "-"
        rows.append((f"{ns} x {nx}", f"{ours_t * 1e3:.2f}", f"{bound * 1e3:.2f}", f"{ratio:.2f}", target,
                     f"{ref_t * 1e3:.0f}", f"{ref_t / ours_t:.0f}x", same, f"{sp_t * 1e3:.2f}",
                     f"{steps}/{accepted}"))
        phi_o, min_o = quality(ours)
        phi_s, min_s = quality(sp)
        quality_rows.append((f"{ns} x {nx}", f"{phi_o:.4f}", f"{min_o:.4f}", f"{phi_s:.4f}", f"{min_s:.4f}"))
    print(f"arithmetic bound model: {width} additions or multiplications per cycle at {ghz:.3f} GHz "
          f"({ghz * width:.1f} per ns); square root {t_sqrt:.3f} ns and power {t_pow:.3f} ns per value "
          "(NumPy's vector loops, measured here)")
    table("Default LHS (criterion ExactSE), unit cube (target at 100 x 10: Zorvane/bound <= 1.6, identical designs)",
          "points x variables; Zorvane LHS.generate_samples() ms; the arithmetic bound of the same search ms "
          "(see the model line); Zorvane/bound; target; step-by-step NumPy/SciPy oracle ms; oracle/Zorvane; "
          "identical design to the oracle; scipy qmc.LatinHypercube(optimization='random-cd') ms; inner steps/"
          "accepted steps of the search",
          ["design", "Zorvane", "bound", "Z/bound", "target", "oracle", "speed-up", "same", "SciPy random-cd",
           "steps/accepted"], rows)
    table("Design quality (unit cube)",
          "points x variables; Zorvane phi_p (p = 10, smaller is better); Zorvane smallest distance (larger is "
          "better); the same two for SciPy's random-cd design",
          ["design", "Z phi_p", "Z min d", "SciPy phi_p", "SciPy min d"], quality_rows)
    large_designs()


if __name__ == "__main__":
    main()
