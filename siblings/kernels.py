"""Kernel objects for density estimation and point weighting.

Every kernel object describes a point set (``data``, one row per point) and a
bandwidth, held as the bandwidth covariance ``_cov`` (H).  A difference vector
d is judged in whitened coordinates u = L^-1 d, where H = L L^T:

* density kernels take the product of a one-dimensional profile over the
  components of u, divided by |det L|, so they integrate to 1 over R^d;
* radial (RBF-type) kernels take a function of |u| and keep their textbook
  value at 0 (no normalisation).

The bandwidth comes either from fixed bandwidths ``h`` (H = diag(h^2)) or from
a rule (Scott or Silverman) applied to the weighted data covariance
(H = factor^2 * C).  Noise for resampling is drawn from the object's own
generator ``rng`` only.  It starts from a seed derived from what the object is
built on (its class, points and weights): equal inputs draw equal noise, while
a kernel built on an enlarged point set draws new noise.
"""

import hashlib
import warnings

import numpy as np
from scipy import special

from . import _kernel_eval
from ._common import TUNING_METHOD, resolve_tuning_method

__all__ = [
    "Kernel", "ArdRbfShared", "Biweight", "Cauchy", "Cosine", "Epanechnikov",
    "Gaussian", "GaussianRBF", "InverseMultiquadricRBF", "Laplace", "Linear",
    "Logistic", "MixtureGaussian", "MultiquadricRBF", "Sigmoid", "Silverman",
    "SparseGpFitc", "ThinPlateSplineRBF", "Tricube", "Triweight",
    "UniformRectangular",
]

# Kernel values come from the native module: one call per evaluation, as a
# sampler evaluates single differences many thousands of times.
_native_values = _kernel_eval.values
_KIND = {name: i for i, name in enumerate(_kernel_eval.KINDS)}
# Uniform draws are kept off 0 and 1 so unbounded inverse CDFs stay finite.
_P_EPS = 1e-12


# ---------------------------------------------------------------------------
# Inverse CDFs of the one-dimensional profiles (None: Gaussian noise)
# ---------------------------------------------------------------------------

def _symmetric_beta_ppf(a):
    """Inverse CDF of a kernel proportional to (1 - u^2)^(a-1) on [-1, 1]."""
    return lambda p: 2.0 * special.betaincinv(a, a, p) - 1.0


def _tabulated_ppf(pdf, n=4001):
    """Inverse CDF of a compact profile by interpolating its tabulated CDF."""
    grid = np.linspace(-1.0, 1.0, n)
    dens = pdf(grid)
    cdf = np.concatenate(([0.0], np.cumsum((dens[1:] + dens[:-1]) * 0.5 * np.diff(grid))))
    cdf /= cdf[-1]
    return lambda p: np.interp(p, cdf, grid)


def _triangular_ppf(p):
    return np.where(p < 0.5, np.sqrt(2.0 * p) - 1.0, 1.0 - np.sqrt(2.0 * (1.0 - p)))


def _laplace_ppf(p):
    return -np.sign(p - 0.5) * np.log1p(-2.0 * np.abs(p - 0.5))


def _tricube_pdf(u):
    return _native_values(_KIND["Tricube"], np.ascontiguousarray(u, dtype=float).reshape(-1, 1))


_PPF = {
    "Gaussian": special.ndtri,
    "Epanechnikov": lambda p: 2.0 * np.sin(np.arcsin(2.0 * p - 1.0) / 3.0),
    "Biweight": _symmetric_beta_ppf(3.0),
    "Triweight": _symmetric_beta_ppf(4.0),
    "Tricube": _tabulated_ppf(_tricube_pdf),
    "Cosine": lambda p: 2.0 / np.pi * np.arcsin(2.0 * p - 1.0),
    "UniformRectangular": lambda p: 2.0 * p - 1.0,
    "Linear": _triangular_ppf,
    "Laplace": _laplace_ppf,
    "Logistic": lambda p: np.log(p) - np.log1p(-p),
    "Sigmoid": lambda p: np.log(np.tan(np.pi * p / 2.0)),
    "Cauchy": lambda p: np.tan(np.pi * (p - 0.5)),
    # Silverman's kernel dips below zero, so it cannot be sampled directly;
    # its noise is Gaussian with the bandwidth covariance.
    "Silverman": None,
}


