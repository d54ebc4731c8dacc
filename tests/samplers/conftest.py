import pytest


@pytest.fixture(scope="session")
def S():
    import Zorvane.samplers as mod

    return mod
