"""The density-guided resamplers beside a step-by-step NumPy run of the same algorithms (tests/oracles),
from the same global seed: both must give the same points.

Run with the package importable, e.g. python bench/bench_resamplers.py
"""
import threading
import time

import numpy as np
from _common import best_of, table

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
    long_walks()
    other_threads()


def long_walks():
    # With the default cooling (0.99 from 100) the temperature is subnormal from about 71,000 steps on, where
    # -1 / T is -inf: a long walk must cost the same per step on both sides of that point.
    data, y, x, vlim = problem(20)
    rows = []
    for steps in (70_000, 71_200, 200_000, 1_000_000):
        ours, ref = S.TunableSA(data, y, x, 11, vlim), O.TunableSA(data, y, x, 11, vlim)
        ours.n_s = ref.n_s = steps
        t_ours, a = timed(lambda: ours.simulated_annealing_sampling(6), 3)
        t_ref, b = timed(lambda: ref.simulated_annealing_sampling(6), 1)
        rows.append((f"{steps:,}", f"{t_ours * 1e3:.1f}", f"{t_ours / steps * 1e9:.0f}", f"{t_ref * 1e3:.0f}",
                     str(np.array_equal(a, b))))
    table("TunableSA walk with the default temperatures, past the point where the temperature is subnormal",
          "steps = n_s; ours = Zorvane.samplers (best of 3), its time per step in ns; step-by-step = "
          "tests/oracles/resamplers.py (one run); same points = equal arrays from equal seeds",
          ["steps", "ours [ms]", "ours per step [ns]", "step-by-step [ms]", "same points"], rows)


def longest_stall(call):
    """The call's wall time and the longest gap between two ticks of a Python thread that ticks every
    millisecond meanwhile: how long the call kept every other thread waiting at a stretch."""
    ticks, done = [], threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.05)
    t0 = time.perf_counter()
    call()
    t1 = time.perf_counter()
    done.set()
    t.join()
    inside = [v for v in ticks if t0 <= v <= t1]
    edges = [t0] + inside + [t1]
    return t1 - t0, max(b - a for a, b in zip(edges, edges[1:]))


def other_threads():
    data, y, x, vlim = problem(200)
    rows = []
    pss = S.TunablePSS(data, y, x, 11, vlim, num_particles=1000, max_iter=5000)
    np.random.seed(7)
    wall, stall = longest_stall(lambda: pss.particle_swarm_sampling(10))
    rows.append(("TunablePSS swarm, 1,000 particles x 5,000 iterations", f"{wall * 1e3:.0f}", f"{stall * 1e3:.1f}"))
    sa = S.TunableSA(data, y, x, 11, vlim, cooling_rate=1.0)
    sa.n_s = 3_000_000
    np.random.seed(7)
    wall, stall = longest_stall(lambda: sa.simulated_annealing_sampling(10))
    rows.append(("TunableSA walk, 3,000,000 steps at a constant temperature", f"{wall * 1e3:.0f}", f"{stall * 1e3:.1f}"))
    table(f"Other threads during a long native run (d = {D})",
          "call = one native run; longest stall = the longest time a Python thread that ticks every millisecond "
          "waited for the interpreter lock meanwhile (the call's own time when it holds the lock throughout)",
          ["call", "call [ms]", "longest stall [ms]"], rows)


if __name__ == "__main__":
    main()
