// FullFactorial and RS: the grid and the uniform random design.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "binding/zv_glue.h"
#include "samplers/framework/classes.h"
#include "samplers/framework/common.h"
#include "samplers/framework/factorial_core.h"
#include "samplers/framework/scaling_core.h"
#include "samplers/framework/sweep.h"

#include <algorithm>

// NumPy's C API last, so that its macros cannot touch the headers above.
#include "binding/zv_numpy.h"
#include <numpy/random/bitgen.h>

namespace zv_samplers {
namespace {


// ---------------------------------------------------------------------------
// FullFactorial
// ---------------------------------------------------------------------------

py::object ff_init(const zv::Call& c) {
    py::handle self = c[0];
    set_attr(self, "options", py::dict());
    py::object opts = attr_of(self, "options");
    opts[py::str("weights")] = zv::deepcopy(c, c[2]);
    opts[py::str("clip")] = c[3];
    set_attr(self, "var_limits", zv::deepcopy(c, c[4]));
    set_attr(self, "n_s", c[1]);
    return py::none();
}

py::object ff_set_options(const zv::Call& c) {
    py::handle self = c[0];
    set_attr(self, "options", py::dict());
    py::object opts = attr_of(self, "options");
    opts[py::str("weights")] = zv::deepcopy(c, c[1]);
    opts[py::str("clip")] = c[2];
    opts[py::str("limits")] = zv::deepcopy(c, c[3]);
    return py::none();
}

// Targets beyond this many points cannot be allocated anyway, and the level
// products stay inside 64 bits below it.
constexpr std::int64_t kMaxTarget = std::int64_t{1} << 62;
// Targets from which the output is allocated once before the allocation loop.
// The loop runs up to n - 1 steps (a variable with zero weight takes every
// step), so a target whose design cannot be held would otherwise keep it
// busy for hours before the same allocation fails; a lazily zeroed trial
// array of that size costs nothing when it can be held.
// Each step weighs every variable, so the size that counts is that of the
// design: rows times variables.
constexpr double kTrialElements = 16777216.0;  // 2^24

// The allocation loop written with NumPy operations, for weights that the
// native loop does not describe (other lengths, shapes or element types):
// NumPy then raises or broadcasts exactly as it does for such weights.
std::vector<std::int64_t> allocate_with_numpy(py::object np, py::object w, py::handle n, Py_ssize_t nx) {
    py::object lev = np.attr("ones")(nx, py::arg("dtype") = py::module_::import("builtins").attr("int"));
    for (;;) {
        py::object prod = np.attr("prod")(lev);
        if (!truth(checked(PyObject_RichCompare(prod.ptr(), n.ptr(), Py_LT)))) break;
        py::object share = checked(PyNumber_TrueDivide(lev.ptr(), np.attr("sum")(lev).ptr()));
        py::object shortfall = checked(PyNumber_Subtract(w.ptr(), share.ptr()));
        py::object at = np.attr("argmax")(shortfall);
        py::object cur = lev[at];
        lev[at] = checked(PyNumber_Add(cur.ptr(), py::int_(1).ptr()));
    }
    std::vector<std::int64_t> out;
    for (py::handle v : lev) out.push_back(v.cast<std::int64_t>());
    return out;
}

py::object ff_generate_samples(const zv::Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    py::object n = attr_of(self, "n_s");
    const Py_ssize_t nx = limit_rows(self);

    py::object weights = attr_of(self, "options")[py::str("weights")];
    py::object w;
    if (zv::is_none(weights)) {
        w = checked(PyNumber_TrueDivide(np.attr("ones")(nx).ptr(), py::int_(nx).ptr()));
    } else {
        py::object a = np.attr("atleast_1d")(weights);
        w = np.attr("divide")(a, np.attr("sum")(a));
    }

    // The target: an integer, or a real number compared as NumPy compares it.
    bool integer_target = false;
    std::int64_t target_int = 0;
    double target_real = 0.0;
    bool native = true;
    if (PyIndex_Check(n.ptr())) {
        py::object ni = as_index(n);
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(ni.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow > 0 || v > kMaxTarget) throw py::value_error("n_s is too large for a full-factorial design");
        integer_target = true;
        target_int = overflow < 0 ? std::numeric_limits<std::int64_t>::min() : v;
    } else if (PyFloat_Check(n.ptr()) || py::isinstance(n, np.attr("floating"))) {
        target_real = PyFloat_AsDouble(n.ptr());
        if (target_real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isinf(target_real) && target_real > 0)
            throw py::value_error("n_s is too large for a full-factorial design");
        if (target_real > static_cast<double>(kMaxTarget))
            throw py::value_error("n_s is too large for a full-factorial design");
    } else {
        native = false;
    }

    const bool target_known = native;

    // Weights the native loop describes: one real value per variable, or a
    // single value for all.
    std::vector<double> wv;
    if (native) {
        native = false;
        if (py::isinstance<py::array>(w)) {
            py::array wa = py::reinterpret_borrow<py::array>(w);
            const char kind = wa.dtype().kind();
            const auto size = wa.itemsize();
            if (wa.ndim() == 1 && kind == 'f' && size <= 8 && (wa.shape(0) == nx || wa.shape(0) == 1)) {
                py::array_t<double> wd = np.attr("asarray")(wa, py::arg("dtype") = np.attr("float64"));
                wv.assign(static_cast<std::size_t>(nx), 0.0);
                for (Py_ssize_t i = 0; i < nx; ++i) wv[static_cast<std::size_t>(i)] = wd.at(wa.shape(0) == 1 ? 0 : i);
                native = true;
            }
        }
    }

    // For large targets, find out first whether the design can exist at all:
    // the grid holds at least the target's number of rows.  Weights that go
    // through NumPy first show any broadcasting error the loop's first step
    // would raise.
    if (target_known && nx > 0) {
        const double t = integer_target ? static_cast<double>(target_int) : target_real;
        if (t * static_cast<double>(nx) >= kTrialElements) {
            if (!native) {
                py::object lev = np.attr("ones")(nx, py::arg("dtype") = py::module_::import("builtins").attr("int"));
                py::object share = checked(PyNumber_TrueDivide(lev.ptr(), np.attr("sum")(lev).ptr()));
                np.attr("argmax")(checked(PyNumber_Subtract(w.ptr(), share.ptr())));
            }
            const std::int64_t trial = integer_target ? target_int : static_cast<std::int64_t>(std::ceil(target_real));
            np.attr("zeros")(py::make_tuple(trial, nx));
        }
    }

    std::vector<std::int64_t> lev;
    if (native && nx == 0) {
        bool runs = integer_target ? 1 < target_int : 1.0 < target_real;
        // The first step would pick the largest of no shortfalls.
        if (runs) np.attr("argmax")(np.attr("zeros")(0));
    } else if (native) {
        lev = zv_factorial::allocate_levels(wv, integer_target, target_int, target_real);
    } else {
        lev = allocate_with_numpy(np, w, n, nx);
    }
    const std::int64_t prod = zv_factorial::level_product(lev);

    py::object rows = truth(attr_of(self, "options")[py::str("clip")]) ? py::object(py::int_(prod)) : n;
    py::array X = np.attr("zeros")(py::make_tuple(rows, nx));
    const std::int64_t r = static_cast<std::int64_t>(X.shape(0));
    if (r > prod) {
        // More rows than grid points cannot follow from the loop above.
        throw py::value_error("full-factorial grid holds fewer points than requested");
    }
    zv_factorial::fill_grid(lev, r, static_cast<double*>(X.mutable_data()));
    return attr_of(self, "scale_to_limits")(X);
}

// ---------------------------------------------------------------------------
// RS
// ---------------------------------------------------------------------------

py::object rs_init(const zv::Call& c) {
    py::handle self = c[0];
    set_attr(self, "options", c[3]);
    set_attr(self, "n_s", c[1]);
    set_attr(self, "var_limits", zv::deepcopy(c, c[2]));
    return py::none();
}

const char* const kRandKey = "rs_rand";

// numpy.random.rand(n, nx) and then scale_to_limits, in one pass: the
// doubles drawn from the global generator's bit generator exactly as rand
// draws them (under its lock, in the same order), each scaled as it is
// drawn.  Taken when np.random.rand is still NumPy's own (the bound method
// of the global RandomState found at start-up), n a non-negative int,
// scale_to_limits the sweep (see sweep.h), and no drawn value can raise a
// floating-point condition in the scaling; returns None otherwise.
py::object rand_and_scale(const zv::Call& c, py::handle self, py::handle n_obj, Py_ssize_t nx) {
    if (!PyLong_CheckExact(n_obj.ptr()) || !zv::numpy_api()) return py::none();
    py::object priv = zv::module_private(c.globals);
    PyObject* orig = priv.is_none() ? nullptr : PyDict_GetItemString(priv.ptr(), kRandKey);
    if (!orig) return py::none();
    py::object rand = c.g("np").attr("random").attr("rand");
    if (rand.ptr() != orig) return py::none();
    const long long n = PyLong_AsLongLong(n_obj.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return py::none();
    }
    if (n < 0) return py::none();
    Sweep plan;
    if (!sweep_plan(self, plan, true) || plan.nx != nx) return py::none();
    // Every double rand draws is k / 2^53 for an integer k.
    const double* low = plan.low.data();
    const double* span = plan.span.data();
    if (!zv_scaling::unit_interval_is_quiet(low, span, nx, std::ldexp(1.0, -53))) return py::none();
    py::object state = attr_of(attr_of(rand, "__self__"), "_bit_generator");
    py::object capsule = attr_of(state, "capsule");
    auto* bg = static_cast<bitgen_t*>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
    if (!bg) throw py::error_already_set();
    npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(nx)};
    py::object X = zv::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    auto* x = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(X.ptr())));
    py::object lock = attr_of(state, "lock");
    lock.attr("acquire")();
    zv_scaling::draw_scaled(x, static_cast<std::ptrdiff_t>(n), nx, low, span, bg->next_double, bg->state);
    lock.attr("release")();
    return X;
}

