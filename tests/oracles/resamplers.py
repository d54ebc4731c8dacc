"""Step-by-step NumPy transliteration of the density-guided resamplers.

`ActiveSampling`, `TunablePSS` and `TunableSA` written out one Python step
per step of their algorithms, with the library's deliberate differences
(DIFFERENCES.md) applied.  They use the same sibling modules as the library
and draw from the same generators in the same order, so for equal inputs and
equal generator states they return the same points and leave the generators
in the same states.  They are plain classes (not derived from the library's
`Sampling`); the attributes carry the same names.
"""
import copy
import math
import operator
import random

import numpy as np

from Zorvane import kernels as _kernels
from Zorvane._common import TUNING_METHOD
from Zorvane.importance import RandomForest as RF
from Zorvane.particle import Particle
from Zorvane.reducers import Reducers

_KERNEL_NAMES = [
    "Linear", "Gaussian", "Epanechnikov", "Cosine", "UniformRectangular", "Triweight", "Tricube", "Silverman",
    "Sigmoid", "Biweight", "Logistic", "Laplace", "GaussianRBF", "MultiquadricRBF", "InverseMultiquadricRBF",
    "ThinPlateSplineRBF", "Cauchy", "SparseGpFitc", "ArdRbfShared", "MixtureGaussian",
]


def kernel_catalogue():
    return {name: getattr(_kernels, name) for name in _KERNEL_NAMES}


_W = "`weights` passed in to the `activeSampling`"


def _integer_seed(seed):
    # mended: a NumPy integer seeds as the equal int; other seeds pass as given
    if not isinstance(seed, int) and hasattr(type(seed), "__index__"):
        return operator.index(seed)
    return seed


class ActiveSampling:
    def __init__(self, data, n_r, vlim, kernel_type=["Gaussian"], bw_method=TUNING_METHOD.SCOTT.name, seed=10000,
                 weights=None, h=None):
        self._cov_decomp = "svd"
        self.reducer = None
        self.data_reduced = None
        self.data_standardized = None
        self.data = np.atleast_2d(np.asarray(data))
        self._msgs = []
        self.kernel_funcs = kernel_catalogue()
        if self.data.shape[0] <= 1:
            self._msgs.append([2, "`data` passed in to the" + " " * 32 + "`activeSampling` constructor should"
                               + " " * 32 + "include multiple sample points."])
            raise ValueError("`data` passed in to the `activeSampling`" + " " * 30
                             + "constructor should include multiple sample points.")
        self.n_r = n_r
        self.n_s, self.n_d = self.data.shape
        if weights is None:
            self._weights = np.atleast_1d([1] * self.n_s).astype(float)
            self._weights /= sum(self._weights)
            self._ne = int(1 / sum(self._weights ** 2))
        else:
            self._weights = np.atleast_1d(weights).astype(float)
            self._weights /= sum(self._weights)
            if self._weights.ndim != 1:
                text = _W + " " * 36 + "constructor should be on-diemsional vector."
                self._msgs.append([2, text])
                raise ValueError(text)
            if len(self._weights) != self.n_s:
                self._msgs.append([2, _W + " " * 36 + "constructor should have the same size of" + " " * 36
                                   + "the input `data` array."])
                raise ValueError(_W + " " * 34 + "constructor should have the same size of the input `data` array.")
            self._ne = 1 / sum(self._weights ** 2)
        self.resampled_data = np.zeros((n_r, self.n_d))
        self.seed = seed
        self.var_limits = copy.deepcopy(vlim)
        self.data_normalized = self.data / (vlim[:, 1] - vlim[:, 0])
        if self.n_d > 3:
            self.reducer = Reducers(data=data, vlim=self.var_limits, nd=self.n_d)
            self.data_reduced = self.reducer.rd()
        kd = self.data_reduced if self.n_d > 3 else self.data
        self.kernel = []
        for name in kernel_type:
            if name in self.kernel_funcs.keys():
                cls = self.kernel_funcs.get(name)
            else:
                self._msgs.append([1, "Unknown kernel type." + " " * 36 + "Switched to the default Gaussian kernel."])
                cls = _kernels.Gaussian
            # mended: without h the kernels pick their bandwidths by bw_method
            self.kernel.append(cls(data=kd, vlim=vlim, weights=self._weights, bw_method=bw_method,
                                   h=None if h is None else h[:kd.shape[1]], n_r=n_r))

    def standardize_data(self):
        vl = self.var_limits
        self.data_scaled = (self.data - vl[:, 0]) / (vl[:, 1] - vl[:, 0])
        self.means = np.mean(self.data_scaled, axis=0)
        self.std_devs = np.std(self.data_scaled, axis=0)
        self.data_standardized = (self.data_scaled - self.means) / self.std_devs
        mask = np.isnan(self.data_standardized)
        noise = np.random.normal(0, 1e-05, size=self.n_d)
        self.data_standardized[mask] = np.take(noise, np.where(mask)[1])

    def rd(self):
        self.standardize_data()
        cov = np.cov(self.data_standardized, rowvar=False)
        eigenvalues, eigenvectors = np.linalg.eigh(cov)
        order = np.argsort(eigenvalues)[::-1]
        eigenvectors = eigenvectors[:, order]
        self.k = 3
        self.eigenvectors_top_k = eigenvectors[:, :self.k]
        self.data_reduced = np.dot(self.data_standardized, self.eigenvectors_top_k)

    def project_rd_to_original_space(self, samples):
        # mended: the inverse of the reduction
        return (samples @ self.eigenvectors_top_k.T) * self.std_devs + self.means

    @classmethod
    def kde_resample(cls, ks, weights, data, seed):
        rnd = random.Random(_integer_seed(seed))
        point = rnd.choice(data)
        k = rnd.choices(ks, weights=weights)[0]
        k.rng = np.random.default_rng(rnd.randint(0, 4294967295))
        noise = k._sample_noise()
        return [a + b for a, b in zip(point, noise)]

    def resample(self, size=None):
        if size is None:
            size = self.n_r
        P = (self.data_reduced if self.n_d > 3 else self.data).tolist()
        out = []
        for i in range(size):
            out.append(self.kde_resample(ks=self.kernel, weights=[1.0 / len(self.kernel)] * len(self.kernel),
                                         data=P, seed=_integer_seed(self.seed) + i))
        if self.n_d <= 3:
            return np.array(out)
        Q = self.reducer.project_rd_to_original_space(samples=np.array(out))
        Q = np.clip(Q, 0, 1)
        for j in range(self.n_d):
            Q[:, j] = Q[:, j] * (self.var_limits[j, 1] - self.var_limits[j, 0]) + self.var_limits[j, 0]
        return Q


