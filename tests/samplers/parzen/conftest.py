import os
import sys

import numpy as np
import pytest

# parzen_helpers sits beside the tests, whatever import mode pytest uses.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def S():
    import Zorvane.samplers as mod

    return mod


@pytest.fixture(scope="session")
def O():
    from oracles import parzen

    return parzen