py::object rs_generate_samples(const zv::Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    const Py_ssize_t nx = limit_rows(self);
    py::object opts = attr_of(self, "options");
    if (truth(checked(PyObject_RichCompare(opts.ptr(), py::dict().ptr(), Py_NE)))) {
        py::object again = attr_of(self, "options");
        int has = PySequence_Contains(again.ptr(), py::str("randomness").ptr());
        if (has < 0) throw py::error_already_set();
        if (has) np.attr("random").attr("seed")(attr_of(self, "options")[py::str("randomness")]);
    }
    py::object n = attr_of(self, "n_s");
    py::object fused = rand_and_scale(c, self, n, nx);
    if (!fused.is_none()) return fused;
    py::object X = np.attr("random").attr("rand")(n, nx);
    return attr_of(self, "scale_to_limits")(X);
}

}  // namespace

void add_FullFactorial(py::handle g) {
    zv::ClassBuilder b(g, "FullFactorial");
    b.method("__init__", {"self", "ns", "w", "c", "vlim"}, ff_init);
    b.method("set_options", {"self", "w", "c", "la"}, ff_set_options);
    b.method("utilities", {"self"}, nothing);
    b.method("methods", {"self"}, nothing);
    b.method("generate_samples", {"self"}, ff_generate_samples);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
}

void add_RS(py::handle g) {
    zv::ClassBuilder b(g, "RS");
    b.method("__init__", {"self", "ns", "vlim", "options"}, rs_init, py::make_tuple(py::dict()));
    b.method("generate_samples", {"self"}, rs_generate_samples);
    b.method("methods", {"self"}, nothing);
    b.method("utilities", {"self"}, nothing);
    b.method("set_options", {"self"}, nothing);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
    // numpy.random.rand as the module found it (see rand_and_scale).
    py::object priv = zv::module_private(g);
    PyObject* np = PyDict_GetItemString(g.ptr(), "np");
    if (!priv.is_none() && np)
        zv::set_item(priv, py::str(kRandKey), zv::attr_of(zv::attr_of(py::handle(np), "random"), "rand"));
}

}  // namespace zv_samplers
