"""What a hostile caller hands the samplers: module names rebound to look-alikes."""
import numpy as np


class NumpyWith:
    """numpy, with some of its names replaced (as `samplers.np = ...` does)."""

    def __init__(self, **names):
        self.__dict__.update(names)

    def __getattr__(self, name):
        return getattr(np, name)


def float32_arrays(shape, *args, **kwargs):
    """np.zeros / np.empty that hand back float32 arrays whatever is asked."""
    return np.zeros(shape, dtype=np.float32)
