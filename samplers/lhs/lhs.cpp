// Class LHS of Zorvane.samplers: Latin hypercube designs, the phi_p exchange
// search behind the default criterion "ExactSE", and design expansion.
//
// Methods call each other through the object and look module names up in
// the module namespace when they run.  The numeric work (drawing designs,
// scores, phi_p, the whole exchange search) runs in lhs_core over NumPy's bit
// generators, so a seed gives the same design as the same calls made through
// NumPy would.
#include "samplers/lhs/lhs.h"

#include "binding/zv_glue.h"
#include "binding/zv_numpy.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "samplers/lhs/lhs_core.h"

using namespace pybind11::literals;

namespace {

using zv::Call;
namespace core = zv::lhs;

bool equals(py::handle a, const char* s) { return zv::eq(a, py::str(s)); }

py::object np_float64(const Call& c, double v) { return c.g("np").attr("float64")(v); }

py::object full_slice(py::handle o) { return zv::item(o, zv::slice_all()); }

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

// A two-dimensional array of real numbers that converts to float64 without
// loss of meaning (bool, integers, floats other than long double).
bool real_2d(py::handle o) {
    if (!py::isinstance<py::array>(o)) return false;
    py::array a = py::reinterpret_borrow<py::array>(o);
    if (a.ndim() != 2) return false;
    const char kind = a.dtype().kind();
    if (kind == 'f') return a.dtype().itemsize() <= 8;
    return kind == 'b' || kind == 'i' || kind == 'u';
}

// The precision of the exchange offsets of a design accepted by real_2d:
// NumPy forms them in the design's float type; integers are measured in
// float64, exactly as NumPy does until its integer squares would wrap.
core::Offsets offsets_of(py::handle o) {
    py::array a = py::reinterpret_borrow<py::array>(o);
    if (a.dtype().kind() == 'f' && a.dtype().itemsize() == 4) return core::Offsets::Single;
    if (a.dtype().kind() == 'f' && a.dtype().itemsize() == 2) return core::Offsets::Half;
    return core::Offsets::Double;
}

bool float64_array(py::handle o) {
    if (!py::isinstance<py::array>(o)) return false;
    py::array a = py::reinterpret_borrow<py::array>(o);
    return a.dtype().num() == NPY_DOUBLE && zv::truth(a.dtype().attr("isnative"));
}

// The n(n - 1)/2 distances of a design of n rows are never held at once,
// but their count must fit in a size_t, and more than pdist could hold (a
// design of zero columns can have any number of rows) gives pdist's error.
void check_pair_count(Py_ssize_t rows) {
    const double r = static_cast<double>(rows);
    if (r * (r - 1.0) / 2.0 > static_cast<double>(PTRDIFF_MAX / static_cast<Py_ssize_t>(sizeof(double))))
        zv::raise(PyExc_MemoryError, "the distances between the rows of the design are too many to be held in memory");
}

// A new array holding a copy of `values`.
py::object array_of(const std::vector<double>& values, std::initializer_list<Py_ssize_t> shape) {
    zv::F64 out = zv::new_f64(shape);
    if (!values.empty()) std::memcpy(out.data, values.data(), values.size() * sizeof(double));
    return out.owner;
}

// ---------------------------------------------------------------------------
// NumPy's float64 power loop
// ---------------------------------------------------------------------------

// Fetched from the ufunc object once per run, so the values agree with
// `array ** -p` bit for bit (the vector loop differs from the C library's pow
// in the last bit for some inputs).  Falls back to std::pow.
core::Power fetch_power(const Call& c) {
    core::Power pw;
    zv::UfuncLoop loop;
    try {
        if (zv::f64_ufunc_loop(zv::attr_of(c.g("np"), "power"), 2, loop)) {
            pw.loop = loop.fn;
            pw.data = loop.data;
        }
    } catch (py::error_already_set&) {
        // No `np.power` to read: the C library's pow.
    }
    return pw;
}

// ---------------------------------------------------------------------------
// Fixed rows
// ---------------------------------------------------------------------------

// One flag per row: `r in fixed_index`, the test the exchange draws use.
// Arrays of numbers and lists of hashable entries are read once instead of
// being searched once per row.
std::vector<unsigned char> fixed_mask(py::handle fixed_index, std::size_t n, std::size_t& movable) {
    std::vector<unsigned char> mask(n, 0);
    zv::Interrupts interrupts;
    bool done = false;
    if (py::isinstance<py::array>(fixed_index)) {
        py::array arr = py::reinterpret_borrow<py::array>(fixed_index);
        const char kind = arr.dtype().kind();
        if (kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && arr.dtype().itemsize() <= 8)) {
            // `r in arr` is (arr == r).any(): an entry marks row r when it
            // equals r exactly.
            zv::F64 v = zv::as_f64(arr);
            for (Py_ssize_t i = 0; i < v.size(); ++i) {
                interrupts.tick();
                const double e = v.data[i];
                if (e >= 0.0 && e < static_cast<double>(n) && e == std::floor(e)) mask[static_cast<std::size_t>(e)] = 1;
            }
            done = true;
        }
    } else if (PyList_CheckExact(fixed_index.ptr()) || PyTuple_CheckExact(fixed_index.ptr())) {
        PyObject* set = PySet_New(fixed_index.ptr());
        if (set) {
            py::object owned = py::reinterpret_steal<py::object>(set);
            for (std::size_t r = 0; r < n; ++r) {
                interrupts.tick(64);
                py::int_ ri(r);
                const int in = PySet_Contains(set, ri.ptr());
                if (in < 0) throw py::error_already_set();
                mask[r] = in ? 1 : 0;
            }
            done = true;
        } else {
            PyErr_Clear();  // unhashable entries: search the sequence itself
        }
    }
    if (!done) {
        for (std::size_t r = 0; r < n; ++r) {
            zv::check_signals();
            py::int_ ri(r);
            const int in = PySequence_Contains(fixed_index.ptr(), ri.ptr());
            if (in < 0) throw py::error_already_set();
            mask[r] = in ? 1 : 0;
        }
    }
    movable = 0;
    for (unsigned char f : mask)
        if (!f) ++movable;
    return mask;
}

