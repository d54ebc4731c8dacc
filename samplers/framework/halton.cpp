// Halton: the deterministic low-discrepancy design.  The public helpers keep
// the results and types of their arithmetic definitions; the design itself
// is computed natively without going through them per point.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "samplers/framework/classes.h"
#include "samplers/framework/common.h"
#include "samplers/framework/halton_core.h"
#include "samplers/framework/scaling_core.h"

namespace zv_samplers {
namespace {

using zv::Call;
using zv_halton::TermRule;

// prime_generator lists grow one Python int per prime; past this count the
// plain trial division it describes would not finish in any useful time.
constexpr std::int64_t kMaxPrimeCount = 20000000;

const char* kNegativeCount =
    "A negative count is provided which might lead to an infinite loop. Assign the count to a positive value.";

// A base (or count) as a 64-bit integer when it is a Python int (not bool)
// or a signed 64-bit NumPy integer; `numpy_int` tells which.  Narrower or
// unsigned NumPy integers wrap or overflow at other bounds in their own
// arithmetic, so they take the object-level path.
bool int64_value(py::handle obj, py::handle np, std::int64_t& out, bool& numpy_int) {
    if (PyBool_Check(obj.ptr())) return false;
    if (PyLong_Check(obj.ptr())) {
        numpy_int = false;
    } else if (zv::is_instance(obj, np.attr("signedinteger")) && zv::to_ssize(zv::attr_of(obj, "itemsize")) == 8) {
        numpy_int = true;
    } else {
        return false;
    }
    py::object v = zv::index(obj);
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return false;
    out = x;
    return true;
}

// The first `count` primes; the count is one Halton accepts.
std::vector<std::int64_t> first_primes(std::int64_t count) {
    if (count > kMaxPrimeCount) throw py::value_error("prime_generator: count is too large");
    zv::StopCheck stop = zv::signal_stop();
    std::vector<std::int64_t> p = zv_halton::first_primes(count, &stop);
    zv::raise_if_stopped(stop);
    return p;
}

py::list primes_list(std::int64_t count) {
    const std::vector<std::int64_t> p = first_primes(count);
    py::list out(p.size());
    zv::Interrupts interrupts;
    for (std::size_t i = 0; i < p.size(); ++i) {
        interrupts.tick(64);
        out[i] = py::int_(p[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------

py::object h_init(const Call& c) {
    py::handle self = c[0], ns = c[1], vlim = c[2], is_ham = c[3];
    zv::set_attr(self, "options", py::dict());
    zv::set_attr(self, "n_s", ns);
    zv::set_attr(self, "var_limits", zv::deepcopy(c, vlim));
    zv::set_attr(self, "ishammersley", is_ham);
    return py::none();
}

py::object h_prime_generator(const Call& c) {
    py::handle n = c[1];
    if (zv::lt(n, py::int_(0))) throw py::value_error(kNegativeCount);
    // The list grows while its length is below n: n primes for an integer,
    // the next whole count for a fraction, none for NaN.
    std::int64_t count = 0;
    if (PyIndex_Check(n.ptr())) {
        py::object ni = zv::index(n);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(ni.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || v > kMaxPrimeCount) throw py::value_error("prime_generator: count is too large");
        count = v;
    } else {
        const double x = zv::to_double(n);
        if (std::isnan(x)) {
            count = 0;
        } else {
            if (x > static_cast<double>(kMaxPrimeCount)) throw py::value_error("prime_generator: count is too large");
            count = static_cast<std::int64_t>(std::ceil(x));
        }
    }
    return primes_list(count);
}

// base_conv for a base below 2 never ends for a in (0, 1] scaled bases.
[[noreturn]] void refuse_base(py::handle b, const char* who) {
    zv::raise_format(PyExc_ValueError, "%s: the base must be at least 2, got %S", who, b.ptr());
}

void refuse_small_base(py::handle b, const char* who) {
    if (zv::lt(py::int_(0), b) && zv::le(b, py::int_(1))) refuse_base(b, who);
}

// The digit loops end because each quotient is smaller than the value it
// came from; a base of zero in floating point (x // 0 is inf) breaks that.
void refuse_stalled_loop(py::handle next, py::handle prev, py::handle b, const char* who) {
    if (zv::lt(py::int_(0), next) && !zv::lt(next, prev)) refuse_base(b, who);
}

py::object h_base_conv(const Call& c) {
    py::handle a = c[1], b = c[2];
    if (zv::lt(a, b)) {
        py::list out;
        out.append(py::str(a));
        return std::move(out);
    }
    py::object np = c.g("np");
    std::int64_t av = 0, bv = 0;
    bool an = false, bn = false;
    py::list out;
    if (int64_value(a, np, av, an) && int64_value(b, np, bv, bn) && bv >= 2) {
        const std::vector<std::uint64_t> d =
            zv_halton::digits_of(static_cast<std::uint64_t>(av), static_cast<std::uint64_t>(bv));
        for (std::size_t i = d.size(); i-- > 0;) out.append(py::str(std::to_string(d[i])));
        return std::move(out);
    }
    refuse_small_base(b, "base_conv");
    // Any other numbers: the digit loop on the objects themselves (a slowly
    // shrinking float can take very many steps).
    py::object x = py::reinterpret_borrow<py::object>(a);
    py::int_ zero(0);
    zv::Interrupts interrupts;
    while (zv::lt(zero, x)) {
        interrupts.tick(256);
        out.append(py::str(zv::mod(x, b)));
        py::object next = zv::floordiv(x, b);
        refuse_stalled_loop(next, x, b, "base_conv");
        x = next;
    }
    if (PyList_Reverse(out.ptr()) < 0) throw py::error_already_set();
    return std::move(out);
}

py::object h_pb_to_dec(const Call& c) {
    py::handle num = c[1], base = c[2];
    py::object total = py::int_(0);
    const Py_ssize_t len = zv::length(num);
    zv::Interrupts interrupts;
    for (Py_ssize_t i = 1; i < len; ++i) {
        interrupts.tick(256);
        py::object digit = zv::steal(PyNumber_Long(zv::item(num, i).ptr()));
        py::object power = zv::pow(base, py::int_(i));
        total = zv::add(total, zv::div(digit, power));
    }
    return total;
}

py::object h_data_sequencing(const Call& c) {
    py::handle self = c[0], pb = c[1];
    py::object np = c.g("np");
    py::object n = zv::attr_of(self, "n_s");
    py::object X = np.attr("zeros")(py::make_tuple(n, 1));
    std::int64_t b = 0;
    bool numpy_base = false;
    if (zv::is_f64_out(X, {zv::kAny, 1}) && int64_value(pb, np, b, numpy_base) && b >= 2 &&
        zv::own_method(self, "base_conv", h_base_conv) && zv::own_method(self, "pb_to_dec", h_pb_to_dec)) {
        zv::F64 out = zv::f64_out(X, {zv::kAny, 1}, "the column made by np.zeros");
        zv::StopCheck stop = zv::signal_stop();
        zv_halton::radical_inverse_column(static_cast<std::uint64_t>(b), 0, static_cast<std::uint64_t>(out.extent(0)),
                                          numpy_base ? TermRule::int64_power : TermRule::exact_power, out.data, 1,
                                          &stop);
        zv::raise_if_stopped(stop);
    } else {
        // Unusual bases, replaced helpers or a column of another kind go
        // through the helpers, one index after another.
        const std::int64_t rows = zv::to_ll(zv::item(zv::attr_of(X, "shape"), 0));
        py::object base_conv = zv::attr_of(self, "base_conv");
        py::object pb_to_dec = zv::attr_of(self, "pb_to_dec");
        py::object idx = np.attr("arange")(0, n);
        for (std::int64_t i = 0; i < rows; ++i) {
            zv::check_signals();
            py::list digits = base_conv(zv::item(idx, static_cast<Py_ssize_t>(i)), pb);
            py::list num;
            num.append(py::str("0."));
            for (Py_ssize_t k = static_cast<Py_ssize_t>(digits.size()); k-- > 0;) num.append(digits[static_cast<std::size_t>(k)]);
            zv::set_item(X, py::make_tuple(i, 0), pb_to_dec(num, pb));
        }
    }
    return X.attr("reshape")(zv::item(zv::attr_of(X, "shape"), 0));
}

py::object h_primes_from_2_to(const Call& c) {
    py::handle n = c[1];
    py::object np = c.g("np");
    py::object third = zv::floordiv(n, py::int_(3));
    const bool extra = zv::eq(zv::mod(n, py::int_(6)), py::int_(2));
    py::object length = zv::add(third, py::int_(extra ? 1 : 0));
    py::object sieve_obj = np.attr("ones")(length, py::arg("dtype") = np.attr("bool"));
    zv::Array sieve = zv::array_view(sieve_obj, zv::Elem::boolean, {zv::kAny}, true, "the sieve made by np.ones");
    py::object root = zv::steal(PyNumber_Long(zv::pow(n, py::float_(0.5)).ptr()));
    const std::int64_t limit = zv::to_ll(zv::floordiv(root, py::int_(3)));
    const std::int64_t len = sieve.shape[0];
    auto* s = static_cast<std::uint8_t*>(sieve.data);
    zv::StopCheck stop = zv::signal_stop();
    zv_halton::sieve_6m(s, len, limit, &stop);
    const std::int64_t size = zv_halton::sieve_result_size(s, len, &stop);
    zv::raise_if_stopped(stop);
    zv::Array out = zv::new_array(zv::Elem::int64, {static_cast<Py_ssize_t>(size)});
    zv_halton::sieve_collect(s, len, static_cast<std::int64_t*>(out.data), &stop);
    zv::raise_if_stopped(stop);
    return out.owner;
}

py::object h_van_der_corput(const Call& c) {
    py::handle n_sample = c[1], base = c[2];
    py::object np = c.g("np");
    py::object nobj = zv::index(n_sample);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(nobj.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || n < 0) return py::list();
    if (overflow > 0) throw py::value_error("van_der_corput: n_sample is too large");
    if (n == 0) return py::list();
    std::int64_t b = 0;
    bool numpy_base = false;
    if (int64_value(base, np, b, numpy_base) && b >= 2) {
        zv::F64 vals = zv::new_f64({static_cast<Py_ssize_t>(n)});
        zv::StopCheck stop = zv::signal_stop();
        zv_halton::radical_inverse_column(static_cast<std::uint64_t>(b), 0, static_cast<std::uint64_t>(n),
                                          TermRule::float_product, vals.data, 1, &stop);
        zv::raise_if_stopped(stop);
        if (numpy_base) {
            // The quotients of NumPy integers are NumPy doubles; the first
            // value never leaves its plain 0.0.
            py::list out = py::list(vals.owner);
            out[0] = py::float_(0.0);
            return std::move(out);
        }
        py::list out(static_cast<std::size_t>(n));
        zv::Interrupts interrupts;
        for (long long i = 0; i < n; ++i) {
            interrupts.tick(64);
            out[static_cast<std::size_t>(i)] = py::float_(vals.data[i]);
        }
        return std::move(out);
    }
    if (n > 1) refuse_small_base(base, "van_der_corput");
    // Any other base: the digit loop on the objects themselves.
    py::list out;
    py::int_ zero(0);
    zv::Interrupts interrupts;
    for (long long k = 0; k < n; ++k) {
        py::object i = py::int_(k);
        py::object value = py::float_(0.0);
        py::object denom = py::float_(1.0);
        while (zv::lt(zero, i)) {
            interrupts.tick(256);
            py::object qr = zv::steal(PyNumber_Divmod(i.ptr(), base.ptr()));
            py::object next = zv::item(qr, 0);
            refuse_stalled_loop(next, i, base, "van_der_corput");
            i = next;
            py::object r = zv::item(qr, 1);
            denom = zv::mul(denom, base);
            value = zv::add(value, zv::div(r, denom));
        }
        out.append(value);
    }
    return std::move(out);
}

// The per-variable minimum and range of the limits rows, as the design maps
// into them (NumPy's min and max over each row).
struct Limits {
    py::object lo, span;
};

Limits limits_of(py::handle np, py::handle vl) {
    py::object lo = np.attr("min")(vl, py::arg("axis") = 1);
    py::object hi = np.attr("max")(vl, py::arg("axis") = 1);
    return {lo, zv::sub(hi, lo)};
}

// True when X (new and ours) is a plain C-ordered float64 matrix (always,
// unless replaced helpers or module names made it) and the limits float64
// vectors of one entry per column: then it can be mapped in place.
bool plain_mapping(const Limits& lim, py::handle X) {
    PyTypeObject* ndarray = Py_TYPE(py::array().ptr());
    if (Py_TYPE(X.ptr()) != ndarray || !zv::is_f64_out(X, {zv::kAny, zv::kAny})) return false;
    const Py_ssize_t cols = zv::f64_out(X, {zv::kAny, zv::kAny}, "the design").extent(1);
    auto vector = [&](py::handle v) { return Py_TYPE(v.ptr()) == ndarray && zv::is_f64(v, {cols}); };
    return vector(lim.lo) && vector(lim.span);
}

// Maps the unit design into the per-variable [min, max] of each limits row:
// X * span + lo.
py::object to_limits(const Limits& lim, py::object X) {
    if (plain_mapping(lim, X)) {
        zv::F64 x = zv::f64_out(X, {zv::kAny, zv::kAny}, "the design");
        const Py_ssize_t cols = x.extent(1);
        zv::F64 l = zv::f64_view(lim.lo, {cols}, false, "the lower limits");
        zv::F64 s = zv::f64_view(lim.span, {cols}, false, "the ranges");
        zv::StopCheck stop = zv::signal_stop();
        // Limits whose arithmetic NumPy would warn about go through NumPy.
        const bool warns = zv_scaling::rows_would_warn(x.data, x.extent(0), cols, s.data, l.data, &stop);
        zv::raise_if_stopped(stop);
        if (!warns) {
            zv_scaling::scale_rows(x.data, x.extent(0), cols, s.data, l.data, &stop);
            zv::raise_if_stopped(stop);
            return X;
        }
    }
    return zv::add(zv::mul(X, lim.span), lim.lo);
}

// Fills the checked unit design A (rows, nx) with column i the radical
// inverses of first, first+1, ... in base P[i], a block of rows at a time;
// when the limits allow it (no value of the design can make their
// arithmetic raise a floating-point condition) each block is mapped into
// them while it is in cache, and the result is A itself.  Otherwise the
// design is mapped afterwards as to_limits maps it.
py::object fill_and_map(const std::vector<std::int64_t>& P, std::uint64_t first, TermRule rule, const zv::F64& A,
                        const Limits& lim) {
    const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(A.extent(0));
    const std::ptrdiff_t nx = static_cast<std::ptrdiff_t>(P.size());
    double* out = A.data;
    std::vector<zv_halton::RadicalInverseStream> streams;
    streams.reserve(P.size());
    for (std::int64_t b : P)
        streams.emplace_back(static_cast<std::uint64_t>(b), first, static_cast<std::uint64_t>(rows), rule);
    // Every value is 0 or at least 2^-128 (a digit over a power of the base
    // below 2^128 for any index an allocatable design reaches).
    bool map = false;
    zv::F64 l, s;
    if (nx > 0 && plain_mapping(lim, A.owner)) {
        l = zv::f64_view(lim.lo, {nx}, false, "the lower limits");
        s = zv::f64_view(lim.span, {nx}, false, "the ranges");
        map = zv_scaling::unit_interval_is_quiet(l.data, s.data, nx, std::ldexp(1.0, -128));
    }
    const std::ptrdiff_t block = std::max<std::ptrdiff_t>(1, 2048 / std::max<std::ptrdiff_t>(1, nx));
    // Signals are polled between blocks: nothing here draws or keeps state a
    // handler could see.
    zv::Interrupts interrupts;
    for (std::ptrdiff_t r0 = 0; r0 < rows && nx > 0; r0 += block) {
        interrupts.tick(static_cast<std::uint64_t>(block * nx) * 8);
        const std::ptrdiff_t n = std::min(block, rows - r0);
        double* at = out + r0 * nx;
        for (std::ptrdiff_t i = 0; i < nx; ++i)
            streams[static_cast<std::size_t>(i)].next(at + i, nx, static_cast<std::uint64_t>(n));
        if (map) zv_scaling::scale_rows(at, n, nx, s.data, l.data);
    }
    if (map) return A.owner;
    return to_limits(lim, A.owner);
}

// Column i of X <- data_sequencing(P[i]) for every variable, through the
// object (the design step by step).
void digit_columns(py::handle self, py::handle X, py::handle P, Py_ssize_t nx) {
    py::object all = zv::slice_all();
    for (Py_ssize_t i = 0; i < nx; ++i) {
        zv::check_signals();
        zv::set_item(X, py::make_tuple(all, i), zv::attr_of(self, "data_sequencing")(zv::item(P, i)));
    }
}

// The two paths step by step through the helper methods, for objects whose
// class (or the object itself) replaces one of them.
py::object digit_path_via_helpers(py::handle self, py::handle np) {
    const Py_ssize_t nx = limit_rows(self);
    py::object P = zv::attr_of(self, "prime_generator")(nx);
    py::object X = np.attr("zeros")(py::make_tuple(zv::attr_of(self, "n_s"), nx));
    digit_columns(self, X, P, nx);
    return X;
}

py::object corput_path_via_helpers(py::handle self, py::handle np) {
    py::object bound = py::int_(10);
    const Py_ssize_t nx = limit_rows(self);
    py::object base;
    for (;;) {
        zv::check_signals();
        py::object primes = zv::attr_of(self, "primes_from_2_to")(bound);
        base = zv::item(primes, zv::slice(Py_None, py::int_(nx)));
        if (zv::length(base) == nx) break;
        bound = zv::add(bound, py::int_(1000));
    }
    py::list columns;
    zv::for_each(base, [&](py::object b) {
        zv::check_signals();
        py::object count = zv::add(zv::attr_of(self, "n_s"), py::int_(1));
        columns.append(zv::attr_of(self, "van_der_corput")(count, b));
    });
    py::object X = np.attr("stack")(columns, py::arg("axis") = -1);
    return zv::item(X, zv::slice(py::int_(1), Py_None));
}

py::object h_generate_samples(const Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    const bool digit_path = zv::truth(zv::attr_of(self, "ishammersley"));
    py::object X;
    if (digit_path && !(zv::own_method(self, "prime_generator", h_prime_generator) &&
                        zv::own_method(self, "data_sequencing", h_data_sequencing) &&
                        zv::own_method(self, "base_conv", h_base_conv) &&
                        zv::own_method(self, "pb_to_dec", h_pb_to_dec))) {
        X = digit_path_via_helpers(self, np);
    } else if (!digit_path && !(zv::own_method(self, "primes_from_2_to", h_primes_from_2_to) &&
                                zv::own_method(self, "van_der_corput", h_van_der_corput))) {
        X = corput_path_via_helpers(self, np);
    } else if (digit_path) {
        const Py_ssize_t nx = limit_rows(self);
        const std::vector<std::int64_t> P = first_primes(nx);
        X = np.attr("zeros")(py::make_tuple(zv::attr_of(self, "n_s"), nx));
        if (zv::is_f64_out(X, {zv::kAny, nx})) {
            const zv::F64 A = zv::f64_out(X, {zv::kAny, nx}, "the design made by np.zeros");
            return fill_and_map(P, 0, TermRule::exact_power, A, limits_of(np, zv::attr_of(self, "var_limits")));
        }
        // A design of another kind is filled column by column through the
        // object, as the step-by-step path does.
        py::list primes(P.size());
        for (std::size_t i = 0; i < P.size(); ++i) primes[i] = py::int_(P[i]);
        digit_columns(self, X, primes, nx);
    } else {
        const Py_ssize_t nx = limit_rows(self);
        if (nx <= 0) {
            // No variables: nothing to stack, and NumPy says so.
            np.attr("stack")(py::list(), py::arg("axis") = -1);
            throw py::value_error("need at least one array to stack");
        }
        const std::vector<std::int64_t> P = first_primes(nx);
        // Indices 1 .. n_s (the design drops index 0).
        py::object count = zv::index(zv::add(zv::attr_of(self, "n_s"), py::int_(1)));
        int overflow = 0;
        const long long total = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        if (total == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow > 0) throw py::value_error("n_s is too large for a Halton design");
        const long long rows = (overflow < 0 || total <= 1) ? 0 : total - 1;
        py::object A = np.attr("empty")(py::make_tuple(rows, nx));
        const auto nrows = static_cast<Py_ssize_t>(rows);
        if (zv::is_f64_out(A, {nrows, nx})) {
            const zv::F64 out = zv::f64_out(A, {nrows, nx}, "the design made by np.empty");
            return fill_and_map(P, 1, TermRule::float_product, out, limits_of(np, zv::attr_of(self, "var_limits")));
        }
        // A design of another kind: the path step by step.
        X = corput_path_via_helpers(self, np);
    }
    return to_limits(limits_of(np, zv::attr_of(self, "var_limits")), X);
}

}  // namespace

void add_Halton(py::handle g) {
    zv::ClassBuilder b(g, "Halton");
    b.method("__init__", {"self", "ns", "vlim", "is_ham"}, h_init, py::make_tuple(true));
    b.method("prime_generator", {"self", "n"}, h_prime_generator);
    b.method("base_conv", {"self", "a", "b"}, h_base_conv);
    b.method("data_sequencing", {"self", "pb"}, h_data_sequencing);
    b.method("pb_to_dec", {"self", "num", "base"}, h_pb_to_dec);
    b.method("primes_from_2_to", {"self", "n"}, h_primes_from_2_to);
    b.method("van_der_corput", {"self", "n_sample", "base"}, h_van_der_corput, py::make_tuple(2));
    b.method("generate_samples", {"self", "RS"}, h_generate_samples, py::make_tuple(py::none()));
    b.method("methods", {"self"}, zv::nothing);
    b.method("utilities", {"self"}, zv::nothing);
    b.method("set_options", {"self"}, zv::nothing);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
}

}  // namespace zv_samplers
