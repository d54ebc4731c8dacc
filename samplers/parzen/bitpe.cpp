// BiTPE: kernels fitted on the value-ranked good and bad points; proposals
// drawn around good points and kept when their good-to-bad density ratio
// exceeds 1 (or the best one when none does).
//
// A proposal call makes, per candidate, a fresh generator, one weighted
// choice of a base point, one noise draw per good kernel and two density sums
// over every good and bad point.  When every kernel is the library's own and
// no method on the way has been replaced, the whole loop runs here: the
// generators and the choice follow NumPy's algorithms, the noise of a run of
// candidates comes from each kernel in one call (the draws its single calls
// would make, in the same order), and the densities come from the native
// kernel core.  Otherwise every candidate goes through the methods as they
// stand.  Both give the same points.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "samplers/framework/classes.h"
#include "samplers/framework/common.h"
#include "samplers/framework/random_core.h"
#include "samplers/parzen/parzen_core.h"
#include "samplers/parzen/parzen_glue.h"

namespace zv_parzen {

using zv::Call;
namespace core = zv::parzen;

namespace {

constexpr const char* kBiTPEKey = "parzen.BiTPE";
constexpr const char* kUnknownKernel = "Unknown kernel type. Switched to the default Gaussian kernel.";

py::object bitpe_class(const Call& c) {
    py::object priv = zv::module_private(c.globals);
    if (!priv.is_none()) {
        PyObject* cls = PyDict_GetItemString(priv.ptr(), kBiTPEKey);
        if (cls) return py::reinterpret_borrow<py::object>(cls);
    }
    return c.g("BiTPE");
}


Py_ssize_t ndim_of_array(py::handle a) { return py::reinterpret_borrow<py::array>(a).ndim(); }

// ---------------------------------------------------------------------------
// Construction and kernels
// ---------------------------------------------------------------------------

py::object bitpe_init(const Call& c) {
    py::handle self = c[0], good_data = c[1], good_f_values = c[2], bad_data = c[3], bad_f_values = c[4],
               kernel_type = c[5], n_r = c[6], vlim = c[7], bw_method = c[8], seed = c[9], weights = c[10],
               gamma = c[12], n_reduced_dims = c[13], reduction_method = c[14];
    py::object h = py::reinterpret_borrow<py::object>(c[11]);
    py::object base = zv::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                             bitpe_class(c).ptr(), self.ptr(), nullptr));
    call_kw(zv::attr_of(base, "__init__"), {{"good_data", good_data},
                                            {"good_f_values", good_f_values},
                                            {"bad_data", bad_data},
                                            {"bad_f_values", bad_f_values},
                                            {"kernel_type", kernel_type},
                                            {"n_r", n_r},
                                            {"vlim", vlim},
                                            {"seed", seed},
                                            {"gamma", gamma},
                                            {"n_reduced_dims", n_reduced_dims},
                                            {"reduction_method", reduction_method}});
    if (zv::truth(zv::attr_of(self, "_space_reduced")) && !h.is_none()) h = zv::item(h, zv::slice(Py_None, zv::attr_of(self, "n_d")));
    py::object calculate_bw = h.is_none() ? py::object(py::bool_(true)) : zv::attr_of(self, "_space_reduced");
    call_kw(zv::attr_of(self, "_rank_data_and_initialize_kernels"),
            {{"weights", weights}, {"bw_method", bw_method}, {"h", h}, {"calculate_bw", calculate_bw}});
    return py::none();
}

py::object rank_and_build(const Call& c) {
    py::handle self = c[0], bw_method = c[1], h = c[2], calculate_bw = c[4];
    // c[3], the weights, is accepted and never read: every kernel gets None.
    py::object np = c.g("np");
    zv::set_attr(self, "good_obs",
                 zv::item(zv::attr_of(self, "good_data"), np.attr("argsort")(zv::attr_of(self, "good_f_values"))));
    zv::set_attr(self, "bad_obs",
                 zv::item(zv::attr_of(self, "bad_data"), np.attr("argsort")(zv::attr_of(self, "bad_f_values"))));
    zv::set_attr(self, "_weights", py::none());
    zv::set_attr(self, "good_kernel", py::list());
    zv::set_attr(self, "bad_kernel", py::list());
    py::object keys = zv::attr_of(zv::attr_of(self, "kernels"), "keys")();
    zv::for_each(keys, [&](py::object name) {
        py::object K = zv::attr_of(zv::attr_of(self, "kernel_funcs"), "get")(name);
        if (K.is_none()) {
            zv_samplers::record(self, 1, kUnknownKernel);
            K = c.g("Gaussian");
        }
        for (const char* side : {"good", "bad"}) {
            const std::string obs = std::string(side) + "_obs", list = std::string(side) + "_kernel";
            py::object kern = call_kw(K, {{"data", zv::attr_of(self, obs.c_str())},
                                          {"weights", zv::attr_of(self, "_weights")},
                                          {"bw_method", bw_method},
                                          {"h", h},
                                          {"calculate_bw", calculate_bw}});
            zv::attr_of(zv::attr_of(self, list.c_str()), "append")(kern);
            py::object last = zv::item(zv::attr_of(self, list.c_str()), -1);
            call(zv::attr_of(self, "_finalize_kernel_covariance"), py::make_tuple(last),
                 {{"calculate_bw", calculate_bw}});
        }
    });
    return py::none();
}