const char* kTooFewRows = "at least two rows outside fixed_index are needed for an exchange";

// ---------------------------------------------------------------------------
// Constructor, options, dispatch
// ---------------------------------------------------------------------------

py::object init_body(const Call& c) {
    py::handle self = c[0], ns = c[1], vlim = c[2];
    zv::set_attr(self, "options", py::dict());
    py::object opts = zv::attr_of(self, "options");
    zv::set_item(opts, py::str("criterion"), py::str("ExactSE"));
    zv::set_item(opts, py::str("randomness"), py::int_(10000));
    zv::set_attr(self, "n_s", ns);
    zv::set_attr(self, "var_limits", zv::deepcopy(c, vlim));
    zv::set_attr(self, "rng", c.g("np").attr("random").attr("default_rng")("seed"_a = 10000));
    return py::none();
}

py::object lhs_body(const Call& c) {
    py::handle self = c[0], n = c[1], samples_arg = c[2], criterion_arg = c[3], iterations = c[4],
               random_state = c[5];
    py::object rng;
    if (zv::is_none(random_state)) {
        rng = zv::attr_of(self, "rng");
    } else if (zv::is_instance(random_state, c.g("np").attr("random").attr("Generator"))) {
        rng = py::reinterpret_borrow<py::object>(random_state);
    } else {
        rng = zv::attr_of(self, "randomstate_to_generator")("random_state"_a = random_state);
    }
    py::object samples = py::reinterpret_borrow<py::object>(zv::is_none(samples_arg) ? n : samples_arg);
    py::object criterion = py::reinterpret_borrow<py::object>(criterion_arg);
    if (!criterion.is_none()) criterion = criterion.attr("lower")();

    if (criterion.is_none()) return zv::attr_of(self, "_lhs_basic")(n, samples, rng, "centered"_a = false);
    if (equals(criterion, "center")) return zv::attr_of(self, "_lhs_basic")(n, samples, rng, "centered"_a = true);
    if (equals(criterion, "maximin") || equals(criterion, "centermaximin")) {
        py::bool_ centered(equals(criterion, "centermaximin"));
        return zv::attr_of(self, "_lhs_maximin")(n, samples, iterations, rng, centered);
    }
    if (equals(criterion, "correlation")) return zv::attr_of(self, "_lhs_correlation")(n, samples, iterations, rng);
    zv::raise_format(PyExc_ValueError, "Unknown criterion '%S'", criterion.ptr());
}

py::object lhs_basic_body(const Call& c) {
    py::handle n = c[1], samples = c[2], rng = c[3], centered_arg = c[4];
    const bool centered = zv::truth(centered_arg);
    py::object np = c.g("np");
    py::object H = np.attr("zeros")(py::make_tuple(samples, n), "dtype"_a = c.g("float"));

    if (zv::is_f64_out(H, {zv::kAny, zv::kAny}) && zv::is_numpy_generator(rng)) {
        // Both operands of `/ samples` are float64: the count equals the rows.
        zv::F64 out = zv::f64_out(H, {zv::kAny, zv::kAny}, "the design made by np.zeros");
        zv::BitGen bg(rng);
        zv::StopCheck stop = bg.stop();
        core::lhs_basic(bg.get(), static_cast<std::size_t>(out.extent(1)), static_cast<std::size_t>(out.extent(0)),
                        centered, out.data, &stop);
        zv::raise_if_stopped(stop);
        return H;
    }
    // Any other generator object (its own random and shuffle methods), or a
    // design of another type: column by column through NumPy.
    py::object all = zv::slice_all();
    const Py_ssize_t cols = zv::to_ssize(zv::item(zv::attr_of(H, "shape"), 1));
    for (Py_ssize_t j = 0; j < cols; ++j) {
        zv::check_signals();
        py::object ar = np.attr("arange")(samples);
        py::object vals = centered ? zv::div(zv::add(ar, py::float_(0.5)), samples)
                                   : zv::div(zv::add(ar, rng.attr("random")(samples)), samples);
        rng.attr("shuffle")(vals);
        zv::set_item(H, py::make_tuple(all, py::int_(j)), vals);
    }
    return H;
}

