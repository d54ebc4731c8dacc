"""The glue header's helpers, probed one by one through a test-only extension
module (glue_probe.cpp) built from binding/."""
import signal

import numpy as np
import pytest

from isolated import crashed, run

CPP_WORDS = ("std::", "vector", "max_size", "C++", "PyCapsule", "pybind11")


def misaligned(n):
    buf = np.zeros(n * 8 + 1, dtype=np.uint8)
    return np.frombuffer(buf.data, dtype=np.float64, count=n, offset=1)


def read_only(a):
    a.flags.writeable = False
    return a


# ---------------------------------------------------------------------------
# Arrays

@pytest.mark.parametrize("obj, shape, writable, error, words", [
    ([[0.0, 1.0]], (-1, 2), False, TypeError, "must be a NumPy array, not list"),
    (np.zeros((2, 2), dtype=np.float32), (-1, 2), False, TypeError, "dtype float64 in native byte order, not float32"),
    (np.zeros((2, 2), dtype=">f8"), (-1, 2), False, TypeError, "native byte order"),
    (np.zeros(4), (-1, 2), False, TypeError, "must have 2 dimension(s), not 1"),
    (np.zeros((3, 2)), (2, 2), False, ValueError, r"must have shape (2, 2), not (3, 2)"),
    (np.zeros((3, 2)), (-1, 3), False, ValueError, r"must have shape (any, 3), not (3, 2)"),
    (np.zeros((3, 2), order="F"), (-1, 2), False, ValueError, "C-contiguous and aligned"),
    (np.zeros((4, 4))[:, ::2], (-1, 2), False, ValueError, "C-contiguous and aligned"),
    (misaligned(4), (4,), False, ValueError, "C-contiguous and aligned"),
    (read_only(np.zeros((3, 2))), (-1, 2), True, ValueError, "must be writable"),
])
def test_f64_view_refuses_what_raw_access_cannot_use(probe, obj, shape, writable, error, words):
    with pytest.raises(error) as info:
        probe.f64_view(obj, shape, writable)
    assert str(info.value).startswith("the probe ") and words in str(info.value)
    assert probe.is_f64(obj, shape) == writable  # reading needs no write access


def test_f64_view_accepts_plain_arrays(probe):
    a = np.arange(6.0).reshape(3, 2)
    assert probe.f64_view(a, (3, -1), True) == (3, 2)
    assert probe.f64_view(read_only(a.copy()), (-1, 2), False) == (3, 2)
    assert probe.f64_view(np.zeros((0, 5)), (-1, 5), True) == (0, 5)
    assert probe.is_f64(a, (-1, -1)) and probe.is_f64(np.zeros(3), (3,))


@pytest.mark.parametrize("obj, same", [
    (np.arange(6.0).reshape(2, 3), True),
    (read_only(np.arange(6.0)), True),       # read as it is, never written
    (np.arange(6.0).reshape(2, 3).T, False),  # C order made by a copy
    (misaligned(3), False),
    (np.arange(6, dtype=np.int32), False),
    (np.zeros(3, dtype=">f8"), False),
    ([[1, 2], [3, 4]], False),
])
def test_as_f64_reads_any_array_like(probe, obj, same):
    out = probe.as_f64(obj)
    assert (out is obj) == same
    assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.aligned
    assert np.array_equal(out, np.asarray(obj, dtype=float))


def test_as_f64_keeps_numpy_errors(probe):
    with pytest.raises(ValueError, match="could not convert string to float"):
        probe.as_f64(["a", "b"])
    with pytest.raises(TypeError):
        probe.as_f64(object())


def test_copy_f64_is_never_the_input(probe):
    a = np.zeros((2, 2))
    out = probe.copy_f64(a, (2, 2))
    assert out is not a and out[0, 0] == 1.0 and a[0, 0] == 0.0
    assert probe.copy_f64(read_only(np.zeros(3)), (3,)).flags.writeable
    with pytest.raises(TypeError, match="2 dimension"):
        probe.copy_f64([1.0, 2.0], (-1, -1))


def test_arrays_made_natively(probe):
    assert np.array_equal(probe.new_f64((2, 3)), np.arange(6.0).reshape(2, 3))
    assert probe.new_f64((0,)).shape == (0,)
    with pytest.raises(ValueError, match="negative dimensions"):
        probe.new_f64((-1, 2))
    with pytest.raises(MemoryError, match="^the array is too large to be held in memory$"):
        probe.new_f64((2**40, 2**40))
    flags = probe.bool_ones(5)
    assert flags.dtype == np.bool_ and flags.all() and flags.shape == (5,)
    assert probe.int_sum(np.arange(5, dtype=np.int64)) == 10
    with pytest.raises(TypeError, match="dtype int64"):
        probe.int_sum(np.arange(5, dtype=np.int32))


# ---------------------------------------------------------------------------
# Sizes and conversions

