// TunablePSS and TunableSA: candidates from a particle swarm or an annealing
// walk, recombined with the caller's incumbent point under per-variable
// weights.
//
// The swarm and the walk run natively when they would only call the
// library's own pieces (its Particle, NumPy's global legacy generator, this
// class's own step methods); they then draw the same numbers in the same
// order from that generator and give the same points.  Anything replaced by
// a caller is called as an object, step by step.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "binding/zv_glue.h"
#include "binding/zv_numpy.h"
#include "samplers/framework/random_core.h"
#include "samplers/resamplers/resampler_core.h"
#include "samplers/resamplers/resamplers.h"
#include "samplers/resamplers/resamplers_glue.h"

namespace zv_samplers {

namespace resampler_glue {

bool real_values(py::handle obj, int ndim, zv::F64& out) {
    if (!exact_ndarray(obj)) return false;
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != ndim) return false;
    const char kind = a.dtype().kind();
    const bool integer = kind == 'i' || kind == 'u';
    if (!(integer || kind == 'b' || (kind == 'f' && a.itemsize() <= 8))) return false;
    out = zv::as_f64(a);
    if (integer) {
        constexpr double kExact = 9007199254740992.0;  // 2**53
        for (Py_ssize_t i = 0; i < out.size(); ++i)
            if (!(std::fabs(out.data[i]) <= kExact)) return false;
    }
    return true;
}

bool exact_double(py::handle obj, double& out) {
    // A float subclass other than NumPy's float64 may bring arithmetic of
    // its own.
    const bool numpy_double = zv::numpy_api() && Py_TYPE(obj.ptr()) == &PyDoubleArrType_Type;
    if (PyFloat_CheckExact(obj.ptr()) || numpy_double) {
        out = PyFloat_AsDouble(obj.ptr());
        return !(out == -1.0 && PyErr_Occurred());
    }
    if (PyLong_CheckExact(obj.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        constexpr long long kExact = 9007199254740992LL;  // 2**53
        if (overflow || v > kExact || v < -kExact) return false;
        out = static_cast<double>(v);
        return true;
    }
    return false;
}

}  // namespace resampler_glue

namespace {

using zv::Call;
namespace core = zv::resamplers;
namespace rg = resampler_glue;
using rg::gap;

const std::string kWeightsHead = "`weights` passed in to the `activeSampling`";
const std::string kDimTail = "constructor should be on-diemsional vector.";

std::string data_message(std::size_t spaces) {
    return "`data` passed in to the `activeSampling`" + gap(spaces) + "constructor should include multiple sample points.";
}
std::string length_recorded() {
    return kWeightsHead + gap(33) + "constructor should have the same size of" + gap(33) + "the input `data` array.";
}
std::string length_raised() {
    return kWeightsHead + gap(33) + "constructor should have the same size of the input `data` array.";
}

py::object np_of(const Call& c) { return c.g("np"); }

// sum(x) with the interpreter's built-in sum, as a name looked up when it runs.
py::object builtin_sum(const Call& c, py::handle x) { return c.g("sum")(x); }

// ---------------------------------------------------------------------------
// Constructors
// ---------------------------------------------------------------------------

// Arguments shared by the two constructors, by position after self.
struct InitArgs {
    py::handle self, data, y, x_inc, it, vlim, seed, weights;
};

void tunable_init(const Call& c, const InitArgs& a, bool pss) {
    py::object np = np_of(c);
    py::handle self = a.self;
    if (pss) zv::set_attr(self, "_cov_decomp", py::str("svd"));
    else zv::set_attr(self, "n_r", py::int_(0));
    zv::set_attr(self, "_msgs", py::list());
    {
        // The recombination seeds row j from int(it + j), the first row with
        // the smallest seed; an `it` that cannot seed it stops the
        // construction here, with NumPy's error, rather than every resample.
        py::object s = zv::steal(PyNumber_Long(zv::add(a.it, py::int_(0)).ptr()));
        std::vector<std::uint32_t> words;
        if (!zv::seed_entropy(s, words)) np.attr("random").attr("SeedSequence")(s);
    }
    zv::set_attr(self, "it", a.it);
    zv::set_attr(self, "data", zv::deepcopy(c, a.data));
    zv::set_attr(self, "x_incumbent", zv::deepcopy(c, a.x_inc));
    if (pss) {
        py::object rows = zv::item(zv::attr_of(zv::attr_of(self, "data"), "shape"), 0);
        if (zv::le(rows, py::int_(1))) record_and_raise(self, data_message(32), data_message(30));
    }

    py::object forest = c.g("RF")(py::arg("n_estimators") = 10, py::arg("max_depth") = 3);
    py::list one;
    one.append(forest);
    py::object outputs = zv::item(zv::attr_of(a.y, "shape"), 1);
    zv::set_attr(self, "selector", zv::mul(one, outputs));

    std::vector<py::object> shape = zv::unpack(zv::attr_of(a.data, "shape"), 2);
    zv::set_attr(self, "n_s", shape[0]);
    zv::set_attr(self, "n_d", shape[1]);

    py::object w;
    if (zv::is_none(a.weights)) {
        const Py_ssize_t n_out = zv::to_ssize(zv::item(zv::attr_of(a.y, "shape"), 1));
        py::object selector = zv::attr_of(self, "selector");
        py::object all = zv::slice_all();
        for (Py_ssize_t i = 0; i < n_out; ++i) {
            py::object column = zv::item(a.y, py::make_tuple(all, i));
            py::object f = zv::item(selector, i);
            f.attr("fit")(a.data, column);
            py::object imp = f.attr("get_feature_importance")(a.data, column);
            w = (i == 0) ? imp : zv::iadd(w, imp);
        }
        // Without an output column there is nothing to weigh the variables by.
        if (!w) zv::raise(PyExc_ValueError, "`y` must hold at least one output column when no `weights` are given");
    } else {
        w = py::reinterpret_borrow<py::object>(a.weights);
    }

    zv::set_attr(self, "_weights", np.attr("atleast_1d")(w).attr("astype")(c.g("float")));
    {
        py::object cur = zv::attr_of(self, "_weights");
        py::object divisor = zv::gt(builtin_sum(c, cur), py::int_(0)) ? builtin_sum(c, cur) : py::object(py::int_(1));
        zv::set_attr(self, "_weights", zv::idiv(cur, divisor));
    }
    py::object weights = zv::attr_of(self, "_weights");
    if (zv::ne(zv::attr_of(weights, "ndim"), py::int_(1))) {
        const std::string spaced = kWeightsHead + gap(33) + kDimTail;
        record_and_raise(self, pss ? kWeightsHead + " " + kDimTail : spaced, spaced);
    }
    if (zv::ne(zv::item(zv::attr_of(weights, "shape"), 0), zv::attr_of(self, "n_d")))
        record_and_raise(self, length_recorded(), length_raised());
    zv::set_attr(self, "_ne", zv::div(py::int_(1), builtin_sum(c, zv::pow(weights, py::int_(2)))));
    zv::set_attr(self, "seed", a.seed);

    py::list two;
    two.append(py::list());
    two.append(py::list());
    zv::set_attr(self, "var_limits", two);
    zv::Interrupts polls;
    zv::for_each(a.vlim, [&](py::object v) {
        zv::item(zv::attr_of(self, "var_limits"), py::int_(0)).attr("append")(zv::item(v, py::int_(0)));
        zv::item(zv::attr_of(self, "var_limits"), py::int_(1)).attr("append")(zv::item(v, py::int_(1)));
        polls.tick(1024);
    });
    zv::set_attr(self, "var_limits", np.attr("array")(zv::attr_of(self, "var_limits")));

    py::object all = zv::slice_all();
    py::object width = zv::sub(zv::item(a.vlim, py::make_tuple(all, 1)), zv::item(a.vlim, py::make_tuple(all, 0)));
    zv::set_attr(self, "data_normalized", zv::div(zv::attr_of(self, "data"), width));
}

py::object pss_init(const Call& c) {
    py::handle self = c[0];
    InitArgs a{self, c[1], c[2], c[3], c[4], c[5], c[11], c[12]};
    py::handle num_particles = c[6], max_iter = c[7], inertia = c[8], cognitive = c[9], social = c[10];
    tunable_init(c, a, true);
    zv::set_attr(self, "num_particles", num_particles);
    zv::set_attr(self, "max_iter", max_iter);
    zv::set_attr(self, "inertia_weight", inertia);
    zv::set_attr(self, "social_weight", social);
    zv::set_attr(self, "cognitive_weight", cognitive);
    return py::none();
}

py::object sa_init(const Call& c) {
    py::handle self = c[0];
    InitArgs a{self, c[1], c[2], c[3], c[4], c[5], c[9], c[10]};
    py::handle initial_temp = c[6], cooling_rate = c[7], max_iter = c[8];
    tunable_init(c, a, false);
    zv::set_attr(self, "initial_temp", initial_temp);
    zv::set_attr(self, "cooling_rate", cooling_rate);
    zv::set_attr(self, "max_iter", max_iter);
    return py::none();
}

// ---------------------------------------------------------------------------
// Target density
// ---------------------------------------------------------------------------

// The standard normal density at x, written out as the general formula with
// a zero mean and an identity covariance (NumPy's own values, NumPy scalar
// result).
py::object target_density(const Call& c, bool norm_first) {
    py::handle x = c[1];
    py::object np = np_of(c);
    py::object n = zv::item(zv::attr_of(x, "shape"), 0);
    py::object mean = np.attr("zeros")(n);
    py::object cov = np.attr("eye")(n);
    py::object linalg = np.attr("linalg");
    auto exponent_of = [&]() {
        py::object centred = zv::sub(x, mean);
        py::object inner = np.attr("dot")(linalg.attr("inv")(cov), zv::sub(x, mean));
        return zv::mul(py::float_(-0.5), np.attr("dot")(centred, inner));
    };
    auto norm_of = [&]() {
        py::object two_pi = zv::mul(py::int_(2), np.attr("pi"));
        py::object scale = zv::mul(zv::pow(two_pi, py::int_(zv::length(x))), linalg.attr("det")(cov));
        return zv::div(py::int_(1), np.attr("sqrt")(scale));
    };
    py::object exponent, norm;
    if (norm_first) {
        norm = norm_of();
        exponent = exponent_of();
    } else {
        exponent = exponent_of();
        norm = norm_of();
    }
    return zv::mul(norm, np.attr("exp")(exponent));
}

py::object pss_target(const Call& c) { return target_density(c, false); }
py::object sa_target(const Call& c) { return target_density(c, true); }

// ---------------------------------------------------------------------------
// NumPy's global legacy generator, drawn from natively
// ---------------------------------------------------------------------------

// The RandomState behind `np_random.<name>` for every name, when each is
// NumPy's own method bound to one RandomState of exactly NumPy's class;
// None otherwise (something was replaced: call it instead).
py::object legacy_state(py::handle np_random, std::initializer_list<const char*> names) {
    py::object rs_type = py::module_::import("numpy.random.mtrand").attr("RandomState");
    py::object state;
    for (const char* name : names) {
        PyObject* m = PyObject_GetAttrString(np_random.ptr(), name);
        if (!m) {
            PyErr_Clear();
            return py::none();
        }
        py::object holder = py::reinterpret_steal<py::object>(m);
        if (!PyMethod_Check(m)) return py::none();
        PyObject* self = PyMethod_GET_SELF(m);
        if (reinterpret_cast<PyObject*>(Py_TYPE(self)) != rs_type.ptr()) return py::none();
        PyObject* own = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(rs_type.ptr())->tp_dict, name);
        if (!own || own != PyMethod_GET_FUNCTION(m)) return py::none();
        if (state && state.ptr() != self) return py::none();
        state = py::reinterpret_borrow<py::object>(self);
    }
    return state ? state : py::none();
}

void raise_status(core::Status st) {
    switch (st) {
        case core::Status::ok:
            return;
        case core::Status::interrupted:
            // The stop check left what stopped the run set.
            if (!PyErr_Occurred()) zv::raise(PyExc_KeyboardInterrupt, "");
            throw py::error_already_set();
        case core::Status::range_overflow:
            zv::raise(PyExc_OverflowError, "Range exceeds valid bounds");
        case core::Status::exp_overflow:
            zv::raise(PyExc_OverflowError, "math range error");
        case core::Status::zero_temperature:
            zv::raise(PyExc_ZeroDivisionError, "float division by zero");
        case core::Status::numpy_flagged:
            break;  // left to the calls before this point
    }
}

// The floating-point exceptions that NumPy reports for its own operations
// under its current setting (numpy.errstate): those not set to "ignore".
int numpy_reported_flags(py::handle numpy) {
    py::object modes = zv::attr_of(numpy, "geterr")();
    struct Kind {
        const char* name;
        int flag;
    };
    static const Kind kinds[] = {
        {"over", FE_OVERFLOW}, {"invalid", FE_INVALID}, {"divide", FE_DIVBYZERO}, {"under", FE_UNDERFLOW}};
    int flags = 0;
    for (const Kind& k : kinds) {
        PyObject* mode = PyDict_Check(modes.ptr()) ? PyDict_GetItemString(modes.ptr(), k.name) : nullptr;
        const bool ignored = mode && PyUnicode_Check(mode) && PyUnicode_CompareWithASCIIString(mode, "ignore") == 0;
        if (!ignored) flags |= k.flag;
    }
    return flags;
}

// NumPy reports overflow, invalid operations, division by zero and underflow
// in its arithmetic as warnings or errors, as numpy.errstate says.  A native
// run that met one NumPy would report is undone and left to the calls, which
// report it as NumPy does.
class FloatingFlags {
public:
    // Made before the first arithmetic that NumPy would judge.
    explicit FloatingFlags(py::handle numpy) : watched_(numpy_reported_flags(numpy)) { clear(); }
    int watched() const { return watched_; }
    bool raised() const { return watched_ && std::fetestexcept(watched_); }
    void clear() const {
        if (watched_) std::feclearexcept(watched_);
    }

private:
    int watched_;
};

// True when `bit_generator` is of one of NumPy's own bit generator classes,
// whose `state` is read and written without the generator's lock.
bool numpy_bit_generator(py::handle bit_generator) {
    py::object random = zv::steal(PyImport_ImportModule("numpy.random"));
    for (const char* name : {"MT19937", "PCG64", "PCG64DXSM", "Philox", "SFC64"}) {
        PyObject* cls = PyObject_GetAttrString(random.ptr(), name);
        if (!cls) {
            PyErr_Clear();
            continue;
        }
        const bool same = cls == reinterpret_cast<PyObject*>(Py_TYPE(bit_generator.ptr()));
        Py_DECREF(cls);
        if (same) return true;
    }
    return false;
}

// The generator's state as a native run found it, saved and put back while
// the run holds the generator's lock: no other thread can draw from the
// state of a run that is undone, nor have its own draws undone.
class SavedState {
public:
    explicit SavedState(py::handle bit_generator)
        : bg_(py::reinterpret_borrow<py::object>(bit_generator)), state_(zv::attr_of(bit_generator, "state")) {}
    void restore() { zv::set_attr(bg_, "state", state_); }

private:
    py::object bg_, state_;
};

// Runs a native core, `run(bitgen, stop)`, without the interpreter lock,
// drawing from `bit_generator` (one of NumPy's own).  Every few milliseconds
// the lock is taken back to let signal handlers run, the generator's own lock
// let go meanwhile (a handler may draw from it too).  A run that met an
// operation NumPy would report under its current setting is undone: the
// generator is put back while the run still holds its lock (unless something
// else drew from it while the run had let it go: those draws stay), and false
// tells the caller to leave the work to the calls, which report it as NumPy
// does.
template <class Run>
bool run_unlocked(py::handle bit_generator, const FloatingFlags& flags, core::Status& st, Run&& run) {
    zv::BitGen draws(bit_generator, zv::BitGen::Source::bit_generator);
    draws.watch_other_draws();
    SavedState saved(bit_generator);
    {
        // The core touches no Python object: other threads run meanwhile.
        zv::NoGil nogil(&draws);
        zv::StopCheck stop = nogil.stop();
        st = run(draws.get(), &stop);
    }
    if (st == core::Status::numpy_flagged || (st != core::Status::interrupted && flags.raised())) {
        flags.clear();
        if (!draws.others_drew()) saved.restore();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// NumPy's own float64 dot product and exponential
// ---------------------------------------------------------------------------

// The target density is x . x through NumPy's dot product (its BLAS, in
// its summation order) and then NumPy's exponential loop, which may differ
// from the C library's exp in the last bit.  The swarm's bests hang on
// those bits once its particles gather near the peak, so the native swarm
// uses NumPy's own routines or does not run.
struct NumpySteps {
    zv::DotFn dot = nullptr;
    zv::UfuncLoop exp;
};

double numpy_self_dot(const double* x, std::size_t n, const void* ctx) {
    const auto* st = static_cast<const NumpySteps*>(ctx);
    double out = 0.0;
    void* p = const_cast<double*>(x);
    st->dot(p, sizeof(double), p, sizeof(double), &out, static_cast<std::ptrdiff_t>(n), nullptr);
    return out;
}

double numpy_exp(double x, const void* ctx) {
    const auto* st = static_cast<const NumpySteps*>(ctx);
    double in = x, out = 0.0;
    char* args[2] = {reinterpret_cast<char*>(&in), reinterpret_cast<char*>(&out)};
    const intptr_t one = 1;
    const intptr_t steps[2] = {sizeof(double), sizeof(double)};
    st->exp.fn(args, &one, steps, st->exp.data);
    return out;
}

// NumPy's float64 dot product and the float64 loop of `exp_ufunc`
// (numpy.exp); false when either cannot be had.
bool numpy_density_steps(py::handle exp_ufunc, NumpySteps& out) {
    out.dot = zv::f64_dot();
    return out.dot && zv::f64_ufunc_loop(exp_ufunc, 1, out.exp);
}

// An uninitialised buffer of n doubles for a native run's points, or
// MemoryError in plain words.  Left unfilled so that its pages are first
// touched by the run itself, without the interpreter lock.
std::unique_ptr<double[]> point_buffer(std::size_t n, const char* what) {
    zv::mul_size(n, sizeof(double), what);
    double* p = new (std::nothrow) double[n == 0 ? 1 : n];
    if (!p) zv::raise(PyExc_MemoryError, std::string(what) + " cannot be held in memory");
    return std::unique_ptr<double[]>(p);
}

// Frees such a buffer; a large one (its pages handed back to the system one
// by one) without the interpreter lock.
void free_points(std::unique_ptr<double[]>& buffer, std::size_t n) {
    if (n >= (std::size_t{1} << 20)) {
        zv::NoGil nogil;
        buffer.reset();
    }
    buffer.reset();
}

// `collected[:size]` of `total` entries: how many stay (size None: all).
std::size_t kept_rows(py::handle size, std::size_t total) {
    if (zv::is_none(size)) return total;
    py::object sl = zv::slice(Py_None, size);
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(sl.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    const Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(total), &start, &stop, step);
    return static_cast<std::size_t>(n);
}

// numpy.array of `rows` points of `cols` coordinates from `src`: a matrix,
// or NumPy's empty one-dimensional array when there is no point.
py::object point_array(const double* src, std::size_t rows, std::size_t cols) {
    if (rows == 0) return py::array_t<double>(std::vector<py::ssize_t>{0});
    zv::F64 out = zv::new_f64({static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols)});
    const std::size_t n = rows * cols;
    if (n < (std::size_t{1} << 20)) {
        if (n > 0) std::memcpy(out.data, src, n * sizeof(double));
        return out.owner;
    }
    // A long copy leaves other threads their turn, and is a loop like any
    // other: the points of a long run are gigabytes, written into pages that
    // the system first maps and zeroes (seconds, most of it that: some eight
    // steps a value).
    bool stopped = false;
    {
        zv::NoGil nogil;
        zv::StopCheck stop = nogil.stop();
        constexpr std::size_t kBlock = std::size_t{1} << 16;
        for (std::size_t k = 0; k < n && !stopped; k += kBlock) {
            const std::size_t m = std::min(kBlock, n - k);
            std::memcpy(out.data + k, src + k, m * sizeof(double));
            stopped = stop.tick(8 * m);
        }
    }
    if (stopped) raise_status(core::Status::interrupted);
    return out.owner;
}

// ---------------------------------------------------------------------------
// Particle swarm
// ---------------------------------------------------------------------------

constexpr const char* kParticleKey = "resamplers.particle";
const char* const kParticleMethods[] = {"__init__", "evaluate", "update_velocity", "update_position"};

// Remembers, at class creation, the library's own Particle and what its
// methods rely on, so a call can tell that nothing was replaced since.
void remember_particle(py::handle g) {
    py::object priv = zv::module_private(g);
    if (zv::is_none(priv)) return;
    PyObject* cls = PyDict_GetItemString(g.ptr(), "Particle");
    if (!cls || !PyType_Check(cls)) return;
    py::list rec;
    rec.append(py::reinterpret_borrow<py::object>(cls));
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    for (const char* name : kParticleMethods) {
        PyObject* f = PyDict_GetItemString(dict, name);
        if (!f || !PyFunction_Check(f)) return;
        rec.append(py::reinterpret_borrow<py::object>(f));
    }
    PyObject* globals = PyFunction_GetGlobals(PyDict_GetItemString(dict, "__init__"));
    PyObject* bounds = globals ? PyDict_GetItemString(globals, "_bounds") : nullptr;
    PyObject* npm = globals ? PyDict_GetItemString(globals, "np") : nullptr;
    if (!bounds || !npm) return;
    rec.append(py::reinterpret_borrow<py::object>(bounds));
    rec.append(py::reinterpret_borrow<py::object>(npm));
    priv[py::str(kParticleKey)] = py::tuple(rec);
}

// NumPy's `numpy` module as the library's Particle sees it, when `Particle`
// in the module namespace is still that class with its own methods; None
// otherwise.
py::object library_particle_numpy(const Call& c) {
    py::object priv = zv::module_private(py::handle(c.globals));
    if (zv::is_none(priv)) return py::none();
    PyObject* rec = PyDict_GetItemString(priv.ptr(), kParticleKey);
    if (!rec) return py::none();
    PyObject* cls = PyTuple_GET_ITEM(rec, 0);
    if (c.g("Particle").ptr() != cls) return py::none();
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    for (Py_ssize_t i = 0; i < 4; ++i)
        if (PyDict_GetItemString(dict, kParticleMethods[i]) != PyTuple_GET_ITEM(rec, i + 1)) return py::none();
    PyObject* globals = PyFunction_GetGlobals(PyTuple_GET_ITEM(rec, 1));
    if (!globals || PyDict_GetItemString(globals, "_bounds") != PyTuple_GET_ITEM(rec, 5) ||
        PyDict_GetItemString(globals, "np") != PyTuple_GET_ITEM(rec, 6))
        return py::none();
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(rec, 6));
}

// The swarm flown natively, or a null object when its conditions do not hold.
py::object native_swarm(const Call& c, py::handle size) {
    py::handle self = c[0];
    py::object npm = library_particle_numpy(c);
    if (zv::is_none(npm)) return py::object();
    if (!zv::own_method(self, "target_distribution", pss_target)) return py::object();
    // The density and the result array come from the module's `np`: it must
    // still be NumPy itself.
    py::object np = np_of(c);
    if (!zv::is_module(np, "numpy")) return py::object();
    NumpySteps numpy_steps;
    if (!numpy_density_steps(zv::attr_of(np, "exp"), numpy_steps)) return py::object();
    core::DensitySteps density;
    density.self_dot = numpy_self_dot;
    density.exp = numpy_exp;
    density.ctx = &numpy_steps;
    py::object rs = legacy_state(zv::attr_of(npm, "random"), {"uniform", "rand"});
    if (zv::is_none(rs)) return py::object();
    py::object bit_generator = zv::attr_of(rs, "_bit_generator");
    if (!numpy_bit_generator(bit_generator)) return py::object();

    const long long P = zv::range_count(zv::attr_of(self, "num_particles"));
    // The iteration count is read after the particles have drawn their
    // starts; one that is no integer fails there, so leave it to the calls.
    py::object iterations = zv::attr_of(self, "max_iter");
    if (!PyIndex_Check(iterations.ptr())) return py::object();
    const long long I = zv::range_count(iterations);
    core::Swarm s;
    if (!rg::exact_double(zv::attr_of(self, "inertia_weight"), s.inertia) ||
        !rg::exact_double(zv::attr_of(self, "cognitive_weight"), s.cognitive) ||
        !rg::exact_double(zv::attr_of(self, "social_weight"), s.social))
        return py::object();
    zv::F64 lim, data;
    if (!rg::real_values(zv::attr_of(self, "var_limits"), 2, lim) || lim.shape[0] != 2 || lim.shape[1] == 0)
        return py::object();
    const std::size_t d = static_cast<std::size_t>(lim.shape[1]);
    // Beyond this many variables (2 pi)**d overflows, which the density
    // reports as the interpreter's error.
    if (!std::isfinite(std::pow(2.0 * 3.141592653589793, static_cast<double>(d)))) return py::object();
    s.particles = P > 0 ? static_cast<std::size_t>(P) : 0;
    s.iterations = I > 0 ? static_cast<std::size_t>(I) : 0;
    s.dims = d;
    if (s.particles > 0) {
        if (!rg::real_values(zv::attr_of(self, "data"), 2, data)) return py::object();
        s.start_rows = std::min<std::size_t>(static_cast<std::size_t>(data.shape[0]), s.particles);
        if (s.start_rows > 0 && static_cast<std::size_t>(data.shape[1]) != d) return py::object();
    }
    const std::size_t per_iter = zv::mul_size(s.particles, d, "the swarm");
    const std::size_t total_rows = zv::mul_size(s.particles, s.iterations, "the swarm's positions");
    std::unique_ptr<double[]> out =
        point_buffer(zv::mul_size(per_iter, s.iterations, "the swarm's positions"), "the swarm's positions");

    std::size_t failed_at = 0;
    core::Status st;
    FloatingFlags flags(np);
    const bool done = run_unlocked(bit_generator, flags, st, [&](bitgen_t* bitgen, zv::StopCheck* stop) {
        const core::Status r =
            core::fly_swarm(s, data.data, lim.data, lim.data + d, bitgen, density, out.get(), failed_at, stop);
        if (r != core::Status::ok) return r;
        return core::clip_rows(out.get(), total_rows, d, lim.data, lim.data + d, stop);
    });
    if (!done) return py::object();
    raise_status(st);
    py::object result = point_array(out.get(), kept_rows(size, total_rows), d);
    free_points(out, total_rows * d);
    return result;
}

// Clips every point of `points` in place, coordinate by coordinate, as
// `p[j] < var_limits[0][j]` and then `p[j] > var_limits[1][j]` with the
// limit written in; polls for signals, since the points may be many or long.
void clip_points(py::handle self, py::handle points, zv::Interrupts& polls) {
    zv::for_each(points, [&](py::object p) {
        const Py_ssize_t n = zv::length(p);
        for (Py_ssize_t j = 0; j < n; ++j) {
            py::int_ at(j);
            py::object lo = zv::item(zv::item(zv::attr_of(self, "var_limits"), py::int_(0)), at);
            if (zv::lt(zv::item(p, at), lo)) zv::set_item(p, at, lo);
            py::object hi = zv::item(zv::item(zv::attr_of(self, "var_limits"), py::int_(1)), at);
            if (zv::gt(zv::item(p, at), hi)) zv::set_item(p, at, hi);
            polls.tick(256);
        }
        polls.tick(256);
    });
}

// The swarm as a sequence of calls on the particle objects.  Particles start
// from copies of the rows and their positions are collected as copies, so
// neither `data` nor a particle's own position changes whatever the
// particle does with them.
py::object object_swarm(const Call& c, py::handle size) {
    py::handle self = c[0];
    py::object np = np_of(c);
    py::object Particle = c.g("Particle");
    const long long P = zv::range_count(zv::attr_of(self, "num_particles"));
    py::list swarm;
    for (long long i = 0; i < P; ++i) {
        py::object data = zv::attr_of(self, "data");
        py::object pos = i < zv::length(data) ? zv::deepcopy(c, zv::item(data, py::int_(i))) : py::object(py::none());
        swarm.append(Particle(py::arg("bounds") = zv::attr_of(self, "var_limits"), py::arg("pos") = pos));
        zv::check_signals();
    }
    py::object best_value = py::float_(-std::numeric_limits<double>::infinity());
    py::object best_position = py::none();
    py::list collected;
    const long long I = zv::range_count(zv::attr_of(self, "max_iter"));
    for (long long it = 0; it < I; ++it) {
        for (py::handle p : swarm) {
            p.attr("evaluate")(zv::attr_of(self, "target_distribution"));
            if (zv::gt(zv::attr_of(p, "best_value"), best_value)) {
                best_value = zv::attr_of(p, "best_value");
                best_position = zv::attr_of(p, "best_position");
            }
        }
        for (py::handle p : swarm) {
            p.attr("update_velocity")(best_position, zv::attr_of(self, "inertia_weight"),
                                      zv::attr_of(self, "cognitive_weight"), zv::attr_of(self, "social_weight"));
            p.attr("update_position")(zv::attr_of(self, "var_limits"));
        }
        for (py::handle p : swarm) collected.append(zv::deepcopy(c, zv::attr_of(p, "position")));
        zv::check_signals();
    }
    zv::Interrupts polls;
    clip_points(self, collected, polls);
    py::object sl = zv::slice(Py_None, size);
    return np.attr("array")(zv::item(collected, sl));
}

py::object particle_swarm_sampling(const Call& c) {
    py::handle size = c[1];
    py::object native = native_swarm(c, size);
    if (native) return native;
    return object_swarm(c, size);
}

// ---------------------------------------------------------------------------
// Annealing walk
// ---------------------------------------------------------------------------

py::object get_neighbor(const Call& c) {
    py::handle current_point = c[1], step_size = c[2];
    py::object uniform = np_of(c).attr("random").attr("uniform");
    py::list out;
    zv::Interrupts polls;
    zv::for_each(current_point, [&](py::object x) {
        out.append(zv::add(x, uniform(zv::neg(step_size), step_size)));
        polls.tick(1024);
    });
    return out;
}

py::object acceptance_probability(const Call& c) {
    py::handle temperature = c[1];
    py::object u = np_of(c).attr("random").attr("random")();
    py::object e = c.g("math").attr("exp")(zv::div(py::int_(-1), temperature));
    return zv::steal(PyObject_RichCompare(u.ptr(), e.ptr(), Py_LT));
}

// The incumbent as the walk's float64 start, when its coordinates enter the
// walk's arithmetic exactly as these doubles.
bool walk_start(py::handle x, std::vector<double>& out) {
    out.clear();
    zv::F64 arr;
    if (py::isinstance<py::array>(x)) {
        if (!rg::real_values(x, 1, arr)) return false;
        py::array a = py::reinterpret_borrow<py::array>(x);
        // float16/float32 coordinates would add in their own precision.
        if (a.dtype().kind() == 'f' && a.itemsize() != 8) return false;
        if (a.dtype().kind() == 'b') return false;
        out.assign(arr.data, arr.data + arr.size());
        return true;
    }
    if (!PyList_CheckExact(x.ptr()) && !PyTuple_CheckExact(x.ptr())) return false;
    const Py_ssize_t n = zv::length(x);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object e = zv::item(x, i);
        double v = 0.0;
        if (!rg::exact_double(e, v)) return false;
        out.push_back(v);
    }
    return true;
}

