"""Test-only C shims: a numeric core's sources and a file of extern "C" entry
points over it, compiled on the fly into a shared library loaded with ctypes
(not part of the package)."""
import ctypes
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]


def build(tmp_path_factory, name, sources):
    """The library built from `sources` (paths below the repository root), with
    the package's own language level and floating-point contraction; skips the
    calling test where no C++ compiler is found."""
    cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if cxx is None:
        pytest.skip("no C++ compiler to build the test shim")
    out = tmp_path_factory.mktemp("shim") / f"{name}.so"
    cmd = [cxx, "-std=c++17", "-O2", "-ffp-contract=off", "-shared", "-fPIC", f"-I{ROOT}", f"-I{np.get_include()}",
           *(str(ROOT / s) for s in sources), "-o", str(out)]
    subprocess.run(cmd, check=True, capture_output=True)
    return ctypes.CDLL(str(out))
