"""FullFactorial written out with NumPy, step by step: the allocation loop,
the grid, the scaling into the limits."""
import numpy as np


def full_factorial_levels(n, nx, weights):
    """The allocation loop as NumPy expressions."""
    w = np.ones(nx) / nx if weights is None else np.divide(np.atleast_1d(weights), np.sum(np.atleast_1d(weights)))
    lev = np.ones(nx, dtype=int)
    while np.prod(lev) < n:
        lev[np.argmax(w - lev / np.sum(lev))] += 1
    return lev


def full_factorial(n, weights, clip, vlim):
    nx = vlim.shape[0]
    lev = full_factorial_levels(n, nx, weights)
    grids = np.meshgrid(*[np.linspace(0.0, 1.0, l) for l in lev], indexing="ij")
    rows = int(np.prod(lev)) if clip else n
    X = np.zeros((rows, nx))
    for i in range(nx):
        X[:, i] = grids[i].reshape(int(np.prod(lev)))[:rows]
    for i in range(nx):
        X[:, i] = vlim[i, 0] + X[:, i] * (vlim[i, 1] - vlim[i, 0])
    return X