py::object sa_walk_native(const Call& c, py::handle size) {
    py::handle self = c[0];
    py::object np = np_of(c);
    if (!zv::own_method(self, "get_neighbor", get_neighbor) ||
        !zv::own_method(self, "acceptance_probability", acceptance_probability))
        return py::object();
    // The steps' exponential, the copies and the result come from the
    // module's `math` and `np`: they must still be those modules.
    if (!zv::is_module(np, "numpy") || !zv::is_module(c.g("math"), "math")) return py::object();
    py::object rs = legacy_state(np.attr("random"), {"uniform", "random"});
    if (zv::is_none(rs)) return py::object();
    py::object bit_generator = zv::attr_of(rs, "_bit_generator");
    if (!numpy_bit_generator(bit_generator)) return py::object();
    std::vector<double> x0;
    if (!walk_start(zv::attr_of(self, "x_incumbent"), x0)) return py::object();
    py::object t0 = zv::attr_of(self, "initial_temp");
    py::object cooling = zv::attr_of(self, "cooling_rate");
    core::Walk w;
    if (!PyFloat_CheckExact(cooling.ptr())) return py::object();
    w.cooling = PyFloat_AS_DOUBLE(cooling.ptr());
    if (!(PyFloat_CheckExact(t0.ptr()) || PyLong_CheckExact(t0.ptr())) || !rg::exact_double(t0, w.temperature))
        return py::object();
    // The step is a tenth of the narrowest range, computed in the limits'
    // own type: float64, or int64 (exact here, and NumPy's subtraction
    // cannot wrap at these sizes).  Narrower types round or wrap it.
    py::object limits = zv::attr_of(self, "var_limits");
    zv::F64 lim;
    if (!rg::real_values(limits, 2, lim) || lim.shape[0] != 2 || lim.shape[1] == 0) return py::object();
    {
        py::array a = py::reinterpret_borrow<py::array>(limits);
        const char kind = a.dtype().kind();
        if (!((kind == 'f' || kind == 'i') && a.itemsize() == 8)) return py::object();
    }
    const std::size_t dv = static_cast<std::size_t>(lim.shape[1]), d = x0.size();
    if (d > dv) return py::object();
    const long long steps = zv::range_count(zv::attr_of(self, "n_s"));
    w.steps = static_cast<std::size_t>(steps);
    w.dims = d;
    FloatingFlags flags(np);
    w.numpy_flags = flags.watched();
    // A tenth of the narrowest range, found as the built-in min finds it.
    double narrow = lim.data[dv] - lim.data[0];
    for (std::size_t j = 1; j < dv; ++j) {
        const double r = lim.data[dv + j] - lim.data[j];
        if (r < narrow) narrow = r;
    }
    w.step_size = narrow / 10.0;

    const std::size_t rows = w.steps + 1;
    std::unique_ptr<double[]> out = point_buffer(zv::mul_size(rows, d, "the walk"), "the walk");
    std::size_t failed_at = 0;
    core::Status st;
    const bool done = run_unlocked(bit_generator, flags, st, [&](bitgen_t* bitgen, zv::StopCheck* stop) {
        const core::Status r = core::anneal(w, x0.data(), bitgen, out.get(), failed_at, stop);
        if (r != core::Status::ok) return r;
        return core::clip_rows(out.get(), rows, d, lim.data, lim.data + dv, stop);
    });
    if (!done) return py::object();
    if (st == core::Status::zero_temperature) {
        // The interpreter's own words for -1 / T.
        zv::div(py::int_(-1), failed_at == 0 ? py::object(t0) : py::object(py::float_(0.0)));
    }
    raise_status(st);
    std::size_t keep = rows;
    if (!zv::is_none(size) && zv::gt(py::int_(rows), size)) keep = kept_rows(size, rows);
    py::object result = point_array(out.get(), keep, d);
    free_points(out, rows * d);
    return result;
}

