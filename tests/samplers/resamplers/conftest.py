import numpy as np
import pytest


@pytest.fixture
def same_global_state():
    """Asserts that two global legacy generator states are equal, cached gauss included."""

    def check(a, b):
        assert a[0] == b[0]
        np.testing.assert_array_equal(a[1], b[1])
        assert a[2:] == b[2:]

    return check
