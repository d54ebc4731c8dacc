"""Timing of Zorvane.predictors beside what a user would otherwise pick, run
side by side in one process (memory in fresh child processes):

    PYTHONPATH=<install dir> python bench/bench_predictors.py [--quick]

Every table has a legend line saying what each column is.  Timings are the
best of several passes; a pass calls the operation once per query point,
over many different points, so that caches are as warm as a caller's loop
would leave them.
"""
import gc
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
from scipy.spatial import cKDTree

from _common import best_of, table  # noqa: E402
from oracles.kdtree import KDTree as StepByStepTree  # noqa: E402
from oracles.kdtree import KNNKernelWeighted as StepByStepKNN  # noqa: E402
from Zorvane.predictors import KDTree, KernelRidgeRegression, KNNKernelWeighted  # noqa: E402

QUICK = "--quick" in sys.argv


def per_call(fn, args, passes):
    """Best over `passes` of the mean time of fn(a) over a in args."""
    best = float("inf")
    for _ in range(passes):
        t0 = time.perf_counter()
        for a in args:
            fn(a)
        best = min(best, (time.perf_counter() - t0) / len(args))
    return best


def verdict(ratio, limit):
    return "met" if ratio <= limit else "NOT met"


def same_answers(ours, ref, queries, k):
    for q in queries:
        a, b = ours.query(q, k), ref.query(q, k)
        assert [int(e[1]) for e in a] == [int(e[1]) for e in b] and [e[0] for e in a] == [e[0] for e in b]


# --- the k-d tree ---------------------------------------------------------------

def query_rows(rng, sizes, d=5):
    rows = []
    nq = 300 if QUICK else 2000
    for n in sizes:
        X, y = rng.random((n, d)), rng.random(n)
        queries = list(rng.random((nq, d)))
        ours, peer, step = KDTree(X, y), cKDTree(X), StepByStepTree(X, y)
        for k in (1, 10):
            same_answers(ours, step, queries[:20], k)
            for q in queries[:20]:  # cKDTree finds the same neighbours (no ties here)
                assert [int(e[1]) for e in ours.query(q, k)] == list(np.atleast_1d(peer.query(q, k)[1]))
            t_ours = per_call(lambda q: ours.query(q, k), queries, 5)
            t_peer = per_call(lambda q: peer.query(q, k), queries, 5)
            t_step = per_call(lambda q: step.query(q, k), queries[:20], 2)
            r = t_ours / t_peer
            rows.append((f"{n:>6} x {d}", k, f"{t_ours * 1e6:.1f}", f"{t_peer * 1e6:.1f}", f"{t_step * 1e6:.0f}",
                         f"{r:.2f}", verdict(r, 1.0)))
    return rows


def edit_rows(rng, n=10_000, d=5, k=5):
    """Queries of a tree before and after its nodes are edited (a label
    rebound), beside the search step that edited trees used to be left to."""
    import builtins

    import Zorvane.predictors as P

    X, y = rng.random((n, d)), rng.random(n)
    nq = 300 if QUICK else 2000
    queries = list(rng.random((nq, d)))
    t = KDTree(X, y)
    nodes, stack = {}, [t.root]
    while stack:
        node = stack.pop()
        if node is not None:
            nodes[int(node.index)] = node
            stack += [node.left, node.right]
    nearest = [nodes[int(t.query(q, 1)[0][1])] for q in queries]
    before = per_call(lambda q: t.query(q, k), queries, 5)
    nearest[0].label = -1.0  # one edit, then queries as before
    later = per_call(lambda q: t.query(q, k), queries, 5)

    def edit_then_query(i):  # every query right after an edit of its nearest node
        nearest[i].label = float(i)
        return t.query(queries[i], k)

    pairs = per_call(edit_then_query, range(nq), 5)
    step_tree = StepByStepTree.__new__(StepByStepTree)
    step_tree.root = t.root
    same_answers(t, step_tree, queries[:20], k)
    # The class's own search step: what every query of an edited tree ran before.
    P.sorted = lambda *a, **kw: builtins.sorted(*a, **kw)
    try:
        step = per_call(lambda q: t.query(q, k), queries[:50], 2)
    finally:
        del P.sorted
    r_later, r_pairs = later / before, pairs / before
    return [(f"{n:>6} x {d}", k, f"{before * 1e6:.1f}", f"{later * 1e6:.1f}", f"{pairs * 1e6:.1f}",
             f"{step * 1e6:.0f}", f"{r_later:.2f}", f"{r_pairs:.2f}", verdict(max(r_later, r_pairs), 3.0))]


