// TPE: the abstract base of the Parzen-estimator samplers.  Shapes the good
// and bad point sets, reduces them together when they have more variables
// than the reduced dimension count, and offers the kernel-mixture density
// and draw that the concrete sampler scores and moves candidates with.
#include <pybind11/numpy.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "samplers/framework/classes.h"
#include "samplers/parzen/parzen_core.h"
#include "samplers/parzen/parzen_glue.h"

namespace zv_parzen {

using zv::Call;

namespace {

// Key in the module's private dict for the (classes, missing, Generator) tuple that
// capture_library stores; library() accepts the entry only when it is a tuple of exactly three
// items.
constexpr const char* kLibraryKey = "parzen.library";
// Key for np.random.default_rng as found at import; numpy_as_imported compares the current factory
// with it by identity.
constexpr const char* kDefaultRngKey = "parzen.default_rng";

// Methods on the way from a density or a draw to the native core; a kernel
// object counts as the library's own only while they are the originals.
struct MethodName {
    const char* name;
    // Bitmask of kEval and kNoise: a check for one path looks only at the methods whose bit
    // overlaps the requested need.
    int need;
};
// The position of each name is its index in every class's stored method tuple; capture_library and
// is_library_kernel both walk this array, so entry i of a tuple always belongs to name i.
constexpr MethodName kMethodNames[] = {
    {"kf_multivar", kEval},     {"batch_kf_multivar", kEval}, {"_eval_rows", kEval},
    {"_rows", kEval},           {"_native_args", kEval},      {"_sample_noise", kNoise},
    {"_unit_noise", kNoise},    {"_sample_noises", kNoise},   {"_unit_noises", kNoise},
    {"_ppf", kNoise},
};
// Names looked up in the module globals; a name that is absent, not a type, or not a subclass of
// KERNEL is skipped, so its instances are never treated as library kernels.
constexpr const char* kKernelClasses[] = {
    "ArdRbfShared", "Biweight", "Cauchy",           "Cosine",          "Epanechnikov",    "Gaussian",   "GaussianRBF",
    "InverseMultiquadricRBF", "Laplace", "Linear",  "Logistic",        "MixtureGaussian", "MultiquadricRBF",
    "Sigmoid",      "Silverman", "SparseGpFitc",    "ThinPlateSplineRBF", "Tricube",      "Triweight",
    "UniformRectangular",
};

// getattr(obj, name, missing)
py::object lookup(py::handle obj, const char* name, py::handle missing) {
    // getattr with a default: the lookup may run descriptors or __getattr__, and only
    // AttributeError turns into `missing`; any other exception propagates.
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A borrowed sentinel turned into an owned reference, so callers can compare it by identity
    // with lib.missing.
    return py::reinterpret_borrow<py::object>(missing);
}

// hasattr(obj, name): only AttributeError means "no".
bool has_attr(py::handle obj, const char* name) {
    // Same rule as lookup: only AttributeError counts as absent; other errors raised by a property
    // or __getattr__ propagate.
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

Py_ssize_t ndim_of(py::handle a) { return zv::to_ssize(zv::attr_of(a, "ndim")); }

py::object shape_item(py::handle a, Py_ssize_t i) { return zv::item(zv::attr_of(a, "shape"), i); }

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

py::object call(py::handle fn, py::tuple args, KW kw) {
    // Keywords go into a fresh dict in the given order; a repeated name keeps its last value.
    py::dict d;
    for (const auto& [name, value] : kw) d[name] = value;
    // steal turns a null result, meaning the call raised, into a C++ exception.
    return zv::steal(PyObject_Call(fn.ptr(), args.ptr(), d.ptr()));
}

bool numeric_array(py::handle obj) {
    // Only ndarray instances qualify; complex, object, string and datetime dtypes fail the kind
    // test.
    if (!py::isinstance<py::array>(obj)) return false;
    const char kind = py::reinterpret_borrow<py::array>(obj).dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

void capture_library(py::handle g) {
    // Without a private dict nothing is stored, and library() and numpy_as_imported then report
    // nothing usable.
    py::object priv = zv::module_private(g);
    if (priv.is_none()) return;
    py::dict gd = py::reinterpret_borrow<py::dict>(g);
    // Stored before the KERNEL checks, so numpy_as_imported works even when no library is
    // captured.
    if (PyDict_SetItemString(priv.ptr(), kDefaultRngKey,
                             zv::attr_of(zv::attr_of(gd["np"], "random"), "default_rng").ptr()) < 0)
        throw py::error_already_set();
    // A fresh bare object serves as the sentinel: no attribute value can be identical to it, so a
    // method a class lacks is recorded as `missing`, and a method added later breaks the
    // comparison.
    py::object missing = py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_alloc(&PyBaseObject_Type, 0));
    if (!missing) throw py::error_already_set();
    // Without KERNEL, or (below) without its native hooks, no library entry is stored; every
    // kernel is then evaluated through Python.
    py::handle base = PyDict_GetItemString(g.ptr(), "KERNEL");
    if (!base) return;
    // Kernels without the native hooks are asked through their methods.
    if (lookup(base, "_native_args", missing).is(missing) || lookup(base, "_sample_noises", missing).is(missing))
        return;
    py::dict classes;
    for (const char* name : kKernelClasses) {
        py::handle cls = PyDict_GetItemString(g.ptr(), name);
        if (!cls || !PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                                 reinterpret_cast<PyTypeObject*>(base.ptr())))
            continue;
        // One tuple per class, holding every method in kMethodNames order, with `missing` for
        // those the class lacks.
        py::tuple methods(std::size(kMethodNames));
        for (std::size_t i = 0; i < std::size(kMethodNames); ++i) methods[i] = lookup(cls, kMethodNames[i].name, missing);
        // Keyed by the class object itself; is_library_kernel looks up the exact type, so a
        // subclass not listed here never matches.
        classes[cls] = methods;
    }
    // The Generator type is kept so the noise check can demand exactly that type for a kernel's
    // rng.
    py::tuple held = py::make_tuple(classes, missing,
                                    zv::attr_of(zv::attr_of(gd["np"], "random"), "Generator"));
    if (PyDict_SetItemString(priv.ptr(), kLibraryKey, held.ptr()) < 0) throw py::error_already_set();
}

Library library(const Call& c) {
    Library lib;
    py::object priv = zv::module_private(c.globals);
    if (priv.is_none()) return lib;
    PyObject* held = PyDict_GetItemString(priv.ptr(), kLibraryKey);
    // Any other value in that slot yields an empty Library whose usable() is false.
    if (!held || !PyTuple_Check(held) || PyTuple_GET_SIZE(held) != 3) return lib;
    auto item = [&](Py_ssize_t i) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(held, i)); };
    lib.classes = item(0);
    lib.missing = item(1);
    lib.generator = item(2);
    return lib;
}

