"""Bayesian active sampling, one Python step per step of the algorithm.

`BayesianOracle` is the sampler written out in plain Python and NumPy on top
of the library's own pieces (the `Sampling` base, the kernel catalogue and
kernel objects, the surrogate models, the metrics).  Every pair of points the
models weigh goes through its Python `_combined_kernel`, one call per pair, so
it is also the slow reference the benchmarks time the native class against.

It follows the library where DIFFERENCES.md says the library departs from
the literal algorithm (the "Bayesian sampler" lines).
"""

import copy
import math
import operator
import random

import numpy as np
from scipy.stats import norm

from Zorvane._common import TUNING_METHOD
from Zorvane.kernels import Gaussian
from Zorvane.metrics import TrustWorthiness, compute_dimension_relevance
from Zorvane.predictors import AdaptiveEnsemble, GPWithMixedKernel, KernelRidgeRegression, KNNKernelWeighted
from Zorvane.samplers import KernelFunctions, Sampling

_DEFAULT_TABLE = {"Gaussian": 1}
_CTOR = "the `activeSampling` constructor"
MSG_FEW_POINTS = (f"`data` passed in to {_CTOR} should include multiple sample points, "
                  "at least five sample points.")
MSG_WEIGHTS_NDIM = f"`weights` passed in to {_CTOR} should be on-diemsional vector."
MSG_WEIGHTS_SIZE = f"`weights` passed in to {_CTOR} should have the same size of the input `data` array."
MSG_TRAINING_WEIGHTS = (f"`weights` passed in to {_CTOR} should give the training points a positive, "
                        "finite total weight.")
MSG_UNKNOWN_KERNEL = "Unknown kernel type. Switched to the default Gaussian kernel."


def _running_sum(values, square=False):
    total = 0
    for v in values:
        total = total + (v ** 2 if square else v)
    return total


