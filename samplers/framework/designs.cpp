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

using zv::Call;

// ---------------------------------------------------------------------------
// FullFactorial
// ---------------------------------------------------------------------------

py::object ff_init(const Call& c) {
    py::handle self = c[0], ns = c[1], w = c[2], clip = c[3], vlim = c[4];
    zv::set_attr(self, "options", py::dict());
    py::object opts = zv::attr_of(self, "options");
    zv::set_item(opts, py::str("weights"), zv::deepcopy(c, w));
    zv::set_item(opts, py::str("clip"), clip);
    zv::set_attr(self, "var_limits", zv::deepcopy(c, vlim));
    zv::set_attr(self, "n_s", ns);
    return py::none();
}

py::object ff_set_options(const Call& c) {
    py::handle self = c[0], w = c[1], clip = c[2], la = c[3];
    zv::set_attr(self, "options", py::dict());
    py::object opts = zv::attr_of(self, "options");
    zv::set_item(opts, py::str("weights"), zv::deepcopy(c, w));
    zv::set_item(opts, py::str("clip"), clip);
    zv::set_item(opts, py::str("limits"), zv::deepcopy(c, la));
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

py::object int_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)); }

// The allocation loop written with NumPy operations, for weights that the
// native loop does not describe (other lengths, shapes or element types):
// NumPy then raises or broadcasts exactly as it does for such weights.
std::vector<std::int64_t> allocate_with_numpy(py::handle np, py::handle w, py::handle n, Py_ssize_t nx) {
    py::object lev = np.attr("ones")(nx, py::arg("dtype") = int_type());
    for (;;) {
        zv::check_signals();
        if (!zv::lt(np.attr("prod")(lev), n)) break;
        py::object share = zv::div(lev, np.attr("sum")(lev));
        py::object at = np.attr("argmax")(zv::sub(w, share));
        zv::set_item(lev, at, zv::add(zv::item(lev, at), py::int_(1)));
    }
    std::vector<std::int64_t> out;
    zv::for_each(lev, [&](py::object v) { out.push_back(zv::to_ll(v)); });
    return out;
}

py::object ff_generate_samples(const Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    py::object n = zv::attr_of(self, "n_s");
    const Py_ssize_t nx = limit_rows(self);

    py::object weights = zv::item(zv::attr_of(self, "options"), py::str("weights"));
    py::object w;
    if (zv::is_none(weights)) {
        w = zv::div(np.attr("ones")(nx), py::int_(nx));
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
        py::object ni = zv::index(n);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(ni.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow > 0 || v > kMaxTarget) throw py::value_error("n_s is too large for a full-factorial design");
        integer_target = true;
        target_int = overflow < 0 ? std::numeric_limits<std::int64_t>::min() : v;
    } else if (PyFloat_Check(n.ptr()) || zv::is_instance(n, np.attr("floating"))) {
        target_real = zv::to_double(n);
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
                zv::F64 wd = zv::as_f64(wa, {wa.shape(0)}, "the weights");
                wv.assign(static_cast<std::size_t>(nx), 0.0);
                for (Py_ssize_t i = 0; i < nx; ++i) wv[static_cast<std::size_t>(i)] = wd.data[wd.extent(0) == 1 ? 0 : i];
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
                py::object lev = np.attr("ones")(nx, py::arg("dtype") = int_type());
                py::object share = zv::div(lev, np.attr("sum")(lev));
                np.attr("argmax")(zv::sub(w, share));
            }
            const std::int64_t trial = integer_target ? target_int : static_cast<std::int64_t>(std::ceil(target_real));
            np.attr("zeros")(py::make_tuple(trial, nx));
        }
    }

    std::vector<std::int64_t> lev;
    if (native && nx == 0) {
        const bool runs = integer_target ? 1 < target_int : 1.0 < target_real;
        // The first step would pick the largest of no shortfalls.
        if (runs) np.attr("argmax")(np.attr("zeros")(0));
    } else if (native) {
        zv::StopCheck stop = zv::signal_stop();
        lev = zv_factorial::allocate_levels(wv, integer_target, target_int, target_real, &stop);
        zv::raise_if_stopped(stop);
    } else {
        lev = allocate_with_numpy(np, w, n, nx);
    }
    const std::int64_t prod = zv_factorial::level_product(lev);

    py::object rows = zv::truth(zv::item(zv::attr_of(self, "options"), py::str("clip"))) ? py::object(py::int_(prod)) : n;
    py::object X = np.attr("zeros")(py::make_tuple(rows, nx));
    zv::F64 grid = zv::f64_out(X, {zv::kAny, nx}, "the design made by np.zeros");
    const std::int64_t r = grid.extent(0);
    if (r > prod) {
        // More rows than grid points cannot follow from the loop above.
        throw py::value_error("full-factorial grid holds fewer points than requested");
    }
    zv::StopCheck stop = zv::signal_stop();
    zv_factorial::fill_grid(lev, r, grid.data, &stop);
    zv::raise_if_stopped(stop);
    return zv::attr_of(self, "scale_to_limits")(X);
}

