// Class LHS of Zorvane.samplers: Latin hypercube designs, the phi_p exchange
// search behind the default criterion "ExactSE", and design expansion.
//
// Methods call each other through the object and look module names up in
// the module namespace when they run.  The numeric work (drawing designs,
// scores, phi_p, the whole exchange search) runs in lhs_core over NumPy's bit
// generators, so a seed gives the same design as the same calls made through
// NumPy would.
#include "samplers/lhs/lhs.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#define PY_ARRAY_UNIQUE_SYMBOL zv_lhs_array_api
#define PY_UFUNC_UNIQUE_SYMBOL zv_lhs_ufunc_api
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>
#include <pybind11/numpy.h>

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

// ---------------------------------------------------------------------------
// Small helpers over the C API
// ---------------------------------------------------------------------------

py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object py_mul(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object py_div(py::handle a, py::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object py_pow(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object py_neg(py::handle a) { return steal_or_throw(PyNumber_Negative(a.ptr())); }

[[noreturn]] void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

bool truthy(py::handle o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `a == b` then its truth, as an `if a == b:` test does.
bool equals(py::handle a, py::handle b) {
    py::object r = steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    return truthy(r);
}
bool equals(py::handle a, const char* s) { return equals(a, py::str(s)); }
bool not_equals(py::handle a, const char* s) {
    py::object r = steal_or_throw(PyObject_RichCompare(a.ptr(), py::str(s).ptr(), Py_NE));
    return truthy(r);
}

bool isinstance_of(py::handle o, py::handle type) {
    const int r = PyObject_IsInstance(o.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

double to_double(py::handle o) {
    const double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// operator.index(o): the interpreter's TypeError for non-integers.
long long to_index(py::handle o) {
    py::object i = steal_or_throw(PyNumber_Index(o.ptr()));
    const long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object item(py::handle o, Py_ssize_t i) { return steal_or_throw(PySequence_GetItem(o.ptr(), i)); }

py::object full_slice(py::handle o) {
    py::slice all{py::none(), py::none(), py::none()};
    return steal_or_throw(PyObject_GetItem(o.ptr(), all.ptr()));
}

py::object np_float64(const Call& c, double v) { return c.g("np").attr("float64")(v); }

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

using Contig = py::array_t<double, py::array::c_style | py::array::forcecast>;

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
    return a.dtype().num() == NPY_DOUBLE && truthy(a.dtype().attr("isnative"));
}

Contig as_contig(py::handle o) {
    Contig a = Contig::ensure(o);
    if (!a) throw py::error_already_set();
    return a;
}

// ---------------------------------------------------------------------------
// NumPy's float64 power loop
// ---------------------------------------------------------------------------

// Fetched from the ufunc object once per run, so the values agree with
// `array ** -p` bit for bit (the vector loop differs from the C library's pow
// in the last bit for some inputs).  Falls back to std::pow.
core::Power fetch_power(const Call& c) {
    core::Power pw;
    try {
        py::object power = c.g("np").attr("power");
        PyObject* o = power.ptr();
        if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.ufunc") != 0) return pw;
        auto* uf = reinterpret_cast<PyUFuncObject*>(o);
        if (uf->nin != 2 || uf->nout != 1 || uf->nargs != 3 || !uf->types || !uf->functions || uf->ntypes <= 0 ||
            uf->ntypes > 4096)
            return pw;
        for (int i = 0; i < uf->ntypes; ++i) {
            const char* t = uf->types + static_cast<std::ptrdiff_t>(i) * uf->nargs;
            if (t[0] == NPY_DOUBLE && t[1] == NPY_DOUBLE && t[2] == NPY_DOUBLE && uf->functions[i]) {
                pw.loop = reinterpret_cast<core::PowerLoop>(uf->functions[i]);
                pw.data = uf->data ? uf->data[i] : nullptr;
                break;
            }
        }
    } catch (py::error_already_set&) {
        // No usable ufunc: the C library's pow.
    }
    return pw;
}

// ---------------------------------------------------------------------------
// Bit generators
// ---------------------------------------------------------------------------

// The bitgen_t behind a NumPy Generator, held under the bit generator's lock
// for as long as native code draws from it.
class BitGen {
public:
    explicit BitGen(py::handle generator) {
        bitgen_obj_ = generator.attr("bit_generator");
        py::object cap = bitgen_obj_.attr("capsule");
        void* p = PyCapsule_GetPointer(cap.ptr(), "BitGenerator");
        if (!p) throw py::error_already_set();
        bg_ = static_cast<bitgen_t*>(p);
        lock_ = bitgen_obj_.attr("lock");
        lock_.attr("acquire")();
    }
    ~BitGen() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r) Py_DECREF(r);
        else PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
    BitGen(const BitGen&) = delete;
    BitGen& operator=(const BitGen&) = delete;
    bitgen_t* get() const { return bg_; }

private:
    py::object bitgen_obj_;
    py::object lock_;
    bitgen_t* bg_ = nullptr;
};

bool is_exact_generator(const Call& c, py::handle rng) {
    py::object gen_type = c.g("np").attr("random").attr("Generator");
    return Py_TYPE(rng.ptr()) == reinterpret_cast<PyTypeObject*>(gen_type.ptr());
}

// One flag per row: `r in fixed_index`, the test the exchange draws use.
// Arrays of numbers and lists of hashable entries are read once instead of
// being searched once per row.
std::vector<unsigned char> fixed_mask(py::handle fixed_index, std::size_t n, std::size_t& movable) {
    std::vector<unsigned char> mask(n, 0);
    bool done = false;
    if (py::isinstance<py::array>(fixed_index)) {
        py::array arr = py::reinterpret_borrow<py::array>(fixed_index);
        const char kind = arr.dtype().kind();
        if (kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && arr.dtype().itemsize() <= 8)) {
            // `r in arr` is (arr == r).any(): an entry marks row r when it
            // equals r exactly.
            py::array_t<double, py::array::c_style | py::array::forcecast> v =
                py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
            if (!v) throw py::error_already_set();
            const double* d = v.data();
            for (py::ssize_t i = 0; i < v.size(); ++i) {
                const double e = d[i];
                if (e >= 0.0 && e < static_cast<double>(n) && e == std::floor(e)) mask[static_cast<std::size_t>(e)] = 1;
            }
            done = true;
        }
    } else if (PyList_CheckExact(fixed_index.ptr()) || PyTuple_CheckExact(fixed_index.ptr())) {
        PyObject* set = PySet_New(fixed_index.ptr());
        if (set) {
            py::object owned = py::reinterpret_steal<py::object>(set);
            for (std::size_t r = 0; r < n; ++r) {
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
    py::handle self = c[0];
    self.attr("options") = py::dict();
    py::object opts = self.attr("options");
    opts["criterion"] = py::str("ExactSE");
    opts["randomness"] = py::int_(10000);
    self.attr("n_s") = c[1];
    self.attr("var_limits") = c.g("copy").attr("deepcopy")(c[2]);
    self.attr("rng") = c.g("np").attr("random").attr("default_rng")("seed"_a = 10000);
    return py::none();
}

py::object lhs_body(const Call& c) {
    py::handle self = c[0];
    py::object n = py::reinterpret_borrow<py::object>(c[1]);
    py::object samples = py::reinterpret_borrow<py::object>(c[2]);
    py::object criterion = py::reinterpret_borrow<py::object>(c[3]);
    py::handle iterations = c[4];
    py::handle random_state = c[5];

    py::object rng;
    if (zv::is_none(random_state)) {
        rng = self.attr("rng");
    } else if (isinstance_of(random_state, c.g("np").attr("random").attr("Generator"))) {
        rng = py::reinterpret_borrow<py::object>(random_state);
    } else {
        rng = self.attr("randomstate_to_generator")("random_state"_a = random_state);
    }
    if (samples.is_none()) samples = n;
    if (!criterion.is_none()) criterion = criterion.attr("lower")();

    if (criterion.is_none()) return self.attr("_lhs_basic")(n, samples, rng, "centered"_a = false);
    if (equals(criterion, "center")) return self.attr("_lhs_basic")(n, samples, rng, "centered"_a = true);
    if (equals(criterion, "maximin") || equals(criterion, "centermaximin")) {
        py::bool_ centered(equals(criterion, "centermaximin"));
        return self.attr("_lhs_maximin")(n, samples, iterations, rng, centered);
    }
    if (equals(criterion, "correlation")) return self.attr("_lhs_correlation")(n, samples, iterations, rng);
    throw py::value_error("Unknown criterion '" + std::string(py::str(criterion)) + "'");
}

py::object lhs_basic_body(const Call& c) {
    py::handle n = c[1], samples = c[2], rng = c[3];
    const bool centered = truthy(c[4]);
    py::object np = c.g("np");
    py::object H = np.attr("zeros")(py::make_tuple(samples, n), "dtype"_a = c.g("float"));
    py::array_t<double> Ha = py::reinterpret_borrow<py::array_t<double>>(H);
    const std::size_t rows = static_cast<std::size_t>(Ha.shape(0));
    const std::size_t cols = static_cast<std::size_t>(Ha.shape(1));

    if (is_exact_generator(c, rng)) {
        // Both operands of `/ samples` are float64: the count equals the rows.
        BitGen bg(rng);
        core::lhs_basic(bg.get(), cols, rows, centered, Ha.mutable_data());
        return H;
    }
    // Any other generator object: its own random and shuffle methods.
    py::slice all{py::none(), py::none(), py::none()};
    for (std::size_t j = 0; j < cols; ++j) {
        py::object vals;
        py::object ar = np.attr("arange")(samples);
        if (centered) {
            vals = py_div(ar + py::float_(0.5), samples);
        } else {
            vals = py_div(ar + rng.attr("random")(samples), samples);
        }
        rng.attr("shuffle")(vals);
        H[py::make_tuple(all, py::int_(j))] = vals;
    }
    return H;
}

py::object lhs_maximin_body(const Call& c) {
    py::handle self = c[0];
    py::object best = py::none();
    py::object best_score = py_neg(c.g("np").attr("inf"));
    const long long iters = to_index(c[3]);
    for (long long i = 0; i < iters; ++i) {
        py::object cand = self.attr("_lhs_basic")(c[1], c[2], c[4], c[5]);
        py::object score = self.attr("_min_pairwise_distance")(cand);
        py::object gt = steal_or_throw(PyObject_RichCompare(score.ptr(), best_score.ptr(), Py_GT));
        if (truthy(gt)) {
            best = cand;
            best_score = score;
        }
    }
    return best;
}

py::object min_pairwise_distance_body(const Call& c) {
    py::object H = py::reinterpret_borrow<py::object>(c[1]);
    if (!real_2d(H)) {
        H = c.g("np").attr("asarray")(H, "dtype"_a = c.g("float"));
        if (py::reinterpret_borrow<py::array>(H).ndim() != 2)
            throw py::value_error("the design must be a two-dimensional array of rows");
    }
    Contig a = as_contig(H);
    const auto rows = static_cast<std::size_t>(a.shape(0)), cols = static_cast<std::size_t>(a.shape(1));
    const double m = core::min_pairwise_distance(a.data(), rows, cols);
    if (rows < 2) return c.g("np").attr("inf");
    return np_float64(c, m);
}

py::object randomstate_to_generator_body(const Call& c) {
    py::handle rs = c[1];
    py::object np = c.g("np");
    const bool is_dict = PyDict_Check(rs.ptr());
    py::object name = is_dict ? py::reinterpret_borrow<py::object>(rs)[py::str("bit_generator")]
                              : rs.attr("_bit_generator").attr("state")[py::str("bit_generator")];
    py::object random = np.attr("random");
    py::object bitgen;
    for (const char* kind : {"MT19937", "PCG64", "Philox", "SFC64"}) {
        if (equals(name, kind)) {
            bitgen = random.attr(kind)();
            break;
        }
    }
    if (!bitgen) throw py::value_error("Unsupported PRNG type: " + std::string(py::str(name)));
    bitgen.attr("state") = is_dict ? py::reinterpret_borrow<py::object>(rs) : rs.attr("_bit_generator").attr("state");
    return random.attr("Generator")(bitgen);
}

py::object lhs_correlation_body(const Call& c) {
    py::handle self = c[0];
    py::object best = py::none();
    py::object first = py::none();
    py::object best_score = c.g("np").attr("inf");
    const long long iters = to_index(c[3]);
    for (long long i = 0; i < iters; ++i) {
        py::object cand = self.attr("_lhs_basic")(c[1], c[2], c[4], "centered"_a = false);
        if (first.is_none()) first = cand;
        py::object score = self.attr("_correlation_score")(cand);
        py::object lt = steal_or_throw(PyObject_RichCompare(score.ptr(), best_score.ptr(), Py_LT));
        if (truthy(lt)) {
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
    // numpy.corrcoef itself: which candidate wins can hang on the last bit of
    // the score (with two points every correlation is +-1), and that bit
    // comes from NumPy's own products.
    py::object np = c.g("np");
    py::object C = np.attr("corrcoef")(c[1], "rowvar"_a = false);
    // A single variable has no pair of columns: corrcoef gives a 0-d value.
    if (py::reinterpret_borrow<py::array>(np.attr("asarray")(C)).ndim() < 2) return np_float64(c, 0.0);
    py::object eye = np.attr("eye")(item(C.attr("shape"), 0));
    py::object dev = steal_or_throw(PyNumber_Subtract(C.ptr(), eye.ptr()));
    return np.attr("sum")(py_pow(dev, py::int_(2)));
}

py::object utilities_body(const Call&) { return py::none(); }

py::object set_options_body(const Call& c) {
    py::object opts = c[0].attr("options");
    opts[py::str("criterion")] = c[1];
    opts[py::str("randomness")] = c[2];
    return py::none();
}

py::object generate_samples_body(const Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    py::object nx = item(self.attr("var_limits").attr("shape"), 0);

    py::object r = self.attr("options")[py::str("randomness")];
    if (isinstance_of(r, np.attr("random").attr("RandomState"))) {
        self.attr("random_state") = r;
    } else if (PyLong_Check(self.attr("options")[py::str("randomness")].ptr())) {
        py::object seed = self.attr("options")[py::str("randomness")];
        self.attr("random_state") = np.attr("random").attr("default_rng")("seed"_a = seed).attr("bit_generator").attr(
            "state");
    } else {
        self.attr("random_state") = np.attr("random").attr("RandomState")();
    }

    py::object design;
    if (not_equals(self.attr("options")[py::str("criterion")], "ExactSE")) {
        design = self.attr("methods")(nx, "ns"_a = self.attr("n_s"), "criterion"_a = self.attr("options")["criterion"],
                                      "r"_a = self.attr("random_state"));
    } else if (equals(self.attr("options")[py::str("criterion")], "ExactSE")) {
        design = self.attr("methods")(nx, self.attr("n_s"));
    } else {
        return py::none();
    }
    return self.attr("scale_to_limits")(design);
}

py::object methods_body(const Call& c) {
    py::handle self = c[0], nx = c[1], ns = c[2], criterion = c[3], r = c[4];
    if (zv::is_none(criterion)) return self.attr("_exactse")(nx, ns);
    py::object opt = self.attr("options")[py::str("criterion")];
    if (truthy(opt))
        return self.attr("lhs")(nx, "samples"_a = ns, "criterion"_a = opt, "iterations"_a = 10, "random_state"_a = r);
    return self.attr("lhs")(nx, "samples"_a = ns, "criterion"_a = opt, "random_state"_a = r);
}

// ---------------------------------------------------------------------------
// phi_p, its exchange update and the search
// ---------------------------------------------------------------------------

// `1.0 / p` with the interpreter's semantics (ZeroDivisionError for 0).
double inverse_exponent(py::handle p) { return to_double(py_div(py::float_(1.0), p)); }

py::object phi_p_body(const Call& c) {
    py::handle x = c[1], p = c[2];
    if (!real_2d(x)) {
        // Anything else takes the written-out route through SciPy and NumPy.
        py::object D = c.g("pdist")(x);
        py::object s = py_pow(D, py_neg(p)).attr("sum")();
        return py_pow(s, py_div(py::float_(1.0), p));
    }
    const double pd = to_double(p);
    const double inv = inverse_exponent(p);
    Contig a = as_contig(x);
    // The n(n - 1)/2 distances must fit in memory (and their count in a
    // size_t): a design of zero columns can have any number of rows.
    const double rows = static_cast<double>(a.shape(0));
    if (rows * (rows - 1.0) / 2.0 > static_cast<double>(PTRDIFF_MAX / static_cast<py::ssize_t>(sizeof(double)))) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    const core::Power pw = fetch_power(c);
    return np_float64(c, core::phi_p(a.data(), static_cast<std::size_t>(a.shape(0)),
                                     static_cast<std::size_t>(a.shape(1)), pd, inv, pw));
}

py::object phi_p_transfer_body(const Call& c) {
    py::handle self = c[0], x = c[1], k_obj = c[2], phi = c[3], p = c[4], fixed_index = c[5];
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
    std::vector<unsigned char> mask = fixed_mask(fixed_index, n, movable);
    // With fewer than two movable rows the redraw loops could never end.
    if (movable < 2) throw py::value_error(kTooFewRows);

    long long k = to_index(k_obj);
    if (k < -static_cast<long long>(cols) || k >= static_cast<long long>(cols))
        throw py::index_error("index " + std::to_string(k) + " is out of bounds for axis 1 with size " +
                              std::to_string(cols));
    if (k < 0) k += static_cast<long long>(cols);

    const double phi_d = to_double(phi);
    const double pd = to_double(p);
    const double inv = inverse_exponent(p);
    Contig a = as_contig(x);
    const core::Power pw = fetch_power(c);

    // A call outside a search run draws from a generator freshly derived
    // from the stored random state.
    py::object gen = self.attr("randomstate_to_generator")(self.attr("random_state"));
    core::Exchange e;
    {
        BitGen bg(gen);
        e = core::draw_exchange(bg.get(), n, mask.data());
    }
    const double v =
        core::transfer_value(a.data(), n, cols, static_cast<std::size_t>(k), e, phi_d, pd, inv, pw, offsets_of(x));

    // Exchange in place: both values are read before either is written.
    py::object v1 = xa[py::make_tuple(e.i1, k)];
    py::object v2 = xa[py::make_tuple(e.i2, k)];
    xa[py::make_tuple(e.i1, k)] = v2;
    xa[py::make_tuple(e.i2, k)] = v1;
    return np_float64(c, v);
}

// The thresholds of a search as the caller's t0 computes them: `0.8 * T`,
// `T / 0.8`, `T / 0.7`, `0.9 * T` on the objects themselves, so a t0 of a
// narrower NumPy type rounds every step as NumPy does and the history holds
// the objects of the types those operations give.
struct Thresholds {
    std::vector<py::object> objs;  // objs[o]: the threshold of outer iteration o
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;  // a failed update

    static double next(void* context, int rule, double T) {
        py::gil_scoped_acquire gil;
        auto* self = static_cast<Thresholds*>(context);
        if (self->type) return T;
        try {
            const py::object& cur = self->objs.back();
            py::object nxt = cur;
            if (rule == 1) nxt = py_mul(py::float_(0.8), cur);
            else if (rule == 2) nxt = py_div(cur, py::float_(0.8));
            else if (rule == 3) nxt = py_div(cur, py::float_(0.7));
            else if (rule == 4) nxt = py_mul(py::float_(0.9), cur);
            const double v = to_double(nxt);
            self->objs.push_back(nxt);
            return v;
        } catch (py::error_already_set& e) {
            e.restore();
            PyErr_Fetch(&self->type, &self->value, &self->trace);
            return T;
        }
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
    py::handle self = c[0], xf = c[1];
    py::object t0 = py::reinterpret_borrow<py::object>(c[2]);
    py::object outer_loop = py::reinterpret_borrow<py::object>(c[3]);
    py::object inner_loop = py::reinterpret_borrow<py::object>(c[4]);
    py::handle jj = c[5], tol = c[6], p = c[7], return_hist = c[8], fixed_index = c[9];
    py::object np = c.g("np");

    if (t0.is_none()) t0 = py_mul(py::float_(0.005), self.attr("_phi_p")(xf, "p"_a = p));
    if (inner_loop.is_none()) {
        py::object ncol = item(xf.attr("shape"), 1);
        inner_loop = c.g("min")(py_mul(py::int_(20), ncol), 100);
    }
    if (outer_loop.is_none()) {
        py::object ncol = item(xf.attr("shape"), 1);
        outer_loop = c.g("min")(c.g("int")(py_mul(py::float_(1.5), ncol)), 30);
    }

    py::object X = full_slice(xf);
    py::object B = full_slice(X);
    py::object best0 = self.attr("_phi_p")(B, "p"_a = p);
    py::list hist_T, hist_proba, hist_phip;
    hist_phip.append(best0);

    py::object gen = self.attr("randomstate_to_generator")(self.attr("random_state"));

    py::object n_obj = item(xf.attr("shape"), 0);
    py::object fixed_rows = c.g("set")(fixed_index);
    py::object all_rows = c.g("set")(c.g("range")(n_obj));
    py::object both = steal_or_throw(PyNumber_And(fixed_rows.ptr(), all_rows.ptr()));
    const long long n_ll = to_index(n_obj);
    const long long fixed_count = static_cast<long long>(py::len(both));

    if (n_ll - fixed_count >= 2) {
        const long long outer = to_index(outer_loop);
        const long long inner = to_index(inner_loop);
        const long long jj_n = to_index(jj);
        const double tol_d = to_double(tol);
        const double T0 = to_double(t0);
        const double phi0 = to_double(best0);
        const double pd = to_double(p);
        const double inv = inverse_exponent(p);

        if (!real_2d(xf) || py::reinterpret_borrow<py::array>(xf).dtype().kind() == 'b')
            throw py::type_error("the start design must be a two-dimensional NumPy array of numbers");
        py::array xa = py::reinterpret_borrow<py::array>(xf);
        const auto n = static_cast<std::size_t>(xa.shape(0));
        const auto cols = static_cast<std::size_t>(xa.shape(1));
        if (outer > 0) {
            // The errors the step-by-step loop would meet in its first
            // outer iteration, before anything of lasting effect happens.
            if (inner == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
            if (inner > 0 && cols == 0) raise(PyExc_ZeroDivisionError, "integer modulo by zero");
            if (inner > 0 && jj_n <= 0) throw py::value_error("attempt to get argmin of an empty sequence");
        }
        std::size_t movable = 0;
        std::vector<unsigned char> mask = fixed_mask(fixed_index, n, movable);
        if (movable < 2 && outer > 0 && inner > 0) throw py::value_error(kTooFewRows);

        Contig a = as_contig(xf);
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
        // The search runs without the interpreter lock, which it takes back
        // between inner steps to let signals (Ctrl-C) stop it.
        s.interrupted = [](void*) {
            py::gil_scoped_acquire gil;
            return PyErr_CheckSignals() != 0;
        };
        Thresholds thresholds;
        thresholds.objs.push_back(t0);
        s.next_threshold = &Thresholds::next;
        s.threshold_context = &thresholds;
        core::SearchResult res;
        {
            BitGen bg(gen);
            py::gil_scoped_release nogil;
            core::optimize_exact_se(a.data(), n, cols, mask.data(), bg.get(), pw, s, phi0, res);
        }
        if (res.interrupted) throw py::error_already_set();
        thresholds.check();

        if (res.improved) {
            py::array_t<double> best_arr({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(cols)});
            std::memcpy(best_arr.mutable_data(), res.best.data(), res.best.size() * sizeof(double));
            B = best_arr;
            if (!float64_array(xf)) B = B.attr("astype")(xa.dtype());
        }
        if (res.phip.size() > 1) {
            py::array_t<double> ph(static_cast<py::ssize_t>(res.phip.size() - 1));
            std::memcpy(ph.mutable_data(), res.phip.data() + 1, (res.phip.size() - 1) * sizeof(double));
            for (auto v : ph) hist_phip.append(v);
        }
        for (std::size_t o = 0; o < res.threshold.size(); ++o) {
            const py::object& T = thresholds.objs[o];
            py::float_ pa(res.accept[o]);
            for (long long i = 0; i < inner; ++i) {
                hist_T.append(T);
                hist_proba.append(pa);
            }
        }
    }

    py::dict hist;
    hist["PhiP"] = hist_phip;
    hist["T"] = hist_T;
    hist["proba"] = hist_proba;
    if (truthy(return_hist)) return py::make_tuple(B, hist);
    return B;
}

py::object exactse_body(const Call& c) {
    py::handle self = c[0], dim = c[1], nt = c[2], fixed_index = c[3], p0 = c[4];
    py::object start;
    if (py::len(fixed_index) == 0) {
        start = self.attr("lhs")(dim, nt, "criterion"_a = py::none(), "random_state"_a = self.attr("random_state"));
    } else {
        self.attr("random_state") = c.g("np").attr("random").attr("RandomState")();
        start = py::reinterpret_borrow<py::object>(p0);
    }
    py::object outer = c.g("min")(c.g("int")(py_mul(py::float_(1.5), dim)), 30);
    py::object inner = c.g("min")(py_mul(py::int_(20), dim), 100);
    py::object res = self.attr("_optimize_exact_se")(start, "outer_loop"_a = outer, "inner_loop"_a = inner,
                                                     "jj"_a = 20, "tol"_a = 0.001, "p"_a = 10, "return_hist"_a = true,
                                                     "fixed_index"_a = fixed_index);
    return item(res, 0);
}

// ---------------------------------------------------------------------------
// Design expansion
// ---------------------------------------------------------------------------

py::object expand_lhs_body(const Call& c) {
    py::handle self = c[0], x = c[1], n_points = c[2], method = c[3];
    py::object np = c.g("np");

    py::object limits = self.attr("var_limits");
    if (limits.is_none()) limits = self.attr("options")[py::str("varLimits")];
    py::object N = py::int_(py::len(x)) + py::reinterpret_borrow<py::object>(n_points);
    const Py_ssize_t nx = py::len(limits);
    const Py_ssize_t nrows = py::len(x);

    // Free cells of every variable: cells no existing value lies strictly in.
    std::vector<std::vector<std::pair<double, double>>> free_cells(static_cast<std::size_t>(nx));
    std::vector<py::object> edges_objs;
    for (Py_ssize_t i = 0; i < nx; ++i) {
        py::object lim = item(limits, i);
        edges_objs.push_back(np.attr("linspace")(item(lim, 0), item(lim, 1), N + py::int_(1)));
    }
    for (Py_ssize_t i = 0; i < nx; ++i) {
        Contig e = as_contig(edges_objs[static_cast<std::size_t>(i)]);
        const std::size_t ncell = e.size() > 0 ? static_cast<std::size_t>(e.size()) - 1 : 0;
        std::vector<unsigned char> occupied(ncell, 0);
        for (Py_ssize_t r = 0; r < nrows; ++r) {
            const double v = to_double(item(item(x, r), i));
            for (std::size_t j = 0; j < ncell; ++j)
                if (e.data()[j] < v && v < e.data()[j + 1]) occupied[j] = 1;
        }
        for (std::size_t j = 0; j < ncell; ++j)
            if (!occupied[j]) free_cells[static_cast<std::size_t>(i)].emplace_back(e.data()[j], e.data()[j + 1]);
    }

    py::list unit_rows;
    for (Py_ssize_t i = 0; i < nx; ++i) unit_rows.append(py::make_tuple(0.0, 1.0));
    py::object unit_limits = np.attr("array")(unit_rows);
    py::object U = c.g("LHS")("ns"_a = n_points, "vlim"_a = unit_limits).attr("generate_samples")();

    py::slice all{py::none(), py::none(), py::none()};
    py::object order = np.attr("argsort")(U[py::make_tuple(all, 0)]);
    py::array_t<double> S = np.attr("ascontiguousarray")(U[order], "dtype"_a = c.g("float"));
    const auto m = static_cast<std::size_t>(S.shape(0));
    const auto scols = static_cast<std::size_t>(S.shape(1));
    double* s = S.mutable_data();
    for (std::size_t j = 0; j < static_cast<std::size_t>(nx) && j < scols; ++j) {
        const auto& cells = free_cells[j];
        for (std::size_t i = 0; i < m; ++i) {
            if (i >= cells.size()) throw py::index_error("list index out of range");
            const double lo = cells[i].first, hi = cells[i].second;
            s[i * scols + j] = lo + s[i * scols + j] * (hi - lo);
        }
    }

    // H[:, j] = S[perm_j, j] through NumPy's own indexing: whatever the
    // permutation function returns is checked as NumPy checks it.
    py::object H = np.attr("zeros_like")(S);
    for (std::size_t j = 0; j < static_cast<std::size_t>(nx); ++j) {
        py::object perm = np.attr("random").attr("permutation")(n_points);
        py::int_ jj(j);
        H[py::make_tuple(all, jj)] = S[py::make_tuple(perm, jj)];
    }

    py::object result = np.attr("concatenate")(py::make_tuple(x, H), "axis"_a = 0);
    if (equals(method, "ExactSE")) {
        py::object fixed = np.attr("arange")(0, py::len(x), 1);
        py::object lh = c.g("LHS")("ns"_a = n_points, "vlim"_a = limits);
        if (py::len(x) == 0) {
            // No fixed rows: search the basic result from a fresh unseeded
            // state, as the fixed-row path does (the start-design path would
            // read a random state that a new object does not have).
            lh.attr("random_state") = np.attr("random").attr("RandomState")();
            py::object dim = py::int_(nx);
            py::object outer = c.g("min")(c.g("int")(py_mul(py::float_(1.5), dim)), 30);
            py::object inner = c.g("min")(py_mul(py::int_(20), dim), 100);
            result = item(lh.attr("_optimize_exact_se")(result, "outer_loop"_a = outer, "inner_loop"_a = inner,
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
        .method("utilities", {"self"}, utilities_body)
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