bool is_library_kernel(const Library& lib, py::handle k, int need) {
    if (!lib.usable()) return false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(k.ptr()));
    // The lookup uses the exact type, not its bases; an error raised during the lookup is
    // rethrown, while a plain absence means the kernel is not the library's.
    PyObject* methods = PyDict_GetItemWithError(lib.classes.ptr(), type);
    if (!methods) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    PyObject* dict = nullptr;
    py::object dict_holder;
    // A per-instance attribute named like one of the methods would shadow the class's method, so
    // its presence disqualifies the kernel below.
    if (Py_TYPE(k.ptr())->tp_dictoffset != 0) {
        dict_holder = zv::steal(PyObject_GenericGetDict(k.ptr(), nullptr));
        dict = dict_holder.ptr();
    }
    for (std::size_t i = 0; i < std::size(kMethodNames); ++i) {
        if (!(kMethodNames[i].need & need)) continue;
        // Looked up on the type, so a method replaced on the class after import differs by
        // identity from the stored one.
        py::object now = lookup(type, kMethodNames[i].name, lib.missing);
        if (now.ptr() != PyTuple_GET_ITEM(methods, static_cast<Py_ssize_t>(i))) return false;
        if (dict) {
            const int has = PyDict_Contains(dict, py::str(kMethodNames[i].name).ptr());
            if (has < 0) throw py::error_already_set();
            if (has) return false;
        }
    }
    // The noise path further requires the kernel's rng to be exactly numpy.random.Generator; a
    // subclass fails, and so does a missing rng, whose sentinel has type object.
    if (need & kNoise) {
        py::object rng = lookup(k, "rng", lib.missing);
        if (reinterpret_cast<PyObject*>(Py_TYPE(rng.ptr())) != lib.generator.ptr()) return false;
    }
    return true;
}

bool numpy_as_imported(const Call& c) {
    py::object np = c.g("np");
    // A replacement object or a different module under `np` means every step goes through that
    // object instead.
    if (!zv::is_module(np, "numpy")) return false;
    py::object priv = zv::module_private(c.globals);
    if (priv.is_none()) return false;
    PyObject* rng = PyDict_GetItemString(priv.ptr(), kDefaultRngKey);
    // True only when the factory stored at import is still the one NumPy exposes, compared by
    // identity.
    return rng && zv::attr_of(zv::attr_of(np, "random"), "default_rng").ptr() == rng;
}

bool underflow_ignored(const Call& c) {
    // np.geterr() returns a dict of modes; only the exact string "ignore" for "under" counts.
    py::object mode = zv::item(zv::attr_of(c.g("np"), "geterr")(), py::str("under"));
    return PyUnicode_Check(mode.ptr()) && PyUnicode_CompareWithASCIIString(mode.ptr(), "ignore") == 0;
}

