// BayesianActiveSampling: splits evaluated points into training and test
// sets, weighs pairs of points with its combined kernel, fits an ensemble of
// surrogate models on it and proposes points by trust-weighted expected
// improvement.
//
// The bodies follow the sampler's algorithm statement by statement through
// the interpreter's protocols, with the names they use looked up in the
// module namespace when they run.  Only the surrogate models' per-pair
// kernel evaluations go native (fast_models.h), where they give the same
// results.
#include <string>

#include "binding/zv_glue.h"
#include "samplers/bayesian/fast_models.h"
#include "samplers/framework/classes.h"
#include "samplers/framework/common.h"

namespace zv_bayes {
namespace {

using zv::Call;

// The constructor raises these texts through fail. kFewPoints is raised when data has fewer than
// five rows, which includes 1-D data, since atleast_2d turns it into a single row.
const char* const kFewPoints =
    "`data` passed in to the `activeSampling` constructor should include multiple sample points, at least five "
    "sample points.";
const char* const kWeightsNdim =
    "`weights` passed in to the `activeSampling` constructor should be on-diemsional vector.";
const char* const kWeightsSize =
    "`weights` passed in to the `activeSampling` constructor should have the same size of the input `data` array.";
// The training rows' share of the weights is what each kernel object gets.
const char* const kTrainingWeights =
    "`weights` passed in to the `activeSampling` constructor should give the training points a positive, finite "
    "total weight.";
const char* const kUnknownKernel = "Unknown kernel type. Switched to the default Gaussian kernel.";

// Passes the keyword dict exactly as built, so callees such as split_dataset receive only the
// names set here (xf, y, random_seed) and keep their defaults for the rest.
py::object call_kw(py::handle f, py::tuple args, py::dict kw) {
    return zv::steal(PyObject_Call(f.ptr(), args.ptr(), kw.ptr()));
}

// Every constructor check ends here. The call does not return, so nothing after a failed check
// runs, and the instance keeps whatever attributes were already set.
[[noreturn]] void fail(py::handle self, const char* text) { zv_samplers::record_and_raise(self, text, text); }

// total = 0; for v in values: total = total + v (squares with `square`).
py::object running_sum(py::handle values, bool square = false) {
    // Starts from int 0 and adds left to right, as Python's sum does. An empty sequence gives 0,
    // [0.25, 0.75] gives 1.0, and with square the same list gives 0.625.
    py::object total = py::int_(0);
    zv::for_each(values, [&](py::object v) { total = zv::add(total, square ? zv::pow(v, py::int_(2)) : v); });
    return total;
}

bool assertions_enabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    // Without sys.flags, assertions count as enabled.
    if (!flags) return true;
    py::object opt = zv::attr_of(flags, "optimize");
    // A nonzero optimize level (python -O) is when assert statements are stripped, so
    // split_dataset skips its checks then too.
    return !zv::truth(opt);
}

// ---------------------------------------------------------------------------
// Construction and the split

// The caller's weights of the training rows, in training order, divided by
// their own total: each kernel object describes the training rows only.
py::object training_weights(const Call& c, py::handle self, py::handle raw) {
    // _training_index stays None until split_dataset stores the training positions; without it the
    // weights cannot be matched to training rows.
    py::object rows = zv::attr_of(self, "_training_index");
    if (rows.is_none()) fail(self, kTrainingWeights);
    py::object np = c.g("np");
    py::list last;
    last.append(zv::sub(zv::attr_of(self, "n_s"), py::int_(1)));
    // split_dataset appends the last data row to the training set, so that row's weight (position
    // n_s - 1) is appended too. With n_s = 10, eight shuffled positions from rows 0..8 plus 9 give
    // nine weights, one per training row.
    py::object sel = zv::attr_of(np, "concatenate")(py::make_tuple(rows, last));
    py::object tw = zv::item(raw, sel);
    py::object total = running_sum(tw);
    // A zero, negative, infinite or NaN total would make the division meaningless, so it is
    // rejected before any kernel object is built.
    if (!(zv::truth(zv::attr_of(np, "isfinite")(total)) && zv::gt(total, py::int_(0)))) fail(self, kTrainingWeights);
    return zv::div(tw, total);
}

// split_dataset has to run before np.cov reads _data_training and before training_weights reads
// _training_index. The kernel objects are built last, one per table key.
py::object init(const Call& c) {
    py::handle self = c[0], data = c[1], f_values = c[2], n_r = c[3], vlim = c[4], kernel_type = c[5],
               bw_method = c[6], seed = c[7], weights = c[8], h = c[9];
    py::object np = c.g("np");
    for (const char* name : {"_data_training", "_data_testing", "_data_validating", "_f_training", "_f_testing",
                             "_f_validating"})
        zv::set_attr(self, name, py::none());
    zv::set_attr(self, "_cov_decomp", py::str("svd"));
    for (const char* name : {"reducer", "data_reduced", "data_standardized"}) zv::set_attr(self, name, py::none());

    zv::set_attr(self, "data", zv::attr_of(np, "atleast_2d")(zv::attr_of(np, "asarray")(data)));
    zv::set_attr(self, "f_values", zv::attr_of(np, "atleast_1d")(zv::attr_of(np, "asarray")(f_values)));
    zv::set_attr(self, "kernel_funcs", zv::attr_of(c.g("KernelFunctions")(), "kfs"));
    zv::set_attr(self, "_msgs", py::list());
    std::vector<py::object> shape = zv::unpack(zv::attr_of(zv::attr_of(self, "data"), "shape"), 2);
    zv::set_attr(self, "n_s", shape[0]);
    zv::set_attr(self, "n_d", shape[1]);
    if (zv::lt(zv::attr_of(self, "n_s"), py::int_(5))) fail(self, kFewPoints);
    zv::set_attr(self, "n_r", n_r);

    py::object raw;  // the caller's weights as floats, before normalising
    if (weights.is_none()) {
        zv::set_attr(self, "_weights", py::none());
    } else {
        py::object w = zv::attr_of(zv::attr_of(np, "atleast_1d")(weights), "astype")(c.g("float"));
        zv::set_attr(self, "_weights", w);
        // raw keeps the undivided float weights, so that training_weights can renormalise the
        // training rows' share on its own.
        raw = zv::attr_of(w, "copy")();
        py::object total = running_sum(w);
        w = zv::idiv(w, total);
        if (zv::ne(zv::attr_of(w, "ndim"), py::int_(1))) fail(self, kWeightsNdim);
        if (zv::ne(py::int_(zv::length(w)), zv::attr_of(self, "n_s"))) fail(self, kWeightsSize);
        // _ne = 1 / sum(w**2), the effective sample size. Four equal weights of 0.25 give 1 / 0.25
        // = 4, and one weight of 1 with the others 0 gives 1.
        zv::set_attr(self, "_ne", zv::div(py::int_(1), running_sum(w, true)));
    }
    {
        py::object zeros = zv::attr_of(np, "zeros");
        py::object n_d = zv::attr_of(self, "n_d");
        zv::set_attr(self, "resampled_data", zeros(py::make_tuple(n_r, n_d)));
    }
    zv::set_attr(self, "seed", seed);
    // A deep copy, so later changes to the caller's vlim do not reach var_limits. The scaling
    // below still reads vlim itself.
    zv::set_attr(self, "var_limits", zv::deepcopy(c, vlim));

    zv::set_attr(self, "_training_index", py::none());
    {
        py::object split = zv::attr_of(self, "split_dataset");
        py::dict kw;
        // The split sees every row but the last. split_dataset then appends data[-1] and
        // f_values[-1] to the training set, so the last point is always trained on and never
        // tested.
        kw["xf"] = zv::item(zv::attr_of(self, "data"), zv::slice(py::int_(0), py::int_(-1)));
        kw["y"] = zv::item(zv::attr_of(self, "f_values"), zv::slice(py::int_(0), py::int_(-1)));
        kw["random_seed"] = seed;
        call_kw(split, py::tuple(), kw);
    }
    {
        py::object all = zv::slice_all();
        py::object points = zv::attr_of(self, "data");
        py::object upper = zv::item(vlim, py::make_tuple(all, 1));
        py::object lower = zv::item(vlim, py::make_tuple(all, 0));
        // Each column is divided by its variable's width, upper - lower, taken from vlim rows of
        // [lower, upper]. For example, a variable with limits [2, 6] is divided by 4.
        zv::set_attr(self, "data_normalized", zv::div(points, zv::sub(upper, lower)));
    }
    {
        py::dict kw;
        kw["rowvar"] = py::bool_(false);
        // rowvar=False makes the columns the variables, so cov is n_d x n_d over the training
        // rows, including the appended last row.
        zv::set_attr(self, "cov",
                     call_kw(zv::attr_of(np, "cov"), py::make_tuple(zv::attr_of(self, "_data_training")), kw));
    }
    zv::set_attr(self, "_cov", py::none());
    // Without bandwidths there is no first bandwidth to keep.
    zv::set_attr(self, "bandwidth", h.is_none() ? py::none() : zv::item(h, py::int_(0)));
    {
        // One variable makes a 0-d covariance; it is inverted as 1 x 1.
        py::object cov2 = zv::attr_of(np, "atleast_2d")(zv::attr_of(self, "cov"));
        py::object linalg = zv::attr_of(np, "linalg");
        py::object inv;
        try {
            // inv raises LinAlgError for a singular covariance, such as two identical columns.
            // Only that error falls back to the pseudo-inverse; any other error propagates.
            inv = zv::attr_of(linalg, "inv")(cov2);
        } catch (py::error_already_set& e) {
            if (!e.matches(zv::attr_of(linalg, "LinAlgError"))) throw;
            inv = zv::attr_of(linalg, "pinv")(cov2);
        }
        zv::set_attr(self, "inv_cov", inv);
    }
    zv::set_attr(self, "kernel", py::list());
    zv::set_attr(self, "kernels", kernel_type);
    // (kernel object, table key) for each object built here: the combined
    // kernel weighs an object by the entry it was built for, which is not
    // its class name when an unknown name fell back to the Gaussian kernel.
    zv::set_attr(self, "_kernel_keys", py::list());
    py::object tw = py::none();
    bool tw_made = false;
    // Builds one kernel object per table key, in the table's key order. self.kernel and
    // _kernel_keys grow in step, which resample_near_incumbents relies on when it pairs table
    // values with objects.
    zv::for_each(zv::attr_of(kernel_type, "keys")(), [&](py::object key) {
        py::object cls;
        py::object known_keys = zv::attr_of(zv::attr_of(self, "kernel_funcs"), "keys")();
        const int known = PySequence_Contains(known_keys.ptr(), key.ptr());
        if (known < 0) throw py::error_already_set();
        if (known) {
            cls = zv::attr_of(zv::attr_of(self, "kernel_funcs"), "get")(key);
        } else {
            zv_samplers::record(self, 1, kUnknownKernel);
            cls = c.g("Gaussian");
        }
        // The training weights are computed once, on the first key, and only when weights were
        // given; an empty kernel_type skips that check entirely.
        if (!weights.is_none() && !tw_made) {
            tw = training_weights(c, self, raw);
            tw_made = true;
        }
        py::dict kw;
        kw["data"] = zv::attr_of(self, "_data_training");
        kw["weights"] = tw;
        kw["bw_method"] = bw_method;
        kw["h"] = h;
        // Every object is built on the training rows with the same weights, bw_method and h; only
        // its class differs.
        py::object k = call_kw(cls, py::tuple(), kw);
        zv::attr_of(self, "kernel").attr("append")(k);
        zv::attr_of(self, "_kernel_keys").attr("append")(py::make_tuple(k, key));
    });
    return py::none();
}

py::object split_dataset(const Call& c) {
    py::handle self = c[0], xf = c[1], y = c[2], train_ratio = c[3], val_ratio = c[4], test_ratio = c[5],
               shuffle = c[6], random_seed = c[7];
    py::object np = c.g("np");
    // The length and ratio checks run only while Python keeps assert statements.
    if (assertions_enabled()) {
        if (zv::length(xf) != zv::length(y))
            zv::raise(PyExc_AssertionError, "X and y must have the same number of samples.");
        py::object sum = zv::add(zv::add(train_ratio, val_ratio), test_ratio);
        if (!zv::truth(zv::attr_of(np, "isclose")(sum, py::float_(1.0))))
            zv::raise(PyExc_AssertionError, "Ratios must sum to 1.");
    }
    py::object n = zv::item(zv::attr_of(xf, "shape"), py::int_(0));
    py::object idx;
    if (zv::truth(shuffle)) {
        py::object random = zv::attr_of(np, "random");
        // Seeding NumPy's global generator makes the permutation repeatable, and it also fixes
        // later np.random draws such as the incumbent picks in resample_near_incumbents.
        if (!random_seed.is_none()) zv::attr_of(random, "seed")(random_seed);
        idx = zv::attr_of(random, "permutation")(n);
    } else {
        idx = zv::attr_of(np, "arange")(n);
    }
    // int() truncates toward zero. With n = 9 and ratios 0.9/0.0/0.1, t = int(8.1) = 8 and v = 0,
    // so the test part gets idx[8:], which is one row.
    py::object t = zv::steal(PyNumber_Long(zv::mul(train_ratio, n).ptr()));
    py::object v = zv::steal(PyNumber_Long(zv::mul(val_ratio, n).ptr()));
    py::object tv = zv::add(t, v);
    py::object train = zv::item(idx, zv::slice(Py_None, t));
    py::object val = zv::item(idx, zv::slice(t, tv));
    py::object test = zv::item(idx, zv::slice(tv, Py_None));
    // Positions in xf of the training rows: the constructor hands the kernel
    // objects, built on those rows, their own weights.
    zv::set_attr(self, "_training_index", train);
    zv::set_attr(self, "_data_training", zv::item(xf, train));
    zv::set_attr(self, "_f_training", zv::item(y, train));
    {
        py::object vstack = zv::attr_of(np, "vstack");
        py::object head = zv::attr_of(self, "_data_training");
        py::object last_row = zv::item(zv::attr_of(self, "data"), py::int_(-1));
        // The appended row is self.data[-1], not a row of xf, so the training part holds t + 1
        // rows.
        zv::set_attr(self, "_data_training", vstack(py::make_tuple(head, last_row)));
    }
    {
        py::object concatenate = zv::attr_of(np, "concatenate");
        py::object head = zv::attr_of(self, "_f_training");
        py::object array = zv::attr_of(np, "array");
        py::list last;
        last.append(zv::item(zv::attr_of(self, "f_values"), py::int_(-1)));
        zv::set_attr(self, "_f_training", concatenate(py::make_tuple(head, array(last))));
    }
    zv::set_attr(self, "_data_validating", zv::item(xf, val));
    zv::set_attr(self, "_f_validating", zv::item(y, val));
    zv::set_attr(self, "_data_testing", zv::item(xf, test));
    zv::set_attr(self, "_f_testing", zv::item(y, test));
    return py::none();
}

// ---------------------------------------------------------------------------
// Combined kernel and local estimates

// The table entry a kernel object was built for; another object counts
// under its class name.
py::object table_key(py::handle self, py::handle k) {
    // The first entry whose object is k itself wins; the match is by identity, not equality.
    // Objects added to self.kernel outside the constructor fall back to their class name.
    py::object found;
    zv::for_each(zv::attr_of(self, "_kernel_keys"), [&](py::object entry) {
        if (found) return;
        std::vector<py::object> pair = zv::unpack(entry, 2);
        if (pair[0].ptr() == k.ptr()) found = pair[1];
    });
    if (found) return found;
    return zv::attr_of(zv::attr_of(k, "__class__"), "__name__");
}

}  // namespace