// The walk as calls of the step methods.  The recorded points are copied
// before they are clipped into the limits: the walk runs in the variables'
// own units, and neither the incumbent nor a recorded point changes.
py::object sa_walk_object(const Call& c, py::handle size) {
    py::handle self = c[0];
    py::object np = np_of(c);
    py::object current = zv::attr_of(self, "x_incumbent");
    py::list walk;
    walk.append(current);
    py::object T = zv::attr_of(self, "initial_temp");
    const long long steps = zv::range_count(zv::attr_of(self, "n_s"));
    for (long long k = 0; k < steps; ++k) {
        py::object vl = zv::attr_of(self, "var_limits");
        py::object narrow = c.g("min")(zv::sub(zv::item(vl, py::int_(1)), zv::item(vl, py::int_(0))));
        py::object step = zv::div(narrow, py::int_(10));
        py::object nb = self.attr("get_neighbor")(current, step);
        if (zv::truth(self.attr("acceptance_probability")(T))) current = nb;
        walk.append(current);
        T = zv::imul(T, zv::attr_of(self, "cooling_rate"));
        zv::check_signals();
    }
    zv::Interrupts polls;
    py::list points;
    for (py::handle s : walk) {
        points.append(np.attr("array")(s, py::arg("dtype") = c.g("float")));
        polls.tick(1024);
    }
    clip_points(self, points, polls);
    py::object result = points;
    if (!zv::is_none(size) && zv::gt(py::int_(zv::length(points)), size))
        result = zv::item(points, zv::slice(Py_None, size));
    return np.attr("array")(result);
}