MEMORY_CHILD = textwrap.dedent("""
    import gc, sys, tracemalloc
    import numpy as np
    from scipy.spatial import cKDTree
    from Zorvane.predictors import KDTree
    n, what, how = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    X = np.random.default_rng(1).random((n, 5)); y = np.random.default_rng(2).random(n)
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096
    make = (lambda: KDTree(X, y)) if what == "ours" else (lambda: cKDTree(X))
    gc.collect()
    if how == "traced":
        tracemalloc.start()
    before = rss() if how == "rss" else tracemalloc.get_traced_memory()[0]
    t = make()
    gc.collect()
    after = rss() if how == "rss" else tracemalloc.get_traced_memory()[0]
    print((after - before) / n)
""")


def memory_per_point(n, what, how):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(n), what, how], capture_output=True, text=True,
                         env=dict(os.environ))
    return float(out.stdout.strip()) if out.returncode == 0 else float("nan")


def node_parts():
    """What one node is made of, in bytes, as the interpreter counts them."""
    X, y = np.random.default_rng(3).random((3, 5)), np.arange(3.0)
    node = KDTree(X, y).root
    return {
        "KDNode": sys.getsizeof(node),
        "its __dict__": sys.getsizeof(vars(node)),
        "row view": sys.getsizeof(node.point),
        "label": sys.getsizeof(node.label),
        "index": sys.getsizeof(node.index),
    }


def build_rows(rng, sizes, d=5):
    rows = []
    for n in sizes:
        X, y = rng.random((n, d)), rng.random(n)
        gc.collect()
        t_ours, _ = best_of(lambda: KDTree(X, y), 3 if n > 50_000 else 7)
        t_peer, _ = best_of(lambda: cKDTree(X), 7)
        t_step, _ = best_of(lambda: StepByStepTree(X, y), 1)
        r = t_ours / t_peer
        has_proc = os.path.exists("/proc/self/statm")
        mem_ours = memory_per_point(n, "ours", "rss") if has_proc else float("nan")
        mem_peer = memory_per_point(n, "peer", "rss") if has_proc else float("nan")
        mem_objects = memory_per_point(n, "ours", "traced")
        rows.append((f"{n:>6} x {d}", f"{t_ours * 1e3:.1f}", f"{t_peer * 1e3:.2f}", f"{t_step * 1e3:.0f}", f"{r:.1f}",
                     verdict(r, 5.0), f"{mem_ours:.0f}", f"{mem_objects:.0f}", f"{mem_peer:.0f}"))
    return rows


# --- the nearest-neighbour model ---------------------------------------------------

def kernel(a, b):
    return np.exp(-np.sum((a - b) ** 2))


def knn_rows(rng, sizes, d=5, k=10):
    rows = []
    nq = 100 if QUICK else 400
    for n in sizes:
        X, y = rng.random((n, d)), rng.random(n)
        queries = list(rng.random((nq, d)))
        ours = KNNKernelWeighted(k=k, kw_calculator=kernel)
        ours.fit(X, y)
        step = StepByStepKNN(k=k, kw_calculator=kernel)
        step.fit(X, y)
        peer_tree = cKDTree(X)

        def peer(q):  # cKDTree, then the same kernel once per neighbour and the same arithmetic
            _, idx = peer_tree.query(q, k)
            w = np.array([kernel(q, X[j]) for j in idx])
            w /= np.sum(w) + 1e-08
            return np.dot(w, y[idx])

        for q in queries[:20]:
            assert ours.predict(q) == step.predict(q) == peer(q)
        t_ours = per_call(ours.predict, queries, 5)
        t_peer = per_call(peer, queries, 5)
        t_step = per_call(step.predict, queries[:20], 2)
        r = t_ours / t_peer
        rows.append((f"{n:>6} x {d}", k, f"{t_ours * 1e6:.1f}", f"{t_peer * 1e6:.1f}", f"{t_step * 1e6:.0f}",
                     f"{r:.2f}", verdict(r, 1.2)))
    return rows


# --- kernel ridge regression -------------------------------------------------------