// ---------------------------------------------------------------------------
// RS
// ---------------------------------------------------------------------------

py::object rs_init(const Call& c) {
    py::handle self = c[0], ns = c[1], vlim = c[2], options = c[3];
    zv::set_attr(self, "options", options);
    zv::set_attr(self, "n_s", ns);
    zv::set_attr(self, "var_limits", zv::deepcopy(c, vlim));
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
py::object rand_and_scale(const Call& c, py::handle self, py::handle n_obj, Py_ssize_t nx) {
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
    zv::BitGen bg(zv::attr_of(zv::attr_of(rand, "__self__"), "_bit_generator"), zv::BitGen::Source::bit_generator);
    zv::F64 X = zv::new_f64({static_cast<Py_ssize_t>(n), nx});
    zv::StopCheck stop = bg.stop();
    zv_scaling::draw_scaled(X.data, static_cast<std::ptrdiff_t>(n), nx, low, span, bg.get()->next_double,
                            bg.get()->state, &stop);
    zv::raise_if_stopped(stop);
    return X.owner;
}

py::object rs_generate_samples(const Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    const Py_ssize_t nx = limit_rows(self);
    if (zv::ne(zv::attr_of(self, "options"), py::dict())) {
        py::object again = zv::attr_of(self, "options");
        const int has = PySequence_Contains(again.ptr(), py::str("randomness").ptr());
        if (has < 0) throw py::error_already_set();
        if (has) np.attr("random").attr("seed")(zv::item(zv::attr_of(self, "options"), py::str("randomness")));
    }
    py::object n = zv::attr_of(self, "n_s");
    py::object fused = rand_and_scale(c, self, n, nx);
    if (!fused.is_none()) return fused;
    py::object X = np.attr("random").attr("rand")(n, nx);
    return zv::attr_of(self, "scale_to_limits")(X);
}

}  // namespace

void add_FullFactorial(py::handle g) {
    zv::ClassBuilder b(g, "FullFactorial");
    b.method("__init__", {"self", "ns", "w", "c", "vlim"}, ff_init);
    b.method("set_options", {"self", "w", "c", "la"}, ff_set_options);
    b.method("utilities", {"self"}, zv::nothing);
    b.method("methods", {"self"}, zv::nothing);
    b.method("generate_samples", {"self"}, ff_generate_samples);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
}

void add_RS(py::handle g) {
    zv::ClassBuilder b(g, "RS");
    b.method("__init__", {"self", "ns", "vlim", "options"}, rs_init, py::make_tuple(py::dict()));
    b.method("generate_samples", {"self"}, rs_generate_samples);
    b.method("methods", {"self"}, zv::nothing);
    b.method("utilities", {"self"}, zv::nothing);
    b.method("set_options", {"self"}, zv::nothing);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
    // numpy.random.rand as the module found it (see rand_and_scale).
    py::object priv = zv::module_private(g);
    PyObject* np = PyDict_GetItemString(g.ptr(), "np");
    if (!priv.is_none() && np)
        zv::set_item(priv, py::str(kRandKey), zv::attr_of(zv::attr_of(py::handle(np), "random"), "rand"));
}

}  // namespace zv_samplers
