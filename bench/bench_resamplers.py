"""The density-guided resamplers beside a step-by-step NumPy run of the same algorithms (tests/oracles),
from the same global seed: both must give the same points.

Run with the package importable, e.g. python bench/bench_resamplers.py
"""
import numpy as np
from _common import best_of

import Zorvane.samplers as S
from oracles import resamplers as O

D = 5


def problem(n, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.uniform(-1.0, 2.0, (n, D))
    y = np.column_stack([(data ** 2).sum(axis=1), data[:, 0]])
    return data, y, data[n // 2].copy(), np.array([[-1.0, 2.0]] * D)


def timed(fn, repeats, seed=7):
    return best_of(fn, repeats, setup=lambda: np.random.seed(seed))


def main():
    rows = []
    data, y, x, vlim = problem(200)
    ours, ref = S.TunablePSS(data, y, x, 11, vlim), O.TunablePSS(data, y, x, 11, vlim)
    rows.append(("TunablePSS.resample(2000), 100 particles x 100 iterations",
                 timed(lambda: ours.resample(2000), 5), timed(lambda: ref.resample(2000), 2)))
    data, y, x, vlim = problem(5000)
    ours, ref = S.TunableSA(data, y, x, 11, vlim), O.TunableSA(data, y, x, 11, vlim)
    rows.append(("TunableSA.resample(), 5000 points (5000-step walk)",
                 timed(lambda: ours.resample(), 5), timed(lambda: ref.resample(), 2)))
    data, y, x, vlim = problem(500)
    ours, ref = S.ActiveSampling(data, 1000, vlim, seed=3), O.ActiveSampling(data, 1000, vlim, seed=3)
    rows.append(("ActiveSampling.resample(1000), 500 points, 5 variables",
                 timed(lambda: ours.resample(1000), 3), timed(lambda: ref.resample(1000), 3)))
    ours, ref = (S.ActiveSampling(data[:, :3], 1000, vlim[:3], seed=3),
                 O.ActiveSampling(data[:, :3], 1000, vlim[:3], seed=3))
    rows.append(("ActiveSampling.resample(1000), 500 points, 3 variables",
                 timed(lambda: ours.resample(1000), 3), timed(lambda: ref.resample(1000), 3)))

    print(f"d = {D}; best wall time of several runs, NumPy's global generator seeded alike before each run")
    print(f"{'call':58s} {'ours [ms]':>10s} {'step-by-step [ms]':>18s} {'speed-up':>9s} {'same points':>12s}")
    for name, (t_ours, a), (t_ref, b) in rows:
        same = a.shape == b.shape and np.array_equal(a, b)
        print(f"{name:58s} {t_ours * 1e3:10.2f} {t_ref * 1e3:18.2f} {t_ref / t_ours:8.1f}x {str(same):>12s}")
    print("legend: ours = Zorvane.samplers; step-by-step = tests/oracles/resamplers.py, the same algorithms one "
          "NumPy/Python step at a time with the same mends; same points = equal arrays from equal seeds")


if __name__ == "__main__":
    main()