// Adds weight * kf_multivar(xi - x) over the kernel objects, then divides by the sum of all table
// values, including entries that no object maps to. For example, the table {'Gaussian': 1, 'Foo':
// 3} with Foo unknown gives two Gaussian objects and (1*g1 + 3*g2) / 4.
py::object combined_kernel_body(const Call& c) {
    py::handle self = c[0], x = c[1], xi = c[2];
    py::object d = zv::attr_of(zv::sub(xi, x), "T");
    py::object r = py::float_(0.0);
    py::object total = c.g("sum")(zv::attr_of(zv::attr_of(self, "kernels"), "values")());
    py::object silverman = py::str("SILVERMAN");
    zv::for_each(zv::attr_of(self, "kernel"), [&](py::object k) {
        py::object weight = zv::attr_of(zv::attr_of(self, "kernels"), "get")(table_key(self, k));
        // set_bw runs before the weight is tested, so even an object whose weight is None has its
        // bandwidth set to SILVERMAN on every call.
        zv::attr_of(k, "set_bw")(silverman);
        // A key missing from the table gives None, and that object adds nothing, while the total
        // still counts every table value.
        if (!weight.is_none()) r = zv::add(r, zv::mul(weight, zv::attr_of(k, "kf_multivar")(d)));
    });
    // A zero or negative table total yields 0.0 instead of a division.
    if (zv::gt(total, py::int_(0))) return zv::div(r, total);
    return py::float_(0.0);
}