class _Tunable:
    """What the twins share."""

    _pss = True

    def _construct(self, data, y, x_inc, it, vlim, seed, weights):
        self._msgs = []
        # mended: both classes test the first row's seed of the recombination, int(it + 0)
        np.random.RandomState(np.random.MT19937(np.random.SeedSequence(int(it + 0))))
        self.it = it
        self.data = copy.deepcopy(data)
        self.x_incumbent = copy.deepcopy(x_inc)
        if self._pss and self.data.shape[0] <= 1:
            self._msgs.append([2, "`data` passed in to the `activeSampling`" + " " * 32
                               + "constructor should include multiple sample points."])
            raise ValueError("`data` passed in to the `activeSampling`" + " " * 30
                             + "constructor should include multiple sample points.")
        self.selector = [RF(n_estimators=10, max_depth=3)] * y.shape[1]
        self.n_s, self.n_d = data.shape
        if weights is None:
            for i in range(y.shape[1]):
                self.selector[i].fit(data, y[:, i])
                imp = self.selector[i].get_feature_importance(data, y[:, i])
                if i == 0:
                    w = imp
                else:
                    w += imp
            if y.shape[1] == 0:     # mended: no column leaves nothing to weigh the variables by
                raise ValueError("`y` must hold at least one output column when no `weights` are given")
        else:
            w = weights
        self._weights = np.atleast_1d(w).astype(float)
        if sum(self._weights) > 0:
            self._weights /= sum(self._weights)
        else:
            self._weights /= 1
        if self._weights.ndim != 1:
            spaced = _W + " " * 33 + "constructor should be on-diemsional vector."
            self._msgs.append([2, _W + " constructor should be on-diemsional vector." if self._pss else spaced])
            raise ValueError(spaced)
        if self._weights.shape[0] != self.n_d:
            self._msgs.append([2, _W + " " * 33 + "constructor should have the same size of" + " " * 33
                               + "the input `data` array."])
            raise ValueError(_W + " " * 33 + "constructor should have the same size of the input `data` array.")
        self._ne = 1 / sum(self._weights ** 2)
        self.seed = seed
        self.var_limits = [[], []]
        for v in vlim:
            self.var_limits[0].append(v[0])
            self.var_limits[1].append(v[1])
        self.var_limits = np.array(self.var_limits)
        self.data_normalized = self.data / (vlim[:, 1] - vlim[:, 0])

    def target_distribution(self, x):
        n = x.shape[0]
        mean = np.zeros(n)
        cov = np.eye(n)
        exponent = -0.5 * np.dot(x - mean, np.dot(np.linalg.inv(cov), x - mean))
        norm = 1 / np.sqrt((2 * np.pi) ** len(x) * np.linalg.det(cov))
        return norm * np.exp(exponent)

    def _candidates(self, size):
        raise NotImplementedError

    def resample(self, size=None, seed=None):
        self.seed = copy.deepcopy(seed)
        v = self._candidates(size)
        if sum(self._weights) > 0:
            if len(v) == 0:         # mended: no candidates come back as they are, as without weights
                return v
            # mended: without a size every candidate is recombined
            n = size if size is not None else len(v)
            return self.resample_multidimensional_variables(variables=v, dimension_weights=self._weights,
                                                            num_samples=n)
        return v

    def resample_multidimensional_variables(self, variables, dimension_weights, num_samples):
        w = dimension_weights / np.sum(dimension_weights)
        rows, d = variables.shape
        reps = num_samples
        if not self._pss and num_samples > len(variables) + 1 and np.ndim(self.x_incumbent) <= 2:
            reps = len(variables) + 1   # mended: rows past the candidates stay the incumbent; one of them is enough
        R = np.tile(self.x_incumbent, (reps, 1))
        c = np.cumsum(w)
        visited = range(num_samples) if self._pss else range(len(variables))
        for j in visited:
            s = int(self.it + j)
            r = np.random.RandomState(np.random.MT19937(np.random.SeedSequence(s))).rand()
            k = np.searchsorted(c, r)
            if k == len(c):          # mended: rounding left the last cumulative weight below the draw
                k = d - 1
            R[j, k] = variables[j, k]   # mended: the chosen column of the candidate, one draw per row
        return np.unique(R, axis=0)


