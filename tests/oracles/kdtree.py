"""The k-d tree and the nearest-neighbour kernel model, one Python step per
step of their algorithms: building by median splits over NumPy's argsort,
the recursive search with its heapq heap, and the kernel-weighted average
over the neighbours the search finds."""
import heapq

import numpy as np


class Node:
    def __init__(self, point, label, axis, index=None, left=None, right=None):
        self.point = point
        self.label = label
        self.axis = axis
        self.index = index
        self.left = left
        self.right = right


class KDTree:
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
        point, label = X[c], y[c]
        left = self.build_tree(X, y, order[:m], depth + 1)
        right = self.build_tree(X, y, order[m + 1:], depth + 1)
        return Node(point=point, label=label, axis=axis, index=c, left=left, right=right)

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


def shape_of(node):
    """(index, axis, left shape, right shape), None for no node."""
    if node is None:
        return None
    return (int(node.index), int(node.axis), shape_of(node.left), shape_of(node.right))


class KNNKernelWeighted:
    def __init__(self, k=10, bandwidth=0.0, kw_calculator=None):
        self.mixed_kernel = kw_calculator
        self.k = k
        self.bandwidth = bandwidth

    def fit(self, X, y):
        self.X = np.array(X)
        self.y = np.array(y)
        self.kdtree = KDTree(self.X, self.y)

    def _get_k_nearest(self, x):
        res = self.kdtree.query(x, self.k)
        return (np.array([float(d) for d, _, _ in res], dtype=float),
                np.array([int(i) for _, i, _ in res], dtype=int))

    def predict(self, x):
        x = np.array(x)
        idx = self._get_k_nearest(x)[1]
        w = np.array([self.mixed_kernel(x, p) for p in self.X[idx]])
        w /= np.sum(w) + 1e-08
        return np.dot(w, self.y[idx])

    def uncertainty(self, x):
        x = np.array(x)
        idx = self._get_k_nearest(x)[1]
        mu = self.predict(x)
        w = np.array([self.mixed_kernel(x, p) for p in self.X[idx]])
        w /= np.sum(w) + 1e-08
        return np.sqrt(np.sum(w * (self.y[idx] - mu) ** 2))