namespace {

// w * (f - m) ** 2, one term of the local variance.
py::object spread_term(const Call& c) {
    // m arrives as the default bound by make_function, so starmap can call this with just (w, f).
    py::handle w = c[0], f = c[1], m = c[2];
    return zv::mul(w, zv::pow(zv::sub(f, m), py::int_(2)));
}

// Returns the weighted mean and variance of f_values, with the combined kernel between x and each
// row of data as the weights.
py::object estimate_local(const Call& c) {
    py::handle self = c[0], x = c[1], f_values = c[2], data = c[3];
    py::object np = c.g("np");
    py::object xa = zv::attr_of(np, "asarray")(x);
    py::list weights;
    bool done = false;
    // All pairs in one native run when they would all reach the sampler's
    // own combined kernel, with each point as it stands (the module's `np`
    // the library's, so that asarray hands every row back unchanged).
    const Library lib = library(c.globals);
    // The native run also needs data to be an exact float64 ndarray of rows and x a float64 vector
    // of the same width. Otherwise, or when rows returns false, the per-row loop runs.
    if (lib.ok && np.ptr() == lib.numpy.ptr() && native_method(self, "_combined_kernel", combined_kernel_body) &&
        Py_TYPE(data.ptr()) == reinterpret_cast<PyTypeObject*>(lib.ndarray.ptr()) &&
        Py_TYPE(xa.ptr()) == reinterpret_cast<PyTypeObject*>(lib.ndarray.ptr()) &&
        zv::is_f64(data, {zv::kAny, zv::kAny})) {
        const zv::F64 pts = zv::f64_view(data, {zv::kAny, zv::kAny}, false, "data");
        if (zv::is_f64(xa, {pts.shape[1]})) {
            const zv::F64 xv = zv::f64_view(xa, {pts.shape[1]}, false, "x");
            Session session(lib);
            std::vector<double> out(static_cast<std::size_t>(pts.shape[0]));
            // When rows declines, nothing has been appended yet, so the fallback loop starts from
            // an empty list.
            if (session.rows(self, xv.data, static_cast<std::size_t>(pts.shape[1]), pts, nullptr, out.size(),
                             out.data())) {
                zv::Interrupts interrupts;
                for (double v : out) {
                    weights.append(py::float_(v));
                    interrupts.tick(64);  // an object and a list slot per weight
                }
                done = true;
            }
        }
    }
    if (!done) {
        zv::for_each(data, [&](py::object xi) {
            weights.append(zv::attr_of(self, "_combined_kernel")(xa, zv::attr_of(np, "asarray")(xi)));
        });
    }
    py::object s = c.g("sum")(weights);
    // All-zero weights give (inf, inf), and acquisition_ei then treats the infinite variance as
    // zero improvement.
    if (zv::eq(s, py::int_(0))) {
        py::object inf = zv::attr_of(np, "inf");
        return py::make_tuple(inf, inf);
    }
    // sum(w * f for w, f in zip(weights, f_values)) / s, and the spread: the
    // interpreter's own sum (from 3.12 on it compensates float rounding),
    // fed one term at a time as it asks for them.
    py::object starmap = zv::attr_of(zv::steal(PyImport_ImportModule("itertools")), "starmap");
    py::object mul = zv::attr_of(zv::steal(PyImport_ImportModule("operator")), "mul");
    // zip stops at the shorter of weights and f_values. For example, weights [1, 3] and f [2, 6]
    // give s = 4, m = (2 + 18) / 4 = 5 and v = (1*9 + 3*1) / 4 = 3.
    py::object m = zv::div(c.g("sum")(starmap(mul, c.g("zip")(weights, f_values))), s);
    py::object spread = zv::make_function(c.globals, "", "spread_term", {"w", "f", "m"}, spread_term, py::make_tuple(m));
    py::object v = zv::div(c.g("sum")(starmap(spread, c.g("zip")(weights, f_values))), s);
    return py::make_tuple(m, v);
}

// Estimates each test point against the test set itself, so the point's own value enters its
// weighted mean.
py::object estimate_testing(const Call& c) {
    py::handle self = c[0];
    py::list means, variances;
    zv::for_each(zv::attr_of(self, "_data_testing"), [&](py::object x) {
        py::object estimate = zv::attr_of(self, "estimate_local_f_and_uncertainty");
        py::object point = zv::attr_of(x, "tolist")();
        py::object values = zv::attr_of(self, "_f_testing");
        py::object r = estimate(point, values, zv::attr_of(self, "_data_testing"));
        std::vector<py::object> mv = zv::unpack(r, 2);
        means.append(mv[0]);
        variances.append(mv[1]);
    });
    return py::make_tuple(means, variances);
}

// ---------------------------------------------------------------------------
// Trust-weighted expected improvement

// TrustWorthiness(ref=ref, pred=pred).kendalltau_b_fast()
py::object trust(const Call& c, py::handle ref, py::handle pred) {
    // The two callers below pass ref and pred in opposite roles: acquisition_ei passes the
    // estimates as ref, while adjusted_ei passes the test values.
    py::object made = c.g("TrustWorthiness");
    py::dict kw;
    kw["ref"] = ref;
    kw["pred"] = pred;
    return zv::attr_of(call_kw(made, py::tuple(), kw), "kendalltau_b_fast")();
}

// (gap) * cdf(z) + s * pdf(z), evaluated left to right as written: the
// operands may be the caller's own number types, and a subclass may
// replace the distribution functions.
py::object expected_improvement(py::handle gap, py::handle owner, const char* cdf, py::handle s, const char* pdf,
                                py::handle z) {
    // Scores improvement below the incumbent, i.e. minimisation. With the standard normal, gap =
    // 1, s = 1 and z = 1 give cdf(1) + pdf(1) ≈ 0.841 + 0.242 = 1.083.
    py::object left = zv::mul(gap, zv::attr_of(owner, cdf)(z));
    py::object right = zv::mul(s, zv::attr_of(owner, pdf)(z));
    return zv::add(left, right);
}

// Returns (expected improvement times tau, mean, std), where tau is the rank agreement between the
// test-set estimates and the test values.
py::object acquisition_ei(const Call& c) {
    py::handle self = c[0], x = c[1], f_values = c[2], best_fx = c[3];
    py::object math = c.g("math");
    py::object estimate = zv::attr_of(self, "estimate_local_f_and_uncertainty");
    std::vector<py::object> mv = zv::unpack(estimate(x, f_values, zv::attr_of(self, "_data_training")), 2);
    py::object m = mv[0], v = mv[1];
    // The whole test set is re-estimated on every call, and tau is computed before the early
    // return, so even a zero-variance x pays that cost.
    py::object means = zv::item(zv::attr_of(self, "estimate_testing_dataset")(), py::int_(0));
    py::object tau = trust(c, means, zv::attr_of(self, "_f_testing"));
    // Zero or infinite variance, as with all-zero weights, gives score 0.0 and std 0.0.
    if (zv::eq(v, py::int_(0)) || zv::truth(zv::attr_of(math, "isinf")(v)))
        return py::make_tuple(py::float_(0.0), m, py::float_(0.0));
    py::object s = zv::attr_of(math, "sqrt")(v);
    py::object z = zv::div(zv::sub(best_fx, m), s);
    py::object gap = zv::sub(best_fx, m);
    py::object ei = expected_improvement(gap, self, "normal_cdf", s, "normal_pdf", z);
    // tau is not clamped here, so a negative rank agreement makes the score negative.
    return py::make_tuple(zv::mul(ei, tau), m, s);
}

py::object adjusted_ei(const Call& c) {
    // Uses the same formula with the model's own predict and uncertainty. The 1e-08 keeps z finite
    // when s is 0, and the score is scaled by max(tau, 0).
    py::handle self = c[0], x = c[1], model = c[2], f_best = c[3];
    py::object np = c.g("np");
    Models models(c);
    py::object m = models.predict(model, x);
    py::object s = models.uncertainty(model, x);
    // From here on other code runs (the normal distribution, arithmetic on
    // what the model returned).
    models.foreign();
    py::object z = zv::sub(f_best, m);
    z = zv::div(z, zv::add(s, py::float_(1e-08)));
    py::object gap = zv::sub(f_best, m);
    py::object norm = c.g("norm");
    py::object ei = expected_improvement(gap, norm, "cdf", s, "pdf", z);
    models.foreign();
    py::list preds;
    py::object tests = zv::attr_of(self, "_data_testing");
    const bool plain = models.plain_points(tests);
    zv::for_each(tests, [&](py::object t) {
        if (!plain) models.foreign();  // iterating them may have run code of the caller's
        preds.append(models.predict(model, t));
    });
    py::object pred = zv::attr_of(np, "array")(preds);
    py::object tau = trust(c, zv::attr_of(self, "_f_testing"), pred);
    // A negative tau zeroes the score instead of flipping its sign; for example, ei 0.4 with tau
    // -0.2 scores 0.
    return zv::mul(ei, c.g("max")(tau, py::int_(0)));
}

// ---------------------------------------------------------------------------
// Candidates near incumbents

py::object kde_resample(const Call& c) {
    // random.choices picks one kernel object in proportion to weights. Its noise is scaled per
    // dimension, then added to base_point, and zip truncates to the shorter of the two.
    py::handle ks = c[1], weights = c[2], base_point = c[3], dim_weights = c[4];
    py::dict kw;
    kw["weights"] = weights;
    py::object k = zv::item(call_kw(zv::attr_of(c.g("random"), "choices"), py::make_tuple(ks), kw), py::int_(0));
    py::object noise = zv::attr_of(k, "_sample_noise")();
    if (!dim_weights.is_none()) {
        Py_ssize_t i = 0;
        zv::for_each(dim_weights, [&](py::object w) {
            py::int_ pos(i++);
            py::object cur = zv::item(noise, pos);
            // The product is written back with set_item, so the noise object itself changes.
            zv::set_item(noise, pos, zv::imul(cur, w));
        });
    }
    py::list out;
    zv::for_each(c.g("zip")(base_point, noise), [&](py::object pair) {
        std::vector<py::object> bn = zv::unpack(pair, 2);
        out.append(zv::add(bn[0], bn[1]));
    });
    return out;
}

// Draws n_samples candidates, each a random incumbent row perturbed by kde_resample and clipped
// coordinate by coordinate into var_limits, and returns them as a 2-D array.
py::object resample_near_incumbents(const Call& c) {
    py::handle self = c[0], n_samples = c[1], dim_weights = c[2];
    py::object incumbents = py::reinterpret_borrow<py::object>(c[3]);
    py::object np = c.g("np");
    // Without incumbents, the base points are the training rows, including the appended last row.
    if (incumbents.is_none()) incumbents = zv::attr_of(self, "_data_training");
    py::list samples;
    auto column = [&](int j) {
        py::list v;
        zv::for_each(zv::attr_of(self, "var_limits"), [&](py::object row) { v.append(zv::item(row, py::int_(j))); });
        return zv::attr_of(np, "array")(v);
    };
    py::object lower = column(0), upper = column(1);
    zv::Interrupts interrupts(1);
    zv::for_each(c.g("range")(n_samples), [&](py::object) {
        py::object rows = zv::attr_of(incumbents, "tolist")();
        // randint(n) draws from 0 to n - 1 using NumPy's global generator, the one split_dataset
        // seeds.
        py::object j = zv::attr_of(zv::attr_of(np, "random"), "randint")(py::int_(zv::length(incumbents)));
        py::object base = zv::item(rows, j);
        py::list weights;
        // Takes the table values in key order, matching self.kernel, which the constructor built
        // one object per key.
        zv::for_each(zv::attr_of(zv::attr_of(self, "kernels"), "keys")(),
                     [&](py::object name) { weights.append(zv::item(zv::attr_of(self, "kernels"), name)); });
        py::object draw = zv::attr_of(self, "kde_resample");
        py::dict kw;
        kw["ks"] = zv::attr_of(self, "kernel");
        kw["weights"] = weights;
        kw["base_point"] = base;
        kw["dim_weights"] = dim_weights;
        py::object fresh = call_kw(draw, py::tuple(), kw);
        const Py_ssize_t len = zv::length(fresh);
        for (Py_ssize_t i = 0; i < len; ++i) {
            py::int_ pos(i);
            // Coordinate i is clipped into [lower[i], upper[i]]; for example, 7.3 with limits [0,
            // 5] becomes 5.
            zv::set_item(fresh, pos,
                         zv::attr_of(np, "clip")(zv::item(fresh, pos), zv::item(lower, pos), zv::item(upper, pos)));
        }
        samples.append(zv::attr_of(np, "array")(fresh));
        interrupts.tick();
    });
    return zv::attr_of(np, "array")(samples);
}

// ---------------------------------------------------------------------------
// The optimisation loop and the entry

py::object optimization_ensemble(const Call& c) {
    py::handle self = c[0], models_arg = c[1], name = c[2], n_iterations = c[3];
    py::object np = c.g("np");
    py::object label = zv::steal(PyObject_Format(name.ptr(), py::str("").ptr()));
    c.g("print")(py::str("\n=== Running BO with model: ") + label + py::str(" ==="));
    py::object X = zv::attr_of(self, "_data_training");
    py::object y = zv::attr_of(self, "_f_training");
    py::list xs, fs;
    py::object ensemble = c.g("AdaptiveEnsemble")(models_arg);
    Models models(c);
    models.fit(ensemble, X, y);
    zv::for_each(c.g("range")(n_iterations), [&](py::object) {
        zv::check_signals();
        models.foreign();
        // K = max(len(X), 1) makes every training row an incumbent, sorted by ascending y, so
        // f_best is the smallest training value.
        py::object K = c.g("max")(py::int_(zv::length(X)), py::int_(1));
        py::object order = zv::item(zv::attr_of(np, "argsort")(y), zv::slice(Py_None, K));
        py::object incumbents = zv::item(X, order);
        py::object f_best = zv::item(y, zv::item(order, py::int_(0)));
        py::dict kw;
        kw["X"] = X;
        kw["y"] = y;
        kw["top_k"] = K;
        py::object relevance = call_kw(c.g("compute_dimension_relevance"), py::tuple(), kw);
        if (zv::is_instance(relevance, zv::attr_of(np, "ndarray"))) relevance = zv::attr_of(relevance, "tolist")();
        py::dict kw2;
        kw2["dim_weights"] = relevance;
        kw2["incumbents"] = incumbents;
        py::object candidates = call_kw(zv::attr_of(self, "resample_near_incumbents"), py::tuple(), kw2);
        py::list score_list;
        zv::for_each(candidates, [&](py::object cand) {
            score_list.append(zv::attr_of(self, "adjusted_expected_improvement")(cand, ensemble, f_best));
        });
        py::object scores = zv::attr_of(np, "array")(score_list);
        py::object x = zv::item(candidates, zv::attr_of(np, "argmax")(scores));
        models.foreign();
        py::object s = models.uncertainty(ensemble, x);
        py::object m = models.predict(ensemble, x);
        py::object z;
        {
            py::object points = zv::attr_of(self, "_data_testing");
            z = models.predict_with_zscore(ensemble, points, zv::attr_of(self, "_f_testing"));
        }
        models.foreign();
        py::list a;
        zv::for_each(z, [&](py::object v) { a.append(zv::abs(v)); });
        // A NaN or infinite uncertainty drops the candidate for this iteration.
        if (zv::truth(zv::attr_of(np, "isnan")(s)) || zv::truth(zv::attr_of(np, "isinf")(s))) return;
        // The candidate is also dropped when |s / m| > 1 and the mean test |z| exceeds 2. For
        // example, m = 0.5 and s = 0.8 give 1.6, and with a mean |z| of 2.5 the candidate is
        // rejected.
        if (zv::gt(zv::abs(zv::div(s, m)), py::int_(1)) &&
            zv::gt(zv::div(c.g("sum")(a), py::int_(zv::length(a))), py::int_(2)))
            return;
        // The stored value is the ensemble's prediction at x, not an evaluation of the objective.
        xs.append(x);
        fs.append(m);
    });
    return py::make_tuple(xs, fs);
}

// Each attempt scores five candidates (the default of resample_near_incumbents) with
// acquisition_ei and judges only the highest scoring one.
py::object resample_with_ei(const Call& c) {
    py::handle self = c[0], f_values = c[1], best_fx = c[2], ei_threshold = c[3], num_samples = c[4],
               max_attempts = c[5];
    py::object np = c.g("np");
    py::object best = py::list();
    py::object attempts = py::int_(0);
    py::object best_mean = zv::attr_of(np, "inf");
    // best starts as an empty list and becomes a 4-tuple (point, mean, std, score) when a
    // candidate is accepted, so len(best) is then 4. With num_samples at most 4, the loop ends
    // after the first accepted candidate.
    while (zv::lt(py::int_(zv::length(best)), num_samples) && zv::lt(attempts, max_attempts)) {
        py::object candidates = zv::attr_of(self, "resample_near_incumbents")();
        // Each candidate is scored on its own; the best one is judged.  The
        // chosen position indexes the scored list and the candidates as
        // Python indexes them.
        py::list scored, scores;
        zv::for_each(candidates, [&](py::object cand) {
            std::vector<py::object> r = zv::unpack(zv::attr_of(self, "acquisition_ei")(cand, f_values, best_fx), 3);
            scored.append(py::make_tuple(r[0], r[1], r[2]));
        });
        for (py::handle r : scored) scores.append(zv::item(r, 0));
        py::object i = zv::attr_of(np, "argmax")(zv::attr_of(np, "array")(scores));
        std::vector<py::object> r = zv::unpack(zv::item(scored, i), 3);
        // best_mean starts at inf, so after an acceptance a later candidate needs a mean no
        // greater than the accepted one.
        if (zv::ge(r[0], ei_threshold) && zv::le(r[1], best_mean)) {
            best = py::make_tuple(zv::item(candidates, i), r[1], r[2], r[0]);
            best_mean = r[1];
        }
        attempts = zv::add(attempts, py::int_(1));
        zv::check_signals();
    }
    return best;
}

py::object resample(const Call& c) {
    py::handle self = c[0], display = c[3];
    py::object size = py::reinterpret_borrow<py::object>(c[1]);
    py::object np = c.g("np");
    if (size.is_none()) {
        // Without `size`, the stored n_r is the number of iterations.
        py::object n_r = zv::attr_of(self, "n_r");
        // __index__ accepts ints and NumPy integers but rejects floats such as 10.0, which raise
        // TypeError showing the value's repr.
        PyObject* n = PyNumber_Index(n_r.ptr());
        if (!n) {
            PyErr_Clear();
            std::string shown = py::repr(n_r);
            zv::raise(PyExc_TypeError,
                      "resample() without `size` uses n_r, which must be an integer; got " + shown + ".");
        }
        size = py::reinterpret_steal<py::object>(n);
        if (zv::lt(size, py::int_(0)))
            zv::raise(PyExc_ValueError, "resample() without `size` uses n_r, which must not be negative; got " +
                                            std::string(py::str(size)) + ".");
    }
    // The smallest training value; it is printed both before and after the loop.
    py::object initial = c.g("min")(zv::attr_of(self, "_f_training"));
    if (zv::truth(display)) c.g("print")(py::str("Initial best f(x):"), initial);
    py::object b = zv::attr_of(self, "bandwidth");
    py::list models;
    {
        py::dict kw;
        kw["bandwidth"] = b;
        kw["kw_calculator"] = zv::attr_of(self, "_combined_kernel");
        // Both models weigh pairs with this instance's bound _combined_kernel and share its first
        // bandwidth.
        models.append(call_kw(c.g("KernelRidgeRegression"), py::tuple(), kw));
    }
    {
        py::dict kw;
        // k equals the number of training rows, which are the rows the ensemble is fitted on, so
        // the query asks for all of them.
        kw["k"] = zv::item(zv::attr_of(zv::attr_of(self, "_data_training"), "shape"), py::int_(0));
        kw["bandwidth"] = b;
        kw["kw_calculator"] = zv::attr_of(self, "_combined_kernel");
        models.append(call_kw(c.g("KNNKernelWeighted"), py::tuple(), kw));
    }
    py::object loop = zv::attr_of(self, "bayesian_optimization_ensemble");
    py::dict kw;
    kw["models"] = models;
    kw["name"] = zv::attr_of(c.g("GPWithMixedKernel"), "__name__");
    kw["n_iterations"] = size;
    std::vector<py::object> res = zv::unpack(call_kw(loop, py::tuple(), kw), 2);
    // The library evaluates nothing, so the best observed value is still the first.
    if (zv::truth(display)) c.g("print")(py::str("\n\U0001F50D Final best observed f(x):"), initial);
    // Only the points are returned; the predicted means in res[1] are dropped.
    return zv::attr_of(np, "array")(res[0]);
}

}  // namespace
}  // namespace zv_bayes