# ---------------------------------------------------------------------------
# Shared helpers
# ---------------------------------------------------------------------------

def _as_points(data):
    a = np.array(data, dtype=float)
    if a.ndim == 0:
        a = a.reshape(1, 1)
    elif a.ndim == 1:
        a = a.reshape(-1, 1)          # a plain sequence: points of one variable
    elif a.ndim > 2:
        raise ValueError(f"data must be a 2-D array of points; got {a.ndim} dimensions.")
    if a.shape[1] == 0:
        raise ValueError("data must have at least one column.")
    return a


def _as_weights(weights, n):
    if weights is None:
        return None
    w = np.asarray(weights, dtype=float).reshape(-1)
    if w.size != n:
        # The Bayesian sampler hands its whole weight vector to kernels built
        # on a subset of its points; those weights cannot be matched to rows.
        warnings.warn(f"{w.size} weights for {n} points: weights ignored, points weighted equally.",
                      UserWarning, stacklevel=3)
        return None
    total = w.sum()
    if not np.all(np.isfinite(w)) or np.any(w < 0) or not total > 0:
        raise ValueError("weights must be finite, non-negative and have a positive sum.")
    return w / total


def _as_bandwidths(h, d):
    if h is None:
        return None
    a = np.asarray(h, dtype=float).reshape(-1)
    if a.size == 1:
        a = np.repeat(a, d)
    elif a.size >= d:
        a = a[:d].copy()
    else:
        raise ValueError(f"h must hold one bandwidth or at least one per dimension ({d}); got {a.size}.")
    if not np.all(np.isfinite(a)) or np.any(a <= 0):
        raise ValueError("bandwidths h must be finite and positive.")
    return a


def _noise_seed(kind, data, weights):
    """Seed of a kernel's own generator, from its class name, points and weights.

    A digest of the bytes (little-endian float64, shape included) rather than
    Python's hash(), which is salted per process: the same inputs give the
    same stream in every run and on every platform.
    """
    h = hashlib.sha256(kind.encode("utf-8", "surrogatepass"))
    h.update(np.asarray(data.shape, dtype="<i8"))
    h.update(np.ascontiguousarray(data, dtype="<f8"))
    if weights is None:
        h.update(b"\x00")
    else:
        h.update(b"\x01")
        h.update(np.ascontiguousarray(weights, dtype="<f8"))
    return np.random.SeedSequence(int.from_bytes(h.digest(), "little"))


def _regularised(c):
    """A positive definite version of a covariance that may be singular."""
    diag = np.diag(c)
    if not np.any(diag > 0):
        return np.eye(c.shape[0])
    eig = np.linalg.eigvalsh(c)
    if eig[0] > 1e-12 * eig[-1]:
        return c
    return c + 1e-6 * diag[diag > 0].mean() * np.eye(c.shape[0])


def _rule_factor(rule, n_eff, d):
    n_eff = max(n_eff, 1.0)
    if rule is TUNING_METHOD.SILVERMAN:
        return (n_eff * (d + 2.0) / 4.0) ** (-1.0 / (d + 4.0))
    return n_eff ** (-1.0 / (d + 4.0))


def _factorise(cov, d):
    """(L, W = L^-1, 1/|det L|) for a bandwidth covariance H = L L^T."""
    h = np.asarray(cov, dtype=float)
    if h.shape != (d, d) or not np.all(np.isfinite(h)):
        raise ValueError(f"bandwidth covariance _cov must be a finite {d}x{d} matrix.")
    try:
        lower = np.linalg.cholesky(h)
    except np.linalg.LinAlgError:
        val, vec = np.linalg.eigh((h + h.T) / 2.0)
        val = np.maximum(val, max(val[-1], 1.0) * 1e-12)
        lower = vec * np.sqrt(val)
    return lower, np.linalg.inv(lower), 1.0 / abs(np.linalg.det(lower))