// With finite inputs a non-finite difference can only come from overflow, e.g. 1e308 - (-1e308)
// gives inf.
bool differences_overflow(const double* V, std::size_t n, std::size_t d, const double* c) {
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t j = 0; j < d; ++j)
            if (!std::isfinite(V[r * d + j] - c[j])) return true;
    return false;
}

namespace {

// A float64 array argument of the native core: (copied to) C order.
bool native_array(py::handle obj, Py_ssize_t ndim, py::object& keep, const double*& data, std::vector<Py_ssize_t>& shape) {
    // Exact float64 dtype and the given rank are required; as_f64 gives a C-ordered buffer, and
    // `keep` holds its owner so `data` stays valid while the NativeKernel lives.
    if (!py::isinstance<py::array>(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (!a.dtype().is(py::dtype::of<double>()) || a.ndim() != ndim) return false;
    zv::F64 v = zv::as_f64(obj);
    keep = v.owner;
    data = v.data;
    shape = v.shape;
    return true;
}

}  // namespace

bool fetch_native(const Library& lib, py::handle k, std::size_t dims, NativeKernel& out) {
    (void)lib;
    // Calling _native_args may run the kernel's own Python code, such as computing its bandwidth.
    py::object args = zv::attr_of(k, "_native_args")();
    // By the indices used below, the six slots are kind, whitening matrix, norm, length scales,
    // inducing points and alpha.
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 6) return false;
    auto part = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(args.ptr(), i)); };
    py::handle kind = part(0);
    // CheckExact rejects bool and int subclasses.
    if (!PyLong_CheckExact(kind.ptr())) return false;
    const long kv = PyLong_AsLong(kind.ptr());
    // A value too large for a long leaves an error set; it is cleared so the kernel falls back to
    // Python.
    if (kv == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // Kinds outside [0, N_KINDS) are not native kinds.
    if (kv < 0 || kv >= zv_kernels::N_KINDS) return false;
    // Reset so that no pointers or held arrays from an earlier use remain in the output.
    out = NativeKernel();
    out.kind = static_cast<int>(kv);
    out.dims = dims;
    std::vector<Py_ssize_t> shape;
    const auto d = static_cast<Py_ssize_t>(dims);
    bool have_dims = false;
    if (!part(1).is_none()) {
        // The whitening map must be dims x dims, e.g. 3 x 3 for three columns; any other shape
        // falls back to Python.
        if (!native_array(part(1), 2, out.keep[0], out.g.whiten, shape) || shape[0] != d || shape[1] != d) return false;
        have_dims = true;
    }
    // PyFloat_AsDouble also accepts objects with __float__; a conversion failure is cleared and
    // means fallback.
    const double norm = PyFloat_AsDouble(part(2).ptr());
    if (norm == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out.g.norm = norm;
    // ARD_RBF_SHARED needs one length scale per column.
    if (out.kind == zv_kernels::ARD_RBF_SHARED) {
        if (part(3).is_none() || !native_array(part(3), 1, out.keep[1], out.g.scale, shape) || shape[0] != d)
            return false;
        have_dims = true;
    }
    // SPARSE_GP_FITC needs inducing points with dims columns and exactly one alpha per inducing
    // row.
    if (out.kind == zv_kernels::SPARSE_GP_FITC) {
        if (part(4).is_none() || part(5).is_none()) return false;
        if (!native_array(part(4), 2, out.keep[2], out.g.inducing, shape) || shape[1] != d) return false;
        const Py_ssize_t nz = shape[0];
        if (!native_array(part(5), 1, out.keep[3], out.g.alpha, shape) || shape[0] != nz) return false;
        out.g.n_inducing = static_cast<std::size_t>(nz);
    }
    // Without a whitening map or length scales nothing ties the kernel to a
    // number of dimensions here; let its own methods check the rows.
    return have_dims;
}

namespace {

// The kernel object's values at the rows of D through its methods
// (batch_kf_multivar when it has one, else kf_multivar row by row), as a
// flat float array made by the module's `np`.
py::object python_values(const Call& c, py::handle k, py::handle D) {
    py::object np = c.g("np");
    py::object vals;
    // Tested with has_attr and then fetched again, so a property runs twice.
    if (has_attr(k, "batch_kf_multivar")) {
        vals = zv::attr_of(k, "batch_kf_multivar")(D);
    } else {
        py::list each;
        // A kf_multivar that runs no Python code would leave a long run of
        // rows unchecked.
        zv::for_each(D, [&](py::object d) {
            // Checked once per row before calling kf_multivar.
            zv::check_signals();
            each.append(zv::attr_of(k, "kf_multivar")(d));
        });
        // Per-row results go through the module's `np`; results NumPy cannot stack as floats raise
        // there.
        vals = call(np.attr("array"), py::make_tuple(each), {{"dtype", float_type()}});
    }
    // Flattened, so a column result of shape (n, 1) gives n values.
    return call(np.attr("asarray"), py::make_tuple(vals), {{"dtype", float_type()}}).attr("reshape")(-1);
}

}  // namespace

void python_row(const Call& c, py::handle k, py::handle D, std::size_t n, double* row) {
    py::object vals = python_values(c, k, D);
    // Any shape is accepted, since the values were already flattened by python_values.
    zv::F64 v = zv::f64_view(vals, {zv::kAny}, false, "kernel values");
    // fit_values repeats the values cyclically to n and zeroes non-finite ones, e.g. three values
    // for n = 5 give v0 v1 v2 v0 v1.
    zv::parzen::fit_values(v.data, static_cast<std::size_t>(v.shape[0]), n, row);
}

double mixture_mean(const Call& c, const std::vector<double>& K, std::size_t L, std::size_t n, bool numpy_sums) {
    py::object np = c.g("np");
    // The scratch means live in a NumPy array so NumPy itself can take their mean.
    zv::F64 m = zv::new_f64({static_cast<Py_ssize_t>(n)});
    // The native means are used only when no sum overflowed and the caller did not ask for NumPy's
    // sums.
    if (!numpy_sums && zv::parzen::kernel_means(K.data(), L, n, m.data)) {
        // The mean over the points by NumPy itself: how it orders a long
        // sum depends on its release and buffer size.
        return zv::to_double(np.attr("mean")(m.owner));
    }
    // A sum overflowed, or NumPy reports underflows: NumPy's own reductions,
    // with NumPy's warnings.
    zv::F64 k = zv::new_f64({static_cast<Py_ssize_t>(L), static_cast<Py_ssize_t>(n)});
    // Only the first L * n entries are copied; K holds exactly that many when built by
    // get_density_body.
    std::copy(K.begin(), K.begin() + static_cast<std::ptrdiff_t>(L * n), k.data);
    py::object means = call(np.attr("nanmean"), py::make_tuple(k.owner), {{"axis", py::int_(0)}});
    py::float_ zero(0.0);
    // An overflowing sum gives an infinite mean, which is set to 0 here, matching numpy_density.
    means = call(np.attr("nan_to_num"), py::make_tuple(means), {{"nan", zero}, {"posinf", zero}, {"neginf", zero}});
    return zv::to_double(np.attr("mean")(means));
}

double numpy_score(const Call& c, py::handle g, py::handle b) {
    py::object np = c.g("np");
    py::object mg = np.attr("mean")(g);
    py::object mb = np.attr("mean")(b);
    py::float_ floor(1e-12);
    // The floor replaces the bad mean only when strictly greater: a mean of 0 gives 1e-12, so a
    // good mean of 2e-12 scores 2.0; a NaN mean fails the test and is kept.
    py::object den = zv::gt(floor, mb) ? py::object(floor) : mb;
    return zv::to_double(zv::steal(PyNumber_Float(zv::div(mg, den).ptr())));
}

// ---------------------------------------------------------------------------
// Bodies
// ---------------------------------------------------------------------------

namespace {

// Compares only the leading dimensions of the point matrix and the value array.
void check_value_count(py::handle points, py::handle values, const char* side) {
    const Py_ssize_t n_points = zv::to_ssize(shape_item(points, 0)), n_values = zv::to_ssize(shape_item(values, 0));
    if (n_points == n_values) return;
    const std::string s(side);
    zv::raise(PyExc_ValueError, "the number of `" + s + "_f_values` (" + std::to_string(n_values) +
                                    ") differs from the number of points in `" + s + "_data` (" +
                                    std::to_string(n_points) + "); give one value per point.");
}

py::object tpe_init(const Call& c) {
    py::handle self = c[0], good_data = c[1], good_f_values = c[2], bad_data = c[3], bad_f_values = c[4],
               n_r = c[5], vlim = c[6], kernel_type = c[7], seed = c[8], gamma = c[9], n_reduced_dims = c[10],
               reduction_method = c[11];
    py::object np = c.g("np");
    zv::set_attr(self, "_msgs", py::list());
    zv::set_attr(self, "seed", seed);
    zv::set_attr(self, "_resample_calls", py::int_(0));
    // The table comes from a fresh KernelFunctions instance.
    zv::set_attr(self, "kernel_funcs", zv::attr_of(c.g("KernelFunctions")(), "kfs"));
    zv::set_attr(self, "kernel", py::list());
    py::object table;
    // Without kernel_type the table is {"Gaussian": 1}; otherwise dict(kernel_type) builds a new
    // dict, so later changes to the caller's mapping do not reach it.
    if (kernel_type.is_none()) {
        py::dict d;
        d["Gaussian"] = py::int_(1);
        table = d;
    } else {
        table = zv::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), kernel_type.ptr()));
    }
    zv::set_attr(self, "kernels", table);
    zv::set_attr(self, "_all_data", py::none());
    zv::set_attr(self, "_all_data_reduced", py::none());

    // The point-set helpers are reached through the class itself, so a
    // subclass that redefines them does not change construction.
    py::object tpe = c.g("TPE");
    py::object G = zv::attr_of(tpe, "_as_2d_points")(good_data, "good_data");
    py::object B = zv::attr_of(tpe, "_as_2d_points")(bad_data, "bad_data");
    // The values rank the points one to one: a set with more or fewer values
    // than points would lose points from its density while its base points
    // are still drawn from all of them.
    py::object good_values = np.attr("atleast_1d")(np.attr("asarray")(good_f_values));
    py::object bad_values = np.attr("atleast_1d")(np.attr("asarray")(bad_f_values));
    check_value_count(G, good_values, "good");
    check_value_count(B, bad_values, "bad");
    // The good row count; the reduced branch replaces it with the list of per-set row counts.
    zv::set_attr(self, "_loc", shape_item(G, 0));
    zv::set_attr(self, "n_r", n_r);
    zv::set_attr(self, "_space_reduced", py::bool_(false));
    zv::set_attr(self, "_n_d_orig", shape_item(G, 1));
    // Deep-copied, so changes to the caller's limits do not reach the sampler.
    zv::set_attr(self, "var_limits", zv::deepcopy(c, vlim));
    zv::set_attr(self, "_n_reduced_dims", n_reduced_dims);
    zv::set_attr(self, "_reduction_method", reduction_method);

    // Reduction runs only when there are more original variables than the reduced count (Python's
    // `>`).
    if (zv::gt(zv::attr_of(self, "_n_d_orig"), zv::attr_of(self, "_n_reduced_dims"))) {
        // The stacked good and bad points, and the per-set row counts [n_good, n_bad].
        std::vector<py::object> combined = zv::unpack(zv::attr_of(tpe, "_combine_data")(G, B), 2);
        zv::set_attr(self, "_all_data", combined[0]);
        zv::set_attr(self, "_loc", combined[1]);
        py::object reduced = call_kw(zv::attr_of(c.g("Reducers"), "reduce"),
                                     {{"data", zv::attr_of(self, "_all_data")},
                                      {"vlim", zv::attr_of(self, "var_limits")},
                                      {"nd", zv::attr_of(self, "_n_d_orig")},
                                      {"n_components", zv::attr_of(self, "_n_reduced_dims")},
                                      {"method", zv::attr_of(self, "_reduction_method")}});
        zv::set_attr(self, "_all_data_reduced", reduced);
        // The first count is the number of good rows, so the split puts exactly the good points
        // back into good_data.
        py::object first = zv::item(zv::attr_of(self, "_loc"), 0);
        std::vector<py::object> split =
            zv::unpack(zv::attr_of(tpe, "_split_all_data")(zv::attr_of(self, "_all_data_reduced"), first), 2);
        zv::set_attr(self, "good_data", split[0]);
        zv::set_attr(self, "bad_data", split[1]);
        zv::set_attr(self, "_space_reduced", py::bool_(true));
    } else {
        zv::set_attr(self, "good_data", G);
        zv::set_attr(self, "bad_data", B);
    }
    // Unpacking exactly two items requires good_data to be 2-D.
    std::vector<py::object> shape = zv::unpack(zv::attr_of(zv::attr_of(self, "good_data"), "shape"), 2);
    zv::set_attr(self, "n_d", shape[1]);
    // The total number of points over both sets.
    zv::set_attr(self, "_ns", zv::add(shape_item(zv::attr_of(self, "good_data"), 0),
                                      shape_item(zv::attr_of(self, "bad_data"), 0)));
    zv::set_attr(self, "good_f_values", good_values);
    zv::set_attr(self, "bad_f_values", bad_values);
    // Zeros of shape (n_r, n_d), using the dimension count after any reduction.
    zv::set_attr(self, "resampled_data", np.attr("zeros")(py::make_tuple(n_r, zv::attr_of(self, "n_d"))));
    zv::set_attr(self, "gamma", gamma);
    return py::none();
}