namespace zv_samplers {

void add_BayesianActiveSampling(py::handle g) {
    using namespace zv_bayes;
    py::dict default_table;
    default_table["Gaussian"] = py::int_(1);
    // TUNING_METHOD is read when the class is added, so it must already be in the module
    // namespace.
    py::object scott = zv::attr_of(zv::attr_of(py::reinterpret_borrow<py::dict>(g)["TUNING_METHOD"], "SCOTT"), "name");
    zv::ClassBuilder b(g, "BayesianActiveSampling");
    // The defaults cover the last five parameters: kernel_type is {'Gaussian': 1}, bw_method is
    // the SCOTT member's name, seed is 10000, and weights and h are None.
    b.method("__init__",
             {"self", "data", "f_values", "n_r", "vlim", "kernel_type", "bw_method", "seed", "weights", "h"}, init,
             py::make_tuple(default_table, scott, 10000, py::none(), py::none()));
    b.method("split_dataset",
             {"self", "xf", "y", "train_ratio", "val_ratio", "test_ratio", "shuffle", "random_seed"}, split_dataset,
             py::make_tuple(0.9, 0.0, 0.1, true, py::none()));
    b.method("_combined_kernel", {"self", "x", "xi"}, combined_kernel_body);
    b.method("estimate_local_f_and_uncertainty", {"self", "x", "f_values", "data"}, estimate_local);
    b.method("estimate_testing_dataset", {"self"}, estimate_testing);
    b.method("acquisition_ei", {"self", "x", "f_values", "best_fx"}, acquisition_ei);
    b.classmethod("kde_resample", {"cls", "ks", "weights", "base_point", "dim_weights"}, kde_resample,
                  py::make_tuple(py::none()));
    b.method("resample_near_incumbents", {"self", "n_samples", "dim_weights", "incumbents"}, resample_near_incumbents,
             py::make_tuple(5, py::none(), py::none()));
    b.method("adjusted_expected_improvement", {"self", "x", "model", "f_best"}, adjusted_ei);
    b.method("bayesian_optimization_ensemble", {"self", "models", "name", "n_iterations"}, optimization_ensemble,
             py::make_tuple(50));
    b.method("resample_with_ei", {"self", "f_values", "best_fx", "ei_threshold", "num_samples", "max_attempts"},
             resample_with_ei, py::make_tuple(0.01, 1, 1000));
    b.method("resample", {"self", "size", "seed", "display"}, resample, py::make_tuple(py::none(), py::none(), false));
    b.method("generate_samples", {"self", "ns"}, zv::nothing);
    b.method("set_options", {"self"}, zv::nothing);
    b.method("utilities", {"self"}, zv::nothing);
    b.method("methods", {"self"}, zv::nothing);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
    record_library(g);
}

}  // namespace zv_samplers