@pytest.mark.parametrize("call, error, message", [
    (lambda p: p.mul_size(2**40, 2**40), MemoryError, "the probe is too large to be held in memory"),
    (lambda p: p.count_arg(-1, 8), ValueError, "the probe must not be negative"),
    (lambda p: p.count_arg(2**61, 8), MemoryError, "the probe is too large to be held in memory"),
    (lambda p: p.count_arg(2.0, 8), TypeError, None),
    (lambda p: p.to_ll(2**63), OverflowError, "integer too large to convert to a 64-bit integer"),
    (lambda p: p.to_ll("1"), TypeError, None),
])
def test_sizes_and_integers_in_plain_words(probe, call, error, message):
    with pytest.raises(error) as info:
        call(probe)
    if message is not None:
        assert str(info.value) == message


def test_counts_that_fit(probe):
    assert probe.mul_size(3, 7) == 21 and probe.count_arg(np.int64(5), 8) == 5 and probe.to_ll(True) == 1


def test_item_indexes_as_python_does(probe):
    # a[i] is a[int(i)] for any a, mappings included, and negative indices
    # reach the end of sequences.
    assert probe.item({0: "zero"}, 0) == "zero"
    assert probe.item([1, 2, 3], -1) == 3
    assert probe.item(np.arange(4), -2) == 2
    with pytest.raises(KeyError):
        probe.item({}, 0)


class BadStr:
    def __str__(self):
        raise RuntimeError("no")


class Surrogate:
    def __str__(self):
        return "x\udc80y"


def test_text_never_fails(probe):
    assert probe.text(1.5) == "1.5"
    assert probe.text(BadStr()) == "<BadStr>"
    assert probe.text(Surrogate()) == "x\\udc80y"


# ---------------------------------------------------------------------------
# Errors at the function boundary

@pytest.mark.parametrize("kind, error, message", [
    ("length", MemoryError, "the requested size is too large to be held in memory"),
    ("range", IndexError, "index out of range"),
    ("cast", TypeError, "a value of an unsupported type was given"),
    ("alloc", MemoryError, ""),
    ("runtime", RuntimeError, "plain words"),
    ("other", RuntimeError, "unknown native error"),
])
def test_cpp_exceptions_arrive_as_python_errors_in_plain_words(probe, kind, error, message):
    with pytest.raises(error) as info:
        probe.fail(kind)
    assert str(info.value) == message
    assert not any(w in str(info.value) for w in CPP_WORDS)


def test_star_arguments_of_a_class_method(probe):
    import inspect

    assert probe.Stars.combine(1) == (probe.Stars, 1, ())
    assert probe.Stars().combine(1, 2, 3) == (probe.Stars, 1, (2, 3))
    assert str(inspect.signature(probe.Stars.combine)) == "(first, *rest)"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'first'"):
        probe.Stars.combine()


# ---------------------------------------------------------------------------
# Bit generators

@pytest.mark.parametrize("kind", [np.random.PCG64, np.random.MT19937, np.random.Philox, np.random.SFC64])
def test_native_draws_continue_the_generator_stream(probe, kind):
    g, ref = np.random.Generator(kind(3)), np.random.Generator(kind(3))
    assert probe.draws(g, 5) == [int(v) for v in ref.integers(0, 2**64, size=5, dtype=np.uint64)]
    assert g.random() == ref.random()
    # The bit generator's lock was released again.
    assert g.bit_generator.lock.acquire(blocking=False)
    g.bit_generator.lock.release()


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_native_draws_let_a_signal_handler_draw_from_the_same_generator(probe):
    g = np.random.default_rng(5)
    assert probe.draw_polling(g, 1000) == 1000
    drawn = []

    def handler(signum, frame):
        drawn.append(g.random())  # would wait forever on a lock the native loop kept
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        with pytest.raises(KeyboardInterrupt):
            probe.draw_polling(g, 2**62)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert len(drawn) == 1
    assert g.bit_generator.lock.acquire(blocking=False)
    g.bit_generator.lock.release()


def test_bit_generators_are_read_through_numpy_own_class(probe):
    class Fake:
        bit_generator = object()

    with pytest.raises(TypeError, match="must be a NumPy BitGenerator"):
        probe.draws(Fake(), 1)

    # A subclass that puts a capsule of the right name around memory that is
    # no bit generator in place of its own: the native draws still come from
    # the real one.
    import ctypes

    make = ctypes.pythonapi.PyCapsule_New
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    junk = ctypes.create_string_buffer(256)

    class Lying(np.random.PCG64):
        capsule = make(ctypes.addressof(junk), b"BitGenerator", None)

    assert probe.draws(np.random.Generator(Lying(4)), 3) == [int(v) for v in np.random.PCG64(4).random_raw(3)]
    assert isinstance(Lying(4).capsule, type(np.random.PCG64(4).capsule))  # the lie is there

    class Sub(np.random.Generator):
        pass

    assert probe.is_numpy_generator(np.random.default_rng(1))
    assert not probe.is_numpy_generator(Sub(np.random.PCG64(1)))
    assert not probe.is_numpy_generator(np.random.RandomState(1))


