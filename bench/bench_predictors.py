"""Timing of Zorvane.predictors against straightforward Python/NumPy code
doing the same work, run in the same process.

    PYTHONPATH=<install dir> python bench/bench_predictors.py
"""
import heapq
import time

import numpy as np

from Zorvane.predictors import KDTree, KernelRidgeRegression, KNNKernelWeighted


# --- straightforward pure-Python/NumPy counterparts -------------------------

class PyNode:
    def __init__(self, point, label, axis, index=None, left=None, right=None):
        self.point = point
        self.label = label
        self.axis = axis
        self.index = index
        self.left = left
        self.right = right


class PyKDTree:
    def __init__(self, X, y):
        self.root = self.build_tree(X, y)

    def build_tree(self, X, y, indices=None, depth=0):
        if indices is None:
            indices = np.arange(X.shape[0])
        if len(indices) == 0:
            return None
        axis = depth % X.shape[1]
        order = indices[np.argsort(X[indices, axis])]
        m = len(order) // 2
        c = order[m]
        return PyNode(point=X[c], label=y[c], axis=axis, index=c,
                      left=self.build_tree(X, y, order[:m], depth + 1),
                      right=self.build_tree(X, y, order[m + 1:], depth + 1))

    def _knn(self, node, target, k, heap):
        if node is None:
            return
        dist = float(np.linalg.norm(node.point - target))
        heapq.heappush(heap, (-dist, node.index, node.label))
        if len(heap) > k:
            heapq.heappop(heap)
        diff = target[node.axis] - node.point[node.axis]
        near, far = (node.left, node.right) if diff < 0 else (node.right, node.left)
        self._knn(near, target, k, heap)
        if len(heap) < k or abs(diff) < -heap[0][0]:
            self._knn(far, target, k, heap)

    def query(self, x, k=1):
        heap = []
        self._knn(self.root, np.asarray(x, dtype=float), k, heap)
        return sorted([(-d, i, l) for d, i, l in heap], key=lambda e: e[0])


class PyKNN:
    def __init__(self, k, kw_calculator):
        self.mixed_kernel = kw_calculator
        self.k = k

    def fit(self, X, y):
        self.X = np.array(X)
        self.y = np.array(y)
        self.kdtree = PyKDTree(self.X, self.y)

    def predict(self, x):
        x = np.array(x)
        res = self.kdtree.query(x, self.k)
        idx = np.array([int(i) for _, i, _ in res], dtype=int)
        w = np.array([self.mixed_kernel(x, p) for p in self.X[idx]])
        w /= np.sum(w) + 1e-08
        return np.dot(w, self.y[idx])


class PyKRR:
    def __init__(self, alpha=1.0, kw_calculator=None):
        self.alpha = alpha
        self.mixed_kernel = kw_calculator

    def fit(self, X, y):
        self.X = X
        self.y = y
        K = np.array([[self.mixed_kernel(a, b) for b in X] for a in X])
        self.alpha_vec = np.linalg.solve(K + self.alpha * np.eye(len(X)), y)


# --- timing -------------------------------------------------------------------

def best_of(fn, repeat, number):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def main():
    rng = np.random.default_rng(12345)
    rows = []

    n, d = 10_000, 5
    X = rng.random((n, d))
    y = rng.random(n)
    queries = rng.random((20, d))
    ours = KDTree(X, y)
    ref = PyKDTree(X, y)
    for k in (1, 10, n):
        # Same answers first, then the timings.
        for q in queries[:3]:
            a, b = ours.query(q, k), ref.query(q, k)
            assert [e[1] for e in a] == [e[1] for e in b]
        qi = iter(range(10**9))
        t_ours = best_of(lambda: ours.query(queries[next(qi) % 20], k), 5, 20 if k < n else 5)
        t_ref = best_of(lambda: ref.query(queries[next(qi) % 20], k), 3, 5 if k < n else 1)
        rows.append((f"KDTree.query k={k} (n={n}, d={d})", t_ours, t_ref))

    kernel = lambda a, b: np.exp(-np.sum((a - b) ** 2))
    model = KNNKernelWeighted(k=10, kw_calculator=kernel)
    model.fit(X, y)
    py_model = PyKNN(10, kernel)
    py_model.fit(X, y)
    x0 = queries[0]
    assert np.isclose(model.predict(x0), py_model.predict(x0))
    t_ours = best_of(lambda: model.predict(x0), 5, 50)
    t_ref = best_of(lambda: py_model.predict(x0), 3, 10)
    rows.append((f"KNNKernelWeighted.predict k=10 (n={n})", t_ours, t_ref))

    m = 200
    Xs, ys = X[:m], y[:m]
    krr = KernelRidgeRegression(kw_calculator=kernel)
    krr.fit(Xs, ys)
    py_krr = PyKRR(kw_calculator=kernel)
    py_krr.fit(Xs, ys)
    assert np.allclose(krr.alpha_vec, py_krr.alpha_vec)
    t_ours = best_of(lambda: krr.fit(Xs, ys), 3, 1)
    t_ref = best_of(lambda: py_krr.fit(Xs, ys), 3, 1)
    rows.append((f"KernelRidgeRegression.fit (n={m}, {m * m} kernel calls)", t_ours, t_ref))

    # The kernel callable is Python code and dominates the last two rows:
    # both sides make the same calls to it.
    w = max(len(r[0]) for r in rows)
    print(f"{'operation':<{w}}  {'Zorvane':>12}  {'Python/NumPy':>12}  {'speed-up':>8}")
    for name, a, b in rows:
        print(f"{name:<{w}}  {a * 1e3:>9.3f} ms  {b * 1e3:>9.3f} ms  {b / a:>7.1f}x")


if __name__ == "__main__":
    main()
