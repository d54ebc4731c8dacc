"""What the bench scripts share: the step-by-step oracles of tests/ on the
import path (import this module before them), best-of timing, and tables with
a legend line."""
import os
import sys
import time

# Plots must never open a window while a bench runs.
os.environ.setdefault("MPLBACKEND", "Agg")
# The oracles import as `oracles.<topic>`, as the tests import them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))


def best_of(fn, repeat, setup=None):
    """The best wall time of `repeat` calls of fn() in seconds, and the last
    call's result.  `setup()` runs untimed before every call; the previous
    result is freed before the clock starts, so no call pays for it."""
    best, result = float("inf"), None
    for _ in range(repeat):
        result = None
        if setup is not None:
            setup()
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def table(title, legend, header, rows):
    """Prints `rows` under `header` as a right-aligned table, after its title
    and legend line."""
    print(f"\n{title}")
    print(f"legend: {legend}")
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(header)]
    line = lambda cells: "| " + " | ".join(str(c).rjust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
