"""Rank agreement and per-dimension relevance measures."""

import numpy as np

from ._common import points_and_values

__all__ = ["TrustWorthiness", "compute_dimension_relevance"]

# Pairs compared per block in the tau computation, to bound memory.
_BLOCK_CELLS = 4_000_000


class TrustWorthiness:
    """Agreement in order between a reference sequence and a prediction of it."""

    def __init__(self, ref, pred):
        self.ref = np.asarray(ref, dtype=float).reshape(-1)
        self.pred = np.asarray(pred, dtype=float).reshape(-1)

    def kendalltau_b_fast(self):
        """Kendall's tau-b of (ref, pred), paired by position, in [-1, 1].

        Positions where either value is NaN are left out.  The result is 0.0
        when the lengths differ, fewer than two pairs remain, or either
        sequence is all ties (tau-b is undefined there).
        """
        x, y = self.ref, self.pred
        if x.size != y.size:
            return 0.0
        keep = ~(np.isnan(x) | np.isnan(y))
        x, y = x[keep], y[keep]
        n = x.size
        if n < 2:
            return 0.0
        n0 = n * (n - 1) / 2.0
        denom = (n0 - _tied_pairs(x)) * (n0 - _tied_pairs(y))
        if denom <= 0:
            return 0.0
        # S = sum over i < j of sign(dx) * sign(dy), in row blocks.
        s = 0.0
        step = max(1, _BLOCK_CELLS // n)
        for start in range(0, n, step):
            sx = np.sign(x[start:start + step, None] - x[None, :])
            sy = np.sign(y[start:start + step, None] - y[None, :])
            s += float(np.sum(sx * sy))
        tau = (s / 2.0) / np.sqrt(denom)
        return float(min(1.0, max(-1.0, tau)))


def _tied_pairs(v):
    _, counts = np.unique(v, return_counts=True)
    return float(np.sum(counts * (counts - 1) / 2.0))


def compute_dimension_relevance(X, y, top_k=None):
    """One non-negative relevance weight per column of X.

    The weight of a column is its absolute Pearson correlation with y,
    divided by the largest such value (so the most relevant column has
    weight 1).  Only the ``top_k`` most relevant columns keep their weight
    (ties by column order); the rest get 0.  Constant columns count as
    irrelevant; when no column carries any information (constant y, a single
    point, all correlations 0) every column gets weight 1, so no dimension is
    frozen for lack of evidence.
    """
    X, y = points_and_values(X, y)
    d = X.shape[1]
    if top_k is None:
        top_k = d
    if isinstance(top_k, bool) or not isinstance(top_k, (int, np.integer)) or top_k < 1:
        raise ValueError(f"top_k must be a positive integer; got {top_k!r}.")
    ok = np.all(np.isfinite(X), axis=1) & np.isfinite(y)
    X, y = X[ok], y[ok]
    w = np.zeros(d)
    if X.shape[0] >= 2:
        xc = X - X.mean(axis=0)
        yc = y - y.mean()
        sx = np.sqrt(np.sum(xc * xc, axis=0))
        sy = np.sqrt(np.sum(yc * yc))
        # Spreads at rounding level (a column of equal values whose mean does
        # not come out exactly) count as constant.
        tiny = 1e-12 * np.sqrt(X.shape[0])
        sx = np.where(sx <= tiny * np.maximum(1.0, np.max(np.abs(X), axis=0)), np.inf, sx)
        if sy <= tiny * max(1.0, float(np.max(np.abs(y)))):
            sy = np.inf
        with np.errstate(divide="ignore", invalid="ignore"):
            corr = np.abs(xc.T @ yc) / (sx * sy)
        w = np.where(np.isfinite(corr), np.minimum(corr, 1.0), 0.0)
    if not np.any(w > 0):
        return np.ones(d)
    w = w / w.max()
    if top_k < d:
        order = np.argsort(-w, kind="stable")
        w[order[top_k:]] = 0.0
    return w
