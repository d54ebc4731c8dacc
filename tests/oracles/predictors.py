"""The kernel models of Zorvane.predictors written out step by step in NumPy,
one class per model with the same constructor, fit, predict and uncertainty
(the nearest-neighbour model and its tree are in kdtree.py)."""
import numpy as np


def kernel_vector(kern, x, X):
    return np.array([kern(x, p) for p in X])


class KernelWeightedAverage:
    def __init__(self, bandwidth=0.1, kw_calculator=None):
        self.mixed_kernel = kw_calculator
        self.bandwidth = bandwidth

    def fit(self, X, y):
        self.X = X
        self.y = y

    def predict(self, x):
        w = kernel_vector(self.mixed_kernel, x, self.X)
        return np.dot(w, self.y) / (np.sum(w) + 1e-08)

    def uncertainty(self, x):
        w = kernel_vector(self.mixed_kernel, x, self.X)
        m = self.predict(x)
        return np.sqrt(np.dot(w, (self.y - m) ** 2) / (np.sum(w) + 1e-08))


class MDNInspired(KernelWeightedAverage):
    def __init__(self, bandwidth=0.2, kw_calculator=None):
        super().__init__(bandwidth, kw_calculator)

    def predict(self, x):
        w = kernel_vector(self.mixed_kernel, x, self.X)
        nw = w / (np.sum(w) + 1e-08)
        return np.sum(nw * self.y)

    def uncertainty(self, x):
        w = kernel_vector(self.mixed_kernel, x, self.X)
        w /= np.sum(w) + 1e-08
        m = self.predict(x)
        return np.sqrt(np.sum(w * (self.y - m) ** 2))


class LocalPolynomialRegression(KernelWeightedAverage):
    def __init__(self, bandwidth=0.2, kw_calculator=None):
        super().__init__(bandwidth, kw_calculator)

    def predict(self, x):
        W = np.diag([self.mixed_kernel(x, p) for p in self.X])
        D = np.hstack((np.ones((len(self.X), 1)), self.X - x))
        beta = np.linalg.pinv(D.T @ W @ D) @ D.T @ W @ self.y
        return beta[0]

    def uncertainty(self, x):
        return 0.1


def gram(kern, X):
    return np.array([[kern(a, b) for b in X] for a in X])


class KernelRidgeRegression:
    def __init__(self, alpha=1.0, bandwidth=0.1, kw_calculator=None):
        self.alpha = alpha
        self.bandwidth = bandwidth
        self.mixed_kernel = kw_calculator

    def fit(self, X, y):
        self.X = X
        self.y = y
        K = gram(self.mixed_kernel, X)
        self.alpha_vec = np.linalg.solve(K + self.alpha * np.eye(len(X)), y)

    def predict(self, x):
        return np.dot(kernel_vector(self.mixed_kernel, x, self.X), self.alpha_vec)

    def uncertainty(self, x):
        return 0.1


class GPWithMixedKernel:
    def __init__(self, noise=1e-05, bandwidth=0.1, kw_calculator=None):
        self.mixed_kernel = kw_calculator
        self.noise = noise
        self.bandwidth = bandwidth

    def fit(self, X, y):
        self.X = X
        self.y = y
        self.K = gram(self.mixed_kernel, X)
        self.K += self.noise * np.eye(len(X))
        self.K_inv = np.linalg.inv(self.K)

    def predict(self, x):
        k = kernel_vector(self.mixed_kernel, x, self.X)
        return np.dot(k, np.dot(self.K_inv, self.y))

    def uncertainty(self, x):
        k = kernel_vector(self.mixed_kernel, x, self.X)
        kxx = self.mixed_kernel(x, x)
        return np.sqrt(kxx - np.dot(k, np.dot(self.K_inv, k.T)))
