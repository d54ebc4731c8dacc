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

using zv_halton::TermRule;

// prime_generator lists grow one Python int per prime; past this count the
// plain trial division it describes would not finish in any useful time.
constexpr std::int64_t kMaxPrimeCount = 20000000;

const char* kNegativeCount =
    "A negative count is provided which might lead to an infinite loop. Assign the count to a positive value.";

py::object deepcopy(const zv::Call& c, py::handle value) { return c.g("copy").attr("deepcopy")(value); }

bool less_than(py::handle a, py::handle b) { return truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT))); }
bool less_equal(py::handle a, py::handle b) { return truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LE))); }

// A base (or count) as a 64-bit integer when it is a Python int (not bool)
// or a signed 64-bit NumPy integer; `numpy_int` tells which.  Narrower or
// unsigned NumPy integers wrap or overflow at other bounds in their own
// arithmetic, so they take the object-level path.
bool int64_value(py::handle obj, py::object np, std::int64_t& out, bool& numpy_int) {
    if (PyBool_Check(obj.ptr())) return false;
    if (PyLong_Check(obj.ptr())) {
        numpy_int = false;
    } else if (py::isinstance(obj, np.attr("signedinteger")) &&
               py::cast<py::ssize_t>(attr_of(obj, "itemsize")) == 8) {
        numpy_int = true;
    } else {
        return false;
    }
    py::object v = as_index(obj);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return false;
    out = x;
    return true;
}

py::list primes_list(std::int64_t count) {
    std::vector<std::int64_t> p = zv_halton::first_primes(count);
    py::list out(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) out[i] = py::int_(p[i]);
    return out;
}

// True when `self.<name>` is this class's own native method running `body`,
// not one that a subclass or the instance put in its place.
bool own_method(py::handle self, const char* name, zv::Body body) {
    py::object m = attr_of(self, name);
    return PyMethod_Check(m.ptr()) && PyMethod_GET_SELF(m.ptr()) == self.ptr() &&
           zv::is_native_function(PyMethod_GET_FUNCTION(m.ptr()), body);
}

// ---------------------------------------------------------------------------

py::object h_init(const zv::Call& c) {
    py::handle self = c[0];
    set_attr(self, "options", py::dict());
    set_attr(self, "n_s", c[1]);
    set_attr(self, "var_limits", deepcopy(c, c[2]));
    set_attr(self, "ishammersley", c[3]);
    return py::none();
}