// Arrays with more than two dimensions keep their first axis as points and flatten the rest, e.g.
// (4, 2, 3) becomes (4, 6); a 0-d value becomes 1 x 1 through atleast_2d.
py::object as_2d_points(const Call& c) {
    py::handle data = c[0], name = c[1];
    py::object np = c.g("np");
    py::object A = call(np.attr("asarray"), py::make_tuple(data), {{"dtype", float_type()}});
    if (ndim_of(A) > 2) A = A.attr("reshape")(shape_item(A, 0), -1);
    if (ndim_of(A) == 1) {
        const std::string text = py::str(name);
        const std::string size = py::str(zv::attr_of(A, "size"));
        zv::raise(PyExc_ValueError, "`" + text + "` must be a 2D array of shape (n_points, n_dims); got a 1D array of length " +
                                        size + ". For a single-variable problem, reshape it explicitly to (-1, 1) to "
                                        "disambiguate from a single multi-dimensional point.");
    }
    return np.attr("atleast_2d")(A);
}

py::object split_all_data(const Call& c) {
    // Index 0 is the class, because this is bound as a classmethod.
    py::handle all_data = c[1], loc = c[2];
    py::object head = zv::item(all_data, zv::slice(Py_None, loc));
    py::object tail = zv::item(all_data, zv::slice(loc, Py_None));
    return py::make_tuple(head, tail);
}

