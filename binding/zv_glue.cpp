/*
 * Implements the helpers that native method bodies use between Python and C++. A failing C API
 * call or a detected fault sets a Python exception and throws py::error_already_set, so the error
 * travels up as a C++ exception with the Python error still pending. Conversions, item access and
 * unpacking go through the interpreter's own C API, so their errors match what the equivalent
 * Python code raises. Arrays reach raw memory only after `check` finds no Fault (`refuse` turns a
 * Fault into TypeError or ValueError) or after NumPy made or converted them, and each result's
 * `owner` keeps that memory alive. NumPy's C API is loaded lazily by `numpy_api`, whose cached
 * outcome the array helpers and routine lookups consult first.
 */
#include "binding/zv_glue.h"

// NumPy's C API for the array checks and conversions: this file holds the
// module's table of it (see zv_numpy.h), loaded on first use.
#define ZV_NUMPY_DEFINE_TABLE
#include "binding/zv_numpy.h"

#include <algorithm>
#include <cstdarg>
#include <string>

namespace zv {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    // The error is set before the throw, so the binding layer finds it pending and hands it back
    // to Python unchanged.
    throw py::error_already_set();
}

void raise(PyObject* type, const std::string& message) { raise(type, message.c_str()); }

// PyErr_FormatV builds the message from Python objects (%S, %R), so no C++ conversion of the value
// is needed; va_end runs before the throw so the argument list is not left open.
void raise_format(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw py::error_already_set();
}

std::string text(py::handle obj) {
    // A failing __str__ or a failing UTF-8 encoding both give "<typename>" with the error cleared,
    // so building a message never raises.
    PyObject* s = PyObject_Str(obj.ptr());
    if (!s) {
        PyErr_Clear();
        return std::string("<") + Py_TYPE(obj.ptr())->tp_name + ">";
    }
    py::object holder = py::reinterpret_steal<py::object>(s);
    // backslashreplace escapes characters UTF-8 cannot encode, such as lone surrogates, instead of
    // failing.
    PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
    if (!b) {
        PyErr_Clear();
        return std::string("<") + Py_TYPE(obj.ptr())->tp_name + ">";
    }
    std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

bool compare(py::handle a, py::handle b, int op) {
    // steal throws if the comparison itself raised; otherwise the result object may be a NumPy
    // array or scalar, and truth applies bool() to it as an `if` statement would.
    py::object r = steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    return truth(r);
}

long long to_ll(py::handle obj) {
    py::object i = index(obj);
    int overflow = 0;
    // For out-of-range values this call returns -1 with `overflow` set and no error pending, so
    // only -1 together with a pending error means failure.
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) raise(PyExc_OverflowError, "integer too large to convert to a 64-bit integer");
    return v;
}

long long range_count(py::handle obj) {
    py::object i = index(obj);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) raise(PyExc_OverflowError, "integer too large to convert to a 64-bit integer");
    // Any negative value, including one below 64 bits (overflow < 0), counts as zero iterations:
    // -5 and -2**70 both give 0, while 2**70 raises.
    return overflow < 0 || v < 0 ? 0 : v;
}

Py_ssize_t to_ssize(py::handle obj) {
    const long long v = to_ll(obj);
    if (v > PY_SSIZE_T_MAX || v < PY_SSIZE_T_MIN) raise(PyExc_OverflowError, "integer too large for an index");
    return static_cast<Py_ssize_t>(v);
}

