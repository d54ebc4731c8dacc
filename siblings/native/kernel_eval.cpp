// Zorvane._kernel_eval: kernel values for Zorvane.kernels, one call per
// evaluation.  Private to that module; arguments are checked here so that a
// wrong shape or dtype raises instead of reading past a buffer.
#include "binding/zv_binding.h"
#include "siblings/native/kernel_core.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>

namespace {

using zv_kernels::Geometry;

// A float64 array of the given rank, as a C-contiguous view (copied only
// when the strides need it).
py::array_t<double> float_array(py::handle obj, const char* what, py::ssize_t ndim) {
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error(std::string(what) + " must be a NumPy array of float64; got " +
                             std::string(py::str(py::type::handle_of(obj).attr("__name__"))) + ".");
    }
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (!arr.dtype().is(py::dtype::of<double>())) {
        throw py::type_error(std::string(what) + " must have dtype float64; got " +
                             std::string(py::str(arr.dtype())) + ".");
    }
    if (arr.ndim() != ndim) {
        throw py::value_error(std::string(what) + " must be " + std::to_string(ndim) + "-D; got " +
                              std::to_string(arr.ndim()) + " dimensions.");
    }
    return py::array_t<double, py::array::c_style>::ensure(arr);
}

void expect_dim(const py::array_t<double>& a, const char* what, py::ssize_t axis, py::ssize_t n) {
    if (a.shape(axis) != n) {
        throw py::value_error(std::string(what) + " has " + std::to_string(a.shape(axis)) + " entries along axis " +
                              std::to_string(axis) + "; expected " + std::to_string(n) + ".");
    }
}

// values(kind, rows, whiten=None, norm=1.0, scale=None, inducing=None, alpha=None)
py::object values_body(const zv::Call& c) {
    py::handle kind_obj = c[0];
    if (!PyLong_Check(kind_obj.ptr()) || PyBool_Check(kind_obj.ptr())) {
        throw py::type_error("kind must be an int.");
    }
    const long long kind = PyLong_AsLongLong(kind_obj.ptr());
    if (kind == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error("kind is out of range.");
    }
    if (kind < 0 || kind >= zv_kernels::N_KINDS) throw py::value_error("kind is out of range.");
    const int k = static_cast<int>(kind);

    auto rows = float_array(c[1], "rows", 2);
    const py::ssize_t m = rows.shape(0), d = rows.shape(1);

    Geometry g;
    py::array_t<double> whiten, scale, inducing, alpha;
    if (!zv::is_none(c[2])) {
        whiten = float_array(c[2], "whiten", 2);
        expect_dim(whiten, "whiten", 0, d);
        expect_dim(whiten, "whiten", 1, d);
        g.whiten = whiten.data();
    }
    g.norm = PyFloat_AsDouble(c[3].ptr());
    if (g.norm == -1.0 && PyErr_Occurred()) throw py::error_already_set();

    if (k == zv_kernels::ARD_RBF_SHARED) {
        if (zv::is_none(c[4])) throw py::value_error("ArdRbfShared needs the length scales (scale).");
        scale = float_array(c[4], "scale", 1);
        expect_dim(scale, "scale", 0, d);
        g.scale = scale.data();
    }
    if (k == zv_kernels::SPARSE_GP_FITC) {
        if (zv::is_none(c[5]) || zv::is_none(c[6])) {
            throw py::value_error("SparseGpFitc needs the inducing points and their weights (inducing, alpha).");
        }
        inducing = float_array(c[5], "inducing", 2);
        expect_dim(inducing, "inducing", 1, d);
        alpha = float_array(c[6], "alpha", 1);
        expect_dim(alpha, "alpha", 0, inducing.shape(0));
        g.inducing = inducing.data();
        g.alpha = alpha.data();
        g.n_inducing = static_cast<std::size_t>(inducing.shape(0));
    }

    py::array_t<double> out(m);
    zv_kernels::values(k, rows.data(), static_cast<std::size_t>(m), static_cast<std::size_t>(d), g,
                       out.mutable_data());
    return std::move(out);
}

// loo_sums(kind, z, factors, w=None): (len(factors), m) array of the
// leave-one-out kernel sums over the m whitened points z (see kernel_core.h).
py::object loo_sums_body(const zv::Call& c) {
    py::handle kind_obj = c[0], z_obj = c[1], factors_obj = c[2], w_obj = c[3];
    if (!PyLong_Check(kind_obj.ptr()) || PyBool_Check(kind_obj.ptr())) throw py::type_error("kind must be an int.");
    const long long kind = PyLong_AsLongLong(kind_obj.ptr());
    if (kind == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error("kind is out of range.");
    }
    if (kind < 0 || kind >= zv_kernels::N_KINDS) throw py::value_error("kind is out of range.");
    auto z = float_array(z_obj, "z", 2);
    auto factors = float_array(factors_obj, "factors", 1);
    const py::ssize_t m = z.shape(0), d = z.shape(1), nf = factors.shape(0);
    py::array_t<double> w;
    const bool weighted = !zv::is_none(w_obj);
    if (weighted) {
        w = float_array(w_obj, "w", 1);
        expect_dim(w, "w", 0, m);
    }
    py::array_t<double> out({nf, m});
    double* sums = out.mutable_data();
    std::fill(sums, sums + nf * m, 0.0);
    // Rows in blocks of about two million kernel values, with a poll between.
    const std::size_t per_row = static_cast<std::size_t>(std::max<py::ssize_t>(1, m * nf * (d + 1)));
    const std::size_t step = std::max<std::size_t>(1, (std::size_t{1} << 21) / per_row);
    for (std::size_t first = 0; first < static_cast<std::size_t>(m); first += step) {
        if (first && PyErr_CheckSignals() != 0) throw py::error_already_set();
        zv_kernels::loo_sums(static_cast<int>(kind), z.data(), static_cast<std::size_t>(m), static_cast<std::size_t>(d),
                             factors.data(), static_cast<std::size_t>(nf), weighted ? w.data() : nullptr, first,
                             std::min(first + step, static_cast<std::size_t>(m)), sums);
    }
    return std::move(out);
}

void exec_body(py::module_, py::handle g) {
    py::tuple names(static_cast<size_t>(zv_kernels::N_KINDS));
    for (int i = 0; i < zv_kernels::N_KINDS; ++i) names[static_cast<size_t>(i)] = py::str(zv_kernels::KIND_NAMES[i]);
    if (PyDict_SetItemString(g.ptr(), "KINDS", names.ptr()) < 0) throw py::error_already_set();
    py::object fn = zv::make_function(g, "", "values", {"kind", "rows", "whiten", "norm", "scale", "inducing", "alpha"},
                                      values_body, py::make_tuple(py::none(), 1.0, py::none(), py::none(), py::none()));
    if (PyDict_SetItemString(g.ptr(), "values", fn.ptr()) < 0) throw py::error_already_set();
    py::object loo = zv::make_function(g, "", "loo_sums", {"kind", "z", "factors", "w"}, loo_sums_body,
                                       py::make_tuple(py::none()));
    if (PyDict_SetItemString(g.ptr(), "loo_sums", loo.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

ZV_MODULE(_kernel_eval, exec_body)
