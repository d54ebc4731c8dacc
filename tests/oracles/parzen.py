"""The Parzen-estimator samplers, one NumPy step per step of their algorithm.

``TPE`` and ``BiTPE`` here behave as the native classes of ``Zorvane.samplers``
do: the same attributes, messages, draws and results for the same seeds.  The
tests compare the two, and the Parzen benchmark times them side by side.
"""
import copy
import operator
from abc import abstractmethod

import numpy as np

from Zorvane._common import TUNING_METHOD
from Zorvane.kernels import Gaussian
from Zorvane.reducers import Reducers
from Zorvane.samplers import KernelFunctions, Sampling

DEFAULT_THRESHOLD = 1.0
DEFAULT_SCALE = 1.0


class TPE(Sampling):
    def __init__(self, good_data, good_f_values, bad_data, bad_f_values, n_r, vlim, kernel_type=None,
                 seed=10000, gamma=0.25, n_reduced_dims=3, reduction_method="pca"):
        self._msgs = []
        self.seed = seed
        self._resample_calls = 0
        self.kernel_funcs = KernelFunctions().kfs
        self.kernel = []
        self.kernels = {"Gaussian": 1} if kernel_type is None else dict(kernel_type)
        self._all_data = None
        self._all_data_reduced = None
        G = TPE._as_2d_points(good_data, "good_data")
        B = TPE._as_2d_points(bad_data, "bad_data")
        # mended: one value per point, checked before anything is built
        good_values = np.atleast_1d(np.asarray(good_f_values))
        bad_values = np.atleast_1d(np.asarray(bad_f_values))
        for side, points, values in (("good", G, good_values), ("bad", B, bad_values)):
            if values.shape[0] != points.shape[0]:
                raise ValueError(f"the number of `{side}_f_values` ({values.shape[0]}) differs from the number of "
                                 f"points in `{side}_data` ({points.shape[0]}); give one value per point.")
        self._loc = G.shape[0]
        self.n_r = n_r
        self._space_reduced = False
        self._n_d_orig = G.shape[1]
        self.var_limits = copy.deepcopy(vlim)
        self._n_reduced_dims = n_reduced_dims
        self._reduction_method = reduction_method
        if self._n_d_orig > self._n_reduced_dims:
            self._all_data, self._loc = TPE._combine_data(G, B)
            self._all_data_reduced = Reducers.reduce(data=self._all_data, vlim=self.var_limits,
                                                     nd=self._n_d_orig, n_components=self._n_reduced_dims,
                                                     method=self._reduction_method)
            self.good_data, self.bad_data = TPE._split_all_data(self._all_data_reduced, self._loc[0])
            self._space_reduced = True
        else:
            self.good_data = G
            self.bad_data = B
        _, self.n_d = self.good_data.shape
        self._ns = self.good_data.shape[0] + self.bad_data.shape[0]
        self.good_f_values = good_values
        self.bad_f_values = bad_values
        self.resampled_data = np.zeros((n_r, self.n_d))
        self.gamma = gamma

    @staticmethod
    def _as_2d_points(data, name):
        A = np.asarray(data, dtype=float)
        if A.ndim > 2:
            A = A.reshape(A.shape[0], -1)
        if A.ndim == 1:
            raise ValueError(
                "`" + str(name) + f"` must be a 2D array of shape (n_points, n_dims); got a 1D array of length "
                f"{A.size}. For a single-variable problem, reshape it explicitly to (-1, 1) to disambiguate from a "
                "single multi-dimensional point.")
        return np.atleast_2d(A)

    @classmethod
    def _split_all_data(cls, all_data, loc):
        return all_data[:loc], all_data[loc:]

    @classmethod
    def _combine_data(cls, *arrays):
        mats = [np.atleast_2d(np.asarray(a)) for a in arrays]
        counts = [m.shape[0] for m in mats]
        return np.vstack(mats), counts

    @abstractmethod
    def _rank_data_and_initialize_kernels(self):
        return None

    @abstractmethod
    def _suggest(self, size=None, seed=None, scale=None):
        return None

    @classmethod
    def _get_density(cls, kernels, candidate, samples_vecs):
        c = np.asarray(candidate, dtype=float).reshape(-1)
        V = np.asarray(samples_vecs, dtype=float)
        if V.ndim > 2:
            V = V.reshape(V.shape[0], -1)
        V = np.atleast_2d(V)
        if len(kernels) == 0:
            return 0.0
        if V.size == 0:
            return 0.0
        if not np.all(np.isfinite(c)):
            return 0.0
        if not np.all(np.isfinite(V)):
            return 0.0
        D = V - c
        K = np.zeros((len(kernels), V.shape[0]), dtype=float)
        for i, k in enumerate(kernels):
            if hasattr(k, "batch_kf_multivar"):
                vals = k.batch_kf_multivar(D)
            else:
                vals = np.array([k.kf_multivar(d) for d in D], dtype=float)
            vals = np.asarray(vals, dtype=float).reshape(-1)
            if vals.size != V.shape[0]:
                vals = np.resize(vals, V.shape[0])
            K[i] = np.nan_to_num(vals, nan=0.0, posinf=0.0, neginf=0.0)
        m = np.nanmean(K, axis=0)
        m = np.nan_to_num(m, nan=0.0, posinf=0.0, neginf=0.0)
        return float(np.mean(m))

    def resample(self, size=None, seed=None, scale=None):
        return self._suggest(size=size, seed=seed, scale=scale)

    @classmethod
    def kde_resample(cls, ks, weights, base_point, vlim, scale=DEFAULT_SCALE):
        if isinstance(scale, list):
            scale = np.array(scale, dtype=float)
        b = np.asarray(base_point, dtype=float).reshape(-1)
        d = b.size
        acc = np.zeros(d, dtype=float)
        for k, w in zip(ks, weights):
            z = np.asarray(k._sample_noise(), dtype=float)
            if z.ndim > 1:
                if z.shape[0] == z.shape[1]:
                    z = np.diag(z)
                else:
                    z = z.reshape(-1)
            z = np.asarray(z, dtype=float).reshape(-1)
            if z.size < d:
                z = np.pad(z, (0, d - z.size), mode="constant", constant_values=0.0)
            elif z.size > d:
                z = z[:d]
            z = np.nan_to_num(z, nan=0.0, posinf=0.0, neginf=0.0)
            acc += z * float(w)
        if isinstance(scale, np.ndarray):
            t = acc * scale
        else:
            t = acc * float(scale)
        return np.clip(b + t, vlim[:, 0], vlim[:, 1])

    def generate_samples(self):
        return None

    def methods(self):
        return None

    def set_options(self):
        return None

    def utilities(self):
        return None