py::object lhs_maximin_body(const Call& c) {
    py::handle self = c[0], n = c[1], samples = c[2], iterations = c[3], rng = c[4], centered = c[5];
    py::object best = py::none();
    py::object best_score = zv::neg(c.g("np").attr("inf"));
    const long long iters = zv::range_count(iterations);
    for (long long i = 0; i < iters; ++i) {
        zv::check_signals();
        py::object cand = zv::attr_of(self, "_lhs_basic")(n, samples, rng, centered);
        py::object score = zv::attr_of(self, "_min_pairwise_distance")(cand);
        if (zv::gt(score, best_score)) {
            best = cand;
            best_score = score;
        }
    }
    return best;
}

py::object min_pairwise_distance_body(const Call& c) {
    py::handle H_arg = c[1];
    py::object H = py::reinterpret_borrow<py::object>(H_arg);
    if (!real_2d(H)) H = c.g("np").attr("asarray")(H, "dtype"_a = c.g("float"));
    zv::F64 a = zv::as_f64(H);
    if (a.shape.size() != 2) throw py::value_error("the design must be a two-dimensional array of rows");
    zv::StopCheck stop = zv::signal_stop();
    const double m = core::min_pairwise_distance(a.data, static_cast<std::size_t>(a.extent(0)),
                                                 static_cast<std::size_t>(a.extent(1)), &stop);
    zv::raise_if_stopped(stop);
    if (a.extent(0) < 2) return c.g("np").attr("inf");
    return np_float64(c, m);
}

py::object randomstate_to_generator_body(const Call& c) {
    py::handle random_state = c[1];
    py::object np = c.g("np");
    const bool is_dict = PyDict_Check(random_state.ptr());
    py::object state = is_dict ? py::reinterpret_borrow<py::object>(random_state)
                               : zv::attr_of(zv::attr_of(random_state, "_bit_generator"), "state");
    py::object name = zv::item(state, py::str("bit_generator"));
    py::object random = np.attr("random");
    py::object bitgen;
    for (const char* kind : {"MT19937", "PCG64", "Philox", "SFC64"}) {
        if (equals(name, kind)) {
            bitgen = random.attr(kind)();
            break;
        }
    }
    if (!bitgen) zv::raise_format(PyExc_ValueError, "Unsupported PRNG type: %S", name.ptr());
    // The state is read again for the assignment, as a second look-up would.
    zv::set_attr(bitgen, "state",
                 is_dict ? py::reinterpret_borrow<py::object>(random_state)
                         : zv::attr_of(zv::attr_of(random_state, "_bit_generator"), "state"));
    return random.attr("Generator")(bitgen);
}

py::object lhs_correlation_body(const Call& c) {
    py::handle self = c[0], n = c[1], samples = c[2], iterations = c[3], rng = c[4];
    py::object best = py::none();
    py::object first = py::none();
    py::object best_score = c.g("np").attr("inf");
    const long long iters = zv::range_count(iterations);
    for (long long i = 0; i < iters; ++i) {
        zv::check_signals();
        py::object cand = zv::attr_of(self, "_lhs_basic")(n, samples, rng, "centered"_a = false);
        if (first.is_none()) first = cand;
        py::object score = zv::attr_of(self, "_correlation_score")(cand);
        if (zv::lt(score, best_score)) {
            best = cand;
            best_score = score;
        }
    }
    // A one-point design has no correlation to score (NaN) yet is trivially
    // optimal: keep the first candidate rather than returning no design.
    if (best.is_none() && !first.is_none()) best = first;
    return best;
}

py::object correlation_score_body(const Call& c) {
    py::handle H = c[1];
    // numpy.corrcoef itself: which candidate wins can hang on the last bit of
    // the score (with two points every correlation is +-1), and that bit
    // comes from NumPy's own products.
    py::object np = c.g("np");
    py::object C = np.attr("corrcoef")(H, "rowvar"_a = false);
    // A single variable has no pair of columns: corrcoef gives a 0-d value.
    if (zv::to_ll(zv::attr_of(np.attr("asarray")(C), "ndim")) < 2) return np_float64(c, 0.0);
    py::object eye = np.attr("eye")(zv::item(zv::attr_of(C, "shape"), 0));
    return np.attr("sum")(zv::pow(zv::sub(C, eye), py::int_(2)));
}