# ---------------------------------------------------------------------------
# Base class
# ---------------------------------------------------------------------------

class Kernel:
    """Base of all kernel objects (constructed by keyword only).

    Each kernel class is one kind of the native evaluator (``_kind``, found by
    class name); ``_native_geometry`` gives what that kind needs besides the
    difference rows.
    """

    _density = True  # integrates to 1 over R^d; leave-one-out tuning applies
    _kind = None

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        if cls.__name__ in _KIND:
            cls._kind = _KIND[cls.__name__]

    def __init__(self, *, data, weights=None, bw_method=TUNING_METHOD.SCOTT.name, h=None,
                 vlim=None, n_r=None, calculate_bw=None):
        self.data = _as_points(data)
        self.n_points, self.n_dims = self.data.shape
        self.weights = _as_weights(weights, self.n_points)
        self.vlim = vlim          # kept for callers; the bandwidth does not depend on it
        self.n_r = n_r
        self.bw_method = resolve_tuning_method(bw_method).name
        self.h = _as_bandwidths(h, self.n_dims)
        self.calculate_bw = (h is None) if calculate_bw is None else bool(calculate_bw)
        self.rng = np.random.default_rng(_noise_seed(type(self).__name__, self.data, self.weights))
        self.factor = None
        self._cov_value = None
        self._inv_cov = None
        self._data_cov = None
        self._data_inv_cov = None
        self._geom = None          # (data, L, W, norm, native geometry) for the current _cov
        self._stats = None         # (data, weights, covariance) cache
        self._bw_key = None        # what the last set_bw produced
        self._tune_key = None      # what the last tune_bw produced
        self._calc_covariance()

    # The evaluation follows whatever is stored in _cov, so a caller may
    # replace it (or clear it with None: it is then recomputed on demand).
    @property
    def _cov(self):
        return self._cov_value

    @_cov.setter
    def _cov(self, value):
        self._cov_value = value
        self._geom = None

    def __repr__(self):
        bw = "h" if self.h is not None else self.bw_method
        return f"{type(self).__name__}(n_points={self.n_points}, n_dims={self.n_dims}, bandwidth={bw})"

    # -- bandwidth --------------------------------------------------------
    def _n_eff(self):
        if self.weights is None:
            return float(self.n_points)
        return 1.0 / float(np.sum(self.weights ** 2))

    def _data_covariance(self):
        st = self._stats
        if st is not None and st[0] is self.data and st[1] is self.weights:
            return st[2]
        if self.n_points < 2:
            c = np.eye(self.n_dims)
        else:
            with np.errstate(all="ignore"), warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                c = np.atleast_2d(np.cov(self.data, rowvar=False, aweights=self.weights))
            if not np.all(np.isfinite(c)):
                c = np.eye(self.n_dims)
        self._stats = (self.data, self.weights, c)
        return c

    def _calc_covariance(self):
        """Compute _cov/_inv_cov (bandwidth) and _data_cov/_data_inv_cov (data)."""
        c = self._data_covariance()
        self._data_cov = c.copy()
        self._data_inv_cov = np.linalg.pinv(c)
        if self.h is not None:
            cov = np.diag(self.h ** 2)
        else:
            if self.factor is None:
                rule = resolve_tuning_method(self.bw_method)
                self.factor = _rule_factor(rule, self._n_eff(), self.n_dims)
            cov = self.factor ** 2 * _regularised(c)
        self._cov = cov
        self._inv_cov = np.linalg.inv(cov)

    def set_bw(self, method):
        """Set the bandwidth by the named rule ("SCOTT" or "SILVERMAN"); it lasts.

        Fixed bandwidths ``h`` are dropped.  Repeating the call on unchanged
        data and bandwidth state does nothing.
        """
        rule = resolve_tuning_method(method)
        key = self._bw_key
        if (key is not None and key[0] is rule and key[1] is self.data and key[2] is self.weights
                and self.h is None and key[3] is self._cov_value):
            return
        self.bw_method = rule.name
        self.h = None
        self.factor = _rule_factor(rule, self._n_eff(), self.n_dims)
        self._calc_covariance()
        self._bw_key = (rule, self.data, self.weights, self._cov_value)

    def tune_bw(self):
        """Re-tune the bandwidth in place and return the chosen factor.

        Density kernels pick the multiple of the rule-of-thumb factor that
        maximises the leave-one-out log-likelihood; other kernels re-apply the
        rule.  Fixed bandwidths ``h`` are dropped.  Repeating the call on
        unchanged data and bandwidth state does nothing.  Raises ValueError for
        fewer than two points.
        """
        if self.n_points < 2:
            raise ValueError("tune_bw needs at least two points.")
        key = self._tune_key
        if (key is not None and key[0] == self.bw_method and key[1] is self.data and key[2] is self.weights
                and self.h is None and key[3] is self._cov_value):
            return self.factor
        f0 = _rule_factor(resolve_tuning_method(self.bw_method), self._n_eff(), self.n_dims)
        self.h = None
        best = f0
        if self._density:
            best = self._loo_factor(f0)
        self.factor = best
        self._calc_covariance()
        self._tune_key = (self.bw_method, self.data, self.weights, self._cov_value)
        return best

    def _loo_factor(self, f0):
        idx = np.arange(self.n_points)
        if idx.size > 400:
            idx = np.unique(np.linspace(0, self.n_points - 1, 400).astype(int))
        pts = self.data[idx]
        w = np.ones(idx.size) if self.weights is None else self.weights[idx]
        _, whiten, norm = _factorise(_regularised(self._data_covariance()), self.n_dims)
        self._check_kind()
        factors = f0 * 2.0 ** np.linspace(-2.0, 2.0, 17)
        # Every pair once, every factor in the same pass (natively): the sums
        # over the other points, weighted, for each factor and point.
        z = np.ascontiguousarray(pts @ whiten.T, dtype=float)
        sums = _kernel_eval.loo_sums(self._kind, z, np.ascontiguousarray(factors, dtype=float),
                                     None if self.weights is None else np.ascontiguousarray(w, dtype=float))
        wsum = w.sum() - w
        best, best_score = f0, -np.inf
        for f, s in zip(factors, sums):
            with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
                dens = s * (norm / f ** self.n_dims) / wsum
                score = np.sum(w * np.log(dens)) if np.all(dens > 0) else -np.inf
            if np.isfinite(score) and score > best_score:
                best, best_score = f, score
        return best

    # -- evaluation -------------------------------------------------------
    def _geometry(self):
        g = self._geom
        if g is not None and g[0] is self.data:
            return g
        if self._cov_value is None:
            self._calc_covariance()
        lower, whiten, norm = _factorise(self._cov_value, self.n_dims)
        self._geom = (self.data, lower, whiten, norm, self._native_geometry(lower, whiten, norm))
        return self._geom

    def _native_geometry(self, lower, whiten, norm):
        """Arguments of the native evaluator after the rows: (whiten, norm, scale, inducing, alpha)."""
        return (whiten, norm if self._density else 1.0, None, None, None)

    def _check_kind(self):
        if self._kind is None:
            raise NotImplementedError("Kernel is the base class; use one of its kernel classes.")

    def _values(self, u):
        """Density kernel at rows u of whitened differences, before the 1/|det L| factor."""
        self._check_kind()
        return _native_values(self._kind, np.ascontiguousarray(u, dtype=float))

    def _eval_rows(self, rows):
        geom = self._geometry()
        self._check_kind()
        return _native_values(self._kind, rows, *geom[4])

    def _native_args(self):
        """(kind, whiten, norm, scale, inducing, alpha): what the native evaluator
        needs besides the difference rows to give this object's values, for the
        bandwidth now stored.  Native callers evaluate many rows in one go with
        it, for every kernel class (those without ``batch_kf_multivar`` too)."""
        geom = self._geometry()
        self._check_kind()
        return (self._kind,) + tuple(geom[4])

    def _rows(self, a):
        a = np.asarray(a, dtype=float)
        if a.ndim <= 1:
            a = a.reshape(1, -1)
        if a.ndim != 2 or a.shape[1] != self.n_dims:
            raise ValueError(f"expected difference vectors of {self.n_dims} entries; got shape {np.shape(a)}.")
        return a

    def kf_multivar(self, d):
        """Kernel value at one difference vector d (one entry per dimension).

        A 2-D d holds one difference per column (a transposed batch, as a
        combined kernel forms it from several points at once); the result is
        then the mean kernel value over the columns.
        """
        a = np.asarray(d, dtype=float)
        if a.ndim == 2 and a.shape[0] == self.n_dims:
            vals = self._eval_rows(a.T)
            return float(np.mean(vals)) if vals.size else 0.0
        if a.size != self.n_dims or a.ndim > 2 or (a.ndim == 2 and a.shape[0] != 1):
            raise ValueError(f"expected one difference vector of {self.n_dims} entries; got shape {np.shape(d)}.")
        return float(self._eval_rows(a.reshape(1, -1))[0])

    # -- noise ------------------------------------------------------------
    def _unit_noise(self):
        return self.rng.standard_normal(self.n_dims)

    def _unit_noises(self, count):
        """``count`` unit noise vectors as rows: the draws of as many _unit_noise() calls."""
        return self.rng.standard_normal((count, self.n_dims))

    def _sample_noise(self):
        """One noise vector (a new 1-D array) drawn from ``rng`` only."""
        lower = self._geometry()[1]
        return lower @ self._unit_noise()

    def _sample_noises(self, count):
        """``count`` noise vectors as the rows of a new (count, n_dims) array: the
        same vectors, drawn from ``rng`` in the same order, as ``count``
        successive _sample_noise() calls give (the stacked product multiplies
        each row as the single product does)."""
        lower = self._geometry()[1]
        u = self._unit_noises(int(count))
        return np.ascontiguousarray(np.matmul(lower, u[:, :, None])[:, :, 0])