class BayesianOracle(Sampling):

    def __init__(self, data, f_values, n_r, vlim, kernel_type=_DEFAULT_TABLE,
                 bw_method=TUNING_METHOD.SCOTT.name, seed=10000, weights=None, h=None):
        self._data_training = None
        self._data_testing = None
        self._data_validating = None
        self._f_training = None
        self._f_testing = None
        self._f_validating = None
        self._cov_decomp = "svd"
        self.reducer = None
        self.data_reduced = None
        self.data_standardized = None
        self.data = np.atleast_2d(np.asarray(data))
        self.f_values = np.atleast_1d(np.asarray(f_values))
        self.kernel_funcs = KernelFunctions().kfs
        self._msgs = []
        self.n_s, self.n_d = self.data.shape
        if self.n_s < 5:
            self._fail(MSG_FEW_POINTS)
        self.n_r = n_r
        if weights is None:
            self._weights = None
        else:
            w = np.atleast_1d(weights).astype(float)
            self._weights = w
            w /= _running_sum(w)
            if w.ndim != 1:
                self._fail(MSG_WEIGHTS_NDIM)
            if len(w) != self.n_s:
                self._fail(MSG_WEIGHTS_SIZE)
            self._ne = 1 / _running_sum(w, square=True)
        self.resampled_data = np.zeros((n_r, self.n_d))
        self.seed = seed
        self.var_limits = copy.deepcopy(vlim)
        self._training_index = None
        self.split_dataset(xf=self.data[0:-1], y=self.f_values[0:-1], random_seed=seed)
        self.data_normalized = self.data / (vlim[:, 1] - vlim[:, 0])
        self.cov = np.cov(self._data_training, rowvar=False)
        self._cov = None
        # Mended: no bandwidth without h; one variable inverts a 1 x 1 matrix.
        self.bandwidth = None if h is None else h[0]
        try:
            self.inv_cov = np.linalg.inv(np.atleast_2d(self.cov))
        except np.linalg.LinAlgError:
            self.inv_cov = np.linalg.pinv(np.atleast_2d(self.cov))
        self.kernel = []
        self.kernels = kernel_type
        self._kernel_keys = []
        training_weights = None
        for key in kernel_type.keys():
            if key in self.kernel_funcs.keys():
                cls = self.kernel_funcs.get(key)
            else:
                self._msgs.append([1, MSG_UNKNOWN_KERNEL])
                cls = Gaussian
            # Mended: each kernel gets the weights of its own (training) rows.
            if weights is not None and training_weights is None:
                training_weights = self._training_weights(weights)
            k = cls(data=self._data_training, weights=training_weights, bw_method=bw_method, h=h)
            self.kernel.append(k)
            self._kernel_keys.append((k, key))

    def _fail(self, text):
        self._msgs.append([2, text])
        raise ValueError(text)

    def _training_weights(self, weights):
        rows = self._training_index
        if rows is None:
            self._fail(MSG_TRAINING_WEIGHTS)
        raw = np.atleast_1d(weights).astype(float)
        tw = raw[np.concatenate((rows, [self.n_s - 1]))]
        total = _running_sum(tw)
        if not (np.isfinite(total) and total > 0):
            self._fail(MSG_TRAINING_WEIGHTS)
        return tw / total

    def split_dataset(self, xf, y, train_ratio=0.9, val_ratio=0.0, test_ratio=0.1, shuffle=True,
                      random_seed=None):
        assert len(xf) == len(y), "X and y must have the same number of samples."
        assert np.isclose((train_ratio + val_ratio) + test_ratio, 1.0), "Ratios must sum to 1."
        n = xf.shape[0]
        if shuffle:
            if random_seed is not None:
                np.random.seed(random_seed)
            idx = np.random.permutation(n)
        else:
            idx = np.arange(n)
        t = int(train_ratio * n)
        v = int(val_ratio * n)
        train, val, test = idx[:t], idx[t:t + v], idx[t + v:]
        self._training_index = train
        self._data_training = xf[train]
        self._f_training = y[train]
        self._data_training = np.vstack((self._data_training, self.data[-1]))
        self._f_training = np.concatenate((self._f_training, np.array([self.f_values[-1]])))
        self._data_validating = xf[val]
        self._f_validating = y[val]
        self._data_testing = xf[test]
        self._f_testing = y[test]

    def _table_key(self, k):
        for built, key in self._kernel_keys:
            if built is k:
                return key
        return k.__class__.__name__

    def _combined_kernel(self, x, xi):
        d = (xi - x).T
        r = 0.0
        total = sum(self.kernels.values())
        for k in self.kernel:
            weight = self.kernels.get(self._table_key(k))
            k.set_bw("SILVERMAN")
            if weight is not None:
                r = r + weight * k.kf_multivar(d)
        return r / total if total > 0 else 0.0

    def estimate_local_f_and_uncertainty(self, x, f_values, data):
        xa = np.asarray(x)
        weights = [self._combined_kernel(xa, np.asarray(xi)) for xi in data]
        s = sum(weights)
        if s == 0:
            return (np.inf, np.inf)
        m = sum(w * f for w, f in zip(weights, f_values)) / s
        v = sum(w * (f - m) ** 2 for w, f in zip(weights, f_values)) / s
        return (m, v)

    def estimate_testing_dataset(self):
        means, variances = [], []
        for x in self._data_testing:
            m, v = self.estimate_local_f_and_uncertainty(x.tolist(), self._f_testing, self._data_testing)
            means.append(m)
            variances.append(v)
        return (means, variances)

    def acquisition_ei(self, x, f_values, best_fx):
        m, v = self.estimate_local_f_and_uncertainty(x, f_values, self._data_training)
        means = self.estimate_testing_dataset()[0]
        tau = TrustWorthiness(ref=means, pred=self._f_testing).kendalltau_b_fast()
        if v == 0 or math.isinf(v):
            return (0.0, m, 0.0)
        s = math.sqrt(v)
        z = (best_fx - m) / s
        ei = (best_fx - m) * self.normal_cdf(z) + s * self.normal_pdf(z)
        return (ei * tau, m, s)

    @classmethod
    def kde_resample(cls, ks, weights, base_point, dim_weights=None):
        k = random.choices(ks, weights=weights)[0]
        noise = k._sample_noise()
        if dim_weights is not None:
            for i, w in enumerate(dim_weights):
                noise[i] *= w
        return [b + n for b, n in zip(base_point, noise)]

    def resample_near_incumbents(self, n_samples=5, dim_weights=None, incumbents=None):
        if incumbents is None:
            incumbents = self._data_training
        samples = []
        lower = np.array([row[0] for row in self.var_limits])
        upper = np.array([row[1] for row in self.var_limits])
        for _ in range(n_samples):
            rows = incumbents.tolist()
            j = np.random.randint(len(incumbents))
            base = rows[j]
            weights = [self.kernels[name] for name in self.kernels.keys()]
            new = self.kde_resample(ks=self.kernel, weights=weights, base_point=base, dim_weights=dim_weights)
            for i in range(len(new)):
                new[i] = np.clip(new[i], lower[i], upper[i])
            samples.append(np.array(new))
        return np.array(samples)

    def adjusted_expected_improvement(self, x, model, f_best):
        m = model.predict(x)
        s = model.uncertainty(x)
        z = (f_best - m) / (s + 1e-08)
        ei = (f_best - m) * norm.cdf(z) + s * norm.pdf(z)
        preds = np.array([model.predict(t) for t in self._data_testing])
        tau = TrustWorthiness(ref=self._f_testing, pred=preds).kendalltau_b_fast()
        return ei * max(tau, 0)

    def bayesian_optimization_ensemble(self, models, name, n_iterations=50):
        print(f"\n=== Running BO with model: {name} ===")
        X = self._data_training
        y = self._f_training
        xs, fs = [], []
        ensemble = AdaptiveEnsemble(models)
        ensemble.fit(X, y)
        for _ in range(n_iterations):
            K = max(len(X), 1)
            order = np.argsort(y)[:K]
            incumbents = X[order]
            f_best = y[order[0]]
            relevance = compute_dimension_relevance(X=X, y=y, top_k=K)
            if isinstance(relevance, np.ndarray):
                relevance = relevance.tolist()
            candidates = self.resample_near_incumbents(dim_weights=relevance, incumbents=incumbents)
            scores = np.array([self.adjusted_expected_improvement(c, ensemble, f_best) for c in candidates])
            x = candidates[np.argmax(scores)]
            s = ensemble.uncertainty(x)
            m = ensemble.predict(x)
            z = ensemble.predict_with_zscore(self._data_testing, self._f_testing)
            a = [abs(v) for v in z]
            if np.isnan(s) or np.isinf(s) or (abs(s / m) > 1 and sum(a) / len(a) > 2):
                continue
            xs.append(x)
            fs.append(m)
        return xs, fs

    def resample_with_ei(self, f_values, best_fx, ei_threshold=0.01, num_samples=1, max_attempts=1000):
        best = []
        attempts = 0
        best_mean = np.inf
        while len(best) < num_samples and attempts < max_attempts:
            candidates = self.resample_near_incumbents()
            # Mended: each candidate is scored on its own; the best one is judged.
            scored = []
            for c in candidates:
                ei, mean, std = self.acquisition_ei(c, f_values, best_fx)
                scored.append((ei, mean, std))
            i = np.argmax(np.array([e for e, _, _ in scored]))
            ei, mean, std = scored[i]
            if ei >= ei_threshold and mean <= best_mean:
                best = (candidates[i], mean, std, ei)
                best_mean = mean
            attempts = attempts + 1
        return best

    def resample(self, size=None, seed=None, display=False):
        if size is None:
            size = _iteration_count(self.n_r)
        initial = min(self._f_training)
        if display:
            print("Initial best f(x):", initial)
        b = self.bandwidth
        models = [
            KernelRidgeRegression(bandwidth=b, kw_calculator=self._combined_kernel),
            KNNKernelWeighted(k=self._data_training.shape[0], bandwidth=b, kw_calculator=self._combined_kernel),
        ]
        xs, fs = self.bayesian_optimization_ensemble(models=models, name=GPWithMixedKernel.__name__,
                                                     n_iterations=size)
        if display:
            print("\n🔍 Final best observed f(x):", initial)
        return np.array(xs)

    def generate_samples(self, ns):
        pass

    def set_options(self):
        pass

    def utilities(self):
        pass

    def methods(self):
        pass


def _iteration_count(n_r):
    """The stored n_r as the iteration count of a call without `size`."""
    try:
        n = operator.index(n_r)
    except TypeError:
        raise TypeError(f"resample() without `size` uses n_r, which must be an integer; got {n_r!r}.") from None
    if n < 0:
        raise ValueError(f"resample() without `size` uses n_r, which must not be negative; got {n}.")
    return n
