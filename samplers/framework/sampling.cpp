// Sampling: the abstract base of every sampler.
#include <pybind11/numpy.h>

#include <string>

#include "binding/zv_glue.h"
#include "samplers/framework/classes.h"
#include "samplers/framework/common.h"
#include "samplers/framework/scaling_core.h"
#include "samplers/framework/sweep.h"

#include <cmath>
#include <cstring>
#include <vector>

// NumPy's C API last, so that its macros cannot touch the headers above.
#include "binding/zv_numpy.h"

namespace zv_samplers {
namespace {

py::object get_storage(py::handle self, const char* name) { return checked(PyObject_GetAttrString(self.ptr(), name)); }

void set_storage(py::handle self, const char* name, py::handle value) {
    if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}


py::object ns_get(const zv::Call& c) { return get_storage(c[0], "_ns"); }
py::object ns_set(const zv::Call& c) {
    set_storage(c[0], "_ns", c[1]);
    return py::none();
}
py::object vl_get(const zv::Call& c) { return get_storage(c[0], "_var_limits"); }
py::object vl_set(const zv::Call& c) {
    set_storage(c[0], "_var_limits", zv::deepcopy(c, c[1]));
    return py::none();
}
py::object opt_get(const zv::Call& c) { return get_storage(c[0], "_options"); }
py::object opt_set(const zv::Call& c) {
    set_storage(c[0], "_options", zv::deepcopy(c, c[1]));
    return py::none();
}

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// True when column i of `samples` can be scaled natively with the same
// doubles NumPy would produce: a plain writeable float64 matrix holding that
// column, and limits that are double scalars.  Columns whose arithmetic NumPy
// would warn about still go through NumPy.
bool native_column(py::handle samples, Py_ssize_t i, py::handle low, py::handle high) {
    if (!PyFloat_Check(low.ptr()) || !PyFloat_Check(high.ptr())) return false;
    if (!py::isinstance<py::array>(samples)) return false;
    if (Py_TYPE(samples.ptr()) != Py_TYPE(py::array().ptr())) return false;  // no subclasses
    py::array a = py::reinterpret_borrow<py::array>(samples);
    if (a.ndim() != 2 || i >= a.shape(1) || !a.writeable()) return false;
    return a.dtype().is(py::dtype::of<double>());
}

// True when type(obj).<name> is the property whose getter runs `getter`.
bool own_property(py::handle obj, const char* name, zv::Body getter) {
    PyObject* prop = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), name);
    if (!prop) {
        PyErr_Clear();
        return false;
    }
    py::object holder = py::reinterpret_steal<py::object>(prop);
    if (Py_TYPE(prop) != &PyProperty_Type) return false;
    PyObject* fget = PyObject_GetAttrString(prop, "fget");
    if (!fget) {
        PyErr_Clear();
        return false;
    }
    const bool own = zv::is_native_function(fget, getter);
    Py_DECREF(fget);
    return own;
}

py::object scale_to_limits(const zv::Call& c);

// scale_to_limits in sweeps over the rows, when that is what the
// per-variable loop below does (see sweep_plan), `samples` is a writeable
// float64 matrix with a column per variable, and none of its arithmetic
// would make NumPy warn (or raise).  False (nothing done) when the loop has
// to run.
bool scale_in_one_sweep(py::handle self, py::handle samples) {
    if (!zv::numpy_api() || !PyArray_CheckExact(samples.ptr())) return false;
    Sweep plan;
    if (!sweep_plan(self, plan, false)) return false;
    auto* sa = reinterpret_cast<PyArrayObject*>(samples.ptr());
    if (PyArray_NDIM(sa) != 2 || PyArray_TYPE(sa) != NPY_DOUBLE || !PyArray_ISNBO(PyArray_DESCR(sa)->byteorder) ||
        !PyArray_ISWRITEABLE(sa) || PyArray_DIM(sa, 1) < plan.nx)
        return false;
    return zv_scaling::scale_matrix(PyArray_BYTES(sa), PyArray_DIM(sa, 0), PyArray_STRIDE(sa, 0),
                                    PyArray_STRIDE(sa, 1), plan.nx, plan.low.data(), plan.span.data());
}

// Scales each variable's column into its limits in place; the limits and the
// options are read through the properties on every variable, so a subclass
// that overrides them is honoured.
py::object scale_to_limits(const zv::Call& c) {
    py::handle self = c[0];
    py::handle samples = c[1];
    if (scale_in_one_sweep(self, samples)) return py::reinterpret_borrow<py::object>(samples);
    py::object nrows = get_storage(self, "var_limits").attr("shape")[py::int_(0)];
    const Py_ssize_t nx = checked(PyNumber_Index(nrows.ptr())).cast<Py_ssize_t>();
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    for (Py_ssize_t i = 0; i < nx; ++i) {
        py::object vl = get_storage(self, "var_limits");
        py::object low = vl[py::make_tuple(i, 0)];
        py::object high = vl[py::make_tuple(i, 1)];
        py::tuple col_index = py::make_tuple(all, i);
        py::object range = checked(PyNumber_Subtract(high.ptr(), low.ptr()));
        bool done = false;
        if (native_column(samples, i, low, high)) {
            py::array a = py::reinterpret_borrow<py::array>(samples);
            const double lo = PyFloat_AS_DOUBLE(low.ptr());
            const double span = PyFloat_AsDouble(range.ptr());
            char* column = static_cast<char*>(a.mutable_data()) + i * a.strides(1);
            if (!zv_scaling::column_would_warn(column, a.shape(0), a.strides(0), lo, span)) {
                zv_scaling::scale_column(column, a.shape(0), a.strides(0), lo, span);
                done = true;
            }
        }
        if (!done) {
            py::object col = samples[col_index];
            py::object prod = checked(PyNumber_Multiply(col.ptr(), range.ptr()));
            samples[col_index] = checked(PyNumber_Add(low.ptr(), prod.ptr()));
        }

        py::object options = get_storage(self, "options");
        int has = PySequence_Contains(options.ptr(), py::str("msize").ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) continue;
        py::object v = samples[col_index];
        py::object ms = options[py::str("msize")];
        py::object m = PyList_Check(ms.ptr()) ? py::object(ms[py::int_(i)]) : ms;
        py::object quotient = checked(PyNumber_TrueDivide(range.ptr(), m.ptr()));
        py::object k = checked(PyNumber_Long(quotient.ptr()));
        if (PyObject_Not(k.ptr()) == 1) {
            // A zero cell count would divide by zero below and silently turn
            // the column into zeros or NaN; refuse the mesh size instead.
            throw py::value_error("msize " + text(m) + " is larger than the range of variable " + std::to_string(i) +
                                  " (limits " + text(low) + " to " + text(high) +
                                  "): the mesh needs at least one cell");
        }
        py::object step = checked(PyNumber_TrueDivide(range.ptr(), k.ptr()));
        py::object rem = checked(PyNumber_Remainder(v.ptr(), step.ptr()));
        samples[col_index] = checked(PyNumber_Subtract(v.ptr(), rem.ptr()));
    }
    return py::reinterpret_borrow<py::object>(samples);
}