class BiTPE(TPE):
    def __init__(self, good_data, good_f_values, bad_data, bad_f_values, kernel_type=None, n_r=0, vlim=None,
                 bw_method=TUNING_METHOD.SCOTT.name, seed=10000, weights=None, h=None, gamma=0.25,
                 n_reduced_dims=3, reduction_method="pca"):
        super().__init__(good_data=good_data, good_f_values=good_f_values, bad_data=bad_data,
                         bad_f_values=bad_f_values, kernel_type=kernel_type, n_r=n_r, vlim=vlim, seed=seed,
                         gamma=gamma, n_reduced_dims=n_reduced_dims, reduction_method=reduction_method)
        if self._space_reduced and h is not None:
            h = h[:self.n_d]
        calculate_bw = True if h is None else self._space_reduced
        self._rank_data_and_initialize_kernels(weights=weights, bw_method=bw_method, h=h,
                                               calculate_bw=calculate_bw)

    def _rank_data_and_initialize_kernels(self, bw_method=TUNING_METHOD.SCOTT.name, h=None, weights=None,
                                          calculate_bw=True):
        self.good_obs = self.good_data[np.argsort(self.good_f_values)]
        self.bad_obs = self.bad_data[np.argsort(self.bad_f_values)]
        self._weights = None
        self.good_kernel = []
        self.bad_kernel = []
        for name in self.kernels.keys():
            K = self.kernel_funcs.get(name)
            if K is None:
                self._msgs.append([1, "Unknown kernel type. Switched to the default Gaussian kernel."])
                K = Gaussian
            self.good_kernel.append(K(data=self.good_obs, weights=self._weights, bw_method=bw_method, h=h,
                                      calculate_bw=calculate_bw))
            self._finalize_kernel_covariance(self.good_kernel[-1], calculate_bw=calculate_bw)
            self.bad_kernel.append(K(data=self.bad_obs, weights=self._weights, bw_method=bw_method, h=h,
                                     calculate_bw=calculate_bw))
            self._finalize_kernel_covariance(self.bad_kernel[-1], calculate_bw=calculate_bw)

    def _finalize_kernel_covariance(self, kernel, calculate_bw):
        if self._space_reduced:
            kernel._cov = None
            kernel._inv_cov = None
            kernel._data_cov = None
            kernel._data_inv_cov = None
        elif calculate_bw:
            kernel._calc_covariance()

    def _suggest(self, size=None, seed=None, scale=None):
        for k in self.good_kernel + self.bad_kernel:
            if k.calculate_bw:
                try:
                    k.tune_bw()
                except Exception as exc:
                    self._msgs.append([2, "Bandwidth tuning failed: " + str(exc)])
        threshold = DEFAULT_THRESHOLD
        best = None
        accepted = []
        n = self.n_r if size is None else int(size)
        if scale is None:
            scale = 1.0
        elif isinstance(scale, list):
            scale = [float(v) for v in scale]
        else:
            scale = float(scale)
        if self._space_reduced:
            if isinstance(scale, list):
                scale = float(np.mean(scale))
            limits = np.column_stack([self.good_data.min(axis=0), self.good_data.max(axis=0)])
        else:
            limits = self.var_limits
        if seed is None:
            s = self.seed + self._resample_calls
            self._resample_calls += 1
        else:
            s = seed
        c = 0
        p = np.arange(1, len(self.good_data) + 1, dtype=float)
        p = p / np.sum(p)
        best_score = -np.inf
        if operator.index(n) > 2**63 - 1:
            raise OverflowError("integer too large to convert to a 64-bit integer")
        for _ in range(n):
            rng = np.random.default_rng(seed=c + s)
            c += 1
            base = rng.choice(self.good_data, p=p, size=1)[0]
            candidate = self.kde_resample(ks=self.good_kernel, weights=[self.kernels[k] for k in self.kernels.keys()],
                                          base_point=base, vlim=limits, scale=scale)
            g = self._get_density(self.good_kernel, candidate, self.good_obs)
            b = self._get_density(self.bad_kernel, candidate, self.bad_obs)
            score = float(np.mean(g) / max(np.mean(b), 1e-12))
            if score > threshold:
                accepted.append(candidate)
            if score > best_score:
                best_score = score
                best = candidate
        if not accepted and best is not None:
            accepted.append(best)
        if self._space_reduced:
            return Reducers.project(original_data=self._all_data, samples=np.asarray(accepted),
                                    vlim=self.var_limits, nd=self._n_d_orig, n_components=self._n_reduced_dims,
                                    method=self._reduction_method)
        return np.asarray(accepted)
