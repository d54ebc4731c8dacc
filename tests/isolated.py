"""Run a snippet of Python in a fresh interpreter: for behaviour that only a
new process shows (first use, interpreter exit) and for faults that would
take the test process down with them."""
import os
import subprocess
import sys
import textwrap


TESTS = os.path.dirname(os.path.abspath(__file__))


def run(code, timeout=120, path=(), env=None):
    """The finished process (stdout and stderr as text) of `python -c code`;
    `path` entries go in front of sys.path, then tests/ (for the oracles and
    hostile.py)."""
    full_env = dict(os.environ)
    full_env.setdefault("MPLBACKEND", "Agg")
    entries = [*map(str, path), TESTS, full_env.get("PYTHONPATH", "")]
    full_env["PYTHONPATH"] = os.pathsep.join(e for e in entries if e)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=full_env)


def crashed(proc):
    """Why a finished process counts as crashed, or '' when it did not."""
    if proc.returncode < 0 and proc.returncode != -2:  # -2: ended by SIGINT, as an unhandled Ctrl-C ends
        return f"killed by signal {-proc.returncode}"
    for mark in ("terminate called", "Fatal Python error", "AddressSanitizer", "runtime error:", "Segmentation"):
        if mark in proc.stderr:
            return mark
    return ""
