"""Kernel values written out with NumPy: the one-dimensional profiles of the
product kernels, the radial kernels, the mixture, ARD and FITC kernels, all
from a kernel object's bandwidth covariance."""
import numpy as np

SQRT2PI = np.sqrt(2 * np.pi)


def compact(f):
    return lambda u: np.where(np.abs(u) <= 1, f(np.minimum(np.abs(u), 1)), 0.0)


# One-dimensional profiles of the product kernels, written out.
PROFILE = {
    "Gaussian": lambda u: np.exp(-u ** 2 / 2) / SQRT2PI,
    "Epanechnikov": compact(lambda a: 3 / 4 * (1 - a ** 2)),
    "Biweight": compact(lambda a: 15 / 16 * (1 - a ** 2) ** 2),
    "Triweight": compact(lambda a: 35 / 32 * (1 - a ** 2) ** 3),
    "Tricube": compact(lambda a: 70 / 81 * (1 - a ** 3) ** 3),
    "Cosine": compact(lambda a: np.pi / 4 * np.cos(np.pi * a / 2)),
    "UniformRectangular": compact(lambda a: 0.5 + 0 * a),
    "Linear": compact(lambda a: 1 - a),
    "Laplace": lambda u: np.exp(-np.abs(u)) / 2,
    "Logistic": lambda u: 1 / (np.exp(u) + 2 + np.exp(-u)),
    "Sigmoid": lambda u: 2 / np.pi / (np.exp(u) + np.exp(-u)),
    "Cauchy": lambda u: 1 / (np.pi * (1 + u ** 2)),
    "Silverman": lambda u: np.exp(-np.abs(u) / np.sqrt(2)) / 2 * np.sin(np.abs(u) / np.sqrt(2) + np.pi / 4),
}
RADIAL = {
    "GaussianRBF": lambda r2: np.exp(-r2 / 2),
    "MultiquadricRBF": lambda r2: np.sqrt(1 + r2),
    "InverseMultiquadricRBF": lambda r2: 1 / np.sqrt(1 + r2),
    "ThinPlateSplineRBF": lambda r2: np.where(r2 > 0, r2 * np.log(np.sqrt(np.where(r2 > 0, r2, 1))), 0.0),
}


def kernel_values(k, D):
    """Kernel values at rows D from the kernel's bandwidth covariance alone."""
    H = k._cov
    L = np.linalg.cholesky(H)
    U = D @ np.linalg.inv(L).T
    r2 = np.sum(U ** 2, axis=1)
    det = np.prod(np.diag(L))
    d = D.shape[1]
    name = type(k).__name__
    if name in PROFILE:
        return np.prod(PROFILE[name](U), axis=1) / det
    if name in RADIAL:
        return RADIAL[name](r2)
    if name == "MixtureGaussian":
        normal = lambda s: np.exp(-r2 / (2 * s)) / ((2 * np.pi * s) ** (d / 2) * det)  # noqa: E731
        return (normal(1.0) + normal(4.0)) / 2
    if name == "ArdRbfShared":
        return np.exp(-np.sum(D ** 2 / np.diag(H), axis=1) / 2)
    assert name == "SparseGpFitc"
    pick = np.unique(np.linspace(0, len(k.data) - 1, min(len(k.data), 10)).astype(int))
    Z = (k.data[pick] - k.data.mean(axis=0)) @ np.linalg.inv(L).T
    se = lambda A, B: np.exp(-np.sum((A[:, None, :] - B[None, :, :]) ** 2, axis=2) / 2)  # noqa: E731
    alpha = np.linalg.solve(se(Z, Z) + 1e-8 * np.eye(len(Z)), se(Z, np.zeros((1, d)))[:, 0])
    return np.where(np.any(U != 0, axis=1), se(U, Z) @ alpha, 1.0)