double to_double(py::handle obj) {
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object item(py::handle a, Py_ssize_t i) {
    // The index is boxed as an int and passed to PyObject_GetItem, so the object's own __getitem__
    // interprets it exactly as a[i] in Python would, negative values included.
    py::object key = steal(PyLong_FromSsize_t(i));
    return steal(PyObject_GetItem(a.ptr(), key.ptr()));
}

bool own_method(py::handle obj, const char* name, Body body) {
    py::object m = attr_of(obj, name);
    // The bound method must be bound to `obj` itself, which rules out a method bound to the class;
    // runs_body below drops that test.
    return PyMethod_Check(m.ptr()) && PyMethod_GET_SELF(m.ptr()) == obj.ptr() &&
           is_native_function(PyMethod_GET_FUNCTION(m.ptr()), body);
}

bool is_module(py::handle obj, const char* name) {
    py::object key = steal(PyUnicode_FromString(name));
    // PyImport_GetModule gives a new reference or null, the latter with or without an error set;
    // both null cases are cleared and reported as false.
    PyObject* m = PyImport_GetModule(key.ptr());
    if (!m) {
        PyErr_Clear();
        return false;
    }
    const bool same = m == obj.ptr();
    Py_DECREF(m);
    return same;
}

bool attr_is(PyObject* obj, PyObject* name, PyObject* want) {
    if (!obj || !name || !want) return false;
    PyObject* v = PyObject_GetAttr(obj, name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    // Only the identity is compared, so the reference can be dropped before the comparison.
    Py_DECREF(v);
    return v == want;
}

bool attr_is(PyObject* obj, const char* name, PyObject* want) {
    // The name is interned so repeated lookups of the same attribute share one string object.
    PyObject* key = PyUnicode_InternFromString(name);
    if (!key) {
        PyErr_Clear();
        return false;
    }
    const bool same = attr_is(obj, key, want);
    Py_DECREF(key);
    return same;
}

bool runs_body(py::handle obj, const char* name, Body body) {
    py::object m = attr_of(obj, name);
    return PyMethod_Check(m.ptr()) && is_native_function(PyMethod_GET_FUNCTION(m.ptr()), body);
}

bool seed_entropy(py::handle obj, std::vector<std::uint32_t>& out) {
    if (!PyLong_Check(obj.ptr())) return false;
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Negative ints, whether within 64 bits or beyond, raise ValueError; bool passes PyLong_Check
    // and is split like 0 or 1.
    if (overflow < 0 || (overflow == 0 && small < 0)) raise(PyExc_ValueError, "expected non-negative integer");
    out.clear();
    if (overflow == 0) {
        auto v = static_cast<unsigned long long>(small);
        // do/while emits at least one word, so 0 gives [0]; 2**32 + 5 gives [5, 1], low word
        // first.
        do {
            out.push_back(static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
            v >>= 32;
        } while (v != 0);
        return true;
    }
    // Wider than 63 bits: peel 32-bit words off with the interpreter's own
    // integer arithmetic.
    py::object v = steal(PyNumber_Index(obj.ptr()));
    // This path is reached only for values above the signed 64-bit range, so each masked word fits
    // an unsigned long and the loop runs at least three times.
    py::int_ mask(0xFFFFFFFFu), shift(32), zero(0);
    do {
        py::object low = steal(PyNumber_And(v.ptr(), mask.ptr()));
        out.push_back(static_cast<std::uint32_t>(PyLong_AsUnsignedLong(low.ptr())));
        v = steal(PyNumber_Rshift(v.ptr(), shift.ptr()));
    } while (gt(v, zero));
    return true;
}

std::vector<py::object> unpack(py::handle iterable, std::size_t n) {
    PyObject* it = PyObject_GetIter(iterable.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(iterable.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(n);
    for (;;) {
        // PyIter_Next returns null both at the end and on error; only a pending error
        // distinguishes the two.
        PyObject* next = PyIter_Next(it);
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        // One item beyond n is pulled to detect excess, as the interpreter's unpacking does, and
        // it is released before the error is raised.
        if (out.size() == n) {
            Py_DECREF(next);
#if PY_VERSION_HEX >= 0x030E0000
            // Newer interpreters name the length when the object has one.
            if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr()) ||
                PyDict_CheckExact(iterable.ptr()))
                PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", n,
                             PyObject_Length(iterable.ptr()));
            else
#endif
                PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(next));
    }
    // For example, unpacking [1, 2] into three targets gives "not enough values to unpack
    // (expected 3, got 2)".
    if (out.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, out.size());
        throw py::error_already_set();
    }
    return out;
}

// ---------------------------------------------------------------------------

std::size_t mul_size(std::size_t a, std::size_t b, const char* what) {
    // Overflow test without multiplying: a * b exceeds the maximum exactly when b > max / a, and a
    // == 0 can never overflow.
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        raise(PyExc_MemoryError, std::string(what) + " is too large to be held in memory");
    return a * b;
}

std::size_t count_arg(py::handle obj, std::size_t elem_size, const char* what) {
    const long long v = to_ll(obj);
    if (v < 0) raise(PyExc_ValueError, std::string(what) + " must not be negative");
    const auto n = static_cast<unsigned long long>(v);
    // NumPy and std::vector both refuse buffers beyond PY_SSIZE_T_MAX bytes.
    if (elem_size != 0 && n > static_cast<unsigned long long>(PY_SSIZE_T_MAX) / elem_size)
        raise(PyExc_MemoryError, std::string(what) + " is too large to be held in memory");
    return static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

namespace {

void need_numpy() {
    // ImportError, because the array helpers cannot work without NumPy's table.
    if (!numpy_api()) raise(PyExc_ImportError, "NumPy's C API could not be loaded");
}

int type_number(Elem e) {
    switch (e) {
        case Elem::boolean: return NPY_BOOL;
        case Elem::int64: return NPY_INT64;
        // float64 leaves the switch and shares the final return, so every enumerator yields a type
        // number.
        case Elem::float64: break;
    }
    return NPY_DOUBLE;
}

const char* elem_name(Elem e) {
    switch (e) {
        case Elem::boolean: return "bool";
        case Elem::int64: return "int64";
        case Elem::float64: break;
    }
    return "float64";
}

std::string shape_text(const npy_intp* dims, int nd) {
    std::string out = "(";
    for (int i = 0; i < nd; ++i) {
        if (i) out += ", ";
        out += std::to_string(dims[i]);
    }
    // A single extent gets a trailing comma as a Python tuple does: {5} gives "(5,)", and no
    // dimensions give "()".
    if (nd == 1) out += ",";
    return out + ")";
}

std::string expected_text(std::initializer_list<Py_ssize_t> s) {
    std::string out = "(";
    std::size_t i = 0;
    for (Py_ssize_t e : s) {
        if (i++) out += ", ";
        // kAny extents print as "any": {kAny, 3} gives "(any, 3)".
        out += e == kAny ? std::string("any") : std::to_string(e);
    }
    if (s.size() == 1) out += ",";
    return out + ")";
}

// The order of the values follows the order of the tests in check, so the first property that
// fails is the one reported.
enum class Fault { none, not_array, dtype, ndim, shape, layout, readonly };

// Why `obj` cannot be accessed as raw memory of that element type and shape.
Fault check(PyObject* obj, Elem elem, std::initializer_list<Py_ssize_t> shape, bool writable) {
    need_numpy();
    // Every later test casts to PyArrayObject, which is only valid once this check has passed;
    // refuse relies on the same order.
    if (!PyArray_Check(obj)) return Fault::not_array;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    // Equivalent type numbers accept aliases of the same C type, while a byte-swapped array is
    // refused even though its type number matches.
    if (!PyArray_EquivTypenums(PyArray_TYPE(a), type_number(elem)) || PyArray_ISBYTESWAPPED(a)) return Fault::dtype;
    if (PyArray_NDIM(a) != static_cast<int>(shape.size())) return Fault::ndim;
    int i = 0;
    for (Py_ssize_t e : shape) {
        // Extents are compared in axis order; kAny matches any extent, including 0.
        if (e != kAny && PyArray_DIM(a, i) != e) return Fault::shape;
        ++i;
    }
    if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) return Fault::layout;
    // Writability is tested only when the caller will write, so a read-only array passes a read
    // check.
    if (writable && !PyArray_ISWRITEABLE(a)) return Fault::readonly;
    return Fault::none;
}

[[noreturn]] void refuse(PyObject* obj, Fault f, Elem elem, std::initializer_list<Py_ssize_t> shape,
                         const char* what) {
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    // Each raise call throws, so no case falls through into the next one.
    switch (f) {
        case Fault::not_array:
            raise_format(PyExc_TypeError, "%s must be a NumPy array, not %.200s", what, Py_TYPE(obj)->tp_name);
        case Fault::dtype:
            raise_format(PyExc_TypeError, "%s must have dtype %s in native byte order, not %S", what, elem_name(elem),
                         reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
        case Fault::ndim:
            raise_format(PyExc_TypeError, "%s must have %d dimension(s), not %d", what, static_cast<int>(shape.size()),
                         PyArray_NDIM(a));
        case Fault::shape:
            raise(PyExc_ValueError, std::string(what) + " must have shape " + expected_text(shape) + ", not " +
                                        shape_text(PyArray_DIMS(a), PyArray_NDIM(a)));
        case Fault::layout:
            raise(PyExc_ValueError, std::string(what) + " must be C-contiguous and aligned");
        case Fault::readonly:
        case Fault::none:
            break;
    }
    // Reached by Fault::readonly, the only remaining failure.
    raise(PyExc_ValueError, std::string(what) + " must be writable");
}

std::vector<Py_ssize_t> dims_of(PyArrayObject* a) {
    return std::vector<Py_ssize_t>(PyArray_DIMS(a), PyArray_DIMS(a) + PyArray_NDIM(a));
}

// Takes the array by value and moves it into `owner`, so `data` stays valid for as long as the
// returned F64 lives.
F64 f64_of(py::object arr) {
    auto* a = reinterpret_cast<PyArrayObject*>(arr.ptr());
    F64 out;
    out.data = static_cast<double*>(PyArray_DATA(a));
    out.shape = dims_of(a);
    out.owner = std::move(arr);
    return out;
}

// A new array of `dims` made by NumPy, after the byte size is checked.
py::object make_array(int typenum, std::size_t itemsize, const std::vector<Py_ssize_t>& dims) {
    need_numpy();
    // Byte size is itemsize times every extent, checked at each step: itemsize 8 with {1000, 1000}
    // gives 8,000,000 bytes, and a zero extent gives 0, which is accepted.
    std::size_t total = itemsize;
    for (Py_ssize_t e : dims) {
        // Negative extents are rejected here, before mul_size would misread them as huge unsigned
        // sizes.
        if (e < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
        total = mul_size(total, static_cast<std::size_t>(e), "the array");
    }
    if (total > static_cast<std::size_t>(PY_SSIZE_T_MAX)) raise(PyExc_MemoryError, "the array is too large to be held in memory");
    std::vector<npy_intp> nd(dims.begin(), dims.end());
    // PyArray_SimpleNew leaves the contents uninitialised; callers must fill every element.
    return steal(PyArray_SimpleNew(static_cast<int>(nd.size()), nd.data(), typenum));
}

}  // namespace

F64 f64_view(py::handle obj, std::initializer_list<Py_ssize_t> shape, bool writable, const char* what) {
    const Fault f = check(obj.ptr(), Elem::float64, shape, writable);
    if (f != Fault::none) refuse(obj.ptr(), f, Elem::float64, shape, what);
    // The borrowed handle is turned into an owned reference so the view keeps the array alive.
    return f64_of(py::reinterpret_borrow<py::object>(obj));
}

bool is_f64(py::handle obj, std::initializer_list<Py_ssize_t> shape) {
    return check(obj.ptr(), Elem::float64, shape, false) == Fault::none;
}

bool is_f64_out(py::handle obj, std::initializer_list<Py_ssize_t> shape) {
    return check(obj.ptr(), Elem::float64, shape, true) == Fault::none;
}

F64 new_f64(const std::vector<Py_ssize_t>& shape) { return f64_of(make_array(NPY_DOUBLE, sizeof(double), shape)); }

F64 new_f64(std::initializer_list<Py_ssize_t> shape) { return new_f64(std::vector<Py_ssize_t>(shape)); }

F64 as_f64(py::handle obj) {
    need_numpy();
    // IN_ARRAY asks for an aligned C-contiguous result, FORCECAST allows casts that lose
    // information, and ENSUREARRAY turns subclasses into a plain ndarray; an input that already
    // qualifies may come back as itself, possibly read-only.
    return f64_of(steal(PyArray_FROM_OTF(obj.ptr(), NPY_DOUBLE,
                                         NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY)));
}

F64 as_f64(py::handle obj, std::initializer_list<Py_ssize_t> shape, const char* what) {
    F64 a = as_f64(obj);
    // Checked without the writable flag, since a converted array may be the caller's own.
    return f64_view(a.owner, shape, false, what);
}

F64 copy_f64(py::handle obj, std::initializer_list<Py_ssize_t> shape, const char* what) {
    need_numpy();
    py::object a = steal(PyArray_FROM_OTF(
        obj.ptr(), NPY_DOUBLE, NPY_ARRAY_CARRAY | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY));
    return f64_view(a, shape, true, what);
}

Array array_view(py::handle obj, Elem elem, std::initializer_list<Py_ssize_t> shape, bool writable,
                 const char* what) {
    const Fault f = check(obj.ptr(), elem, shape, writable);
    if (f != Fault::none) refuse(obj.ptr(), f, elem, shape, what);
    auto* a = reinterpret_cast<PyArrayObject*>(obj.ptr());
    Array out;
    out.data = PyArray_DATA(a);
    out.shape = dims_of(a);
    out.owner = py::reinterpret_borrow<py::object>(obj);
    return out;
}

bool is_array(py::handle obj, Elem elem, std::initializer_list<Py_ssize_t> shape, bool writable) {
    return check(obj.ptr(), elem, shape, writable) == Fault::none;
}

Array new_array(Elem elem, std::initializer_list<Py_ssize_t> shape) {
    // Itemsize is 1 byte for flags and 8 for int64 and float64, matching the type numbers chosen
    // by type_number.
    const std::size_t itemsize = elem == Elem::boolean ? 1 : 8;
    py::object arr = make_array(type_number(elem), itemsize, std::vector<Py_ssize_t>(shape));
    auto* a = reinterpret_cast<PyArrayObject*>(arr.ptr());
    Array out;
    out.data = PyArray_DATA(a);
    out.shape = dims_of(a);
    out.owner = std::move(arr);
    return out;
}

// ---------------------------------------------------------------------------
// NumPy's own float64 routines
// ---------------------------------------------------------------------------

bool f64_ufunc_loop(py::handle ufunc, int nin, UfuncLoop& out) {
    if (!numpy_api()) return false;
    // NumPy's ufunc type is its own static type and takes no subclasses.
    if (Py_TYPE(ufunc.ptr()) != &PyUFunc_Type) return false;
    const auto* uf = reinterpret_cast<const PyUFuncObject*>(ufunc.ptr());
    // The loop types are laid out as ntypes rows of nargs type codes, so nin, nout and nargs must
    // all agree before that table is indexed.
    if (uf->nin != nin || uf->nout != 1 || uf->nargs != nin + 1 || !uf->types || !uf->functions || uf->ntypes <= 0)
        return false;
    // The first loop whose operands are all float64 is the one NumPy selects.
    for (int i = 0; i < uf->ntypes; ++i) {
        // Row i begins at i * nargs: with nin 2, nargs is 3 and row 4 starts at offset 12.
        const char* t = uf->types + static_cast<std::ptrdiff_t>(i) * uf->nargs;
        if (!std::all_of(t, t + uf->nargs, [](char type) { return type == NPY_DOUBLE; })) continue;
        // A null entry for the first all-float64 row gives false instead of a later row, since
        // that later row is not the loop NumPy would pick.
        if (!uf->functions[i]) return false;
        // The loop pointer is reinterpreted to the UfuncLoop signature that uses intptr_t, which
        // is sound only while these sizes match.
        static_assert(sizeof(npy_intp) == sizeof(intptr_t) && sizeof(npy_intp) == sizeof(std::ptrdiff_t),
                      "NumPy's sizes are pointer-sized");
        out.fn = reinterpret_cast<decltype(out.fn)>(uf->functions[i]);
        out.data = uf->data ? uf->data[i] : nullptr;
        return true;
    }
    return false;
}

DotFn f64_dot() {
    static DotFn dot = nullptr;
    static bool looked = false;
    // `looked` is set only after NumPy has loaded, and from then on the lookup is never repeated,
    // even when it found nothing.
    if (looked || !numpy_api()) return dot;
    looked = true;
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (!descr) {
        PyErr_Clear();
        return dot;
    }
    // The dot routine is read from float64's array function table; dot stays null if that table or
    // its entry is missing.
    if (const PyArray_ArrFuncs* funcs = PyDataType_GetArrFuncs(descr)) dot = reinterpret_cast<DotFn>(funcs->dotfunc);
    Py_DECREF(descr);
    return dot;
}

// ---------------------------------------------------------------------------
// Signals and the interpreter lock
// ---------------------------------------------------------------------------

void raise_if_stopped(const StopCheck& stop) {
    if (!stop.stopped()) return;
    // A poll that stopped because a handler raised leaves that error pending, and it is rethrown
    // as it stands; otherwise the stop is reported as a KeyboardInterrupt with an empty message.
    if (PyErr_Occurred()) throw py::error_already_set();
    raise(PyExc_KeyboardInterrupt, "");
}

bool numpy_api() {
    static int state = 0;  // 0 not tried, 1 loaded, -1 unavailable
    if (state == 0) {
        // Both the array and ufunc tables must load; a failure is cleared and remembered, so later
        // calls return false without trying again.
        if (_import_array() < 0 || _import_umath() < 0) {
            PyErr_Clear();
            state = -1;
        } else {
            state = 1;
        }
    }
    return state == 1;
}


}  // namespace zv