py::object set_options_body(const Call& c) {
    py::handle self = c[0], criterion = c[1], randomness = c[2];
    py::object opts = zv::attr_of(self, "options");
    zv::set_item(opts, py::str("criterion"), criterion);
    zv::set_item(opts, py::str("randomness"), randomness);
    return py::none();
}

py::object generate_samples_body(const Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    py::object nx = zv::item(zv::attr_of(zv::attr_of(self, "var_limits"), "shape"), 0);
    auto option = [&](const char* key) { return zv::item(zv::attr_of(self, "options"), py::str(key)); };

    py::object r = option("randomness");
    if (zv::is_instance(r, np.attr("random").attr("RandomState"))) {
        zv::set_attr(self, "random_state", r);
    } else if (PyLong_Check(option("randomness").ptr())) {
        py::object seed = option("randomness");
        zv::set_attr(self, "random_state",
                     np.attr("random").attr("default_rng")("seed"_a = seed).attr("bit_generator").attr("state"));
    } else {
        zv::set_attr(self, "random_state", np.attr("random").attr("RandomState")());
    }

    py::object design;
    if (zv::ne(option("criterion"), py::str("ExactSE"))) {
        design = zv::attr_of(self, "methods")(nx, "ns"_a = zv::attr_of(self, "n_s"), "criterion"_a = option("criterion"),
                                              "r"_a = zv::attr_of(self, "random_state"));
    } else if (equals(option("criterion"), "ExactSE")) {
        design = zv::attr_of(self, "methods")(nx, zv::attr_of(self, "n_s"));
    } else {
        return py::none();
    }
    return zv::attr_of(self, "scale_to_limits")(design);
}

py::object methods_body(const Call& c) {
    py::handle self = c[0], nx = c[1], ns = c[2], criterion = c[3], r = c[4];
    if (zv::is_none(criterion)) return zv::attr_of(self, "_exactse")(nx, ns);
    py::object opt = zv::item(zv::attr_of(self, "options"), py::str("criterion"));
    if (zv::truth(opt))
        return zv::attr_of(self, "lhs")(nx, "samples"_a = ns, "criterion"_a = opt, "iterations"_a = 10,
                                        "random_state"_a = r);
    return zv::attr_of(self, "lhs")(nx, "samples"_a = ns, "criterion"_a = opt, "random_state"_a = r);
}

// ---------------------------------------------------------------------------
// phi_p, its exchange update and the search
// ---------------------------------------------------------------------------

// `1.0 / p` with the interpreter's semantics (ZeroDivisionError for 0).
double inverse_exponent(py::handle p) { return zv::to_double(zv::div(py::float_(1.0), p)); }

py::object phi_p_body(const Call& c) {
    py::handle x_arg = c[1], p = c[2];
    py::object x = py::reinterpret_borrow<py::object>(x_arg);
    // Rows given as a list or tuple: pdist measures the array NumPy makes of
    // them.
    if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) x = c.g("np").attr("asarray")(x);
    if (!real_2d(x)) {
        // Anything else takes the written-out route through SciPy and NumPy.
        py::object D = c.g("pdist")(x_arg);
        py::object s = zv::pow(D, zv::neg(p)).attr("sum")();
        return zv::pow(s, zv::div(py::float_(1.0), p));
    }
    const double pd = zv::to_double(p);
    const double inv = inverse_exponent(p);
    zv::F64 a = zv::as_f64(x);
    check_pair_count(a.extent(0));
    const core::Power pw = fetch_power(c);
    zv::StopCheck stop = zv::signal_stop();
    const double v = core::phi_p(a.data, static_cast<std::size_t>(a.extent(0)), static_cast<std::size_t>(a.extent(1)),
                                 pd, inv, pw, &stop);
    zv::raise_if_stopped(stop);
    return np_float64(c, v);
}