py::object finalize_covariance(const Call& c) {
    py::handle self = c[0], kernel = c[1], calculate_bw = c[2];
    if (zv::truth(zv::attr_of(self, "_space_reduced"))) {
        for (const char* name : {"_cov", "_inv_cov", "_data_cov", "_data_inv_cov"}) zv::set_attr(kernel, name, py::none());
    } else if (zv::truth(calculate_bw)) {
        zv::attr_of(kernel, "_calc_covariance")();
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Proposals
// ---------------------------------------------------------------------------

// Kernels whose bandwidth is computed are re-tuned; a tuning that fails with
// an ordinary exception is recorded and passed over.
void tune_kernels(py::handle self) {
    py::object good = zv::attr_of(self, "good_kernel"), bad = zv::attr_of(self, "bad_kernel");
    auto tune = [&](py::object k) {
        if (!zv::truth(zv::attr_of(k, "calculate_bw"))) return;
        try {
            zv::attr_of(k, "tune_bw")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            const std::string text = py::str(e.value());
            zv_samplers::record(self, 2, "Bandwidth tuning failed: " + text);
        }
    };
    zv::for_each(good, tune);
    zv::for_each(bad, tune);
}

// What every proposal call settles before its first candidate.
struct Setup {
    long long n = 0;      // candidates to draw
    py::object s;         // base seed of the draws
    py::object limits;    // limits of the draw
    py::object scale;     // 1.0, a float, or (full space) a list of floats
    bool scale_list = false;
    Py_ssize_t n_good = 0;  // len(good_data), fixed for the whole call
};

// The words of the integer seed s + j, as SeedSequence splits them.
class Seeds {
public:
    Seeds(py::handle s, long long n) : s_(py::reinterpret_borrow<py::object>(s)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(s.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0 && v >= 0 && static_cast<unsigned long long>(v) <=
                                           std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(n)) {
            small_ = true;
            base_ = static_cast<std::uint64_t>(v);
        }
    }
    // Raises NumPy's ValueError for a negative seed.
    void words(long long j, std::vector<std::uint32_t>& out) const {
        if (small_) {
            out = zv::rnd::entropy_words(base_ + static_cast<std::uint64_t>(j));
            return;
        }
        py::object v = zv::add(py::int_(j), s_);
        zv::seed_entropy(v, out);
    }

private:
    py::object s_;
    bool small_ = false;
    std::uint64_t base_ = 0;
};

// An int (or bool) whose sum with a candidate index is plain integer
// addition; an int subclass may add in its own way.
bool plain_int(py::handle s) { return PyLong_CheckExact(s.ptr()) || PyBool_Check(s.ptr()); }

// Base-point probabilities by stored row order, as a cumulative table.
std::vector<double> rank_cdf(std::size_t n) {
    std::vector<double> p(n), cdf(n);
    core::rank_probabilities(n, p.data());
    if (n) zv::rnd::choice_cdf(p.data(), n, cdf.data());
    return cdf;
}

// ---------------------------------------------------------------------------
// Every candidate through the methods as they stand
// ---------------------------------------------------------------------------

struct Kept {
    py::list accepted;
    py::object best = py::none();
};

py::object table_weights(py::handle self) {
    py::object table = zv::attr_of(self, "kernels");
    py::list w;
    zv::for_each(zv::attr_of(table, "keys")(), [&](py::object key) { w.append(zv::item(table, key)); });
    return std::move(w);
}

void each_candidate(const Call& c, py::handle self, const Setup& st, Kept& kept) {
    py::object np = c.g("np");
    const bool int_seed = plain_int(st.s);
    const Seeds seeds(int_seed ? st.s : py::object(py::int_(0)), st.n);
    std::vector<double> cdf;
    py::object p;  // NumPy's probabilities, made when NumPy draws a base point
    // The base point natively only while NumPy is NumPy: a generator factory
    // a caller has put in its place makes the draws.
    const bool own_numpy = numpy_as_imported(c);
    std::vector<std::uint32_t> words;
    double best_score = -std::numeric_limits<double>::infinity();
    for (long long j = 0; j < st.n; ++j) {
        zv::check_signals();
        py::object base;
        py::object good_data = zv::attr_of(self, "good_data");
        if (own_numpy && int_seed && st.n_good > 0 && numeric_array(good_data) && ndim_of_array(good_data) == 2 &&
            zv::length(good_data) == st.n_good) {
            seeds.words(j, words);
            if (cdf.empty()) cdf = rank_cdf(static_cast<std::size_t>(st.n_good));
            const double u = zv::rnd::first_generator_double(words);
            const std::size_t idx = zv::rnd::searchsorted_right(cdf.data(), cdf.size(), u);
            py::list at;
            at.append(idx);
            py::object rows = call(zv::attr_of(np.attr("asarray")(good_data), "take"), py::make_tuple(at),
                                   {{"axis", py::int_(0)}});
            base = zv::item(rows, 0);
        } else {
            py::object rng = call_kw(zv::attr_of(np.attr("random"), "default_rng"), {{"seed", zv::add(py::int_(j), st.s)}});
            if (!p) {
                p = call(np.attr("arange"), py::make_tuple(1, st.n_good + 1), {{"dtype", float_type()}});
                p = zv::div(p, np.attr("sum")(p));
            }
            base = zv::item(call(zv::attr_of(rng, "choice"), py::make_tuple(good_data), {{"p", p}, {"size", py::int_(1)}}), 0);
        }
        py::object cand = call_kw(zv::attr_of(self, "kde_resample"), {{"ks", zv::attr_of(self, "good_kernel")},
                                                                     {"weights", table_weights(self)},
                                                                     {"base_point", base},
                                                                     {"vlim", st.limits},
                                                                     {"scale", st.scale}});
        py::object g = zv::attr_of(self, "_get_density")(zv::attr_of(self, "good_kernel"), cand, zv::attr_of(self, "good_obs"));
        py::object b = zv::attr_of(self, "_get_density")(zv::attr_of(self, "bad_kernel"), cand, zv::attr_of(self, "bad_obs"));
        const double score = numpy_score(c, g, b);
        if (score > 1.0) kept.accepted.append(cand);
        if (score > best_score) {
            best_score = score;
            kept.best = cand;
        }
    }
}


// ---------------------------------------------------------------------------
// The whole loop natively, for the library's own kernels
// ---------------------------------------------------------------------------

// A numeric point set as a checked float64 matrix.
struct Points {
    zv::F64 a;
    std::size_t rows = 0, cols = 0;
    bool finite = true;
    std::vector<double> lo, hi;  // per column, when finite
};

// False when `obj` is not a numeric matrix (with `cols` columns, if given).
bool as_points(py::handle obj, std::size_t cols, Points& out) {
    if (!numeric_array(obj) || ndim_of_array(obj) != 2) return false;
    out.a = zv::as_f64(obj);
    out.rows = static_cast<std::size_t>(out.a.shape[0]);
    out.cols = static_cast<std::size_t>(out.a.shape[1]);
    if (cols && out.cols != cols) return false;
    out.finite = core::all_finite(out.a.data, out.rows * out.cols);
    if (out.finite && out.rows) {
        out.lo.assign(out.a.data, out.a.data + out.cols);
        out.hi = out.lo;
        for (std::size_t r = 1; r < out.rows; ++r)
            for (std::size_t j = 0; j < out.cols; ++j) {
                const double v = out.a.data[r * out.cols + j];
                out.lo[j] = std::min(out.lo[j], v);
                out.hi[j] = std::max(out.hi[j], v);
            }
    }
    return true;
}

// True when a row of finite points minus the finite candidate exceeds the
// doubles somewhere: NumPy reports that overflow when it subtracts.  The
// difference is monotone in the row, so the column extremes decide.
bool differences_overflow(const Points& V, const double* cand) {
    for (std::size_t j = 0; j < V.lo.size(); ++j)
        if (!std::isfinite(V.hi[j] - cand[j]) || !std::isfinite(V.lo[j] - cand[j])) return true;
    return false;
}

// A kernel of a density sum: evaluated natively once its arguments are in
// hand, or through its Python methods when they are not what the core takes.
struct DensityKernel {
    py::object obj;
    enum { unknown, native, python } how = unknown;
    NativeKernel nk;
};

struct DensitySum {
    std::vector<DensityKernel> kernels;
    Points V;
    std::vector<double> K, scratch;
};

// The density at `cand` as the class-level density gives it for these
// kernels and points (its guards first, then one row of values per kernel).
// The native rows tick `stop` with their work.
double density(const Call& c, const Library& lib, DensitySum& sum, const double* cand, std::size_t d,
               zv::StopCheck& stop) {
    const std::size_t L = sum.kernels.size(), n = sum.V.rows;
    if (L == 0 || n == 0) return 0.0;
    if (!core::all_finite(cand, d) || !sum.V.finite) return 0.0;
    sum.K.resize(L * n);
    py::object D;
    zv::F64 dv;
    const double* rows = sum.V.a.data;
    const double* center = cand;
    if (differences_overflow(sum.V, cand)) {
        // The differences by NumPy's own subtraction, which reports the
        // overflow (or raises, as NumPy's error state says).
        zv::F64 cv = zv::new_f64({static_cast<Py_ssize_t>(d)});
        std::copy(cand, cand + d, cv.data);
        D = zv::sub(sum.V.a.owner, cv.owner);
        dv = zv::f64_view(D, {static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(d)}, false, "differences");
        rows = dv.data;
        center = nullptr;
    }
    for (std::size_t i = 0; i < L; ++i) {
        DensityKernel& k = sum.kernels[i];
        double* row = sum.K.data() + i * n;
        if (k.how == DensityKernel::unknown)
            k.how = fetch_native(lib, k.obj, d, k.nk) ? DensityKernel::native : DensityKernel::python;
        if (k.how == DensityKernel::native) {
            core::kernel_row(k.nk.kind, k.nk.g, rows, n, d, center, row, &stop);
            zv::raise_if_stopped(stop);
            continue;
        }
        if (!D) {
            zv::F64 m = zv::new_f64({static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(d)});
            for (std::size_t r = 0; r < n; ++r)
                for (std::size_t j = 0; j < d; ++j) m.data[r * d + j] = sum.V.a.data[r * d + j] - cand[j];
            D = m.owner;
        }
        python_row(c, k.obj, D, n, row);
    }
    return mixture_mean(c, sum.K, L, n);
}

// Bounds on that density: exact (lo == hi) when a guard decides it or a
// kernel is not the Gaussian product kernel evaluated natively, else from the
// one-exponential values.
struct Bounds {
    double lo = 0.0, hi = 0.0;
    bool exact = true;
};

Bounds bounded_density(const Call& c, const Library& lib, DensitySum& sum, const double* cand, std::size_t d,
                       zv::StopCheck& stop) {
    Bounds out;
    const std::size_t L = sum.kernels.size(), n = sum.V.rows;
    if (L == 0 || n == 0 || !core::all_finite(cand, d) || !sum.V.finite) return out;
    bool gaussian = !differences_overflow(sum.V, cand);
    for (DensityKernel& k : sum.kernels) {
        if (k.how == DensityKernel::unknown)
            k.how = fetch_native(lib, k.obj, d, k.nk) ? DensityKernel::native : DensityKernel::python;
        gaussian = gaussian && k.how == DensityKernel::native && k.nk.kind == zv_kernels::GAUSSIAN;
    }
    if (gaussian) {
        sum.K.resize(L * n);
        sum.scratch.resize(n);
        double rho = 0.0, approx = 0.0;
        for (std::size_t i = 0; i < L && rho >= 0.0; ++i) {
            const double r =
                core::gaussian_row_bounded(sum.kernels[i].nk.g, sum.V.a.data, n, d, cand, sum.K.data() + i * n, &stop);
            zv::raise_if_stopped(stop);
            rho = r < 0.0 ? -1.0 : std::max(rho, r);
        }
        if (rho >= 0.0 && core::mixture_mean(sum.K.data(), L, n, sum.scratch.data(), approx) &&
            core::density_bounds(approx, rho, L, n, out.lo, out.hi)) {
            out.exact = false;
            return out;
        }
    }
    out.lo = out.hi = density(c, lib, sum, cand, d, stop);
    return out;
}

// A good kernel that adds noise: its generator's state before a run of
// candidates, and the noise it drew for the run.
struct NoiseKernel {
    py::object obj, bitgen, state;
    zv::F64 noise;
    std::size_t dims = 0;
};

// Puts the generators back where the single draws of `count` candidates
// would have left them.  Runs while a failure is on its way to the caller,
// which sees that failure whatever happens here.
// The first `restore` generators go back to their state before the run; the
// first `redraw` of them then draw `count` candidates' noise again.
void rewind(std::vector<NoiseKernel>& nks, std::size_t restore, std::size_t redraw,
            std::size_t count) {
    try {
        for (std::size_t q = 0; q < restore; ++q) zv::set_attr(nks[q].bitgen, "state", nks[q].state);
        if (count)
            for (std::size_t q = 0; q < redraw; ++q) zv::attr_of(nks[q].obj, "_sample_noises")(count);
    } catch (py::error_already_set&) {
    }
}

// The candidate through NumPy's own steps, from the noise already drawn: for
// the rare values where NumPy warns or where the sign of a clipped zero
// depends on NumPy's memory walk.
void numpy_draw(const Call& c, const double* base, std::size_t d, const std::vector<std::vector<double>>& fitted,
                const std::vector<py::object>& wf, const Setup& st, double* cand) {
    py::object np = c.g("np");
    const auto dn = static_cast<Py_ssize_t>(d);
    zv::F64 b = zv::new_f64({dn});
    std::copy(base, base + d, b.data);
    py::object acc = call(np.attr("zeros"), py::make_tuple(dn), {{"dtype", float_type()}});
    for (std::size_t q = 0; q < fitted.size(); ++q) {
        zv::F64 z = zv::new_f64({dn});
        std::copy(fitted[q].begin(), fitted[q].end(), z.data);
        acc = zv::iadd(acc, zv::mul(z.owner, wf[q]));
    }
    py::object t = st.scale_list ? zv::mul(acc, call(np.attr("array"), py::make_tuple(st.scale), {{"dtype", float_type()}}))
                                 : zv::mul(acc, st.scale);
    py::object all = zv::slice_all();
    py::object r = np.attr("clip")(zv::add(b.owner, t), zv::item(st.limits, py::make_tuple(all, 0)),
                                   zv::item(st.limits, py::make_tuple(all, 1)));
    zv::F64 v = zv::f64_view(r, {dn}, false, "candidate");
    std::copy(v.data, v.data + d, cand);
}

// True when no class from type(self) up to BiTPE defines one of the names
// the native loop reads once per call (or a hook on attribute reads): reading
// each once is then what reading it per candidate gives.
bool reads_plain_state(const Call& c, py::handle self) {
    static constexpr const char* kRead[] = {"good_kernel", "bad_kernel", "kernels", "good_data", "good_obs",
                                            "bad_obs", "__getattribute__", "__getattr__"};
    py::object bitpe = bitpe_class(c);
    PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* cls = PyTuple_GET_ITEM(mro, i);
        if (cls == bitpe.ptr()) return true;
        PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
        if (!dict) return false;
        for (const char* name : kRead) {
            PyObject* v = PyDict_GetItemString(dict, name);
            if (v) return false;
        }
    }
    return false;
}

// Runs the proposal loop natively when everything it touches is the
// library's own and plain; false (nothing done) otherwise.  `rows` receives
// the kept candidates, each of `d` entries.
bool native_loop(const Call& c, py::handle self, const Setup& st, std::vector<double>& rows, std::size_t& d) {
    if (st.n <= 0 || !plain_int(st.s)) return false;
    // NumPy as imported, reporting what the native steps report.
    if (!numpy_as_imported(c) || !underflow_ignored(c)) return false;
    if (!zv::runs_body(self, "kde_resample", kde_resample_body) || !zv::runs_body(self, "_get_density", get_density_body))
        return false;
    if (!reads_plain_state(c, self)) return false;
    const Library lib = library(c);
    if (!lib.usable()) return false;

    py::object good = zv::attr_of(self, "good_kernel"), bad = zv::attr_of(self, "bad_kernel");
    py::object table = zv::attr_of(self, "kernels");
    if (!PyList_CheckExact(good.ptr()) || !PyList_CheckExact(bad.ptr()) || !PyDict_CheckExact(table.ptr())) return false;
    // Mixture weights whose float() is plain arithmetic.
    std::vector<double> w;
    std::vector<py::object> wf;
    {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
            double v;
            if (PyFloat_CheckExact(value)) {
                v = PyFloat_AS_DOUBLE(value);
            } else if (PyLong_CheckExact(value) || PyBool_Check(value)) {
                v = PyLong_AsDouble(value);
                if (v == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return false;
                }
            } else {
                return false;
            }
            w.push_back(v);
            wf.push_back(py::float_(v));
        }
    }
    const std::size_t Lg = static_cast<std::size_t>(PyList_GET_SIZE(good.ptr()));
    const std::size_t Lz = std::min(Lg, w.size());
    w.resize(Lz);
    wf.resize(Lz);

    std::vector<NoiseKernel> nks(Lz);
    DensitySum good_sum, bad_sum;
    for (std::size_t i = 0; i < Lg; ++i) {
        py::object k = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(good.ptr(), static_cast<Py_ssize_t>(i)));
        if (!is_library_kernel(lib, k, i < Lz ? (kEval | kNoise) : kEval)) return false;
        good_sum.kernels.emplace_back();
        good_sum.kernels.back().obj = k;
        if (i < Lz) {
            nks[i].obj = k;
            nks[i].bitgen = zv::attr_of(zv::attr_of(k, "rng"), "bit_generator");
            // Runs of draws per kernel keep each generator's order only when
            // no two kernels share one.
            for (std::size_t q = 0; q < i; ++q)
                if (nks[q].bitgen.is(nks[i].bitgen)) return false;
        }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bad.ptr()); ++i) {
        py::object k = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(bad.ptr(), i));
        if (!is_library_kernel(lib, k, kEval)) return false;
        bad_sum.kernels.emplace_back();
        bad_sum.kernels.back().obj = k;
    }

    Points gd;
    if (!as_points(zv::attr_of(self, "good_data"), 0, gd)) return false;
    d = gd.cols;
    if (d == 0 || gd.rows == 0 || static_cast<Py_ssize_t>(gd.rows) != st.n_good) return false;
    if (!as_points(zv::attr_of(self, "good_obs"), d, good_sum.V) || !as_points(zv::attr_of(self, "bad_obs"), d, bad_sum.V))
        return false;

    // Limits: one row per dimension, or one row for all, of a type that
    // clips a float64 candidate into float64 (not extended precision).
    if (Py_TYPE(st.limits.ptr()) != Py_TYPE(py::array().ptr()) || !numeric_array(st.limits) ||
        ndim_of_array(st.limits) != 2 || py::reinterpret_borrow<py::array>(st.limits).dtype().itemsize() > 8)
        return false;
    zv::F64 lim = zv::as_f64(st.limits);
    const auto lim_rows = static_cast<std::size_t>(lim.shape[0]), lim_cols = static_cast<std::size_t>(lim.shape[1]);
    if (lim_cols < 2 || (lim_rows != 1 && lim_rows != d)) return false;
    std::vector<double> lo(lim_rows), hi(lim_rows);
    for (std::size_t r = 0; r < lim_rows; ++r) {
        lo[r] = lim.data[r * lim_cols];
        hi[r] = lim.data[r * lim_cols + 1];
    }
    // Scale: one factor, or (a list) one per dimension.
    std::vector<double> scale;
    if (st.scale_list) {
        const Py_ssize_t m = PyList_GET_SIZE(st.scale.ptr());
        if (m != 1 && m != static_cast<Py_ssize_t>(d)) return false;
        for (Py_ssize_t i = 0; i < m; ++i) scale.push_back(zv::to_double(PyList_GET_ITEM(st.scale.ptr(), i)));
    } else {
        scale.push_back(zv::to_double(st.scale));
    }

    // Ready: from here on only the library's code and NumPy run.
    const std::size_t N = gd.rows;
    const std::vector<double> cdf = rank_cdf(N);
    const Seeds seeds(st.s, st.n);
    // One check for the whole loop: the density rows tick it with their own
    // work (d * d per point when whitening), each candidate with the rest of
    // its work (its draw, the sums over the kernel values).
    zv::StopCheck stop = zv::signal_stop();
    const std::size_t points = good_sum.V.rows * Lg + bad_sum.V.rows * bad_sum.kernels.size();
    const std::uint64_t work = static_cast<std::uint64_t>(Lz + 4) * d + 2 * static_cast<std::uint64_t>(points) + 64;
    // Runs of candidates share one noise call per kernel; a run is kept
    // short enough for its noise to stay small.
    const std::size_t per_run = std::max<std::size_t>(1, std::min<std::size_t>(256, (std::size_t{1} << 20) / (d * (Lz + 1))));

    std::vector<std::size_t> idx;
    std::vector<std::uint32_t> words;
    std::vector<std::vector<double>> fitted(Lz, std::vector<double>(d));
    std::vector<const double*> fptr(Lz);
    std::vector<double> acc(d), cand(d), best;
    double best_score = -std::numeric_limits<double>::infinity();
    bool kept_any = false;

    for (long long j0 = 0; j0 < st.n;) {
        const std::size_t run = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(per_run), st.n - j0));
        // Base points (a negative seed is refused here, before any draw).
        idx.resize(run);
        for (std::size_t t = 0; t < run; ++t) {
            seeds.words(j0 + static_cast<long long>(t), words);
            idx[t] = zv::rnd::searchsorted_right(cdf.data(), N, zv::rnd::first_generator_double(words));
        }
        // Noise for the run, kernel by kernel.
        for (auto& nk : nks) nk.state = run > 1 ? zv::attr_of(nk.bitgen, "state") : py::object();
        std::size_t q = 0;
        try {
            for (; q < Lz; ++q) {
                py::object arr = zv::attr_of(nks[q].obj, "_sample_noises")(py::int_(run));
                nks[q].noise = zv::as_f64(arr);
                if (nks[q].noise.shape.size() != 2 || static_cast<std::size_t>(nks[q].noise.shape[0]) != run)
                    zv::raise(PyExc_ValueError, "kernel noise must have one row per candidate");
                nks[q].dims = static_cast<std::size_t>(nks[q].noise.shape[1]);
            }
        } catch (...) {
            // Single draws would have stopped at this kernel, one candidate in.
            if (run > 1) rewind(nks, std::min(q + 1, Lz), q, 1);
            throw;
        }
        std::size_t consumed = 0;
        try {
            for (std::size_t t = 0; t < run; ++t) {
                consumed = t + 1;  // candidate t has drawn its noise
                if (stop.tick(work)) zv::raise_if_stopped(stop);
                const double* base = gd.a.data + idx[t] * d;
                for (std::size_t k = 0; k < Lz; ++k) {
                    core::fit_noise(nks[k].noise.data + t * nks[k].dims, nks[k].dims, d, fitted[k].data());
                    fptr[k] = fitted[k].data();
                }
                if (!core::mixture_draw(base, d, fptr.data(), w.data(), Lz, scale.data(), scale.size(), lo.data(),
                                        hi.data(), lim_rows, acc.data(), cand.data()))
                    numpy_draw(c, base, d, fitted, wf, st, cand.data());
                // The score decides twice: `score > 1` keeps the candidate,
                // and while nothing is kept, `score > best` makes it the best.
                // Bounds settle almost all of these tests; the exact sums
                // are made only for a test the bounds leave open.
                Bounds g = bounded_density(c, lib, good_sum, cand.data(), d, stop);
                Bounds b = bounded_density(c, lib, bad_sum, cand.data(), d, stop);
                double score = 0.0;
                bool known = false;
                auto exact_score = [&]() {
                    if (known) return;
                    if (!g.exact) g.lo = g.hi = density(c, lib, good_sum, cand.data(), d, stop);
                    if (!b.exact) b.lo = b.hi = density(c, lib, bad_sum, cand.data(), d, stop);
                    g.exact = b.exact = true;
                    score = core::ratio_score(g.lo, b.lo);
                    if (!std::isfinite(score)) score = numpy_score(c, py::float_(g.lo), py::float_(b.lo));
                    known = true;
                };
                double lo = 0.0, hi = 0.0;
                if (g.exact && b.exact) {
                    exact_score();
                } else {
                    core::score_bounds(g.lo, g.hi, b.lo, b.hi, lo, hi);
                    // An unbounded score may overflow, which NumPy reports.
                    if (!(lo <= hi) || (lo <= 1.0 && hi > 1.0) || !std::isfinite(hi)) exact_score();
                }
                const bool keep = known ? score > 1.0 : lo > 1.0;
                if (keep) {
                    rows.insert(rows.end(), cand.begin(), cand.end());
                    kept_any = true;
                } else if (!kept_any) {
                    // Only the best of a call that keeps nothing is returned.
                    if (!known && hi > best_score) exact_score();
                    if (known && score > best_score) {
                        best_score = score;
                        best = cand;
                    }
                }
            }
        } catch (...) {
            if (run > 1 && consumed < run) rewind(nks, Lz, Lz, consumed);
            throw;
        }
        j0 += static_cast<long long>(run);
    }
    if (rows.empty() && !best.empty()) rows = best;
    return true;
}

