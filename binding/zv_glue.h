// The one set of helpers every method body uses between Python and C++.
//
// Invariants the helpers keep, and bodies rely on:
// - Every Python call goes through the interpreter's own protocol (attribute
//   lookup, rich comparison, number protocol), so a failure surfaces as the
//   exception the equivalent Python expression would raise.  A failed call
//   throws py::error_already_set; the binding layer turns it back into the
//   Python error at the function boundary.
// - Raw memory is only ever read or written through an array that was checked
//   where it was obtained (`f64_view`, `f64_out`, `array_view`), converted by
//   NumPy's C API (`as_f64`, `copy_f64`) or made here (`new_f64`).  Module
//   names can be rebound by callers, so an array that came back from a Python
//   call is never trusted by its origin.
// - Long native loops poll for signals at intervals of well under 0.1 s:
//   `Interrupts` or `signal_stop()` with the lock held, `NoGil` with it
//   released (cores take a `StopCheck`, binding/zv_stop.h).
// - The interpreter lock is released and re-taken inside a body only through
//   `NoGil` (never by a blocking call that lets CPython release it, such as a
//   contended lock's acquire), and the package's exit handler waits for
//   threads inside native bodies to leave them or park at a safe point: so
//   no thread is ever ended by the interpreter inside C++ frames that hold
//   Python objects.  See "Native threads" below.
// - Sizes that cannot be held raise MemoryError or ValueError in plain words
//   (`mul_size`, `count_arg`); no C++ text reaches the user.
// - NumPy is reached through its C API (binding/zv_numpy.h: one table per
//   module, `numpy_api()` before first use) or pybind11's public API, never
//   pybind11's `detail`.
#pragma once

#include "binding/zv_binding.h"
#include "binding/zv_stop.h"

#include <numpy/random/bitgen.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace zv {

// ---------------------------------------------------------------------------
// Errors and conversions
// ---------------------------------------------------------------------------

// A new reference from the C API, or the pending Python error thrown.
inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Sets `type` with `message` and throws it.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
// The same with PyUnicode_FromFormat's format (%S and %R take objects, so a
// message can name a value without converting it to C++ text).
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// str(obj) as UTF-8 for a message; never fails (text that cannot be encoded
// is escaped, a failing __str__ gives its type name).
std::string text(py::handle obj);