py::object phi_p_transfer_body(const Call& c) {
    py::handle self = c[0], x = c[1], k_arg = c[2], phi = c[3], p = c[4], fixed_index = c[5];
    if (!py::isinstance<py::array>(x)) throw py::type_error("x must be a two-dimensional NumPy array");
    py::array xa = py::reinterpret_borrow<py::array>(x);
    if (xa.ndim() != 2)
        throw py::index_error("too many indices for array: array is " + std::to_string(xa.ndim()) +
                              "-dimensional, but 2 were indexed");
    // Integers and narrower floats are exchanged in place, their distances
    // measured in float64 (see offsets_of); booleans have no differences to
    // measure.
    if (!real_2d(x) || xa.dtype().kind() == 'b') throw py::type_error("x must hold integer or floating-point values");
    const auto n = static_cast<std::size_t>(xa.shape(0));
    const auto cols = static_cast<std::size_t>(xa.shape(1));

    std::size_t movable = 0;
    const std::vector<unsigned char> mask = fixed_mask(fixed_index, n, movable);
    // With fewer than two movable rows the redraw loops could never end.
    if (movable < 2) throw py::value_error(kTooFewRows);

    long long k = zv::to_ll(k_arg);
    if (k < -static_cast<long long>(cols) || k >= static_cast<long long>(cols))
        throw py::index_error("index " + std::to_string(k) + " is out of bounds for axis 1 with size " +
                              std::to_string(cols));
    if (k < 0) k += static_cast<long long>(cols);

    const double phi_d = zv::to_double(phi);
    const double pd = zv::to_double(p);
    const double inv = inverse_exponent(p);
    zv::F64 a = zv::as_f64(x);
    const core::Power pw = fetch_power(c);

    // A call outside a search run draws from a generator freshly derived
    // from the stored random state.
    py::object gen = zv::attr_of(self, "randomstate_to_generator")(zv::attr_of(self, "random_state"));
    core::Exchange e;
    {
        zv::BitGen bg(gen);
        zv::StopCheck stop = bg.stop();
        e = core::draw_exchange(bg.get(), n, mask.data(), &stop);
        zv::raise_if_stopped(stop);
    }
    // One trial measures 2n distances: long for a large design.
    zv::StopCheck stop = zv::signal_stop();
    const double v = core::transfer_value(a.data, n, cols, static_cast<std::size_t>(k), e, phi_d, pd, inv, pw,
                                          offsets_of(x), &stop);
    zv::raise_if_stopped(stop);

    // Exchange in place: both values are read before either is written.
    py::object at1 = py::make_tuple(e.i1, k), at2 = py::make_tuple(e.i2, k);
    py::object v1 = zv::item(x, at1);
    py::object v2 = zv::item(x, at2);
    zv::set_item(x, at1, v2);
    zv::set_item(x, at2, v1);
    return np_float64(c, v);
}

// The thresholds of a search as the caller's t0 computes them: `0.8 * T`,
// `T / 0.8`, `T / 0.7`, `0.9 * T` on the objects themselves, so a t0 of a
// narrower NumPy type rounds every step as NumPy does and the history holds
// the objects of the types those operations give.  Called by the search,
// which runs without the interpreter lock.
struct Thresholds {
    zv::NoGil* nogil = nullptr;
    std::vector<py::object> objs;  // objs[o]: the threshold of outer iteration o
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;  // a failed update

    static double next(void* context, int rule, double T) {
        auto* self = static_cast<Thresholds*>(context);
        double out = T;
        self->nogil->with_gil([&] {
            if (self->type) return;
            try {
                const py::object& cur = self->objs.back();
                py::object nxt = cur;
                if (rule == 1) nxt = zv::mul(py::float_(0.8), cur);
                else if (rule == 2) nxt = zv::div(cur, py::float_(0.8));
                else if (rule == 3) nxt = zv::div(cur, py::float_(0.7));
                else if (rule == 4) nxt = zv::mul(py::float_(0.9), cur);
                out = zv::to_double(nxt);
                self->objs.push_back(nxt);
            } catch (py::error_already_set& e) {
                e.restore();
                PyErr_Fetch(&self->type, &self->value, &self->trace);
            }
        });
        return out;
    }
    // Raises the error of a failed update, if any.
    void check() {
        if (!type) return;
        PyErr_Restore(type, value, trace);
        type = value = trace = nullptr;
        throw py::error_already_set();
    }
};

