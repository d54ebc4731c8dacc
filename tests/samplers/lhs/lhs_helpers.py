"""Shared helpers of the LHS tests."""
import numpy as np


def unit(nx):
    return np.array([[0.0, 1.0]] * nx)


def is_latin(H, lo=0.0, hi=1.0):
    """Every column holds one value in each of the len(H) equal cells."""
    n = len(H)
    cells = np.floor((H - lo) / (hi - lo) * n).astype(int)
    return all(sorted(cells[:, j]) == list(range(n)) for j in range(H.shape[1]))
