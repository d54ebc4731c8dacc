// Sampling: the abstract base of every sampler.
#include <pybind11/numpy.h>

#include <string>

#include "binding/zv_glue.h"
#include "samplers/framework/classes.h"
#include "samplers/framework/scaling_core.h"
#include "samplers/framework/sweep.h"

#include <cmath>
#include <cstring>
#include <vector>

// NumPy's C API last, so that its macros cannot touch the headers above.
#include "binding/zv_numpy.h"

namespace zv_samplers {
namespace {

using zv::Call;

py::object ns_get(const Call& c) {
    py::handle self = c[0];
    return zv::attr_of(self, "_ns");
}
py::object ns_set(const Call& c) {
    py::handle self = c[0], value = c[1];
    zv::set_attr(self, "_ns", value);
    return py::none();
}
py::object vl_get(const Call& c) {
    py::handle self = c[0];
    return zv::attr_of(self, "_var_limits");
}
py::object vl_set(const Call& c) {
    py::handle self = c[0], value = c[1];
    zv::set_attr(self, "_var_limits", zv::deepcopy(c, value));
    return py::none();
}
py::object opt_get(const Call& c) {
    py::handle self = c[0];
    return zv::attr_of(self, "_options");
}
py::object opt_set(const Call& c) {
    py::handle self = c[0], value = c[1];
    zv::set_attr(self, "_options", zv::deepcopy(c, value));
    return py::none();
}

// True when column i of `samples` can be scaled natively with the same
// doubles NumPy would produce: a plain writeable float64 matrix (native byte
// order) holding that column, and limits that are double scalars.  The
// column is read and written through the array's own strides, one double at
// a time by memcpy, so neither contiguity nor alignment matters.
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
    zv::StopCheck stop = zv::signal_stop();
    const bool done = zv_scaling::scale_matrix(PyArray_BYTES(sa), PyArray_DIM(sa, 0), PyArray_STRIDE(sa, 0),
                                               PyArray_STRIDE(sa, 1), plan.nx, plan.low.data(), plan.span.data(),
                                               &stop);
    zv::raise_if_stopped(stop);
    return done;
}

// Scales each variable's column into its limits in place; the limits and the
// options are read through the properties on every variable, so a subclass
// that overrides them is honoured.  Columns whose arithmetic NumPy would warn
// about go through NumPy.
py::object scale_to_limits(const Call& c) {
    py::handle self = c[0], samples = c[1];
    const Py_ssize_t nx = zv::to_ssize(zv::item(zv::attr_of(zv::attr_of(self, "var_limits"), "shape"), 0));
    py::object all = zv::slice_all();
    if (scale_in_one_sweep(self, samples)) return py::reinterpret_borrow<py::object>(samples);
    for (Py_ssize_t i = 0; i < nx; ++i) {
        zv::check_signals();
        py::object vl = zv::attr_of(self, "var_limits");
        py::object low = zv::item(vl, py::make_tuple(i, 0));
        py::object high = zv::item(vl, py::make_tuple(i, 1));
        py::tuple col_index = py::make_tuple(all, i);
        py::object range = zv::sub(high, low);
        bool done = false;
        if (native_column(samples, i, low, high)) {
            py::array a = py::reinterpret_borrow<py::array>(samples);
            const double lo = PyFloat_AS_DOUBLE(low.ptr());
            const double span = zv::to_double(range);
            char* column = static_cast<char*>(a.mutable_data()) + i * a.strides(1);
            zv::StopCheck stop = zv::signal_stop();
            const bool warns = zv_scaling::column_would_warn(column, a.shape(0), a.strides(0), lo, span, &stop);
            zv::raise_if_stopped(stop);
            if (!warns) {
                zv_scaling::scale_column(column, a.shape(0), a.strides(0), lo, span, &stop);
                zv::raise_if_stopped(stop);
                done = true;
            }
        }
        if (!done) {
            py::object col = zv::item(samples, col_index);
            zv::set_item(samples, col_index, zv::add(low, zv::mul(col, range)));
        }

        py::object options = zv::attr_of(self, "options");
        const int has = PySequence_Contains(options.ptr(), py::str("msize").ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) continue;
        py::object v = zv::item(samples, col_index);
        py::object ms = zv::item(options, py::str("msize"));
        py::object m = PyList_Check(ms.ptr()) ? zv::item(ms, i) : ms;
        py::object k = zv::steal(PyNumber_Long(zv::div(range, m).ptr()));
        if (!zv::truth(k)) {
            // A zero cell count would divide by zero below and silently turn
            // the column into zeros or NaN; refuse the mesh size instead.
            throw py::value_error("msize " + zv::text(m) + " is larger than the range of variable " +
                                  std::to_string(i) + " (limits " + zv::text(low) + " to " + zv::text(high) +
                                  "): the mesh needs at least one cell");
        }
        py::object step = zv::div(range, k);
        zv::set_item(samples, col_index, zv::sub(v, zv::mod(v, step)));
    }
    return py::reinterpret_borrow<py::object>(samples);
}

py::object normal_pdf(const Call& c) {
    py::handle x = c[1];
    py::object math = c.g("math");
    py::object arg = zv::mul(py::float_(-0.5), zv::pow(x, py::int_(2)));
    py::object num = math.attr("exp")(arg);
    py::object den = math.attr("sqrt")(zv::mul(py::int_(2), zv::attr_of(math, "pi")));
    return zv::div(num, den);
}

py::object normal_cdf(const Call& c) {
    py::handle x = c[1];
    py::object math = c.g("math");
    py::object root2 = math.attr("sqrt")(py::float_(2.0));
    py::object e = math.attr("erf")(zv::div(x, root2));
    return zv::div(zv::add(py::float_(1.0), e), py::float_(2.0));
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
    b.abstract("generate_samples", {"self", "ns"}, zv::nothing);
    b.abstract("set_options", {"self"}, zv::nothing);
    b.abstract("utilities", {"self"}, zv::nothing);
    b.abstract("methods", {"self"}, zv::nothing);
    b.classmethod("normal_pdf", {"cls", "x"}, normal_pdf);
    b.classmethod("normal_cdf", {"cls", "x"}, normal_cdf);
    b.create_and_bind(zv::bases_from(g, {"ABC"}));
}

}  // namespace zv_samplers
