import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
SOURCES = ["binding/zv_binding.cpp", "binding/zv_glue.cpp", "binding/zv_threads.cpp", "tests/binding/glue_probe.cpp"]


@pytest.fixture(scope="session")
def probe_dir(tmp_path_factory):
    """A directory holding the test-only extension _glue_probe, built from
    binding/ and glue_probe.cpp (extra compiler flags from ZV_PROBE_CXXFLAGS,
    which the sanitizer run sets)."""
    cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if cxx is None:
        pytest.skip("no C++ compiler to build the probe module")
    pybind11 = pytest.importorskip("pybind11")
    out = tmp_path_factory.mktemp("probe")
    flags = ["-std=c++17", "-O0", "-fPIC", "-fvisibility=hidden", f"-I{ROOT}", f"-I{np.get_include()}",
             f"-I{pybind11.get_include()}", f"-I{sysconfig.get_paths()['include']}",
             *shlex.split(os.environ.get("ZV_PROBE_CXXFLAGS", ""))]

    def compile_one(src):
        obj = out / (Path(src).name + ".o")
        subprocess.run([cxx, *flags, "-c", str(ROOT / src), "-o", str(obj)], check=True, capture_output=True)
        return str(obj)

    with ThreadPoolExecutor(len(SOURCES)) as pool:
        objects = list(pool.map(compile_one, SOURCES))
    target = out / ("_glue_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    link = shlex.split(os.environ.get("ZV_PROBE_CXXFLAGS", ""))
    subprocess.run([cxx, "-shared", *objects, *link, "-o", str(target)], check=True, capture_output=True)
    return out


@pytest.fixture(scope="session")
def probe(probe_dir):
    sys.path.insert(0, str(probe_dir))
    import _glue_probe

    return _glue_probe