py::object optimize_exact_se_body(const Call& c) {
    py::handle self = c[0], xf = c[1], t0_arg = c[2], outer_arg = c[3], inner_arg = c[4], jj = c[5], tol = c[6],
               p = c[7], return_hist = c[8], fixed_index = c[9];
    py::object t0 = py::reinterpret_borrow<py::object>(t0_arg);
    py::object outer_loop = py::reinterpret_borrow<py::object>(outer_arg);
    py::object inner_loop = py::reinterpret_borrow<py::object>(inner_arg);

    if (t0.is_none()) t0 = zv::mul(py::float_(0.005), zv::attr_of(self, "_phi_p")(xf, "p"_a = p));
    if (inner_loop.is_none()) {
        py::object ncol = zv::item(zv::attr_of(xf, "shape"), 1);
        inner_loop = c.g("min")(zv::mul(py::int_(20), ncol), 100);
    }
    if (outer_loop.is_none()) {
        py::object ncol = zv::item(zv::attr_of(xf, "shape"), 1);
        outer_loop = c.g("min")(c.g("int")(zv::mul(py::float_(1.5), ncol)), 30);
    }

    py::object X = full_slice(xf);
    py::object B = full_slice(X);
    py::object best0 = zv::attr_of(self, "_phi_p")(B, "p"_a = p);
    py::list hist_T, hist_proba, hist_phip;
    hist_phip.append(best0);

    py::object gen = zv::attr_of(self, "randomstate_to_generator")(zv::attr_of(self, "random_state"));

    py::object n_obj = zv::item(zv::attr_of(xf, "shape"), 0);
    py::object fixed_rows = c.g("set")(fixed_index);
    py::object all_rows = c.g("set")(c.g("range")(n_obj));
    py::object both = zv::steal(PyNumber_And(fixed_rows.ptr(), all_rows.ptr()));
    const long long n_ll = zv::to_ll(n_obj);
    const long long fixed_count = static_cast<long long>(zv::length(both));

    if (n_ll - fixed_count >= 2) {
        const long long outer = zv::to_ll(outer_loop);
        const long long inner = zv::to_ll(inner_loop);
        const long long jj_n = zv::to_ll(jj);
        const double tol_d = zv::to_double(tol);
        const double T0 = zv::to_double(t0);
        const double phi0 = zv::to_double(best0);
        const double pd = zv::to_double(p);
        const double inv = inverse_exponent(p);

        if (!real_2d(xf) || py::reinterpret_borrow<py::array>(xf).dtype().kind() == 'b')
            throw py::type_error("the start design must be a two-dimensional NumPy array of numbers");
        py::array xa = py::reinterpret_borrow<py::array>(xf);
        const auto n = static_cast<std::size_t>(xa.shape(0));
        const auto cols = static_cast<std::size_t>(xa.shape(1));
        if (outer > 0) {
            // The errors the step-by-step loop would meet in its first
            // outer iteration, before anything of lasting effect happens.
            if (inner == 0) zv::raise(PyExc_ZeroDivisionError, "float division by zero");
            if (inner > 0 && cols == 0) zv::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
            if (inner > 0 && jj_n <= 0) throw py::value_error("attempt to get argmin of an empty sequence");
            // One step keeps jj trials with their estimates and flags.
            if (inner > 0)
                zv::mul_size(static_cast<std::size_t>(jj_n), sizeof(core::Exchange) + 2 * sizeof(double) + 1,
                             "jj, the number of trials per exchange step,");
        }
        std::size_t movable = 0;
        const std::vector<unsigned char> mask = fixed_mask(fixed_index, n, movable);
        if (movable < 2 && outer > 0 && inner > 0) throw py::value_error(kTooFewRows);

        zv::F64 a = zv::as_f64(xf);
        const core::Power pw = fetch_power(c);
        core::SearchSettings s;
        s.outer_loop = outer;
        s.inner_loop = inner;
        s.jj = jj_n;
        s.t0 = T0;
        s.tol = tol_d;
        s.p = pd;
        s.inv_p = inv;
        s.offsets = offsets_of(xf);
        Thresholds thresholds;
        thresholds.objs.push_back(t0);
        s.next_threshold = &Thresholds::next;
        s.threshold_context = &thresholds;
        core::SearchResult res;
        {
            zv::BitGen bg(gen);
            // The search runs without the interpreter lock and takes it back
            // now and then to let signals (Ctrl-C) stop it.
            zv::NoGil nogil;
            s.interrupted = &zv::NoGil::poll;
            s.context = &nogil;
            thresholds.nogil = &nogil;
            core::optimize_exact_se(a.data, n, cols, mask.data(), bg.get(), pw, s, phi0, res);
        }
        if (res.interrupted) {
            if (PyErr_Occurred()) throw py::error_already_set();
            zv::raise(PyExc_KeyboardInterrupt, "");
        }
        thresholds.check();

        if (res.improved) {
            B = array_of(res.best, {static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(cols)});
            if (!float64_array(xf)) B = B.attr("astype")(xa.dtype());
        }
        // The values as NumPy's own float64 scalars, as iterating an array
        // of them gives.
        zv::Interrupts interrupts;
        const std::vector<double> later(res.phip.begin() + 1, res.phip.end());
        zv::for_each(array_of(later, {static_cast<Py_ssize_t>(later.size())}), [&](py::object v) {
            interrupts.tick(64);
            hist_phip.append(v);
        });
        for (std::size_t o = 0; o < res.threshold.size(); ++o) {
            const py::object& T = thresholds.objs[o];
            py::float_ pa(res.accept[o]);
            for (long long i = 0; i < inner; ++i) {
                interrupts.tick(64);
                hist_T.append(T);
                hist_proba.append(pa);
            }
        }
    }

    py::dict hist;
    hist["PhiP"] = hist_phip;
    hist["T"] = hist_T;
    hist["proba"] = hist_proba;
    if (zv::truth(return_hist)) return py::make_tuple(B, hist);
    return B;
}

