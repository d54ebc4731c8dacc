// Zorvane._kernel_eval: kernel values for Zorvane.kernels, one call per
// evaluation.  Private to that module; arguments are checked here so that a
// wrong shape or dtype raises instead of reading past a buffer.
#include "binding/zv_glue.h"
#include "siblings/native/kernel_core.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>

namespace {

using zv_kernels::Geometry;

// A float64 array of the given rank, as an aligned C-contiguous array
// (copied by NumPy only when the layout needs it).
zv::F64 float_array(py::handle obj, const char* what, py::ssize_t ndim) {
    if (!py::isinstance<py::array>(obj)) {
        throw py::type_error(std::string(what) + " must be a NumPy array of float64; got " +
                             zv::text(py::type::handle_of(obj).attr("__name__")) + ".");
    }
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (!arr.dtype().is(py::dtype::of<double>())) {
        throw py::type_error(std::string(what) + " must have dtype float64; got " + zv::text(arr.dtype()) + ".");
    }
    if (arr.ndim() != ndim) {
        throw py::value_error(std::string(what) + " must be " + std::to_string(ndim) + "-D; got " +
                              std::to_string(arr.ndim()) + " dimensions.");
    }
    return zv::as_f64(arr);
}

void expect_dim(const zv::F64& a, const char* what, std::size_t axis, Py_ssize_t n) {
    if (a.extent(axis) != n) {
        throw py::value_error(std::string(what) + " has " + std::to_string(a.extent(axis)) + " entries along axis " +
                              std::to_string(axis) + "; expected " + std::to_string(n) + ".");
    }
}

int kind_arg(py::handle kind_obj) {
    if (!PyLong_Check(kind_obj.ptr()) || PyBool_Check(kind_obj.ptr())) throw py::type_error("kind must be an int.");
    const long long kind = PyLong_AsLongLong(kind_obj.ptr());
    if (kind == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error("kind is out of range.");
    }
    if (kind < 0 || kind >= zv_kernels::N_KINDS) throw py::value_error("kind is out of range.");
    return static_cast<int>(kind);
}

// values(kind, rows, whiten=None, norm=1.0, scale=None, inducing=None, alpha=None)
py::object values_body(const zv::Call& c) {
    py::handle kind_arg_ = c[0], rows_arg = c[1], whiten_arg = c[2], norm = c[3], scale_arg = c[4],
               inducing_arg = c[5], alpha_arg = c[6];
    const int k = kind_arg(kind_arg_);

    const zv::F64 rows = float_array(rows_arg, "rows", 2);
    const Py_ssize_t m = rows.extent(0), d = rows.extent(1);

    Geometry g;
    zv::F64 whiten, scale, inducing, alpha;
    if (!zv::is_none(whiten_arg)) {
        whiten = float_array(whiten_arg, "whiten", 2);
        expect_dim(whiten, "whiten", 0, d);
        expect_dim(whiten, "whiten", 1, d);
        g.whiten = whiten.data;
    }
    g.norm = zv::to_double(norm);

    if (k == zv_kernels::ARD_RBF_SHARED) {
        if (zv::is_none(scale_arg)) throw py::value_error("ArdRbfShared needs the length scales (scale).");
        scale = float_array(scale_arg, "scale", 1);
        expect_dim(scale, "scale", 0, d);
        g.scale = scale.data;
    }
    if (k == zv_kernels::SPARSE_GP_FITC) {
        if (zv::is_none(inducing_arg) || zv::is_none(alpha_arg)) {
            throw py::value_error("SparseGpFitc needs the inducing points and their weights (inducing, alpha).");
        }
        inducing = float_array(inducing_arg, "inducing", 2);
        expect_dim(inducing, "inducing", 1, d);
        alpha = float_array(alpha_arg, "alpha", 1);
        expect_dim(alpha, "alpha", 0, inducing.extent(0));
        g.inducing = inducing.data;
        g.alpha = alpha.data;
        g.n_inducing = static_cast<std::size_t>(inducing.extent(0));
    }

    zv::F64 out = zv::new_f64({m});
    // The core counts each row's work as it spends it and checks inside a
    // row that is long by itself.
    zv::StopCheck stop = zv::signal_stop();
    zv_kernels::values(k, rows.data, static_cast<std::size_t>(m), static_cast<std::size_t>(d), g, out.data, &stop);
    zv::raise_if_stopped(stop);
    return out.owner;
}

// loo_sums(kind, z, factors, w=None): (len(factors), m) array of the
// leave-one-out kernel sums over the m whitened points z (see kernel_core.h).
py::object loo_sums_body(const zv::Call& c) {
    py::handle kind_obj = c[0], z_obj = c[1], factors_obj = c[2], w_obj = c[3];
    const int kind = kind_arg(kind_obj);
    const zv::F64 z = float_array(z_obj, "z", 2);
    const zv::F64 factors = float_array(factors_obj, "factors", 1);
    const Py_ssize_t m = z.extent(0), d = z.extent(1), nf = factors.extent(0);
    zv::F64 w;
    const bool weighted = !zv::is_none(w_obj);
    if (weighted) {
        w = float_array(w_obj, "w", 1);
        expect_dim(w, "w", 0, m);
    }
    zv::F64 out = zv::new_f64({nf, m});
    double* sums = out.data;
    std::fill(sums, sums + out.size(), 0.0);
    // The core checks within each point's pairs, which with many points or
    // dimensions are long by themselves.
    zv::StopCheck stop = zv::signal_stop();
    zv_kernels::loo_sums(kind, z.data, static_cast<std::size_t>(m), static_cast<std::size_t>(d), factors.data,
                         static_cast<std::size_t>(nf), weighted ? w.data : nullptr, 0, static_cast<std::size_t>(m),
                         sums, &stop);
    zv::raise_if_stopped(stop);
    return out.owner;
}

void exec_body(py::module_, py::handle g) {
    py::tuple names(static_cast<size_t>(zv_kernels::N_KINDS));
    for (int i = 0; i < zv_kernels::N_KINDS; ++i) names[static_cast<size_t>(i)] = py::str(zv_kernels::KIND_NAMES[i]);
    zv::set_item(g, py::str("KINDS"), names);
    zv::set_item(g, py::str("values"),
                 zv::make_function(g, "", "values", {"kind", "rows", "whiten", "norm", "scale", "inducing", "alpha"},
                                   values_body, py::make_tuple(py::none(), 1.0, py::none(), py::none(), py::none())));
    zv::set_item(g, py::str("loo_sums"), zv::make_function(g, "", "loo_sums", {"kind", "z", "factors", "w"},
                                                           loo_sums_body, py::make_tuple(py::none())));
}

}  // namespace

ZV_MODULE(_kernel_eval, exec_body)