class _Batched:
    """Adds the vectorised ``batch_kf_multivar``."""

    def batch_kf_multivar(self, D):
        """Kernel values at every row of the difference matrix D, in row order."""
        a = np.asarray(D, dtype=float)
        if a.ndim == 2 and a.shape[0] == 0:
            return np.zeros(0)
        return self._eval_rows(self._rows(a))


class _ProductKernel(Kernel):
    """Density kernel: product of a 1-D profile over whitened coordinates."""

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        ppf = _PPF[cls.__name__]
        cls._ppf = staticmethod(ppf) if ppf is not None else None

    def _unit_noise(self):
        if self._ppf is None:
            return self.rng.standard_normal(self.n_dims)
        p = np.clip(self.rng.random(self.n_dims), _P_EPS, 1.0 - _P_EPS)
        return self._ppf(p)

    def _unit_noises(self, count):
        if self._ppf is None:
            return self.rng.standard_normal((count, self.n_dims))
        p = np.clip(self.rng.random((count, self.n_dims)), _P_EPS, 1.0 - _P_EPS)
        return self._ppf(p)


class _RadialKernel(Kernel):
    """RBF-type kernel: phi(|u|^2), not normalised; Gaussian noise."""

    _density = False


# ---------------------------------------------------------------------------
# The kernel classes
# ---------------------------------------------------------------------------

