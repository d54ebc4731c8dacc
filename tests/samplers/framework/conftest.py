import os

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np
import pytest


@pytest.fixture(scope="session")
def S():
    import Zorvane.samplers as mod

    return mod


@pytest.fixture
def unit2():
    return np.array([[0.0, 1.0], [0.0, 1.0]])
