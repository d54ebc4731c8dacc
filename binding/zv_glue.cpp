#include "binding/zv_glue.h"

#include <pybind11/numpy.h>

#define ZV_NUMPY_DEFINE_TABLE
#include "binding/zv_numpy.h"

#include <chrono>
#include <string>
#include <thread>

namespace zv {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

void raise(PyObject* type, const std::string& message) { raise(type, message.c_str()); }

bool compare(py::handle a, py::handle b, int op) {
    py::object r = steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    return truth(r);
}

long long to_ll(py::handle obj) {
    py::object i = index(obj);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) raise(PyExc_OverflowError, "integer too large to convert to a 64-bit integer");
    return v;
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

bool own_method(py::handle obj, const char* name, Body body) {
    py::object m = attr_of(obj, name);
    return PyMethod_Check(m.ptr()) && PyMethod_GET_SELF(m.ptr()) == obj.ptr() &&
           is_native_function(PyMethod_GET_FUNCTION(m.ptr()), body);
}

bool is_module(py::handle obj, const char* name) {
    py::object key = steal(PyUnicode_FromString(name));
    PyObject* m = PyImport_GetModule(key.ptr());
    if (!m) {
        PyErr_Clear();
        return false;
    }
    const bool same = m == obj.ptr();
    Py_DECREF(m);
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
    if (overflow < 0 || (overflow == 0 && small < 0)) raise(PyExc_ValueError, "expected non-negative integer");
    out.clear();
    if (overflow == 0) {
        auto v = static_cast<unsigned long long>(small);
        do {
            out.push_back(static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
            v >>= 32;
        } while (v != 0);
        return true;
    }
    // Wider than 63 bits: peel 32-bit words off with the interpreter's own
    // integer arithmetic.
    py::object v = steal(PyNumber_Index(obj.ptr()));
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
        PyObject* next = PyIter_Next(it);
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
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
    if (out.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, out.size());
        throw py::error_already_set();
    }
    return out;
}

// ---------------------------------------------------------------------------

std::size_t mul_size(std::size_t a, std::size_t b, const char* what) {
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

namespace {

std::string shape_text(const std::vector<Py_ssize_t>& s) {
    std::string out = "(";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(s[i]);
    }
    if (s.size() == 1) out += ",";
    return out + ")";
}

std::string expected_text(std::initializer_list<Py_ssize_t> s) {
    std::string out = "(";
    std::size_t i = 0;
    for (Py_ssize_t e : s) {
        if (i++) out += ", ";
        out += e == kAny ? std::string("any") : std::to_string(e);
    }
    if (s.size() == 1) out += ",";
    return out + ")";
}

// Empty string when `obj` passes, else the reason and the exception type.
std::string check_f64(py::handle obj, std::initializer_list<Py_ssize_t> shape, bool writable, PyObject*& type) {
    type = PyExc_TypeError;
    if (!py::isinstance<py::array>(obj)) return "must be a NumPy array";
    auto a = py::reinterpret_borrow<py::array>(obj);
    py::dtype dt = a.dtype();
    if (dt.num() != py::dtype::of<double>().num() || !truth(dt.attr("isnative")))
        return "must have dtype float64 in native byte order, not " + std::string(py::str(dt));
    if (a.ndim() != static_cast<py::ssize_t>(shape.size()))
        return "must have " + std::to_string(shape.size()) + " dimension(s), not " + std::to_string(a.ndim());
    type = PyExc_ValueError;
    std::size_t i = 0;
    for (Py_ssize_t e : shape) {
        if (e != kAny && a.shape(static_cast<py::ssize_t>(i)) != e) {
            std::vector<Py_ssize_t> got(a.shape(), a.shape() + a.ndim());
            return "must have shape " + expected_text(shape) + ", not " + shape_text(got);
        }
        ++i;
    }
    constexpr int kAligned = 0x0100;  // NPY_ARRAY_ALIGNED
    if (!(a.flags() & py::array::c_style) || !(a.flags() & kAligned)) return "must be C-contiguous and aligned";
    if (writable && !a.writeable()) return "must be writable";
    return std::string();
}

}  // namespace

F64 f64_view(py::handle obj, std::initializer_list<Py_ssize_t> shape, bool writable, const char* what) {
    PyObject* type = nullptr;
    std::string why = check_f64(obj, shape, writable, type);
    if (!why.empty()) raise(type, std::string(what) + " " + why);
    auto a = py::reinterpret_borrow<py::array>(obj);
    F64 out;
    out.owner = a;
    out.data = static_cast<double*>(const_cast<void*>(a.data()));
    out.shape.assign(a.shape(), a.shape() + a.ndim());
    return out;
}

bool is_f64(py::handle obj, std::initializer_list<Py_ssize_t> shape) {
    PyObject* type = nullptr;
    return check_f64(obj, shape, false, type).empty();
}

F64 new_f64(std::initializer_list<Py_ssize_t> shape) {
    std::size_t total = sizeof(double);
    std::vector<py::ssize_t> dims;
    for (Py_ssize_t e : shape) {
        if (e < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
        total = mul_size(total, static_cast<std::size_t>(e), "the array");
        dims.push_back(e);
    }
    if (total > static_cast<std::size_t>(PY_SSIZE_T_MAX)) raise(PyExc_MemoryError, "the array is too large to be held in memory");
    py::array_t<double, py::array::c_style> a(dims);
    F64 out;
    out.data = a.mutable_data();
    out.shape.assign(dims.begin(), dims.end());
    out.owner = std::move(a);
    return out;
}

F64 as_f64(py::handle obj) {
    using Contig = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Contig a = Contig::ensure(obj);
    if (!a) throw py::error_already_set();
    F64 out;
    out.data = a.mutable_data();
    out.shape.assign(a.shape(), a.shape() + a.ndim());
    out.owner = std::move(a);
    return out;
}

// ---------------------------------------------------------------------------

bool numpy_api() {
    static int state = 0;  // 0 not tried, 1 loaded, -1 unavailable
    if (state == 0) {
        if (_import_array() < 0) {
            PyErr_Clear();
            state = -1;
        } else {
            state = 1;
        }
    }
    return state == 1;
}

// ---------------------------------------------------------------------------

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

namespace {
// The interpreter is going away and this thread must not touch it again:
// wait for the process to end.
[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace

NoGil::NoGil() { state_ = PyEval_SaveThread(); }

NoGil::~NoGil() {
    if (state_) {
        if (finalizing()) park();
        PyEval_RestoreThread(state_);
    }
}

bool NoGil::retake() {
    if (finalizing()) return false;
    PyEval_RestoreThread(state_);
    state_ = nullptr;
    return true;
}

void NoGil::release() { state_ = PyEval_SaveThread(); }

bool NoGil::interrupted() {
    bool hit = true;
    with_gil([&] { hit = PyErr_CheckSignals() != 0; });
    return hit;
}

}  // namespace zv