py::object combine_data(const Call& c) {
    py::object np = c.g("np");
    py::list mats, counts;
    for (py::handle a : c.star()) {
        // Each argument is made at least 2-D, so a 1-D array counts as a single row.
        py::object M = np.attr("atleast_2d")(np.attr("asarray")(a));
        mats.append(M);
        counts.append(shape_item(M, 0));
    }
    return py::make_tuple(np.attr("vstack")(mats), counts);
}

py::object resample(const Call& c) {
    py::handle self = c[0], size = c[1], seed = c[2], scale = c[3];
    // Forwards by keyword to _suggest, so the concrete sampler's implementation does the work.
    return call_kw(zv::attr_of(self, "_suggest"), {{"size", size}, {"seed", seed}, {"scale", scale}});
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernel-mixture density
// ---------------------------------------------------------------------------

namespace {

// The density step by step through the module's `np`, for when a caller has
// put something else in NumPy's place: from the guards on finite input to
// the final mean, every array operation is its own.
py::object numpy_density(const Call& c, py::handle kernels, py::handle cvec, py::handle V) {
    py::object np = c.g("np");
    // A non-finite candidate or any non-finite sample gives density 0 before any kernel runs, the
    // same guard the native path applies.
    if (!zv::truth(np.attr("all")(np.attr("isfinite")(cvec)))) return py::float_(0.0);
    if (!zv::truth(np.attr("all")(np.attr("isfinite")(V)))) return py::float_(0.0);
    py::object D = zv::sub(V, cvec);
    py::object rows = shape_item(V, 0);
    // Rows that an iteration shorter than the length leaves unfilled count
    // as zeros.
    py::object K = call(np.attr("zeros"), py::make_tuple(py::make_tuple(zv::length(kernels), rows)),
                        {{"dtype", float_type()}});
    py::float_ zero(0.0);
    Py_ssize_t i = 0;
    zv::for_each(kernels, [&](py::object k) {
        py::object vals = python_values(c, k, D);
        // np.resize repeats values cyclically to the row count, the same rule fit_values applies.
        if (zv::ne(zv::attr_of(vals, "size"), shape_item(V, 0))) vals = np.attr("resize")(vals, shape_item(V, 0));
        zv::set_item(K, py::int_(i), call(np.attr("nan_to_num"), py::make_tuple(vals),
                                          {{"nan", zero}, {"posinf", zero}, {"neginf", zero}}));
        ++i;
    });
    py::object m = call(np.attr("nanmean"), py::make_tuple(K), {{"axis", py::int_(0)}});
    m = call(np.attr("nan_to_num"), py::make_tuple(m), {{"nan", zero}, {"posinf", zero}, {"neginf", zero}});
    // float() of NumPy's mean, so a replacement `np` still yields a Python float.
    return zv::steal(PyNumber_Float(np.attr("mean")(m).ptr()));
}

}  // namespace

py::object get_density_body(const Call& c) {
    py::handle kernels = c[1], candidate = c[2], samples_vecs = c[3];
    py::object np = c.g("np");
    // The candidate is always flattened to one vector.
    py::object cvec = call(np.attr("asarray"), py::make_tuple(candidate), {{"dtype", float_type()}}).attr("reshape")(-1);
    py::object V = call(np.attr("asarray"), py::make_tuple(samples_vecs), {{"dtype", float_type()}});
    // The same flattening as _as_2d_points, but without rejecting 1-D input: atleast_2d turns it
    // into one row.
    if (ndim_of(V) > 2) V = V.attr("reshape")(shape_item(V, 0), -1);
    V = np.attr("atleast_2d")(V);

    // No kernels or no samples give 0 before the module's `np` is checked.
    if (zv::length(kernels) == 0) return py::float_(0.0);
    if (zv::to_ll(zv::attr_of(V, "size")) == 0) return py::float_(0.0);
    if (!numpy_as_imported(c)) return numpy_density(c, kernels, cvec, V);
    // A strided candidate (a column of a matrix, a reversed view) as a
    // contiguous copy.
    zv::F64 cv = zv::as_f64(cvec);
    if (cv.shape.size() != 1) zv::raise(PyExc_TypeError, "the candidate must be flat");
    // Same guard as numpy_density: a non-finite candidate gives 0.
    if (!zv::parzen::all_finite(cv.data, static_cast<std::size_t>(cv.shape[0]))) return py::float_(0.0);
    zv::F64 vv = zv::as_f64(V);
    if (vv.shape.size() != 2) zv::raise(PyExc_TypeError, "sample points must form a matrix");
    if (!zv::parzen::all_finite(vv.data, static_cast<std::size_t>(vv.size()))) return py::float_(0.0);

    const auto n = static_cast<std::size_t>(vv.shape[0]);
    const auto dv = static_cast<std::size_t>(vv.shape[1]);
    const auto dc = static_cast<std::size_t>(cv.shape[0]);
    // Rows minus the candidate as NumPy broadcasts them.  When the shapes
    // agree the native core subtracts as it goes; otherwise (or for kernels
    // asked through Python) the difference matrix is made by NumPy.
    const bool same = dv == dc && !differences_overflow(vv.data, n, dv, cv.data);
    py::object D;
    zv::F64 dview;
    std::size_t dd = dv;
    if (!same) {
        D = zv::sub(V, cvec);
        dview = zv::as_f64(D);
        if (dview.shape.size() != 2 || static_cast<std::size_t>(dview.shape[0]) != n)
            zv::raise(PyExc_ValueError, "differences must have one row per sample point");
        dd = static_cast<std::size_t>(dview.shape[1]);
    }
    // In the `same` case the difference matrix is built only when a kernel must be asked through
    // Python, and then once for all such kernels.
    auto difference_matrix = [&]() -> py::object {
        if (!D) {
            D = zv::sub(V, cvec);
            dview = zv::as_f64(D);
        }
        return D;
    };

    const Library lib = library(c);
    // L fixes the row count of K before iteration; each kernel fills row i.
    const std::size_t L = static_cast<std::size_t>(zv::length(kernels));
    // Rows that an iteration shorter than the length leaves unfilled count
    // as zeros (NumPy's uninitialised rows would be garbage).
    std::vector<double> K(zv::mul_size(L, n, "the kernel values"), 0.0);
    // The native rows count their work as the kernel spends it (whitening
    // alone is d * d per point) and check within a long point too.
    zv::StopCheck stop = zv::signal_stop();
    std::size_t i = 0;
    zv::for_each(kernels, [&](py::object k) {
        // Raised with NumPy's own message when iteration yields more kernels than len(kernels).
        if (i >= L)
            zv::raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                            std::to_string(L));
        double* row = K.data() + i * n;
        NativeKernel nk;
        // Native evaluation only for library kernels whose native arguments fit dd columns; in the
        // non-`same` case the kernel receives the precomputed differences and a null candidate.
        if (is_library_kernel(lib, k, kEval) && fetch_native(lib, k, dd, nk)) {
            zv::parzen::kernel_row(nk.kind, nk.g, same ? vv.data : dview.data, n, dd, same ? cv.data : nullptr, row,
                                   &stop);
            // A stop leaves the row incomplete, so the call raises instead of using it.
            zv::raise_if_stopped(stop);
        } else {
            python_row(c, k, difference_matrix(), n, row);
        }
        ++i;
    });
    // NumPy does the sums whenever underflow is not ignored, so its underflow warnings appear.
    return py::float_(mixture_mean(c, K, L, n, !underflow_ignored(c)));
}

