"""Times BiTPE.resample(100) against the step-by-step NumPy sampler of the
same algorithm, and Optuna's TPE sampler as a peer.

    PYTHONPATH=<site with Zorvane> python bench/bench_parzen.py [--quick]

The history: 1000 points in the unit cube, valued by a shifted sphere; the
best 200 are the good points, the other 800 the bad ones.  With 10 variables
the sampler works in 3 reduced components.  Optuna (when installed) gets the
same 1000 points as finished trials and suggests one more.
"""
import sys
import time

import numpy as np

from _common import best_of  # noqa: E402
from oracles import parzen as literal  # noqa: E402

from Zorvane.samplers import BiTPE  # noqa: E402

try:
    import optuna
except ImportError:
    optuna = None

N_GOOD, N_BAD, SIZE = 200, 800, 100


def history(nd, seed=7):
    rng = np.random.default_rng(seed)
    X = rng.random((N_GOOD + N_BAD, nd))
    f = ((X - 0.3) ** 2).sum(axis=1)
    order = rng.permutation(len(X))
    X, f = X[order], f[order]
    rank = np.argsort(f)
    good, bad = np.sort(rank[:N_GOOD]), np.sort(rank[N_GOOD:])
    return X, f, (X[good], f[good], X[bad], f[bad]), np.array([[0.0, 1.0]] * nd)


def best_ms(fn, repeat):
    best, out = best_of(fn, repeat)
    return best * 1e3, out


def optuna_ms(X, f, repeat):
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    nd = X.shape[1]
    dists = {f"x{i}": optuna.distributions.FloatDistribution(0.0, 1.0) for i in range(nd)}
    trials = [optuna.trial.create_trial(params={f"x{i}": float(x[i]) for i in range(nd)}, distributions=dists,
                                        value=float(v)) for x, v in zip(X, f)]
    best = np.inf
    for r in range(repeat):
        study = optuna.create_study(sampler=optuna.samplers.TPESampler(seed=r))
        study.add_trials(trials)
        t = time.perf_counter()
        trial = study.ask()
        for i in range(nd):
            trial.suggest_float(f"x{i}", 0.0, 1.0)
        best = min(best, time.perf_counter() - t)
    return best * 1e3


def main():
    quick = "--quick" in sys.argv
    header = (f"{'variables':>14} | {'ours ms':>8} {'literal ms':>11} {'speed-up':>8} {'same':>5} | "
              f"{'first call: ours':>16} {'literal':>8} | {'optuna TPE ms':>13}")
    print(f"BiTPE.resample({SIZE}) on {N_GOOD} good / {N_BAD} bad points")
    print(header)
    print("-" * len(header))
    for nd in (3, 10):
        X, f, args, vlim = history(nd)
        ours, ref = BiTPE(*args, vlim=vlim, n_r=SIZE), literal.BiTPE(*args, vlim=vlim, n_r=SIZE)
        # The first call tunes each kernel's bandwidth (the kernels' own code,
        # the same in both); later calls find them tuned.
        first_ours, a = best_ms(lambda: ours.resample(seed=1), 1)
        first_ref, b = best_ms(lambda: ref.resample(seed=1), 1)
        same = np.array_equal(a, b)
        for call in range(3):
            same = same and np.array_equal(ours.resample(seed=call + 2), ref.resample(seed=call + 2))
        ours_ms, _ = best_ms(lambda: ours.resample(seed=5), 5 if quick else 30)
        ref_ms, _ = best_ms(lambda: ref.resample(seed=5), 2 if quick else 5)
        peer = f"{optuna_ms(X, f, 2 if quick else 5):13.1f}" if optuna is not None else f"{'(not installed)':>13}"
        label = f"{nd}" + (" (reduced)" if nd > 3 else "")
        print(f"{label:>14} | {ours_ms:8.2f} {ref_ms:11.1f} {ref_ms / ours_ms:7.1f}x {'yes' if same else 'NO':>5} | "
              f"{first_ours:16.1f} {first_ref:8.1f} | {peer}")
    print("Legend: milliseconds per call, best of several calls on a sampler whose kernels are tuned; "
          "literal = the step-by-step NumPy sampler (tests/oracles/parzen.py); same = identical proposals over "
          "several seeded calls; first call = the call that tunes the kernels' bandwidths; "
          "optuna TPE = one ask() with one suggest_float per variable after the same 1000 finished trials.")


if __name__ == "__main__":
    main()