class StepByStepKRR:
    def __init__(self, alpha=1.0, kw_calculator=None):
        self.alpha = alpha
        self.mixed_kernel = kw_calculator

    def fit(self, X, y):
        self.X = X
        self.y = y
        K = np.array([[self.mixed_kernel(a, b) for b in X] for a in X])
        self.alpha_vec = np.linalg.solve(K + self.alpha * np.eye(len(X)), y)


def krr_rows(rng, m=200):
    X, y = rng.random((m, 5)), rng.random(m)
    ours, step = KernelRidgeRegression(kw_calculator=kernel), StepByStepKRR(kw_calculator=kernel)
    ours.fit(X, y)
    step.fit(X, y)
    assert np.allclose(ours.alpha_vec, step.alpha_vec)
    t_ours, _ = best_of(lambda: ours.fit(X, y), 3)
    t_step, _ = best_of(lambda: step.fit(X, y), 3)
    return [(f"{m} x 5", m * m, f"{t_ours * 1e3:.1f}", f"{t_step * 1e3:.1f}", f"{t_step / t_ours:.2f}")]


def main():
    rng = np.random.default_rng(12345)
    sizes = (10_000,) if QUICK else (10_000, 100_000)
    print(f"Python {sys.version.split()[0]}, NumPy {np.__version__}")

    table("KDTree.query, one point per call, 5-d points (target: Zorvane/cKDTree <= 1)",
          "points; k; Zorvane KDTree.query us/call; scipy cKDTree.query us/call (one point per call); "
          "step-by-step NumPy oracle (tests/oracles/kdtree.py) us/call; Zorvane/cKDTree; target",
          ["points", "k", "Zorvane", "cKDTree", "step-by-step", "Z/cKDTree", "target"],
          query_rows(rng, sizes))

    table("KDTree.query after an edit of the tree's nodes, 5-d points (target: after/before <= 3)",
          "points; k; query us/call before any edit; query us/call on later queries after one edit (a label "
          "rebound); edit of the query's nearest node's label followed by the query, us/pair (each query takes "
          "an edit over first); the class's own search step, us/call (where edited trees used to stay); "
          "later/before; edit+query/before; target (both ratios)",
          ["points", "k", "before", "after an edit", "edit+query", "search step", "after/before",
           "edit+query/before", "target"],
          edit_rows(rng))

    table("KDTree build and memory, 5-d points (target: build Zorvane/cKDTree <= 5)",
          "points; Zorvane KDTree(X, y) ms; cKDTree(X) ms; step-by-step oracle ms; Zorvane/cKDTree; target; "
          "Zorvane bytes per point (growth of a fresh process's resident memory by the tree); of which the "
          "tree's Python objects (tracemalloc); cKDTree bytes per point (growth of a fresh process)",
          ["points", "Zorvane", "cKDTree", "step-by-step", "Z/cKDTree", "target", "Z B/pt", "objects",
           "cKDTree B/pt"],
          build_rows(rng, sizes))
    parts = node_parts()
    native = 48 + (24 + 1 if sys.version_info >= (3, 12) else 32) + 3 * 8 + 4
    print("what a point costs: its node's Python objects, as sys.getsizeof counts them: " +
          ", ".join(f"{k} {v} B" for k, v in parts.items()) + " (the axis is a cached small int); "
          f"and the native copy behind query, {native} B: a 48-byte search entry, a check record (from 3.12 on with a "
          "changed-node flag), three owned references (row view, index, label) and a visit slot.  The rest of the resident growth is "
          "the allocators' slack and what building used for a while.")

    table("KNNKernelWeighted.predict, k = 10, Python kernel exp(-sum((a-b)**2)) (target: Zorvane/peer <= 1.2)",
          "points; k; Zorvane predict us/call; peer: cKDTree.query plus the same kernel once per neighbour "
          "and the same weighted mean, us/call; step-by-step oracle us/call; Zorvane/peer; target",
          ["points", "k", "Zorvane", "cKDTree+kernel", "step-by-step", "Z/peer", "target"],
          knn_rows(rng, sizes))

    table("KernelRidgeRegression.fit, Python kernel",
          "points; kernel calls; Zorvane fit ms; step-by-step NumPy ms; speed-up (the kernel, Python code, "
          "dominates both)",
          ["points", "kernel calls", "Zorvane", "step-by-step", "speed-up"],
          krr_rows(rng, 100 if QUICK else 200))


if __name__ == "__main__":
    main()