// ---------------------------------------------------------------------------
// Kernel-mixture draw
// ---------------------------------------------------------------------------

py::object kde_resample_body(const Call& c) {
    py::handle ks = c[1], weights = c[2], base_point = c[3], vlim = c[4];
    py::object scale = py::reinterpret_borrow<py::object>(c[5]);
    py::object np = c.g("np");
    // A list scale becomes a float array and scales each dimension; any other non-ndarray scale
    // goes through float() below.
    if (PyList_Check(scale.ptr())) scale = call(np.attr("array"), py::make_tuple(scale), {{"dtype", float_type()}});
    // The base point, flattened; its size d fixes the length of every noise vector.
    py::object b = call(np.attr("asarray"), py::make_tuple(base_point), {{"dtype", float_type()}}).attr("reshape")(-1);
    py::object d = zv::attr_of(b, "size");
    const Py_ssize_t dn = zv::to_ssize(d);
    py::object acc = call(np.attr("zeros"), py::make_tuple(d), {{"dtype", float_type()}});
    py::float_ zero(0.0);

    // Kernels and weights advance together and the loop stops at the shorter of the two, as zip
    // would.
    py::object kit = zv::steal(PyObject_GetIter(ks.ptr()));
    py::object wit = zv::steal(PyObject_GetIter(weights.ptr()));
    for (;;) {
        // Kernels whose noise comes from no Python code leave nothing else
        // to check between them.
        zv::check_signals();
        PyObject* kp = PyIter_Next(kit.ptr());
        if (!kp) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object k = py::reinterpret_steal<py::object>(kp);
        PyObject* wp = PyIter_Next(wit.ptr());
        if (!wp) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object w = py::reinterpret_steal<py::object>(wp);

        // One _sample_noise() call per kernel, in iteration order.
        py::object z = call(np.attr("asarray"), py::make_tuple(zv::attr_of(k, "_sample_noise")()), {{"dtype", float_type()}});
        // A square 2-D noise gives its diagonal, e.g. 3 x 3 gives three entries; any other
        // multi-dimensional noise is flattened, e.g. 2 x 3 gives six.
        if (ndim_of(z) > 1) {
            if (zv::eq(shape_item(z, 0), shape_item(z, 1)))
                z = np.attr("diag")(z);
            else
                z = z.attr("reshape")(-1);
        }
        z = call(np.attr("asarray"), py::make_tuple(z), {{"dtype", float_type()}}).attr("reshape")(-1);
        const Py_ssize_t zn = zv::to_ssize(zv::attr_of(z, "size"));
        // Shorter noise is padded with zeros up to d and longer noise is cut to its first d
        // entries, as fit_noise does.
        if (zn < dn) {
            z = call(np.attr("pad"), py::make_tuple(z, py::make_tuple(0, dn - zn)),
                     {{"mode", py::str("constant")}, {"constant_values", zero}});
        } else if (zn > dn) {
            z = zv::item(z, zv::slice(Py_None, d));
        }
        // Non-finite noise entries become 0 before weighting.
        z = call(np.attr("nan_to_num"), py::make_tuple(z), {{"nan", zero}, {"posinf", zero}, {"neginf", zero}});
        py::object wf = zv::steal(PyNumber_Float(w.ptr()));
        // Accumulates noise times weight kernel by kernel, the order mixture_draw repeats.
        acc = zv::iadd(acc, zv::mul(z, wf));
    }
    py::object t;
    if (zv::is_instance(scale, np.attr("ndarray")))
        t = zv::mul(acc, scale);
    else
        t = zv::mul(acc, zv::steal(PyNumber_Float(scale.ptr())));
    py::object all = zv::slice_all();
    // Column 0 of vlim gives each dimension's lower limit and column 1 its upper limit.
    py::object lo = zv::item(vlim, py::make_tuple(all, 0));
    py::object hi = zv::item(vlim, py::make_tuple(all, 1));
    // Clipping is applied to the base plus the scaled noise, never to the noise alone.
    return np.attr("clip")(zv::add(b, t), lo, hi);
}

}  // namespace zv_parzen