# ---------------------------------------------------------------------------
# NumPy's own float64 routines

def test_ufunc_loops_give_numpy_values_to_the_last_bit(probe):
    x = np.random.default_rng(0).uniform(-700, 700, 1001)
    y = np.random.default_rng(1).uniform(0.1, 3.0, 1001)
    for ufunc, args in [(np.exp, (x,)), (np.sqrt, (np.abs(x),)), (np.power, (y, -y)), (np.add, (x, y))]:
        got = probe.f64_loop(ufunc, args)
        assert np.array_equal(got.view(np.uint64), ufunc(*args).view(np.uint64)), ufunc


# A class made in Python under NumPy's type name: read as NumPy's ufunc
# struct, its object would hand over whatever memory lies past it.
PosingUfunc = type("numpy.ufunc", (), {"nin": 1, "nout": 1, "nargs": 2})


@pytest.mark.parametrize("obj, nin", [
    (np.exp, 2),                          # other arguments than asked for
    (np.isnan, 1),                        # no loop giving float64
    (np.bitwise_and, 2),                  # no float64 loop at all
    (np.exp.__call__, 1),                 # not a ufunc
    (np.vectorize(abs), 1),
    (PosingUfunc(), 1),
    (object(), 1),
])
def test_ufunc_loops_only_from_numpy_ufuncs(probe, obj, nin):
    assert probe.f64_loop(obj, (np.zeros(3),) * nin) is None


# ---------------------------------------------------------------------------
# Signals and the interpreter lock

def test_loops_without_the_lock_answer_signals(probe, alarm):
    # Without a signal the loop runs out its time; with one it stops and the
    # handler's exception is raised once the lock is back.
    assert probe.spin(0.05) is False
    alarm(0.05)
    with pytest.raises(KeyboardInterrupt):
        probe.spin(60.0)


def test_loops_with_the_lock_answer_signals(probe, alarm):
    assert probe.busy(1000) == 1000
    alarm(0.05)
    with pytest.raises(KeyboardInterrupt):
        probe.busy(2**62)


@pytest.mark.parametrize("budget, stop_on, units, said, asked", [
    # Asked once a budget is spent; a tick larger than what is left asks at once.
    (10, 99, [4, 4, 4, 4, 4, 4], [False] * 6, 2),
    (10, 99, [25, 1], [False, False], 1),
    # Once it has said stop it says so on every later tick, without asking again.
    (10, 2, [10, 10, 1, 1, 0, 50], [False, True, True, True, True, True], 2),
    (1, 1, [1, 1, 1], [True, True, True], 1),
])
def test_stop_check_keeps_saying_stop(probe, budget, stop_on, units, said, asked):
    got, count = probe.stop_trace(budget, stop_on, units)
    assert got == said and count == asked


def test_calls_back_with_the_lock(probe):
    seen = []
    assert probe.call_back(lambda: seen.append(1), 50) == 50 and len(seen) == 50

    def fail():
        raise ValueError("from the callback")

    with pytest.raises(ValueError, match="from the callback"):
        probe.call_back(fail, 5)
    with pytest.raises(ValueError, match="from the callback"):
        probe.raising_back(fail)
    # The lock was kept and released as it should: other threads still run.
    import threading

    t = threading.Thread(target=lambda: seen.append(2))
    t.start()
    t.join(10)
    assert seen[-1] == 2


SHUTDOWN = """
import threading, time
import _glue_probe as g

def spin():
    while True:
        g.spin(0.001)        # releases and re-takes the lock all the time

def call_back():
    while True:
        g.call_back(lambda: sum(range(50)), 1000)

for target in (spin, spin, call_back, call_back):
    threading.Thread(target=target, daemon=True).start()
time.sleep({delay})
print("main done")
"""


@pytest.mark.parametrize("delay", [0.0, 0.01, 0.2])
def test_interpreter_exit_while_threads_run_without_the_lock(probe_dir, delay):
    # Threads that release and re-take the lock, or call back into Python
    # from native code, while the main thread returns: the interpreter must
    # end them without an abort.
    proc = run(SHUTDOWN.format(delay=delay), path=[probe_dir], timeout=60)
    assert proc.returncode == 0 and "main done" in proc.stdout, proc.stderr[-2000:]
    assert not crashed(proc), proc.stderr[-2000:]


def test_errors_at_the_recursion_limit_unwind_in_a_fresh_interpreter():
    # pybind11's shared state is set up when a module starts, not on first
    # use, which could be while an error unwinds at the recursion limit.
    proc = run("""
        import numpy as np
        import Zorvane.predictors as P

        class Loop(P.KernelWeightedAverage):
            def predict(self, x):
                return self.uncertainty(x)

        m = Loop(kw_calculator=lambda a, b: 1.0)
        m.fit(np.ones((2, 2)), np.ones(2))
        try:
            m.uncertainty(np.ones(2))
        except RecursionError:
            print("RecursionError")
        """)
    assert proc.returncode == 0 and proc.stdout.strip() == "RecursionError", proc.stderr[-2000:]