class Gaussian(_Batched, _ProductKernel):
    """Normal density with the bandwidth covariance."""


class Epanechnikov(_Batched, _ProductKernel):
    """3/4 (1 - u^2) on |u| <= 1 per whitened coordinate."""


class Biweight(_Batched, _ProductKernel):
    """15/16 (1 - u^2)^2 on |u| <= 1 per whitened coordinate."""


class Triweight(_Batched, _ProductKernel):
    """35/32 (1 - u^2)^3 on |u| <= 1 per whitened coordinate."""


class Tricube(_Batched, _ProductKernel):
    """70/81 (1 - |u|^3)^3 on |u| <= 1 per whitened coordinate."""


class Cosine(_Batched, _ProductKernel):
    """pi/4 cos(pi u / 2) on |u| <= 1 per whitened coordinate."""


class UniformRectangular(_Batched, _ProductKernel):
    """1/2 on |u| <= 1 per whitened coordinate."""


class Linear(_ProductKernel):
    """Triangular kernel 1 - |u| on |u| <= 1 per whitened coordinate."""


class Laplace(_Batched, _ProductKernel):
    """1/2 exp(-|u|) per whitened coordinate."""


class Logistic(_Batched, _ProductKernel):
    """1 / (e^u + 2 + e^-u) per whitened coordinate."""