def _clip_in_place(points, var_limits):
    for p in points:
        for j in range(len(p)):
            if p[j] < var_limits[0][j]:
                p[j] = var_limits[0][j]
            if p[j] > var_limits[1][j]:
                p[j] = var_limits[1][j]


class TunablePSS(_Tunable):
    _pss = True

    def __init__(self, data, y, x_inc, it, vlim, num_particles=100, max_iter=100, inertia_weight=0.1,
                 cognitive_weight=1, social_weight=1, seed=10000, weights=None):
        self._cov_decomp = "svd"
        self._construct(data, y, x_inc, it, vlim, seed, weights)
        self.num_particles = num_particles
        self.max_iter = max_iter
        self.inertia_weight = inertia_weight
        self.social_weight = social_weight
        self.cognitive_weight = cognitive_weight

    def particle_swarm_sampling(self, size):
        swarm = []
        for i in range(self.num_particles):
            # mended: particles start from copies of the rows
            pos = copy.deepcopy(self.data[i]) if i < len(self.data) else None
            swarm.append(Particle(bounds=self.var_limits, pos=pos))
        best_value = float("-inf")
        best_position = None
        collected = []
        for _ in range(self.max_iter):
            for p in swarm:
                p.evaluate(self.target_distribution)
                if p.best_value > best_value:
                    best_value = p.best_value
                    best_position = p.best_position
            for p in swarm:
                p.update_velocity(best_position, self.inertia_weight, self.cognitive_weight, self.social_weight)
                p.update_position(self.var_limits)
            for p in swarm:
                collected.append(copy.deepcopy(p.position))   # mended: copies, not the objects
        _clip_in_place(collected, self.var_limits)
        return np.array(collected[:size])

    _candidates = particle_swarm_sampling


class TunableSA(_Tunable):
    _pss = False

    def __init__(self, data, y, x_inc, it, vlim, initial_temp=100, cooling_rate=0.99, max_iter=100, seed=10000,
                 weights=None):
        self.n_r = 0
        self._construct(data, y, x_inc, it, vlim, seed, weights)
        self.initial_temp = initial_temp
        self.cooling_rate = cooling_rate
        self.max_iter = max_iter

    def get_neighbor(self, current_point, step_size=0.1):
        return [x + np.random.uniform(-step_size, step_size) for x in current_point]

    def acceptance_probability(self, temperature):
        return np.random.random() < math.exp(-1 / temperature)

    def simulated_annealing_sampling(self, size):
        current = self.x_incumbent
        walk = [current]
        T = self.initial_temp
        for _ in range(self.n_s):
            step = min(self.var_limits[1] - self.var_limits[0]) / 10
            nb = self.get_neighbor(current, step)
            if self.acceptance_probability(T):
                current = nb
            walk.append(current)
            T *= self.cooling_rate
        # mended: no mapping through the limits; clip copies of the walk's points into them
        points = [np.array(s, dtype=float) for s in walk]
        _clip_in_place(points, self.var_limits)
        # mended: size None keeps the whole walk
        if size is not None and len(points) > size:
            points = points[:size]
        return np.array(points)

    _candidates = simulated_annealing_sampling