// ---------------------------------------------------------------------------

py::object suggest(const Call& c) {
    py::handle self = c[0], size = c[1], seed = c[2], scale_arg = c[3];
    py::object np = c.g("np");
    tune_kernels(self);

    Setup st;
    py::object n_obj = size.is_none() ? zv::attr_of(self, "n_r") : zv::steal(PyNumber_Long(size.ptr()));
    if (scale_arg.is_none()) {
        st.scale = py::float_(1.0);
    } else if (PyList_Check(scale_arg.ptr())) {
        py::list each;
        zv::for_each(scale_arg, [&](py::object v) { each.append(zv::steal(PyNumber_Float(v.ptr()))); });
        st.scale = each;
        st.scale_list = true;
    } else {
        st.scale = zv::steal(PyNumber_Float(scale_arg.ptr()));
    }
    if (zv::truth(zv::attr_of(self, "_space_reduced"))) {
        if (st.scale_list) {
            st.scale = zv::steal(PyNumber_Float(np.attr("mean")(st.scale).ptr()));
            st.scale_list = false;
        }
        py::object lo = call(zv::attr_of(zv::attr_of(self, "good_data"), "min"), py::tuple(), {{"axis", py::int_(0)}});
        py::object hi = call(zv::attr_of(zv::attr_of(self, "good_data"), "max"), py::tuple(), {{"axis", py::int_(0)}});
        py::list both;
        both.append(lo);
        both.append(hi);
        st.limits = np.attr("column_stack")(both);
    } else {
        st.limits = zv::attr_of(self, "var_limits");
    }
    if (seed.is_none()) {
        st.s = zv::add(zv::attr_of(self, "seed"), zv::attr_of(self, "_resample_calls"));
        zv::set_attr(self, "_resample_calls", zv::add(zv::attr_of(self, "_resample_calls"), py::int_(1)));
    } else {
        st.s = py::reinterpret_borrow<py::object>(seed);
    }
    st.n_good = zv::length(zv::attr_of(self, "good_data"));
    st.n = zv::range_count(n_obj);

    py::object samples;
    std::vector<double> rows;
    std::size_t d = 0;
    if (native_loop(c, self, st, rows, d)) {
        if (rows.empty()) {
            samples = np.attr("asarray")(py::list());
        } else {
            zv::F64 m = zv::new_f64({static_cast<Py_ssize_t>(rows.size() / d), static_cast<Py_ssize_t>(d)});
            std::copy(rows.begin(), rows.end(), m.data);
            samples = m.owner;
        }
    } else {
        Kept kept;
        if (st.n > 0) each_candidate(c, self, st, kept);
        if (PyList_GET_SIZE(kept.accepted.ptr()) == 0 && !kept.best.is_none()) kept.accepted.append(kept.best);
        samples = np.attr("asarray")(kept.accepted);
    }
    if (zv::truth(zv::attr_of(self, "_space_reduced"))) {
        return call_kw(zv::attr_of(c.g("Reducers"), "project"), {{"original_data", zv::attr_of(self, "_all_data")},
                                                                 {"samples", samples},
                                                                 {"vlim", zv::attr_of(self, "var_limits")},
                                                                 {"nd", zv::attr_of(self, "_n_d_orig")},
                                                                 {"n_components", zv::attr_of(self, "_n_reduced_dims")},
                                                                 {"method", zv::attr_of(self, "_reduction_method")}});
    }
    return samples;
}

}  // namespace
}  // namespace zv_parzen