py::object exactse_body(const Call& c) {
    py::handle self = c[0], dim = c[1], nt = c[2], fixed_index = c[3], p0 = c[4];
    py::object start;
    if (zv::length(fixed_index) == 0) {
        start = zv::attr_of(self, "lhs")(dim, nt, "criterion"_a = py::none(),
                                         "random_state"_a = zv::attr_of(self, "random_state"));
    } else {
        zv::set_attr(self, "random_state", c.g("np").attr("random").attr("RandomState")());
        start = py::reinterpret_borrow<py::object>(p0);
    }
    py::object outer = c.g("min")(c.g("int")(zv::mul(py::float_(1.5), dim)), 30);
    py::object inner = c.g("min")(zv::mul(py::int_(20), dim), 100);
    py::object res = zv::attr_of(self, "_optimize_exact_se")(start, "outer_loop"_a = outer, "inner_loop"_a = inner,
                                                             "jj"_a = 20, "tol"_a = 0.001, "p"_a = 10,
                                                             "return_hist"_a = true, "fixed_index"_a = fixed_index);
    return zv::item(res, 0);
}

// ---------------------------------------------------------------------------
// Design expansion
// ---------------------------------------------------------------------------

// Loops over a column of a design count their work a piece of this many
// rows at a time.
constexpr std::size_t kPiece = std::size_t{1} << 16;

py::object expand_lhs_body(const Call& c) {
    py::handle self = c[0], x = c[1], n_points = c[2], method = c[3];
    py::object np = c.g("np");

    py::object limits = zv::attr_of(self, "var_limits");
    if (limits.is_none()) limits = zv::item(zv::attr_of(self, "options"), py::str("varLimits"));
    py::object N = zv::add(py::int_(zv::length(x)), n_points);
    const Py_ssize_t nx = zv::length(limits);
    const Py_ssize_t nrows = zv::length(x);

    // Free cells of every variable: cells no existing value lies strictly in.
    std::vector<std::vector<std::pair<double, double>>> free_cells(static_cast<std::size_t>(nx));
    std::vector<py::object> edges_objs;
    for (Py_ssize_t i = 0; i < nx; ++i) {
        py::object lim = zv::item(limits, i);
        edges_objs.push_back(np.attr("linspace")(zv::item(lim, 0), zv::item(lim, 1), zv::add(N, py::int_(1))));
    }
    zv::Interrupts interrupts;
    for (Py_ssize_t i = 0; i < nx; ++i) {
        const zv::F64 e = zv::as_f64(edges_objs[static_cast<std::size_t>(i)]);
        const std::size_t ncell = e.size() > 0 ? static_cast<std::size_t>(e.size()) - 1 : 0;
        std::vector<unsigned char> occupied(ncell, 0);
        for (Py_ssize_t r = 0; r < nrows; ++r) {
            interrupts.tick(64);
            const double v = zv::to_double(zv::item(zv::item(x, r), i));
            // Every cell is compared (a value may lie in several or none);
            // very many cells are counted a piece at a time.
            for (std::size_t j0 = 0; j0 < ncell; j0 += kPiece) {
                const std::size_t j1 = std::min(ncell, j0 + kPiece);
                interrupts.tick(j1 - j0);
                for (std::size_t j = j0; j < j1; ++j)
                    if (e.data[j] < v && v < e.data[j + 1]) occupied[j] = 1;
            }
        }
        for (std::size_t j = 0; j < ncell; ++j)
            if (!occupied[j]) free_cells[static_cast<std::size_t>(i)].emplace_back(e.data[j], e.data[j + 1]);
    }

    py::list unit_rows;
    for (Py_ssize_t i = 0; i < nx; ++i) unit_rows.append(py::make_tuple(0.0, 1.0));
    py::object unit_limits = np.attr("array")(unit_rows);
    py::object U = c.g("LHS")("ns"_a = n_points, "vlim"_a = unit_limits).attr("generate_samples")();

    py::object all = zv::slice_all();
    py::object order = np.attr("argsort")(zv::item(U, py::make_tuple(all, 0)));
    py::object S_obj = np.attr("ascontiguousarray")(zv::item(U, order), "dtype"_a = c.g("float"));
    // Written in place below: the array NumPy made, or a float64 copy of
    // whatever the module names made instead.
    zv::F64 S = zv::is_f64_out(S_obj, {zv::kAny, zv::kAny}) ? zv::f64_out(S_obj, {zv::kAny, zv::kAny}, "S")
                                                            : zv::copy_f64(S_obj, {zv::kAny, zv::kAny}, "the unit design");
    const auto m = static_cast<std::size_t>(S.extent(0));
    const auto scols = static_cast<std::size_t>(S.extent(1));
    double* s = S.data;
    for (std::size_t j = 0; j < static_cast<std::size_t>(nx) && j < scols; ++j) {
        const auto& cells = free_cells[j];
        for (std::size_t i0 = 0; i0 < m; i0 += kPiece) {
            const std::size_t i1 = std::min(m, i0 + kPiece);
            // A column is read and written with the stride of a row.
            interrupts.tick(8 * (i1 - i0));
            for (std::size_t i = i0; i < i1; ++i) {
                if (i >= cells.size()) throw py::index_error("list index out of range");
                const double lo = cells[i].first, hi = cells[i].second;
                s[i * scols + j] = lo + s[i * scols + j] * (hi - lo);
            }
        }
    }

    // H[:, j] = S[perm_j, j] through NumPy's own indexing: whatever the
    // permutation function returns is checked as NumPy checks it.
    py::object H = np.attr("zeros_like")(S.owner);
    for (Py_ssize_t j = 0; j < nx; ++j) {
        zv::check_signals();
        py::object perm = np.attr("random").attr("permutation")(n_points);
        py::int_ jj(j);
        zv::set_item(H, py::make_tuple(all, jj), zv::item(S.owner, py::make_tuple(perm, jj)));
    }

    py::object result = np.attr("concatenate")(py::make_tuple(x, H), "axis"_a = 0);
    if (equals(method, "ExactSE")) {
        py::object fixed = np.attr("arange")(0, zv::length(x), 1);
        py::object lh = c.g("LHS")("ns"_a = n_points, "vlim"_a = limits);
        if (zv::length(x) == 0) {
            // No fixed rows: search the basic result from a fresh unseeded
            // state, as the fixed-row path does (the start-design path would
            // read a random state that a new object does not have).
            zv::set_attr(lh, "random_state", np.attr("random").attr("RandomState")());
            py::object dim = py::int_(nx);
            py::object outer = c.g("min")(c.g("int")(zv::mul(py::float_(1.5), dim)), 30);
            py::object inner = c.g("min")(zv::mul(py::int_(20), dim), 100);
            result = zv::item(lh.attr("_optimize_exact_se")(result, "outer_loop"_a = outer, "inner_loop"_a = inner,
                                                            "jj"_a = 20, "tol"_a = 0.001, "p"_a = 10,
                                                            "return_hist"_a = true, "fixed_index"_a = fixed),
                              0);
        } else {
            result = lh.attr("_exactse")(py::int_(nx), N, "fixed_index"_a = fixed, "p0"_a = result);
        }
    }
    return result;
}

}  // namespace

