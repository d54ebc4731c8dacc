"""Timing of BayesianActiveSampling.resample against the step-by-step sampler
of tests/oracles/bayesian.py, run in the same process on the same points with
the same seeds.

The step-by-step sampler is the same algorithm written out in Python: it uses
the library's own surrogate models and kernel objects, and the models call its
combined kernel once per pair of points, as the algorithm is written.

    python bench/bench_bayesian.py
"""
import os

# The ensemble solves one 180 x 180 system per call; on a shared machine a
# multithreaded BLAS can spend longer waiting for its threads than the whole
# rest of a native run.  One thread, for both columns alike.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import contextlib  # noqa: E402
import io  # noqa: E402
import random  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import _common  # noqa: E402, F401  (before the oracles)
from oracles.bayesian import BayesianOracle  # noqa: E402
from Zorvane.samplers import BayesianActiveSampling  # noqa: E402

N, D, SIZE = 200, 5, 10


def problem(seed):
    rng = np.random.default_rng(seed)
    X = rng.random((N, D))
    f = np.sum((X - 0.3) ** 2, axis=1) + 0.2 * np.sin(6 * X[:, 0])
    return X, f, np.array([[0.0, 1.0]] * D)


def timed(cls, table, seed, repeat):
    """Best time of `repeat` resample(SIZE) calls, each on a new sampler, and the points."""
    X, f, vlim = problem(seed)
    best, out = float("inf"), None
    for _ in range(repeat):
        s = cls(X, f, SIZE, vlim, kernel_type=dict(table), h=[0.1] * D)  # seeds the split
        random.seed(seed)
        with contextlib.redirect_stdout(io.StringIO()):
            t = time.perf_counter()
            out = s.resample(SIZE)
            best = min(best, time.perf_counter() - t)
    return best, out


def main():
    tables = [{"Gaussian": 1}, {"Gaussian": 1, "Laplace": 1}, {"Epanechnikov": 2, "GaussianRBF": 1, "Cauchy": 1}]
    print(f"resample({SIZE}) on {N} evaluated points in {D} variables")
    print(f"{'kernel table':<52}{'ours [s]':>10}{'step-by-step [s]':>18}{'speed-up':>10}  same points")
    for i, table in enumerate(tables):
        ours, a = timed(BayesianActiveSampling, table, i, 5)
        ref, b = timed(BayesianOracle, table, i, 1)
        same = "yes" if np.array_equal(a, b) and len(a) else "NO"
        print(f"{str(table):<52}{ours:>10.3f}{ref:>18.3f}{ref / ours:>9.0f}x  {same} ({len(a)} points)")
    print("legend: ours = BayesianActiveSampling.resample, whose surrogate models weigh runs of pairs "
          "natively; step-by-step = tests/oracles/bayesian.py, the same algorithm in Python, its models "
          "calling the combined kernel once per pair; best of 5 runs (ours) and one run (step-by-step), "
          "same seeds; BLAS on one thread; bar: at least 20x, same points.")


if __name__ == "__main__":
    main()
