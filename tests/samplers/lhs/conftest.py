import os
import sys

import pytest

# lhs_helpers sits beside the tests, whatever import mode pytest uses.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lhs_helpers import load_reference  # noqa: E402


@pytest.fixture(scope="session")
def LHS():
    from Zorvane.samplers import LHS as cls

    return cls


@pytest.fixture(scope="session")
def reference():
    return load_reference()