py::object h_prime_generator(const zv::Call& c) {
    py::handle n = c[1];
    py::int_ zero(0);
    if (less_than(n, zero)) throw py::value_error(kNegativeCount);
    // The list grows while its length is below n: n primes for an integer,
    // the next whole count for a fraction, none for NaN.
    std::int64_t count = 0;
    if (PyIndex_Check(n.ptr())) {
        py::object ni = as_index(n);
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(ni.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || v > kMaxPrimeCount) throw py::value_error("prime_generator: count is too large");
        count = v;
    } else {
        double x = PyFloat_AsDouble(n.ptr());
        if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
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
    throw py::value_error(std::string(who) + ": the base must be at least 2, got " + py::str(b).cast<std::string>());
}

void refuse_small_base(py::handle b, const char* who) {
    if (less_than(py::int_(0), b) && less_equal(b, py::int_(1))) refuse_base(b, who);
}

// The digit loops end because each quotient is smaller than the value it
// came from; a base of zero in floating point (x // 0 is inf) breaks that.
void refuse_stalled_loop(py::handle next, py::handle prev, py::handle b, const char* who) {
    if (less_than(py::int_(0), next) && !less_than(next, prev)) refuse_base(b, who);
}

py::object h_base_conv(const zv::Call& c) {
    py::handle a = c[1];
    py::handle b = c[2];
    if (less_than(a, b)) {
        py::list out;
        out.append(py::str(a));
        return std::move(out);
    }
    py::object np = c.g("np");
    std::int64_t av = 0, bv = 0;
    bool an = false, bn = false;
    py::list out;
    if (int64_value(a, np, av, an) && int64_value(b, np, bv, bn) && bv >= 2) {
        std::vector<std::uint64_t> d = zv_halton::digits_of(static_cast<std::uint64_t>(av), static_cast<std::uint64_t>(bv));
        for (std::size_t i = d.size(); i-- > 0;) out.append(py::str(std::to_string(d[i])));
        return std::move(out);
    }
    refuse_small_base(b, "base_conv");
    // Any other numbers: the digit loop on the objects themselves.
    py::object x = py::reinterpret_borrow<py::object>(a);
    py::int_ zero(0);
    while (less_than(zero, x)) {
        out.append(py::str(checked(PyNumber_Remainder(x.ptr(), b.ptr()))));
        py::object next = checked(PyNumber_FloorDivide(x.ptr(), b.ptr()));
        refuse_stalled_loop(next, x, b, "base_conv");
        x = next;
    }
    if (PyList_Reverse(out.ptr()) < 0) throw py::error_already_set();
    return std::move(out);
}

py::object h_pb_to_dec(const zv::Call& c) {
    py::handle num = c[1];
    py::handle base = c[2];
    py::object total = py::int_(0);
    const Py_ssize_t len = PyObject_Length(num.ptr());
    if (len < 0) throw py::error_already_set();
    for (Py_ssize_t i = 1; i < len; ++i) {
        py::object item = checked(PyObject_GetItem(num.ptr(), py::int_(i).ptr()));
        py::object digit = checked(PyNumber_Long(item.ptr()));
        py::object power = checked(PyNumber_Power(base.ptr(), py::int_(i).ptr(), Py_None));
        py::object term = checked(PyNumber_TrueDivide(digit.ptr(), power.ptr()));
        total = checked(PyNumber_Add(total.ptr(), term.ptr()));
    }
    return total;
}

py::object h_data_sequencing(const zv::Call& c) {
    py::handle self = c[0];
    py::handle pb = c[1];
    py::object np = c.g("np");
    py::object n = attr_of(self, "n_s");
    py::array X = np.attr("zeros")(py::make_tuple(n, 1));
    const std::int64_t rows = static_cast<std::int64_t>(X.shape(0));
    std::int64_t b = 0;
    bool numpy_base = false;
    if (int64_value(pb, np, b, numpy_base) && b >= 2 && own_method(self, "base_conv", h_base_conv) &&
        own_method(self, "pb_to_dec", h_pb_to_dec)) {
        zv_halton::radical_inverse_column(static_cast<std::uint64_t>(b), 0, static_cast<std::uint64_t>(rows),
                                          numpy_base ? TermRule::int64_power : TermRule::exact_power,
                                          static_cast<double*>(X.mutable_data()), 1);
    } else {
        // Unusual bases, or replaced helpers, go through the helpers.
        py::object base_conv = attr_of(self, "base_conv");
        py::object pb_to_dec = attr_of(self, "pb_to_dec");
        py::object idx = np.attr("arange")(0, n);
        for (std::int64_t i = 0; i < rows; ++i) {
            py::list digits = base_conv(idx[py::int_(i)], pb);
            py::list num;
            num.append(py::str("0."));
            for (Py_ssize_t k = static_cast<Py_ssize_t>(digits.size()); k-- > 0;) num.append(digits[k]);
            X[py::make_tuple(i, 0)] = pb_to_dec(num, pb);
        }
    }
    return X.attr("reshape")(X.shape(0));
}

py::object h_primes_from_2_to(const zv::Call& c) {
    py::handle n = c[1];
    py::object np = c.g("np");
    py::object third = checked(PyNumber_FloorDivide(n.ptr(), py::int_(3).ptr()));
    py::object mod6 = checked(PyNumber_Remainder(n.ptr(), py::int_(6).ptr()));
    const bool extra = truth(checked(PyObject_RichCompare(mod6.ptr(), py::int_(2).ptr(), Py_EQ)));
    py::object length = checked(PyNumber_Add(third.ptr(), py::int_(extra ? 1 : 0).ptr()));
    py::array sieve = np.attr("ones")(length, py::arg("dtype") = np.attr("bool"));
    py::object root = checked(PyNumber_Long(checked(PyNumber_Power(n.ptr(), py::float_(0.5).ptr(), Py_None)).ptr()));
    py::object lim = checked(PyNumber_FloorDivide(root.ptr(), py::int_(3).ptr()));
    const std::int64_t limit = lim.cast<std::int64_t>();
    const std::int64_t len = static_cast<std::int64_t>(sieve.shape(0));
    auto* s = static_cast<std::uint8_t*>(sieve.mutable_data());
    zv_halton::sieve_6m(s, len, limit);
    const std::int64_t size = zv_halton::sieve_result_size(s, len);
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(size));
    zv_halton::sieve_collect(s, len, out.mutable_data());
    return std::move(out);
}

