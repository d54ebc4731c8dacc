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


CTRL_C = """
import signal, time
signal.signal(signal.SIGINT, signal.default_int_handler)
{setup}
print("start", flush=True)
start = time.monotonic()
try:
    {call}
    print("finished", time.monotonic() - start, flush=True)
except KeyboardInterrupt:
    print("stopped", time.monotonic(), flush=True)
"""


def ctrl_c_delay(setup, call, delay=0.3, timeout=120, env=None):
    """Seconds from a SIGINT, sent `delay` seconds after `call` began in a
    fresh interpreter (after `setup`), to KeyboardInterrupt in that call.  The
    signal comes from this process: a native loop holding the interpreter lock
    would keep any thread of the child from sending it on time.  Fails the
    test when the call finished before the signal or the child failed."""
    import signal
    import time

    full_env = dict(os.environ)
    full_env.setdefault("MPLBACKEND", "Agg")
    full_env["PYTHONPATH"] = os.pathsep.join(e for e in [TESTS, full_env.get("PYTHONPATH", "")] if e)
    if env:
        full_env.update(env)
    code = CTRL_C.format(setup=textwrap.dedent(setup), call=call)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=full_env)
    try:
        first = proc.stdout.readline().strip()
        if first == "start":
            time.sleep(delay)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    words = out.split()
    assert first == "start" and len(words) == 2, f"the child failed:\n{out}\n{err}"
    assert words[0] == "stopped", f"the call finished {float(words[1]):.2f} s in, before the signal"
    return float(words[1]) - sent