inline py::object attr_of(py::handle obj, const char* name) {
    return steal(PyObject_GetAttrString(obj.ptr(), name));
}
inline void set_attr(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// bool(obj), as an `if obj:` test evaluates it.
inline bool truth(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `a <op> b` and then its truth, as `if a <op> b:` evaluates it (NumPy
// scalars and arrays answer with their own objects first).
bool compare(py::handle a, py::handle b, int op);
inline bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
inline bool lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
inline bool le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
inline bool gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
inline bool ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

inline bool is_instance(py::handle obj, py::handle type) {
    const int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// operator.index(obj): the interpreter's TypeError for non-integers.
inline py::object index(py::handle obj) { return steal(PyNumber_Index(obj.ptr())); }

// operator.index(obj) as a C integer; OverflowError (in plain words) when it
// does not fit.
long long to_ll(py::handle obj);
// How many times `for i in range(obj)` runs: 0 for any negative integer,
// however far below zero; OverflowError beyond 64 bits, a count no loop ends.
long long range_count(py::handle obj);
Py_ssize_t to_ssize(py::handle obj);
// A number as a C double, converted as float(number) converts it (through
// __float__ or __index__; strings are not numbers here).
double to_double(py::handle obj);

// Arithmetic through the number protocol.
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object floordiv(py::handle a, py::handle b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
inline py::object mod(py::handle a, py::handle b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline py::object pow(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
inline py::object matmul(py::handle a, py::handle b) { return steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }
inline py::object neg(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }
inline py::object abs(py::handle a) { return steal(PyNumber_Absolute(a.ptr())); }
// a += b and the like: the result to bind to the name (an array changes in
// place and is its own result).
inline py::object iadd(py::handle a, py::handle b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object isub(py::handle a, py::handle b) { return steal(PyNumber_InPlaceSubtract(a.ptr(), b.ptr())); }
inline py::object imul(py::handle a, py::handle b) { return steal(PyNumber_InPlaceMultiply(a.ptr(), b.ptr())); }
inline py::object idiv(py::handle a, py::handle b) { return steal(PyNumber_InPlaceTrueDivide(a.ptr(), b.ptr())); }

// a[i], a[key] (a[i] is a[int(i)], whatever the type of a).
py::object item(py::handle a, Py_ssize_t i);
inline py::object item(py::handle a, py::handle key) { return steal(PyObject_GetItem(a.ptr(), key.ptr())); }
inline void set_item(py::handle a, py::handle key, py::handle value) {
    if (PyObject_SetItem(a.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
// The slice of `a[start:stop:step]` (Py_None for a part left out), and of `a[:]`.
inline py::object slice(py::handle start, py::handle stop, py::handle step = Py_None) {
    return steal(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
}
inline py::object slice_all() { return slice(Py_None, Py_None); }
// len(a)
inline Py_ssize_t length(py::handle a) {
    const Py_ssize_t n = PyObject_Length(a.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// for item in iterable: f(item), with the interpreter's iteration errors.
template <class F>
void for_each(py::handle iterable, F&& f) {
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    for (;;) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        f(py::reinterpret_steal<py::object>(next));
    }
}

// `a, b, ... = iterable` for exactly n targets: the items, or the
// interpreter's own errors ("not enough values to unpack (expected n, got m)",
// "too many values to unpack (expected n)", "cannot unpack non-iterable ...").
std::vector<py::object> unpack(py::handle iterable, std::size_t n);

// True when `obj.<name>` is a method (bound to the object or, for a
// class-level operation, to its class) running the native `body`: neither a
// subclass nor the instance has put another in its place.
bool runs_body(py::handle obj, const char* name, Body body);

// copy.deepcopy(value), with `copy` looked up in the module namespace.
inline py::object deepcopy(const Call& c, py::handle value) { return c.g("copy").attr("deepcopy")(value); }

// The body of an operation that does nothing and returns None.
inline py::object nothing(const Call&) { return py::none(); }

// True when `obj.<name>` is the bound native method running `body` on `obj`:
// neither a subclass nor the instance has put another in its place.
bool own_method(py::handle obj, const char* name, Body body);

// True when `obj` is the module the interpreter has imported as `name` (its
// entry in sys.modules): a module-level name such as `np` that no caller has
// rebound.  Native code that stands in for calls into that module checks it.
bool is_module(py::handle obj, const char* name);

// True when `obj.<name>` is still the object `want` (the one native code
// stands in for); false, with no error left set, when either is missing or
// the lookup fails.
bool attr_is(PyObject* obj, PyObject* name, PyObject* want);
bool attr_is(PyObject* obj, const char* name, PyObject* want);

// A Python int (bool included) split as NumPy's SeedSequence splits integer
// entropy: little-endian 32-bit words, at least one.  False (out untouched)
// for any other object, so the caller can hand it to NumPy for NumPy's own
// handling; ValueError with NumPy's message for a negative int.
bool seed_entropy(py::handle obj, std::vector<std::uint32_t>& out);

// ---------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------

// a * b for element counts and byte sizes; MemoryError in plain words when
// the product cannot be held (`what` names the thing being sized).
std::size_t mul_size(std::size_t a, std::size_t b, const char* what);
// A count from Python that sizes an allocation: ValueError when negative,
// MemoryError when no buffer of `elem_size`-byte elements could hold it.
std::size_t count_arg(py::handle obj, std::size_t elem_size, const char* what);

// ---------------------------------------------------------------------------
// Arrays that native code reads or writes as raw memory
// ---------------------------------------------------------------------------

// Use -1 in an expected shape for "any extent".
constexpr Py_ssize_t kAny = -1;

// A checked float64 array: native byte order, aligned, C-contiguous, with
// the expected number of dimensions and extents.  `owner` keeps it alive.
// An array from `as_f64` may be the caller's own read-only array: write only
// through arrays from `f64_out`, `copy_f64` and `new_f64`.
struct F64 {
    py::object owner;
    double* data = nullptr;
    std::vector<Py_ssize_t> shape;
    Py_ssize_t size() const {
        Py_ssize_t n = 1;
        for (Py_ssize_t s : shape) n *= s;
        return n;
    }
    Py_ssize_t extent(std::size_t axis) const { return shape[axis]; }
};

// Checks `obj` where it was obtained, before any raw access.  TypeError when
// it is not a float64 NumPy array of the expected dimensions, ValueError
// when its extents differ, or it is not C-contiguous and aligned, or (with
// `writable`) it cannot be written.  `what` names the array in the message.
F64 f64_view(py::handle obj, std::initializer_list<Py_ssize_t> shape, bool writable, const char* what);
// The same check, for an array about to be written.
inline F64 f64_out(py::handle obj, std::initializer_list<Py_ssize_t> shape, const char* what) {
    return f64_view(obj, shape, true, what);
}
// True when `obj` would pass f64_view with that shape and without writing;
// for bodies that fall back to the step-by-step path instead of raising.
bool is_f64(py::handle obj, std::initializer_list<Py_ssize_t> shape);
// The same, for an array the body would write into.
bool is_f64_out(py::handle obj, std::initializer_list<Py_ssize_t> shape);
// A new C-contiguous float64 array made natively, uninitialised; its size
// is checked first (MemoryError in plain words).
F64 new_f64(std::initializer_list<Py_ssize_t> shape);
F64 new_f64(const std::vector<Py_ssize_t>& shape);
// Any array-like as an aligned C-contiguous float64 array, converted by
// NumPy's C API (NumPy's own errors; the input itself when it already is
// one); for inputs that are only read.
F64 as_f64(py::handle obj);
// The same, then its dimensions and extents checked as f64_view checks them.
F64 as_f64(py::handle obj, std::initializer_list<Py_ssize_t> shape, const char* what);
// A new writable copy of any array-like, converted by NumPy's C API (never
// the input itself), its dimensions and extents checked as f64_view checks
// them.
F64 copy_f64(py::handle obj, std::initializer_list<Py_ssize_t> shape, const char* what);

// Other element types, for the few arrays of integers or flags that native
// code reads or writes.
enum class Elem { boolean, int64, float64 };
struct Array {
    py::object owner;
    void* data = nullptr;
    std::vector<Py_ssize_t> shape;
};
Array array_view(py::handle obj, Elem elem, std::initializer_list<Py_ssize_t> shape, bool writable,
                 const char* what);
bool is_array(py::handle obj, Elem elem, std::initializer_list<Py_ssize_t> shape, bool writable);
// A new C-contiguous array made natively, uninitialised.
Array new_array(Elem elem, std::initializer_list<Py_ssize_t> shape);

// ---------------------------------------------------------------------------
// NumPy's own float64 routines
// ---------------------------------------------------------------------------
//
// Native code that must give NumPy's values to the last bit calls NumPy's own
// routines where NumPy's may differ from the C library's (its vector loops
// for exp, power and the like; its dot product's summation order).

// An inner loop of a ufunc (NumPy's PyUFuncGenericFunction) and its data.
struct UfuncLoop {
    void (*fn)(char** args, const intptr_t* dimensions, const intptr_t* steps, void* data) = nullptr;
    void* data = nullptr;
};
// The loop that `ufunc` selects when all its `nin` inputs and its one output
// are float64.  False when `ufunc` is not an object of NumPy's own ufunc type
// (nothing else is read as one, whatever its name), has other arguments or
// no such loop, or NumPy's C API cannot be had.
bool f64_ufunc_loop(py::handle ufunc, int nin, UfuncLoop& out);

// NumPy's float64 dot product (the routine behind numpy.dot of two float64
// vectors; NumPy's PyArray_DotFunc), or null when NumPy's C API cannot be had.
using DotFn = void (*)(void* a, std::ptrdiff_t a_step, void* b, std::ptrdiff_t b_step, void* out, std::ptrdiff_t n,
                       void* unused);
DotFn f64_dot();

// ---------------------------------------------------------------------------
// Native threads: interpreter exit, fork
// ---------------------------------------------------------------------------
//
// A daemon thread inside a native body when the interpreter exits must never
// be ended by the interpreter there: CPython ends a thread that takes the
// interpreter lock once finalization has begun by unwinding its stack, which
// runs the destructors of Python objects without a thread state.  So the
// package's exit handler (it runs before finalization begins) waits until no
// other thread is inside a native body: each one leaves it, or reaches a safe
// point and is parked there for good, its lock released and the generator
// locks it holds let go.  Threads that call a native body later are parked
// on entry.  Safe points are the signal checks (`signalled` and all that use
// it: `check_signals`, `Interrupts`, `signal_stop`, `BitGen::poll`) and
// every re-taking of the lock through `NoGil`.  Only if a thread reaches
// none within a few seconds (stuck in a Python call of its own) does the
// handler stop waiting, and threads are then parked without releasing
// anything.
//
// A fork must not copy a generator lock that another thread holds into the
// child, where no thread could ever release it: before the fork, threads
// that hold one let it go at their next safe point and wait until the fork is
// over.  In the child the watch starts afresh (the other threads are gone).
//
// The watch is shared by every module of the package: the first one to start
// keeps it, and the others reach it through the interpreter's dict.

// Joins the package's watch over native threads (starting it, with its exit
// handler and fork hooks, once per interpreter); every module's execution
// step calls it (see run_exec).
void watch_interpreter_exit();
// Around every native body (the function boundary): counts the thread as
// inside a body; a thread other than the exiting one is parked on entry
// once the interpreter is exiting.  With the lock held.
void enter_native();
void leave_native();
// A safe point, with the lock held: parks the thread if the interpreter is
// exiting (and this is not the thread that runs the exit), lets its
// generator locks go for the length of a fork being prepared.
void safe_point();

// True once the interpreter has begun to finalize.
bool finalizing();

// ---------------------------------------------------------------------------
// NumPy bit generators
// ---------------------------------------------------------------------------

// True when `rng` is exactly numpy.random.Generator (the class NumPy itself
// defines, not a subclass and not whatever a module namespace holds), so
// drawing from its bit generator natively gives what its methods give.
bool is_numpy_generator(py::handle rng);

// A generator lock held by native code; the thread watch lets it go when the
// thread is parked for good, or for the length of a fork.
class HeldLock {
public:
    // With the interpreter lock held.  let_go: false when it was not held.
    virtual bool let_go() = 0;
    virtual void take_back() = 0;

protected:
    ~HeldLock() = default;
};

// The bitgen_t behind a NumPy Generator, held under its bit generator's lock
// while native code draws from it.  The capsule is read through NumPy's own
// BitGenerator class, so neither a subclass nor a rebound module name can
// hand native code a pointer of its own.  Holds Python objects: declare it
// before any NoGil, so that it is released with the lock taken back.
//
// The lock is taken without ever blocking with the interpreter lock held:
// while it is busy the thread waits without the interpreter lock, through
// NoGil (so a thread waiting at interpreter exit is parked, not ended), and
// looks for signals between tries: the constructor raises a handler's
// exception (KeyboardInterrupt) instead of waiting on.
class BitGen final : public HeldLock {
public:
    // What the constructor is given: a Generator (its `bit_generator` is
    // used), or a bit generator itself (as a RandomState's `_bit_generator`).
    enum class Source { generator, bit_generator };
    explicit BitGen(py::handle generator, Source source = Source::generator);
    ~BitGen();
    BitGen(const BitGen&) = delete;
    BitGen& operator=(const BitGen&) = delete;
    bitgen_t* get() const { return bg_; }

    // A stop check for a core that draws with the interpreter lock held.
    // The generator's lock is let go while signal handlers run, since a
    // handler may draw from the same generator (holding it would deadlock
    // the handler); stops when a handler raised or the lock could not be
    // taken back (the error left set either way).  Once it has said stop the
    // generator's lock may be let go for good: the core must draw no more.
    StopCheck stop(std::uint64_t budget = StopCheck::kBudget) { return StopCheck(&BitGen::poll, this, budget); }
    static bool poll(void* self);

    // From now on, notes whether the generator's state changed while this
    // object had let its lock go (a signal handler or another thread drew
    // from it; a lock let go for a fork counts as drawn from): a run that is
    // undone must then not put the state back over those draws.
    void watch_other_draws();
    bool others_drew() const { return others_drew_; }

    bool let_go() override;
    void take_back() override;

private:
    // Waits for the generator's lock; false when interruptible and a signal
    // handler raised meanwhile (its error left set, the lock not taken).
    bool take(bool interruptible);
    // Takes the lock only if it is free now.
    bool try_take();
    void release();
    py::object state_now();
    py::object bitgen_obj_;
    py::object lock_;
    bitgen_t* bg_ = nullptr;
    bool held_ = false;
    bool watching_ = false;
    bool others_drew_ = false;
};

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

// True when a signal handler raised (its exception left set); for loops
// that unwind on their own.  The interpreter lock must be held.  Also a safe
// point: every poll of a native body goes through here.
inline bool signalled() {
    safe_point();
    return PyErr_CheckSignals() != 0;
}

// Raises the pending KeyboardInterrupt (or a signal handler's exception).
// The interpreter lock must be held.
inline void check_signals() {
    if (signalled()) throw py::error_already_set();
}

// Polls for signals once a budget of work units is spent, with the lock
// held.  A unit is about one arithmetic step; the default budget keeps
// polls far below 0.1 s apart while costing nothing measurable.
class Interrupts {
public:
    static constexpr std::uint64_t kBudget = std::uint64_t{1} << 22;
    explicit Interrupts(std::uint64_t budget = kBudget) : budget_(budget), left_(budget) {}
    void tick(std::uint64_t units = 1) {
        if (units >= left_) {
            left_ = budget_;
            check_signals();
        } else {
            left_ -= units;
        }
    }
    // For a StopCheck with the lock held: true when a signal handler raised
    // (its exception is left set).
    static bool poll(void*) { return signalled(); }

private:
    std::uint64_t budget_;
    std::uint64_t left_;
};

// A stop check for a core that runs with the lock held.
inline StopCheck signal_stop(std::uint64_t budget = StopCheck::kBudget) {
    return StopCheck(&Interrupts::poll, nullptr, budget);
}
// After a core returns: raises what stopped it, if anything did.  With the
// lock held.
void raise_if_stopped(const StopCheck& stop);

// Keeps the cyclic garbage collector from running for the lifetime of the
// object (it is left as the caller had it afterwards).  For native code that
// makes many container objects in a row and runs no Python code meanwhile:
// no collection could find garbage among them, and each would walk them all.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

// Releases the interpreter lock for the lifetime of the object.  Re-taking
// it goes through here only, and is a safe point: at interpreter exit the
// thread is parked there instead of going on (see the thread watch above),
// and once finalization has begun the lock is never re-taken at all (the
// interpreter would end the thread by unwinding it).  Objects that hold
// Python objects must therefore be declared before the NoGil (released after
// it) and none may live inside its scope.
class NoGil {
public:
    // `draws`: the generator a core run inside this scope draws from; its
    // lock is let go while signal handlers run at a poll (see BitGen::poll).
    explicit NoGil(BitGen* draws = nullptr);
    ~NoGil();
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

    // With the lock released: true means stop (a signal handler raised, its
    // exception left for when the lock is back, or the interpreter is
    // exiting); once true, always true.  Cheap to call often: the lock is
    // re-taken to look for signals at most every few milliseconds.  The
    // floating-point flags of the core are kept across the poll (a handler
    // running NumPy code clears them).
    bool interrupted();
    static bool poll(void* self) { return static_cast<NoGil*>(self)->interrupted(); }
    // A check for a Python-free core run inside this object's scope.
    StopCheck stop(std::uint64_t budget = StopCheck::kBudget) { return StopCheck(&NoGil::poll, this, budget); }

    // Runs f() with the lock re-taken; false (f not run) once finalization
    // has begun.  If f throws, the exception leaves with the lock held (the
    // destructor then has nothing to re-take).
    template <class F>
    bool with_gil(F&& f) {
        if (!retake()) return false;
        f();
        release();
        return true;
    }

private:
    bool retake();
    void release();
    PyThreadState* state_ = nullptr;
    BitGen* draws_ = nullptr;
    bool stopped_ = false;
    std::chrono::steady_clock::time_point next_poll_;
};

}  // namespace zv
