import os
import sys

import pytest

# bayes_helpers sits beside the tests, whatever import mode pytest uses.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def BAS(S):
    return S.BayesianActiveSampling


@pytest.fixture(scope="session")
def fresh_process():
    """What a new interpreter, run with assertions disabled, gets from the sampler:
    split_dataset on mismatched input, and a seeded resample (as JSON)."""
    import json
    import subprocess
    import textwrap

    script = textwrap.dedent("""
        import contextlib, io, json, random
        import numpy as np
        from Zorvane.samplers import BayesianActiveSampling as B
        out = {}
        X = np.random.default_rng(0).random((11, 2))
        s = B(X, X[:, 0], 1, np.array([[0.0, 1.0]] * 2), h=[0.1, 0.1])
        xf, y = np.arange(20.0).reshape(10, 2), np.arange(12.0)
        s.split_dataset(xf, y)
        n1 = len(s._data_training)
        s.split_dataset(xf, y[:10], 0.8, 0.0, 0.1)
        out["split"] = [n1, len(s._data_training)]
        rng = np.random.default_rng(5)
        X = rng.random((40, 3))
        f = np.sum((X - 0.35) ** 2, axis=1) + 0.1 * X[:, 0]
        s = B(X, f, 1, np.array([[0.0, 1.0]] * 3), kernel_type={"Gaussian": 1, "Laplace": 1}, h=[0.2] * 3)
        random.seed(11)
        with contextlib.redirect_stdout(io.StringIO()):
            out["resample"] = s.resample(4).tolist()
        print(json.dumps(out))
    """)
    run = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, check=True)
    return json.loads(run.stdout)
