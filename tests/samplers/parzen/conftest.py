import os
import sys

import pytest

# parzen_helpers sits beside the tests, whatever import mode pytest uses.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def O():
    from oracles import parzen

    return parzen
