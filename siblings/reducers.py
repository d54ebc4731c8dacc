"""Dimension reduction of point sets by principal components.

Points are first mapped into the unit box of their variable limits
(0 at a variable's lower limit, 1 at its upper limit), so that variables of
different ranges count alike, and the principal components are taken there.

* ``Reducers(...).rd()`` / ``project_rd_to_original_space`` work with the
  reduced points and give reconstructions in unit-box coordinates.
* ``Reducers.reduce`` / ``Reducers.project`` take and give points in the
  variables' own coordinates (the limits' coordinates): ``reduce`` maps them
  into the box first, and ``project`` maps reconstructions back out of it and
  clips them into the limits.  Both refit the same deterministic PCA on the
  original data, so ``project(reduce(x))`` reconstructs x when
  ``n_components == nd``.

A variable whose two limits are equal is scaled with a width of 1.  With
``vlim`` None no scaling (and no clipping) takes place.
"""

import numpy as np

__all__ = ["Reducers"]

_METHODS = ("pca",)


def _points(data, nd):
    a = np.asarray(data, dtype=float)
    if a.ndim == 1 and nd == 1:
        a = a.reshape(-1, 1)
    a = np.atleast_2d(a)
    if a.ndim != 2 or a.shape[1] != nd:
        raise ValueError(f"data must be a 2-D array with nd={nd} columns; got shape {np.shape(data)}.")
    return a


def _limits(vlim, nd):
    """(lower, width) of the variables, or None for no scaling."""
    if vlim is None:
        return None
    v = np.asarray(vlim, dtype=float)
    if v.shape != (nd, 2):
        raise ValueError(f"vlim must hold one row [lower, upper] per variable, shape ({nd}, 2); got {v.shape}.")
    lower, upper = v[:, 0], v[:, 1]
    width = upper - lower
    return lower, np.where(width == 0, 1.0, width), upper


def _check_method(method):
    if not isinstance(method, str) or method.lower() not in _METHODS:
        raise ValueError(f"Unknown reduction method {method!r}; expected one of: {', '.join(_METHODS)}.")


def _check_components(n_components, nd):
    if isinstance(n_components, bool) or not isinstance(n_components, (int, np.integer)) \
            or not 1 <= n_components <= nd:
        raise ValueError(f"n_components must be an integer from 1 to nd={nd}; got {n_components!r}.")
    return int(n_components)


def _pca(z, k):
    """Mean and the k leading principal directions (nd x k) of the rows of z.

    Directions beyond the rank of z are zero columns, so the result always
    has k columns; each direction's largest entry is made positive so the
    fit is reproducible.
    """
    nd = z.shape[1]
    mean = z.mean(axis=0) if len(z) else np.zeros(nd)
    comps = np.zeros((nd, k))
    if len(z) > 1:
        _, s, vt = np.linalg.svd(z - mean, full_matrices=False)
        r = min(k, int(np.sum(s > s[0] * 1e-12)) if s.size and s[0] > 0 else 0)
        comps[:, :r] = vt[:r].T
    sign = np.sign(comps[np.argmax(np.abs(comps), axis=0), np.arange(k)])
    comps *= np.where(sign == 0, 1.0, sign)
    return mean, comps


class Reducers:
    """PCA of a point set in the unit box of its variable limits."""

    def __init__(self, data, vlim, nd, n_components=None, method="pca"):
        _check_method(method)
        self.nd = int(nd)
        self.n_components = _check_components(min(3, self.nd) if n_components is None else n_components,
                                              self.nd)
        self.method = method.lower()
        self.data = _points(data, self.nd)
        self._lim = _limits(vlim, self.nd)
        self.data_unit = self._to_unit(self.data, self._lim)
        self.mean, self.components = _pca(self.data_unit, self.n_components)
        self.data_reduced = (self.data_unit - self.mean) @ self.components

    @staticmethod
    def _to_unit(x, lim):
        return x if lim is None else (x - lim[0]) / lim[1]

    def rd(self):
        """The reduced points: one row per point, n_components columns."""
        return self.data_reduced.copy()

    def _back_to_unit(self, samples):
        s = np.asarray(samples, dtype=float)
        if s.size == 0:
            return np.zeros((0, self.nd))
        s = np.atleast_2d(s)
        if s.ndim != 2 or s.shape[1] != self.n_components:
            raise ValueError(f"samples must have {self.n_components} columns; got shape {np.shape(samples)}.")
        return s @ self.components.T + self.mean

    def project_rd_to_original_space(self, samples):
        """Reduced rows mapped back to unit-box coordinates (nd columns)."""
        return self._back_to_unit(samples)

    @classmethod
    def reduce(cls, data, vlim, nd, n_components, method):
        """Rows of ``data`` (limits' coordinates) reduced to n_components columns."""
        return cls(data=data, vlim=vlim, nd=nd, n_components=n_components, method=method).rd()

    @classmethod
    def project(cls, original_data, samples, vlim, nd, n_components, method):
        """Rows of ``samples`` in the components of ``reduce(original_data, ...)``,
        mapped back to the variables' coordinates and clipped into the limits."""
        red = cls(data=original_data, vlim=vlim, nd=nd, n_components=n_components, method=method)
        z = red._back_to_unit(samples)
        if red._lim is None:
            return z
        lower, width, upper = red._lim
        return np.clip(lower + z * width, np.minimum(lower, upper), np.maximum(lower, upper))
