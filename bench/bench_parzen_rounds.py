"""Counts the proposals of a caller's BiTPE loop that repeat a point already
evaluated, with the kernels' noise started as the kernels start it (from the
points each is built on) and, for comparison, with every kernel started at
one fixed generator (numpy.random.default_rng(0)).

    PYTHONPATH=<site with Zorvane> python bench/bench_parzen_rounds.py

The loop: Branin on [-5, 10] x [0, 15], ten points of LHS(10, vlim) to start
(its "randomness" option set to each of STARTS seeds in turn); each round orders the points by value, takes the best quarter as the good
points (rounded down or up) and the rest as the bad ones, builds
BiTPE(..., n_r=6, vlim=vlim), evaluates what resample() returns and appends
it.  Bandwidths tuned by the kernels, or fixed by the caller (h = 0.5).
"""
import numpy as np

from _common import table  # noqa: E402

from Zorvane.samplers import LHS, BiTPE  # noqa: E402

VLIM = np.array([[-5.0, 10.0], [0.0, 15.0]])
ROUNDS, N_R, STARTS = 10, 6, 20


def branin(X):
    x1, x2 = X[:, 0], X[:, 1]
    b, c, t = 5.1 / (4 * np.pi ** 2), 5 / np.pi, 1 / (8 * np.pi)
    return (x2 - b * x1 ** 2 + c * x1 - 6) ** 2 + 10 * (1 - t) * np.cos(x1) + 10


def loop(n_good, h, fixed_start, randomness):
    """(evaluations, repeats inside the box in rounds with a new good set,
    repeats inside in rounds with the round before's good set, repeats on the
    box's edge, rounds with the round before's good set) of one loop."""
    design = LHS(10, VLIM)
    design.options["randomness"] = randomness
    X = design.generate_samples()
    f = branin(X)
    counts = np.zeros(5, dtype=int)
    previous = None
    for _ in range(ROUNDS):
        order = np.argsort(f)
        good, bad = order[:n_good(len(X))], order[n_good(len(X)):]
        same_good = previous is not None and np.array_equal(previous, X[good])
        counts[4] += same_good
        previous = X[good]
        s = BiTPE(X[good], f[good], X[bad], f[bad], n_r=N_R, vlim=VLIM, h=h)
        if fixed_start:
            for k in s.good_kernel + s.bad_kernel:
                k.rng = np.random.default_rng(0)
        for row in s.resample():
            if np.any(np.all(X == row, axis=1)):
                if np.any((row == VLIM[:, 0]) | (row == VLIM[:, 1])):
                    counts[3] += 1
                else:
                    counts[2 if same_good else 1] += 1
            X = np.vstack([X, row])
            f = np.append(f, branin(row[None, :]))
    counts[0] = len(X) - 10
    return counts


def main():
    rows = []
    for split, n_good in (("floor(n/4)", lambda n: n // 4), ("ceil(n/4)", lambda n: -(-n // 4))):
        for bw, h in (("tuned", None), ("h=0.5", [0.5, 0.5])):
            for start, fixed in (("fixed", True), ("from inputs", False)):
                runs = [loop(n_good, h, fixed, r) for r in range(STARTS)]
                rows.append((split, bw, start, *np.sum(runs, axis=0)))
    table(f"BiTPE rounds on Branin: {ROUNDS} rounds of n_r={N_R}, from {STARTS} start designs (totals)",
          "good = the best quarter of the n points so far; start = where every kernel's noise generator starts "
          "(fixed: default_rng(0) for all, from inputs: derived from the kernel's class, points and weights); "
          "evals = points proposed and evaluated; repeats = proposals equal to a point evaluated before: inside "
          "the box in a round whose good set is new, inside the box in a round whose good set equals the round "
          "before's (equal good kernels and the same default seed: equal candidates), or on the box's edge "
          "(clipped onto a limit); same good = rounds whose good set equals the round before's",
          ["good", "bandwidth", "start", "evals", "repeats (new good)", "repeats (same good)", "repeats on edge",
           "same good"], rows)


if __name__ == "__main__":
    main()