class Sigmoid(_Batched, _ProductKernel):
    """2/pi / (e^u + e^-u) per whitened coordinate."""


class Cauchy(_Batched, _ProductKernel):
    """1 / (pi (1 + u^2)) per whitened coordinate."""


class Silverman(_Batched, _ProductKernel):
    """1/2 exp(-|u|/sqrt2) sin(|u|/sqrt2 + pi/4) per whitened coordinate."""


class MixtureGaussian(_Batched, Kernel):
    """Equal mixture of normal densities with covariances H and 4H."""

    def _unit_noise(self):
        z = self.rng.standard_normal(self.n_dims)
        return z * (2.0 if self.rng.random() < 0.5 else 1.0)

    def _unit_noises(self, count):
        # Normal draws and coin flips alternate, so the vectors come one by one.
        out = np.empty((count, self.n_dims))
        for i in range(count):
            out[i] = self._unit_noise()
        return out


class GaussianRBF(_Batched, _RadialKernel):
    """exp(-r^2 / 2); 1 at 0."""


class MultiquadricRBF(_Batched, _RadialKernel):
    """sqrt(1 + r^2); 1 at 0."""


class InverseMultiquadricRBF(_Batched, _RadialKernel):
    """1 / sqrt(1 + r^2); 1 at 0."""


class ThinPlateSplineRBF(_RadialKernel):
    """r^2 log r; 0 at 0."""


class ArdRbfShared(_Batched, Kernel):
    """Squared exponential with one length scale per dimension (ARD).

    The length scales are the per-dimension bandwidths, the square roots of
    the diagonal of ``_cov``; one shared signal variance of 1, so 1 at 0.
    Correlations in ``_cov`` are ignored, and so is the noise.
    """

    _density = False

    def _native_geometry(self, lower, whiten, norm):
        return (None, 1.0, np.sqrt(np.einsum("ij,ij->i", lower, lower)), None, None)

    def _sample_noise(self):
        lower = self._geometry()[1]
        return np.sqrt(np.einsum("ij,ij->i", lower, lower)) * self.rng.standard_normal(self.n_dims)

    def _sample_noises(self, count):
        lower = self._geometry()[1]
        return np.sqrt(np.einsum("ij,ij->i", lower, lower)) * self.rng.standard_normal((int(count), self.n_dims))


class SparseGpFitc(_Batched, Kernel):
    """FITC sparse-GP approximation of a squared-exponential covariance.

    Up to ten data points (evenly spaced in data order) serve as inducing
    points Z in whitened coordinates.  The value at a difference u is the FITC
    covariance between the data centre c and c + u: k_Zc^T K_ZZ^-1 k_Z(c+u)
    off the diagonal and exactly 1 at u = 0 (FITC keeps the exact diagonal).
    """

    _density = False
    _n_inducing = 10

    def _native_geometry(self, lower, whiten, norm):
        n = self.n_points
        if n == 0:
            z = np.zeros((1, self.n_dims))
        else:
            pick = np.unique(np.linspace(0, n - 1, min(n, self._n_inducing)).astype(int))
            z = (self.data[pick] - self.data.mean(axis=0)) @ whiten.T
        kzz = np.exp(-0.5 * _sqdist(z, z)) + 1e-8 * np.eye(len(z))
        kzc = np.exp(-0.5 * np.einsum("ij,ij->i", z, z))
        alpha = np.linalg.lstsq(kzz, kzc, rcond=None)[0]
        return (whiten, 1.0, None, np.ascontiguousarray(z), np.ascontiguousarray(alpha))


def _sqdist(a, b):
    return np.maximum(np.einsum("ij,ij->i", a, a)[:, None] + np.einsum("ij,ij->i", b, b)[None, :]
                      - 2.0 * a @ b.T, 0.0)