py::object simulated_annealing_sampling(const Call& c) {
    py::handle size = c[1];
    py::object native = sa_walk_native(c, size);
    if (native) return native;
    return sa_walk_object(c, size);
}

// ---------------------------------------------------------------------------
// Recombination with the incumbent
// ---------------------------------------------------------------------------

// The draw of one row: RandomState(MT19937(SeedSequence(int(it + j)))).rand().
double row_draw(const Call& c, py::handle it, Py_ssize_t j, std::vector<std::uint32_t>& words) {
    bool have = false;
    if (PyLong_CheckExact(it.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(it.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && v >= 0 && v <= (1LL << 62)) {
            words = zv::rnd::entropy_words(static_cast<std::uint64_t>(v) + static_cast<std::uint64_t>(j));
            have = true;
        }
    } else if (PyFloat_CheckExact(it.ptr())) {
        const double sum = PyFloat_AS_DOUBLE(it.ptr()) + static_cast<double>(j);
        const double t = std::trunc(sum);
        if (t >= 0.0 && t < 9223372036854775808.0) {  // 2**63
            words = zv::rnd::entropy_words(static_cast<std::uint64_t>(t));
            have = true;
        }
    }
    if (!have) {
        py::object s = zv::steal(PyNumber_Long(zv::add(it, py::int_(j)).ptr()));
        if (!zv::seed_entropy(s, words)) {
            py::object r = np_of(c).attr("random");
            py::object gen = r.attr("RandomState")(r.attr("MT19937")(r.attr("SeedSequence")(s)));
            return zv::to_double(gen.attr("rand")());
        }
    }
    return zv::rnd::first_legacy_double(words);
}

// The rows of the working matrix.  The annealing recombination writes only
// the rows of its candidates and leaves the others copies of the incumbent,
// which the duplicates' removal then reduces to one: past one such row no
// further row can change the result, so none is made (a tiled incumbent of
// more than two dimensions tiles another axis, and keeps every row).
py::object working_rows(const Call& c, bool pss, py::handle variables, py::handle candidates,
                        py::handle num_samples) {
    py::object asked = py::reinterpret_borrow<py::object>(num_samples);
    if (pss || !rg::exact_ndarray(variables) || !PyLong_CheckExact(candidates.ptr())) return asked;
    const bool integer = PyLong_CheckExact(num_samples.ptr()) ||
                         (zv::numpy_api() && PyObject_TypeCheck(num_samples.ptr(), &PyIntegerArrType_Type));
    py::object np = np_of(c);
    if (!integer || !zv::is_module(np, "numpy")) return asked;
    py::object enough = zv::add(candidates, py::int_(1));
    if (!zv::gt(asked, enough)) return asked;
    PyObject* nd = PyObject_CallMethod(np.ptr(), "ndim", "O", zv::attr_of(c[0], "x_incumbent").ptr());
    if (!nd) {
        PyErr_Clear();  // np.tile meets the same and says so
        return asked;
    }
    const long dims = PyLong_AsLong(nd);
    Py_DECREF(nd);
    if (dims == -1 && PyErr_Occurred()) PyErr_Clear();
    return dims >= 0 && dims <= 2 ? enough : asked;
}

py::object recombine(const Call& c, bool pss) {
    py::handle self = c[0], variables = c[1], dimension_weights = c[2], num_samples = c[3];
    py::object np = np_of(c);
    py::object w = zv::div(dimension_weights, np.attr("sum")(dimension_weights));
    std::vector<py::object> shape = zv::unpack(zv::attr_of(variables, "shape"), 2);
    py::object rows = working_rows(c, pss, variables, shape[0], num_samples);
    py::object R = np.attr("tile")(zv::attr_of(self, "x_incumbent"), py::make_tuple(rows, 1));
    py::object cum = np.attr("cumsum")(w);
    const Py_ssize_t visits = pss ? zv::to_ssize(num_samples) : zv::length(variables);
    py::object it = zv::attr_of(self, "it");

    // The rows' draws and column choices are made natively while the
    // module's `np` is NumPy; otherwise they are its calls, row by row.
    const bool numpy = zv::is_module(np, "numpy");
    // Cells are written natively when every array is what NumPy would
    // write through; any other cell goes through NumPy, with its errors.
    zv::F64 cells, cand, cw;
    const bool native = numpy && zv::is_f64(R, {zv::kAny, zv::kAny}) && rg::exact_ndarray(R) &&
                        py::reinterpret_borrow<py::array>(R).writeable() && zv::is_f64(cum, {zv::kAny}) &&
                        rg::real_values(variables, 2, cand);
    if (native) {
        cells = zv::f64_out(R, {zv::kAny, zv::kAny}, "the recombined points");
        cw = zv::f64_view(cum, {zv::kAny}, false, "the cumulative weights");
    }
    const std::size_t L = native ? static_cast<std::size_t>(cw.shape[0]) : 0;
    // Mixed-sign weights can leave the cumulative sum unsorted, where NumPy's
    // search answers by its own bisection (not the same one in every NumPy):
    // such a sum is searched by NumPy itself.
    const bool search_natively = native && zv::rnd::is_sorted_for_search(cw.data, L);
    std::vector<std::uint32_t> words;
    zv::Interrupts polls;
    for (Py_ssize_t j = 0; j < visits; ++j) {
        if (!numpy) {
            py::object random = np.attr("random");
            py::object s = zv::steal(PyNumber_Long(zv::add(it, py::int_(j)).ptr()));
            py::object r =
                random.attr("RandomState")(random.attr("MT19937")(random.attr("SeedSequence")(s))).attr("rand")();
            py::object k = np.attr("searchsorted")(cum, r);
            if (zv::eq(k, py::int_(zv::length(cum)))) k = zv::sub(shape[1], py::int_(1));
            py::tuple at = py::make_tuple(j, k);
            zv::set_item(R, at, zv::item(variables, at));
            zv::check_signals();
            continue;
        }
        const double r = row_draw(c, it, j, words);
        // Seeding the row's generator is most of a row's work; the search
        // and the write below are a few steps more.
        polls.tick(zv::rnd::kFirstLegacyDoubleSteps + 8);
        if (native) {
            std::size_t k = search_natively
                                ? zv::rnd::searchsorted_left(cw.data, L, r)
                                : static_cast<std::size_t>(zv::to_ssize(np.attr("searchsorted")(cum, py::float_(r))));
            const Py_ssize_t cols = cand.shape[1];
            // A draw above the last cumulative weight (its sum rounded below
            // 1) takes the last column.
            Py_ssize_t kk = k == L ? cols - 1 : static_cast<Py_ssize_t>(k);
            if (j < cand.shape[0] && kk >= 0 && kk < cols && j < cells.shape[0] && kk < cells.shape[1]) {
                cells.data[j * cells.shape[1] + kk] = cand.data[j * cols + kk];
                continue;
            }
            py::tuple at = py::make_tuple(j, kk);
            zv::set_item(R, at, zv::item(variables, at));
            continue;
        }
        py::object k = np.attr("searchsorted")(cum, py::float_(r));
        if (zv::eq(k, py::int_(zv::length(cum)))) k = zv::sub(shape[1], py::int_(1));
        py::tuple at = py::make_tuple(j, k);
        zv::set_item(R, at, zv::item(variables, at));
        zv::check_signals();
    }
    return np.attr("unique")(R, py::arg("axis") = 0);
}

py::object pss_recombine(const Call& c) { return recombine(c, true); }
py::object sa_recombine(const Call& c) { return recombine(c, false); }

// ---------------------------------------------------------------------------
// Entry and plots
// ---------------------------------------------------------------------------

py::object tunable_resample(const Call& c, const char* sampler) {
    py::handle self = c[0], size = c[1], seed = c[2];
    zv::set_attr(self, "seed", zv::deepcopy(c, seed));
    py::object v = self.attr(sampler)(size);
    py::object weights = zv::attr_of(self, "_weights");
    if (!zv::gt(c.g("sum")(weights), py::int_(0))) return v;
    // No candidates leave nothing to recombine: they come back as they are,
    // as without weights.
    const Py_ssize_t found = PyObject_Length(v.ptr());
    if (found < 0) PyErr_Clear();
    else if (found == 0) return v;
    // Without a size, every candidate is recombined.
    py::object n = zv::is_none(size) ? py::object(py::int_(zv::length(v))) : py::reinterpret_borrow<py::object>(size);
    return self.attr("resample_multidimensional_variables")(py::arg("variables") = v,
                                                            py::arg("dimension_weights") = weights,
                                                            py::arg("num_samples") = n);
}

py::object pss_resample(const Call& c) { return tunable_resample(c, "particle_swarm_sampling"); }
py::object sa_resample(const Call& c) { return tunable_resample(c, "simulated_annealing_sampling"); }

py::object plotting(const Call& c) {
    py::handle data = c[1];
    const Py_ssize_t n = zv::length(zv::item(data, py::int_(0)));
    py::list columns;
    for (Py_ssize_t i = 0; i < n; ++i) columns.append(py::str("x" + std::to_string(i + 1)));
    py::object frame = c.g("pd").attr("DataFrame")(data, py::arg("columns") = columns);
    c.g("sns").attr("pairplot")(frame, py::arg("height") = 2.5);
    py::object plt = c.g("plt");
    plt.attr("suptitle")(py::str("Pairwise Scatter Plot Matrix of " + std::to_string(n) + " Dimensions"),
                         py::arg("y") = 1.02);
    plt.attr("show")();
    return py::none();
}

}  // namespace

