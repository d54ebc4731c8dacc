import numpy as np
import pytest


@pytest.fixture
def unit2():
    return np.array([[0.0, 1.0], [0.0, 1.0]])