py::object h_van_der_corput(const zv::Call& c) {
    py::handle base = c[2];
    py::object np = c.g("np");
    py::object nobj = as_index(c[1]);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(nobj.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || n < 0) return py::list();
    if (overflow > 0) throw py::value_error("van_der_corput: n_sample is too large");
    if (n == 0) return py::list();
    std::int64_t b = 0;
    bool numpy_base = false;
    if (int64_value(base, np, b, numpy_base) && b >= 2) {
        py::array_t<double> vals(static_cast<py::ssize_t>(n));
        zv_halton::radical_inverse_column(static_cast<std::uint64_t>(b), 0, static_cast<std::uint64_t>(n),
                                          TermRule::float_product, vals.mutable_data(), 1);
        if (numpy_base) {
            // The quotients of NumPy integers are NumPy doubles; the first
            // value never leaves its plain 0.0.
            py::list out = py::list(vals);
            out[0] = py::float_(0.0);
            return std::move(out);
        }
        py::list out(static_cast<std::size_t>(n));
        const double* v = vals.data();
        for (long long i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = py::float_(v[i]);
        return std::move(out);
    }
    if (n > 1) refuse_small_base(base, "van_der_corput");
    // Any other base: the digit loop on the objects themselves.
    py::list out;
    py::int_ zero(0);
    for (long long k = 0; k < n; ++k) {
        py::object i = py::int_(k);
        py::object value = py::float_(0.0);
        py::object denom = py::float_(1.0);
        while (less_than(zero, i)) {
            py::object qr = checked(PyNumber_Divmod(i.ptr(), base.ptr()));
            py::object next = qr[py::int_(0)];
            refuse_stalled_loop(next, i, base, "van_der_corput");
            i = next;
            py::object r = qr[py::int_(1)];
            denom = checked(PyNumber_Multiply(denom.ptr(), base.ptr()));
            value = checked(PyNumber_Add(value.ptr(), checked(PyNumber_TrueDivide(r.ptr(), denom.ptr())).ptr()));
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

Limits limits_of(py::object np, py::handle vl) {
    py::object lo = np.attr("min")(vl, py::arg("axis") = 1);
    py::object hi = np.attr("max")(vl, py::arg("axis") = 1);
    return {lo, checked(PyNumber_Subtract(hi.ptr(), lo.ptr()))};
}

// True when X (new and ours) is a plain C-ordered float64 matrix and the
// limits float64 vectors of one entry per column: then it can be mapped in
// place.
bool plain_mapping(const Limits& lim, py::handle X) {
    const bool plain = Py_TYPE(X.ptr()) == Py_TYPE(py::array().ptr());
    if (!plain) return false;
    py::array a = py::reinterpret_borrow<py::array>(X);
    if (!(a.ndim() == 2 && a.dtype().is(py::dtype::of<double>()) && a.writeable() &&
          (a.flags() & py::array::c_style) != 0))
        return false;
    auto is_f64_vector = [&](py::handle v) {
        if (Py_TYPE(v.ptr()) != Py_TYPE(a.ptr())) return false;
        py::array va = py::reinterpret_borrow<py::array>(v);
        return va.ndim() == 1 && va.shape(0) == a.shape(1) && va.dtype().is(py::dtype::of<double>());
    };
    return is_f64_vector(lim.lo) && is_f64_vector(lim.span);
}

// Maps the unit design into the per-variable [min, max] of each limits row:
// X * span + lo.
py::object to_limits(const Limits& lim, py::object X) {
    if (plain_mapping(lim, X)) {
        py::array a = py::reinterpret_borrow<py::array>(X);
        py::array_t<double, py::array::c_style> l = lim.lo, s = lim.span;
        auto* x = static_cast<double*>(a.mutable_data());
        // Limits whose arithmetic NumPy would warn about go through NumPy.
        if (!zv_scaling::rows_would_warn(x, a.shape(0), a.shape(1), s.data(), l.data())) {
            zv_scaling::scale_rows(x, a.shape(0), a.shape(1), s.data(), l.data());
            return X;
        }
    }
    py::object scaled = checked(PyNumber_Multiply(X.ptr(), lim.span.ptr()));
    return checked(PyNumber_Add(scaled.ptr(), lim.lo.ptr()));
}

// Fills the unit design A (rows, nx), C-ordered, with column i the radical
// inverses of first, first+1, ... in base P[i], a block of rows at a time;
// when the limits allow it (no value of the design can make their
// arithmetic raise a floating-point condition) each block is mapped into
// them while it is in cache, and the result is A itself.  Otherwise the
// design is mapped afterwards as to_limits maps it.
py::object fill_and_map(const std::vector<std::int64_t>& P, std::uint64_t first, TermRule rule, py::array A,
                        const Limits& lim) {
    const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(A.shape(0));
    const std::ptrdiff_t nx = static_cast<std::ptrdiff_t>(P.size());
    auto* out = static_cast<double*>(A.mutable_data());
    std::vector<zv_halton::RadicalInverseStream> streams;
    streams.reserve(P.size());
    for (std::int64_t b : P)
        streams.emplace_back(static_cast<std::uint64_t>(b), first, static_cast<std::uint64_t>(rows), rule);
    // Every value is 0 or at least 2^-128 (a digit over a power of the base
    // below 2^128 for any index an allocatable design reaches).
    bool map = false;
    py::array_t<double, py::array::c_style> l, s;
    if (nx > 0 && plain_mapping(lim, A)) {
        l = lim.lo;
        s = lim.span;
        map = zv_scaling::unit_interval_is_quiet(l.data(), s.data(), nx, std::ldexp(1.0, -128));
    }
    const std::ptrdiff_t block = std::max<std::ptrdiff_t>(1, 2048 / std::max<std::ptrdiff_t>(1, nx));
    // Signals are polled now and then: nothing here draws or keeps state a
    // handler could see.
    std::uint64_t work = 0;
    for (std::ptrdiff_t r0 = 0; r0 < rows && nx > 0; r0 += block) {
        work += static_cast<std::uint64_t>(block * nx) * 8;
        if (work > (std::uint64_t{1} << 22)) {
            work = 0;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        const std::ptrdiff_t n = std::min(block, rows - r0);
        double* at = out + r0 * nx;
        for (std::ptrdiff_t i = 0; i < nx; ++i)
            streams[static_cast<std::size_t>(i)].next(at + i, nx, static_cast<std::uint64_t>(n));
        if (map) zv_scaling::scale_rows(at, n, nx, s.data(), l.data());
    }
    if (map) return A;
    return to_limits(lim, A);
}

// The two paths step by step through the helper methods, for objects whose
// class (or the object itself) replaces one of them.
py::object digit_path_via_helpers(py::handle self, py::object np) {
    const Py_ssize_t nx = limit_rows(self);
    py::object P = attr_of(self, "prime_generator")(nx);
    py::object X = np.attr("zeros")(py::make_tuple(attr_of(self, "n_s"), nx));
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    for (Py_ssize_t i = 0; i < nx; ++i)
        X[py::make_tuple(all, i)] = attr_of(self, "data_sequencing")(P[py::int_(i)]);
    return X;
}

py::object corput_path_via_helpers(py::handle self, py::object np) {
    py::object bound = py::int_(10);
    const Py_ssize_t nx = limit_rows(self);
    py::object base;
    for (;;) {
        py::object primes = attr_of(self, "primes_from_2_to")(bound);
        base = primes[py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(nx).ptr(), nullptr))];
        if (PyObject_Length(base.ptr()) == nx) break;
        if (PyErr_Occurred()) throw py::error_already_set();
        bound = checked(PyNumber_Add(bound.ptr(), py::int_(1000).ptr()));
    }
    py::list columns;
    for (py::handle b : base) {
        py::object count = checked(PyNumber_Add(attr_of(self, "n_s").ptr(), py::int_(1).ptr()));
        columns.append(attr_of(self, "van_der_corput")(count, b));
    }
    py::object X = np.attr("stack")(columns, py::arg("axis") = -1);
    return X[py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), nullptr, nullptr))];
}