namespace zv_samplers {

void add_BiTPE(py::handle g) {
    using namespace zv_parzen;
    // The default bandwidth rule is read as each method is made.
    auto scott = [&]() {
        py::object tm = py::reinterpret_borrow<py::dict>(g)["TUNING_METHOD"];
        return zv::attr_of(zv::attr_of(tm, "SCOTT"), "name");
    };
    zv::ClassBuilder b(g, "BiTPE");
    b.method("__init__",
             {"self", "good_data", "good_f_values", "bad_data", "bad_f_values", "kernel_type", "n_r", "vlim",
              "bw_method", "seed", "weights", "h", "gamma", "n_reduced_dims", "reduction_method"},
             bitpe_init, py::make_tuple(py::none(), 0, py::none(), scott(), 10000, py::none(), py::none(), 0.25, 3, "pca"));
    b.method("_rank_data_and_initialize_kernels", {"self", "bw_method", "h", "weights", "calculate_bw"}, rank_and_build,
             py::make_tuple(scott(), py::none(), py::none(), true));
    b.method("_finalize_kernel_covariance", {"self", "kernel", "calculate_bw"}, finalize_covariance);
    b.method("_suggest", {"self", "size", "seed", "scale"}, suggest, py::make_tuple(py::none(), py::none(), py::none()));
    py::object cls = b.create_and_bind(zv::bases_from(g, {"TPE"}));
    py::object priv = zv::module_private(g);
    if (!priv.is_none() && PyDict_SetItemString(priv.ptr(), kBiTPEKey, cls.ptr()) < 0) throw py::error_already_set();
}

}  // namespace zv_samplers
