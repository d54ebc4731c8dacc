"""The maximin score, LHS._min_pairwise_distance(H), timed beside SciPy's
pdist(H).min() over designs of few and many columns, and the default LHS
designs (criterion ExactSE), both optionally beside other builds of the
library.

    PYTHONPATH=<site with Zorvane> python bench/bench_lhs_maximin.py [--quick]
        [--compare LABEL=PYTHON ...]

--compare runs the same cases in another interpreter (a virtual environment
with another build installed, say the build before a change) and puts its
times in columns of their own; the builds take turns over several rounds.
Every call runs on one thread; times are the best of all calls.  The score must equal the smallest distance as the
per-row NumPy expression computes it (tests/oracles/lhs.py) to the last bit;
pdist adds each pair's squares in another order, so its minimum may differ
in the last bit for rows of 8 or more columns.
"""
import json
import subprocess
import sys

import numpy as np
from scipy.spatial.distance import pdist

from _common import best_of, table  # noqa: E402
from oracles import lhs as lhs_reference  # noqa: E402

from Zorvane.samplers import LHS  # noqa: E402

SHAPES = [(500, 2), (4000, 2), (10000, 3), (6500, 5), (3000, 8), (2000, 20), (1000, 100), (300, 1000)]
DEFAULTS = [(50, 5), (100, 10)]


def design(shape):
    return np.random.default_rng(0).random(shape)


def repeats(shape, quick):
    pairs = shape[0] * (shape[0] - 1) // 2 * shape[1]
    return max(3, min(30, int(2e9 / max(pairs, 1)))) // (3 if quick else 1) or 1


def measure(quick):
    """This build's times: the score per shape, the default designs."""
    judge = LHS(2, np.array([[0.0, 1.0]] * 2))
    scores = {}
    for shape in SHAPES:
        H = design(shape)
        t, _ = best_of(lambda: judge._min_pairwise_distance(H), repeats(shape, quick))
        scores[f"{shape[0]}x{shape[1]}"] = t
    defaults = {}
    for ns, nx in DEFAULTS:
        sampler = LHS(ns, np.array([[0.0, 1.0]] * nx))
        sampler.generate_samples()
        t, _ = best_of(sampler.generate_samples, 40 if quick else 200)
        defaults[f"{ns}x{nx}"] = t
    return {"scores": scores, "defaults": defaults}


def pdist_times(quick):
    """SciPy's pdist(H).min() per shape, in the same form as measure()."""
    scores = {}
    for shape in SHAPES:
        H = design(shape)
        scores[f"{shape[0]}x{shape[1]}"] = best_of(lambda: pdist(H).min(), repeats(shape, quick))[0]
    return {"scores": scores}


def best(a, b):
    """The smaller time of each case in two results of measure()."""
    if a is None:
        return b
    return {part: {k: min(a[part][k], b[part][k]) for k in a[part]} for part in a}


def other_build(python, quick):
    cmd = [python, __file__, "--json"] + (["--quick"] if quick else [])
    out = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    quick = "--quick" in sys.argv
    if "--json" in sys.argv:
        print(json.dumps(measure(quick)))
        return
    others = []
    for k, a in enumerate(sys.argv):
        if a == "--compare":
            label, python = sys.argv[k + 1].split("=", 1)
            others.append((label, python))
    print(f"Python {sys.version.split()[0]}, NumPy {np.__version__}")
    # The builds take turns, round after round, and each keeps its best: a
    # busy spell on a shared machine then slows one round, not one build.
    ours, theirs, peer = None, [(label, None) for label, _ in others], None
    for _ in range(2 if quick else 4):
        ours = best(ours, measure(quick))
        theirs = [(label, best(t, other_build(python, quick))) for (label, t), (_, python) in zip(theirs, others)]
        peer = best(peer, pdist_times(quick))
    judge = LHS(2, np.array([[0.0, 1.0]] * 2))

    rows = []
    for shape in SHAPES:
        key = f"{shape[0]}x{shape[1]}"
        H = design(shape)
        t_pdist, d_pdist = peer["scores"][key], pdist(H).min()
        score = judge._min_pairwise_distance(H)
        same = "yes" if score == lhs_reference.min_pairwise_distance(H) else "NO"
        t = ours["scores"][key]
        cells = [f"{shape[0]} x {shape[1]}", f"{shape[0] * (shape[0] - 1) // 2:,}"]
        cells += [f"{other['scores'][key] * 1e3:.2f}" for _, other in theirs]
        cells += [f"{t * 1e3:.2f}", f"{t_pdist * 1e3:.2f}", f"{t_pdist / t:.1f}x", same,
                  "yes" if score == d_pdist else "no"]
        rows.append(cells)
    labels = [label for label, _ in theirs]
    table("Maximin score LHS._min_pairwise_distance(H) beside scipy pdist(H).min(), H uniform on the unit cube",
          "rows x columns; row pairs; " + "".join(f"{label} build ms; " for label in labels) +
          "this build ms; pdist(H).min() ms; pdist/this; score equal to the per-row NumPy expression "
          "(must be yes); equal to pdist's minimum (may be no from 8 columns on: pdist adds in column order)",
          ["design", "pairs"] + [f"{label} ms" for label in labels] + ["this ms", "pdist ms", "pdist/this",
                                                                         "same bits", "= pdist"], rows)

    rows = []
    for ns, nx in DEFAULTS:
        key = f"{ns}x{nx}"
        t = ours["defaults"][key]
        cells = [f"LHS({ns}, {nx} vars)"]
        cells += [f"{other['defaults'][key] * 1e3:.3f}" for _, other in theirs]
        cells += [f"{t * 1e3:.3f}"]
        cells += [f"{(t / other['defaults'][key] - 1) * 100:+.1f}%" for _, other in theirs]
        rows.append(cells)
    table("Default LHS designs (criterion ExactSE), generate_samples() on the unit cube",
          "design; " + "".join(f"{label} build ms; " for label in labels) + "this build ms (best of " +
          ("2 x 40" if quick else "4 x 200") + " calls); " + "".join(f"this against {label}; " for label in labels) +
          "wall-clock on a shared machine moves by a few per cent between runs: callgrind's instruction "
          "counts settle smaller differences",
          ["design"] + [f"{label} ms" for label in labels] + ["this ms"] + [f"vs {label}" for label in labels],
          rows)


if __name__ == "__main__":
    main()