py::object h_generate_samples(const zv::Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    const bool digit_path = truth(attr_of(self, "ishammersley"));
    py::object X;
    if (digit_path && !(own_method(self, "prime_generator", h_prime_generator) &&
                        own_method(self, "data_sequencing", h_data_sequencing) &&
                        own_method(self, "base_conv", h_base_conv) && own_method(self, "pb_to_dec", h_pb_to_dec))) {
        X = digit_path_via_helpers(self, np);
    } else if (!digit_path && !(own_method(self, "primes_from_2_to", h_primes_from_2_to) &&
                                own_method(self, "van_der_corput", h_van_der_corput))) {
        X = corput_path_via_helpers(self, np);
    } else if (digit_path) {
        const Py_ssize_t nx = limit_rows(self);
        std::vector<std::int64_t> P = zv_halton::first_primes(nx);
        py::array A = np.attr("zeros")(py::make_tuple(attr_of(self, "n_s"), nx));
        return fill_and_map(P, 0, TermRule::exact_power, A, limits_of(np, attr_of(self, "var_limits")));
    } else {
        const Py_ssize_t nx = limit_rows(self);
        if (nx <= 0) {
            // No variables: nothing to stack, and NumPy says so.
            np.attr("stack")(py::list(), py::arg("axis") = -1);
            throw py::value_error("need at least one array to stack");
        }
        std::vector<std::int64_t> P = zv_halton::first_primes(nx);
        // Indices 1 .. n_s (the design drops index 0).
        py::object count = as_index(checked(PyNumber_Add(attr_of(self, "n_s").ptr(), py::int_(1).ptr())));
        int overflow = 0;
        long long total = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        if (total == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow > 0) throw py::value_error("n_s is too large for a Halton design");
        const long long rows = (overflow < 0 || total <= 1) ? 0 : total - 1;
        py::array A = np.attr("empty")(py::make_tuple(rows, nx));
        return fill_and_map(P, 1, TermRule::float_product, A, limits_of(np, attr_of(self, "var_limits")));
    }
    return to_limits(limits_of(np, attr_of(self, "var_limits")), X);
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
    b.method("methods", {"self"}, nothing);
    b.method("utilities", {"self"}, nothing);
    b.method("set_options", {"self"}, nothing);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
}

}  // namespace zv_samplers
