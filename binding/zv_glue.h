// The one set of helpers every method body uses between Python and C++.
//
// Invariants the helpers keep, and bodies rely on:
// - Every Python call goes through the interpreter's own protocol (attribute
//   lookup, rich comparison, number protocol), so a failure surfaces as the
//   exception the equivalent Python expression would raise.  A failed call
//   throws py::error_already_set; the binding layer turns it back into the
//   Python error at the function boundary.
// - Raw memory is only ever read or written through an array that was checked
//   where it was obtained (`f64_view`, `f64_out`) or made here (`new_f64`).
//   Module names can be rebound by callers, so an array that came back from
//   a Python call is never trusted by its origin.
// - Long native loops poll for signals through `Interrupts` (lock held) or
//   `NoGil::interrupted` (lock released) at intervals of well under 0.1 s.
// - The interpreter lock is re-taken from native code only through `NoGil`,
//   which never re-takes it once the interpreter is finalizing: the thread is
//   parked instead, so no forced unwind ever crosses C++ frames.
#pragma once

#include "binding/zv_binding.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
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
Py_ssize_t to_ssize(py::handle obj);
// float(obj) as the interpreter converts it.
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

// a[i], a[key]
inline py::object item(py::handle a, Py_ssize_t i) { return steal(PySequence_GetItem(a.ptr(), i)); }
inline py::object item(py::handle a, py::handle key) { return steal(PyObject_GetItem(a.ptr(), key.ptr())); }
inline void set_item(py::handle a, py::handle key, py::handle value) {
    if (PyObject_SetItem(a.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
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
struct F64 {
    py::object owner;
    double* data = nullptr;
    std::vector<Py_ssize_t> shape;
    Py_ssize_t size() const {
        Py_ssize_t n = 1;
        for (Py_ssize_t s : shape) n *= s;
        return n;
    }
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
// A new C-contiguous float64 array made natively, uninitialised; its size
// is checked first (MemoryError in plain words).
F64 new_f64(std::initializer_list<Py_ssize_t> shape);
// Any array-like as a C-contiguous float64 copy or view, converted by NumPy
// (NumPy's own errors); for inputs that are only read.
F64 as_f64(py::handle obj);

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

// Raises the pending KeyboardInterrupt (or a signal handler's exception).
// The interpreter lock must be held.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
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

private:
    std::uint64_t budget_;
    std::uint64_t left_;
};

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

// True once the interpreter has begun to finalize.
bool finalizing();

// Releases the interpreter lock for the lifetime of the object.  Re-taking
// it goes through here only: while the interpreter finalizes, the lock is
// never re-taken (that would end the thread by a forced unwind that cannot
// cross C++ frames); the thread is parked instead, and the process ends
// around it.
class NoGil {
public:
    NoGil();
    ~NoGil();
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

    // With the lock released: re-takes it briefly and polls for signals.
    // True means stop (a signal handler raised, left pending for after the
    // lock is back, or the interpreter is finalizing).  For a Python-free
    // core, pass `&NoGil::poll` with this object as context.
    bool interrupted();
    static bool poll(void* self) { return static_cast<NoGil*>(self)->interrupted(); }

    // Runs f() with the lock re-taken; false (f not run) while finalizing.
    // f must not throw: catch and stash Python errors inside it.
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
};

}  // namespace zv
