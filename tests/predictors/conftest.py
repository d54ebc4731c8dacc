import os
import sys

import numpy as np
import pytest

# predictor_helpers sits beside the tests, whatever import mode pytest uses.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    X = rng.random((12, 3))
    y = rng.random(12)
    x = rng.random(3)
    return X, y, x
