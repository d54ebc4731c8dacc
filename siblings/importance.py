"""Feature importances from a small random forest of regression trees."""

import numpy as np

from ._common import points_and_values

__all__ = ["RandomForest"]


def _check_xy(X, y):
    X, y = points_and_values(X, y)
    if not (np.all(np.isfinite(X)) and np.all(np.isfinite(y))):
        raise ValueError("X and y must be finite.")
    return X, y


def _best_split(X, y):
    """(feature, threshold, sse decrease) of the best binary split, or None."""
    n = y.size
    yc = y - y.mean()
    parent = float(yc @ yc)
    if n < 2 or parent <= 1e-12 * max(1.0, float(y @ y)):
        return None
    order = np.argsort(X, axis=0, kind="stable")
    xs = np.take_along_axis(X, order, axis=0)
    ys = yc[order]
    cs, cs2 = np.cumsum(ys, axis=0), np.cumsum(ys * ys, axis=0)
    nl = np.arange(1, n, dtype=float)[:, None]
    sl, sl2 = cs[:-1], cs2[:-1]
    sse = (sl2 - sl * sl / nl) + ((cs2[-1] - sl2) - (cs[-1] - sl) ** 2 / (n - nl))
    sse = np.where(xs[1:] > xs[:-1], sse, np.inf)   # split only between distinct values
    i, f = np.unravel_index(np.argmin(sse), sse.shape)
    gain = parent - sse[i, f]
    if not np.isfinite(sse[i, f]) or gain <= 1e-12 * parent:
        return None
    lo, hi = xs[i, f], xs[i + 1, f]
    thr = lo + (hi - lo) / 2.0
    return int(f), float(thr if thr < hi else lo), float(gain)


def _grow(X, y, depth, min_split, gains):
    """A tree as nested tuples: (value,) for a leaf, (f, thr, left, right)."""
    split = _best_split(X, y) if depth > 0 and y.size >= min_split else None
    if split is None:
        return (float(y.mean()) if y.size else 0.0,)
    f, thr, gain = split
    gains[f] += gain
    left = X[:, f] <= thr
    return (f, thr,
            _grow(X[left], y[left], depth - 1, min_split, gains),
            _grow(X[~left], y[~left], depth - 1, min_split, gains))


def _predict(node, X, out, rows):
    if len(node) == 1:
        out[rows] = node[0]
        return
    f, thr, left, right = node
    go_left = X[rows, f] <= thr
    _predict(left, X, out, rows[go_left])
    _predict(right, X, out, rows[~go_left])


class RandomForest:
    """Regression forest of CART trees on bootstrap samples.

    The bootstrap draws come from a private generator seeded with
    ``random_state`` at every fit, so equal inputs give equal forests.
    """

    def __init__(self, n_estimators=10, max_depth=3, min_samples_split=2, random_state=0):
        for name, val, least in (("n_estimators", n_estimators, 1), ("max_depth", max_depth, 0),
                                 ("min_samples_split", min_samples_split, 2)):
            if isinstance(val, bool) or not isinstance(val, (int, np.integer)) or val < least:
                raise ValueError(f"{name} must be an integer of at least {least}; got {val!r}.")
        self.n_estimators = int(n_estimators)
        self.max_depth = int(max_depth)
        self.min_samples_split = int(min_samples_split)
        self.random_state = random_state
        self.trees_ = None
        self.n_features_ = None
        self.feature_importances_ = None

    def fit(self, X, y):
        """Fit the forest to points X (one row each) and values y; returns self."""
        X, y = _check_xy(X, y)
        n, d = X.shape
        rng = np.random.default_rng(self.random_state)
        trees, total = [], np.zeros(d)
        for _ in range(self.n_estimators):
            idx = rng.integers(0, n, size=n) if n else np.zeros(0, dtype=int)
            gains = np.zeros(d)
            trees.append(_grow(X[idx], y[idx], self.max_depth, self.min_samples_split, gains))
            # Each tree's importances count equally, as shares of its own gain.
            if gains.sum() > 0:
                total += gains / gains.sum()
        self.trees_, self.n_features_ = trees, d
        s = total.sum()
        self.feature_importances_ = total / s if s > 0 else total
        return self

    def predict(self, X):
        """Mean prediction of the trees at the rows of X."""
        if self.trees_ is None:
            raise ValueError("the forest is not fitted; call fit(X, y) first.")
        X = np.atleast_2d(np.asarray(X, dtype=float))
        if X.shape[1] != self.n_features_:
            raise ValueError(f"X must have {self.n_features_} columns; got {X.shape[1]}.")
        out, acc, rows = np.empty(len(X)), np.zeros(len(X)), np.arange(len(X))
        for tree in self.trees_:
            _predict(tree, X, out, rows)
            acc += out
        return acc / len(self.trees_)

    def get_feature_importance(self, X=None, y=None):
        """Impurity-based importances, one per column, summing to 1 (or all 0).

        Returns a new float array.  The forest is fitted to (X, y) first when
        it is unfitted or was fitted to another number of columns.
        """
        if X is not None:
            xa = np.asarray(X)
            n_cols = 1 if xa.ndim < 2 else xa.shape[1]
            if self.trees_ is None or n_cols != self.n_features_:
                self.fit(X, y)
        if self.feature_importances_ is None:
            raise ValueError("the forest is not fitted; call fit(X, y) first.")
        return self.feature_importances_.copy()
