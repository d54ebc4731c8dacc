import os
import sys

import pytest

# lhs_helpers sits beside the tests, whatever import mode pytest uses.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from oracles import lhs as lhs_oracle  # noqa: E402


@pytest.fixture(scope="session")
def LHS():
    from Zorvane.samplers import LHS as cls

    return cls


@pytest.fixture(scope="session")
def reference():
    """The step-by-step NumPy/SciPy LHS (tests/oracles/lhs.py)."""
    return lhs_oracle
