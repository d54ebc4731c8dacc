"""Sampling.scale_to_limits written out with NumPy, column by column."""


def scale_to_limits(x, vl):
    """A scaled copy of x: column i mapped from [0, 1] into row i of vl."""
    y = x.copy()
    for i in range(vl.shape[0]):
        lo, hi = vl[i, 0], vl[i, 1]
        y[:, i] = lo + y[:, i] * (hi - lo)
    return y