py::object normal_pdf(const zv::Call& c) {
    py::object math = c.g("math");
    py::object sq = checked(PyNumber_Power(c[1].ptr(), py::int_(2).ptr(), Py_None));
    py::object arg = checked(PyNumber_Multiply(py::float_(-0.5).ptr(), sq.ptr()));
    py::object num = math.attr("exp")(arg);
    py::object den = math.attr("sqrt")(checked(PyNumber_Multiply(py::int_(2).ptr(), math.attr("pi").ptr())));
    return checked(PyNumber_TrueDivide(num.ptr(), den.ptr()));
}

py::object normal_cdf(const zv::Call& c) {
    py::object math = c.g("math");
    py::object root2 = math.attr("sqrt")(py::float_(2.0));
    py::object e = math.attr("erf")(checked(PyNumber_TrueDivide(c[1].ptr(), root2.ptr())));
    py::object s = checked(PyNumber_Add(py::float_(1.0).ptr(), e.ptr()));
    return checked(PyNumber_TrueDivide(s.ptr(), py::float_(2.0).ptr()));
}

}  // namespace

bool sweep_plan(py::handle self, Sweep& out, bool own_method) {
    if (!zv::numpy_api()) return false;
    if (own_method && !zv::own_method(self, "scale_to_limits", scale_to_limits)) return false;
    if (!own_property(self, "var_limits", vl_get) || !own_property(self, "options", opt_get)) return false;
    // Missing storage fails part-way through the loop: leave it to the loop.
    PyObject* vl_obj = PyObject_GetAttrString(self.ptr(), "_var_limits");
    PyObject* options_obj = vl_obj ? PyObject_GetAttrString(self.ptr(), "_options") : nullptr;
    if (!options_obj) {
        Py_XDECREF(vl_obj);
        PyErr_Clear();
        return false;
    }
    py::object vl = py::reinterpret_steal<py::object>(vl_obj);
    py::object options = py::reinterpret_steal<py::object>(options_obj);
    if (!PyDict_CheckExact(options.ptr())) return false;
    const int has_msize = PyDict_Contains(options.ptr(), py::str("msize").ptr());
    if (has_msize != 0) {
        if (has_msize < 0) PyErr_Clear();
        return false;
    }
    if (!PyArray_CheckExact(vl.ptr())) return false;
    auto* la = reinterpret_cast<PyArrayObject*>(vl.ptr());
    if (PyArray_NDIM(la) != 2 || PyArray_TYPE(la) != NPY_DOUBLE || !PyArray_ISNBO(PyArray_DESCR(la)->byteorder) ||
        PyArray_DIM(la, 1) < 2)
        return false;
    const Py_ssize_t nx = PyArray_DIM(la, 0);
    out.low.resize(static_cast<std::size_t>(nx));
    out.span.resize(static_cast<std::size_t>(nx));
    for (Py_ssize_t i = 0; i < nx; ++i) {
        const char* row = PyArray_BYTES(la) + i * PyArray_STRIDE(la, 0);
        double lo, hi;
        std::memcpy(&lo, row, sizeof lo);
        std::memcpy(&hi, row + PyArray_STRIDE(la, 1), sizeof hi);
        const double range = hi - lo;  // NumPy's scalar subtraction, which warns where this is not finite
        if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(range)) return false;
        out.low[static_cast<std::size_t>(i)] = lo;
        out.span[static_cast<std::size_t>(i)] = range;
    }
    out.limits = vl;
    out.nx = nx;
    return true;
}

void add_Sampling(py::handle g) {
    zv::ClassBuilder b(g, "Sampling");
    b.property("n_s", ns_get, ns_set);
    b.property("var_limits", vl_get, vl_set);
    b.property("options", opt_get, opt_set);
    b.method("scale_to_limits", {"self", "samples"}, scale_to_limits);
    b.abstract("generate_samples", {"self", "ns"}, nothing);
    b.abstract("set_options", {"self"}, nothing);
    b.abstract("utilities", {"self"}, nothing);
    b.abstract("methods", {"self"}, nothing);
    b.classmethod("normal_pdf", {"cls", "x"}, normal_pdf);
    b.classmethod("normal_cdf", {"cls", "x"}, normal_cdf);
    b.create_and_bind(zv::bases_from(g, {"ABC"}));
}

}  // namespace zv_samplers