void add_LHS(pybind11::handle globals) {
    // Shared defaults, made once: fixed_index of _optimize_exact_se (A), and
    // fixed_index and p0 of _exactse (B, C).
    py::list A, B, C;
    zv::ClassBuilder cb(globals, "LHS");
    cb.method("__init__", {"self", "ns", "vlim"}, init_body)
        .method("lhs", {"self", "n", "samples", "criterion", "iterations", "random_state"}, lhs_body,
                py::make_tuple(py::none(), py::none(), 5, py::none()))
        .method("_lhs_basic", {"self", "n", "samples", "rng", "centered"}, lhs_basic_body, py::make_tuple(false))
        .method("_lhs_maximin", {"self", "n", "samples", "iterations", "rng", "centered"}, lhs_maximin_body)
        .method("_min_pairwise_distance", {"self", "H"}, min_pairwise_distance_body)
        .method("randomstate_to_generator", {"self", "random_state"}, randomstate_to_generator_body)
        .method("_lhs_correlation", {"self", "n", "samples", "iterations", "rng"}, lhs_correlation_body)
        .method("_correlation_score", {"self", "H"}, correlation_score_body)
        .method("utilities", {"self"}, zv::nothing)
        .method("set_options", {"self", "c", "r"}, set_options_body)
        .method("generate_samples", {"self"}, generate_samples_body)
        .method("methods", {"self", "nx", "ns", "criterion", "r"}, methods_body,
                py::make_tuple(py::none(), py::none(), py::none(), py::none()))
        .method("_optimize_exact_se",
                {"self", "xf", "t0", "outer_loop", "inner_loop", "jj", "tol", "p", "return_hist", "fixed_index"},
                optimize_exact_se_body,
                py::make_tuple(py::none(), py::none(), py::none(), 20, 0.001, 10, false, A))
        .method("_phi_p", {"self", "x", "p"}, phi_p_body, py::make_tuple(10))
        .method("_phi_p_transfer", {"self", "x", "k", "phi_p", "p", "fixed_index"}, phi_p_transfer_body)
        .method("_exactse", {"self", "dim", "nt", "fixed_index", "p0"}, exactse_body, py::make_tuple(B, C))
        .method("expand_lhs", {"self", "x", "n_points", "method"}, expand_lhs_body, py::make_tuple("basic"));
    cb.create_and_bind(zv::bases_from(globals, {"Sampling"}));
}