namespace zv_samplers {

void add_TPE(py::handle g) {
    using namespace zv_parzen;
    zv::ClassBuilder b(g, "TPE");
    // The five defaults belong to kernel_type, seed, gamma, n_reduced_dims and reduction_method.
    b.method("__init__",
             {"self", "good_data", "good_f_values", "bad_data", "bad_f_values", "n_r", "vlim", "kernel_type", "seed",
              "gamma", "n_reduced_dims", "reduction_method"},
             tpe_init, py::make_tuple(py::none(), 10000, 0.25, 3, "pca"));
    b.staticmethod("_as_2d_points", {"data", "name"}, as_2d_points);
    b.classmethod("_split_all_data", {"cls", "all_data", "loc"}, split_all_data);
    b.star_method("_combine_data", {"cls"}, "arrays", combine_data, "class");
    b.abstract("_rank_data_and_initialize_kernels", {"self"}, zv::nothing);
    b.abstract("_suggest", {"self", "size", "seed", "scale"}, zv::nothing,
               py::make_tuple(py::none(), py::none(), py::none()));
    b.classmethod("_get_density", {"cls", "kernels", "candidate", "samples_vecs"}, get_density_body);
    b.method("resample", {"self", "size", "seed", "scale"}, resample, py::make_tuple(py::none(), py::none(), py::none()));
    b.classmethod("kde_resample", {"cls", "ks", "weights", "base_point", "vlim", "scale"}, kde_resample_body,
                  py::make_tuple(1.0));
    b.method("generate_samples", {"self"}, zv::nothing);
    b.method("methods", {"self"}, zv::nothing);
    b.method("set_options", {"self"}, zv::nothing);
    b.method("utilities", {"self"}, zv::nothing);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
    // Captured after TPE is bound; it reads KERNEL and the kernel classes already present in the
    // module globals.
    capture_library(g);
}

}  // namespace zv_samplers