void add_TunablePSS(py::handle g) {
    remember_particle(g);
    zv::ClassBuilder b(g, "TunablePSS");
    b.method("__init__",
             {"self", "data", "y", "x_inc", "it", "vlim", "num_particles", "max_iter", "inertia_weight",
              "cognitive_weight", "social_weight", "seed", "weights"},
             pss_init, py::make_tuple(100, 100, 0.1, 1, 1, 10000, py::none()));
    b.method("generate_samples", {"self", "ns"}, zv::nothing);
    b.method("set_options", {"self"}, zv::nothing);
    b.method("utilities", {"self"}, zv::nothing);
    b.method("methods", {"self"}, zv::nothing);
    b.method("target_distribution", {"self", "x"}, pss_target);
    b.method("particle_swarm_sampling", {"self", "size"}, particle_swarm_sampling);
    b.method("resample", {"self", "size", "seed"}, pss_resample, py::make_tuple(py::none(), py::none()));
    b.method("plotting", {"self", "data"}, plotting);
    b.method("resample_multidimensional_variables", {"self", "variables", "dimension_weights", "num_samples"},
             pss_recombine);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
}

void add_TunableSA(py::handle g) {
    zv::ClassBuilder b(g, "TunableSA");
    b.method("__init__",
             {"self", "data", "y", "x_inc", "it", "vlim", "initial_temp", "cooling_rate", "max_iter", "seed",
              "weights"},
             sa_init, py::make_tuple(100, 0.99, 100, 10000, py::none()));
    b.method("generate_samples", {"self", "ns"}, zv::nothing);
    b.method("set_options", {"self"}, zv::nothing);
    b.method("utilities", {"self"}, zv::nothing);
    b.method("methods", {"self"}, zv::nothing);
    b.method("target_distribution", {"self", "x"}, sa_target);
    b.method("get_neighbor", {"self", "current_point", "step_size"}, get_neighbor, py::make_tuple(0.1));
    b.method("acceptance_probability", {"self", "temperature"}, acceptance_probability);
    b.method("simulated_annealing_sampling", {"self", "size"}, simulated_annealing_sampling);
    b.method("resample", {"self", "size", "seed"}, sa_resample, py::make_tuple(py::none(), py::none()));
    b.method("plotting", {"self", "data"}, plotting);
    b.method("resample_multidimensional_variables", {"self", "variables", "dimension_weights", "num_samples"},
             sa_recombine);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
}

}  // namespace zv_samplers
