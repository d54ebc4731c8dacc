/*
 * Replaces calls to a Bayesian library's surrogate models (kernel ridge regression,
 * kernel-weighted nearest neighbours and their weighted ensemble) with native kernel evaluation,
 * but only when every object involved is exactly a library class that still holds the recorded
 * library functions, and reading its attributes runs no other code. record_library snapshots the
 * library's classes, functions and module bindings into the module-private dictionary at start-up.
 * library() reads that record back and sets ok only while none of those bindings has been rebound.
 * Session turns a sampler's kernel table into a cached plan of native terms and evaluates kernel
 * rows from it. Models builds predictions, uncertainties, z-scores and fits from Session, falls
 * back to the models' own methods otherwise, and reports each call that may have run other code
 * through session_.foreign().
 */
#include "samplers/bayesian/fast_models.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <string>

namespace zv_bayes {
namespace {

// Key under which record_library stores its dictionary in the module-private namespace and under
// which library() looks it up again.
const char* const kLibraryKey = "bayesian_library";

// The catalogue's kernel classes, as the start-up binds them.
const char* const kKernelClassNames[] = {
    "ArdRbfShared", "Biweight",     "Cauchy",     "Cosine",   "Epanechnikov",       "Gaussian",
    "GaussianRBF",  "InverseMultiquadricRBF",     "Laplace",  "Linear",             "Logistic",
    "MixtureGaussian", "MultiquadricRBF",         "Sigmoid",  "Silverman",          "SparseGpFitc",
    "ThinPlateSplineRBF", "Tricube", "Triweight", "UniformRectangular",
};

// Functions of the kernel base class: record_library stores each one under its own name only when
// its __qualname__ is "Kernel.<name>", library() loads them into the k_* fields, and make_plan
// requires every kernel object to be bound to them.
const char* const kKernelMethods[] = {"set_bw", "kf_multivar", "_eval_rows", "_geometry", "_check_kind"};

// Integers whose conversion to double is exact.
constexpr long long kExactInt = 1LL << 53;

// A class-level __getattribute__ or __getattr__ replaces this slot, so a type with either one
// fails here and is never read natively.
bool generic_getattr(py::handle obj) { return Py_TYPE(obj.ptr())->tp_getattro == PyObject_GenericGetAttr; }

// What the first class along obj's type's MRO that defines `name` holds
// (borrowed), null when none does; `unknown` is set when the MRO cannot be
// read.  Nothing of the object's runs.
PyObject* class_entry(py::handle obj, const char* name, bool& unknown) {
    // Reset first, because callers read the flag even when an entry is found.
    unknown = false;
    PyObject* mro = Py_TYPE(obj.ptr())->tp_mro;
    // A type whose MRO is missing or not a tuple cannot be walked; reporting it as unknown makes
    // every caller refuse the native path.
    if (!mro || !PyTuple_Check(mro)) {
        unknown = true;
        return nullptr;
    }
    // Walking in MRO order means the first hit is the class-level value that generic attribute
    // lookup would find.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* t = PyTuple_GET_ITEM(mro, i);
        PyObject* dict = PyType_Check(t) ? reinterpret_cast<PyTypeObject*>(t)->tp_dict : nullptr;
        if (!dict) continue;  // static built-in types: nothing can be added to them
        // PyDict_GetItemString hands back a borrowed reference and suppresses lookup errors, so an
        // unreadable entry counts the same as an absent one.
        if (PyObject* v = PyDict_GetItemString(dict, name)) return v;
    }
    return nullptr;
}

// True when some class of obj's type defines `name`, so that a descriptor
// could stand between the attribute and the instance's own value.
bool class_defines(py::handle obj, const char* name) {
    bool unknown = false;
    // An unreadable MRO counts as "defined", so a doubtful type is refused instead of read.
    return class_entry(obj, name, unknown) != nullptr || unknown;
}

// True when the instance's own dictionary holds `name`.
bool instance_has(py::handle obj, const char* name) {
    // Returns a new reference to the instance dictionary and fails for objects that have none
    // (such as slotted types); that failure counts as "not present".
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();  // no instance dictionary
        return false;
    }
    // The reference is released only after the lookup, since the borrowed lookup result is not
    // used past this point.
    const bool has = PyDict_Check(d) && PyDict_GetItemString(d, name) != nullptr;
    Py_DECREF(d);
    return has;
}

// Reading obj.<name> runs no code of anyone's: the type looks attributes up
// the generic way and no class along its MRO holds a descriptor under that
// name (a plain class value, such as a kernel class's kind, is fine).
bool quiet_attr(py::handle obj, const char* name) {
    // Without generic lookup a custom hook could run on any read, whatever the class dictionaries
    // hold.
    if (!generic_getattr(obj)) return false;
    bool unknown = false;
    PyObject* v = class_entry(obj, name, unknown);
    // A class entry whose type has no __get__ slot cannot intercept the read: the instance's own
    // value or that plain class value comes back unchanged.
    return !unknown && (!v || !Py_TYPE(v)->tp_descr_get);
}

// obj.<name> is `func` bound to obj, found without running code of the
// object's or its classes' (so a property put in the function's place is
// never called here): generic lookup, the first class that defines the name
// holds `func` itself, and the instance has no entry of that name.
bool bound_to(py::handle obj, const char* name, const py::object& func) {
    // An empty recorded function (the library method did not qualify) refuses every object.
    if (!func || !generic_getattr(obj)) return false;
    bool unknown = false;
    // Identity with the recorded function means a subclass override, a replaced class attribute or
    // a missing name all fail.
    if (class_entry(obj, name, unknown) != func.ptr() || unknown) return false;
    // A plain function is a non-data descriptor, so an entry in the instance dictionary would
    // shadow it; such an instance is refused.
    return !instance_has(obj, name);
}

// Exact type identity: subclasses of ndarray are refused along with every other type.
bool is_exact_array(py::handle obj, const py::object& ndarray) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr()); }

// A float64 array the native code may read: an exact ndarray whose dtype is
// the library's own double descriptor, C-contiguous, of the given shape.
bool readable(py::handle obj, const py::object& ndarray, std::initializer_list<Py_ssize_t> shape) {
    return is_exact_array(obj, ndarray) && zv::is_f64(obj, shape);
}

// An int or float whose value Python arithmetic would use as this double.
bool plain_number(PyObject* v, double& out, bool& is_int, long long& as_int) {
    // Exact types only: bool and other int or float subclasses are refused, so no overridden
    // arithmetic can run later.
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        is_int = false;
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        // The overflow flag marks values outside long long; those are refused below instead of
        // being rounded.
        const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        // -1 with an error pending means conversion failed; the error is cleared so the caller
        // just sees false.
        if (overflow || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        // Magnitudes up to 2^53 convert exactly; for example 2^53+1 is refused because as a double
        // it would read 2^53.
        if (i > kExactInt || i < -kExactInt) return false;
        // The exact integer is also returned so that sign tests on int totals need no rounding.
        as_int = i;
        out = static_cast<double>(i);
        is_int = true;
        return true;
    }
    return false;
}

// Tells an absent key (empty object) apart from a stored None, and turns the borrowed entry into
// an owned handle.
py::object dict_get(py::handle d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

// A geometry array of the kernel evaluator: float64 with the singleton
// double descriptor (the evaluator refuses others), C-contiguous.
bool geometry_array(py::handle obj, std::initializer_list<Py_ssize_t> shape, zv::F64& out) {
    if (!zv::is_f64(obj, shape)) return false;
    py::array a = py::reinterpret_borrow<py::array>(obj);
    // dtype identity, not equality: a descriptor that merely compares equal to float64 is refused.
    if (!a.dtype().is(py::dtype::of<double>())) return false;
    out = zv::f64_view(obj, shape, false, "kernel geometry");
    return true;
}

// The names the kernel objects' evaluation looks up in their module: the
// native path stands in for that evaluation only while they are the ones
// recorded at class creation.
const char* const kKernelModuleNames[] = {"np", "_native_values", "resolve_tuning_method"};

// What `name` means to code running in the module of `ns`: its own entry,
// else the builtin (borrowed; null when neither exists).
PyObject* resolve(py::handle ns, const char* name) {
    // Mirrors how a function resolves a global: its module's dictionary first, then the builtins
    // of the running frame.
    if (PyObject* v = PyDict_GetItemString(ns.ptr(), name)) return v;
    PyObject* builtins = PyEval_GetBuiltins();
    return builtins ? PyDict_GetItemString(builtins, name) : nullptr;
}

}  // namespace

// Like bound_to, but accepts any class entry that zv::is_native_function matches against `body`
// instead of one recorded object; an instance entry of that name still refuses.
bool native_method(py::handle obj, const char* name, zv::Body body) {
    if (!generic_getattr(obj)) return false;
    bool unknown = false;
    PyObject* f = class_entry(obj, name, unknown);
    return !unknown && f && zv::is_native_function(f, body) && !instance_has(obj, name);
}

// ---------------------------------------------------------------------------
// The library objects

void record_library(py::handle g) {
    // Any Python error while recording abandons the whole record, so no partial record is ever
    // stored.
    try {
        py::object priv = zv::module_private(g);
        if (priv.is_none()) return;
        py::dict lib;
        py::object numpy = dict_get(g, "np");
        lib["numpy"] = numpy;
        lib["ndarray"] = zv::attr_of(numpy, "ndarray");
        lib["float64"] = zv::attr_of(numpy, "float64");

        py::object ens = dict_get(g, "AdaptiveEnsemble");
        // The predictors' module is found in sys.modules under the ensemble class's __module__
        // name; its namespace is recorded so the constructor can check its `np`.
        py::object pmod = zv::steal(PyImport_GetModule(zv::attr_of(ens, "__module__").ptr()));
        lib["predictors_ns"] = zv::attr_of(pmod, "__dict__");
        py::object tree = zv::attr_of(pmod, "KDTree");
        // The predictors' methods are functions of that module's own kind.
        py::object ftype = py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject*>(Py_TYPE(zv::item(zv::attr_of(ens, "__dict__"), py::str("fit")).ptr())));
        // Keeps a function only when it has the same type as AdaptiveEnsemble.fit and a
        // __qualname__ of "<Class>.<name>", for example "KernelRidgeRegression.fit"; anything else
        // is stored as None, and library() treats None as missing.
        auto method = [&](const py::object& cls, const char* name) -> py::object {
            py::object f = zv::item(zv::attr_of(cls, "__dict__"), py::str(name));
            std::string want = std::string(py::str(zv::attr_of(cls, "__name__"))) + "." + name;
            if (Py_TYPE(f.ptr()) != reinterpret_cast<PyTypeObject*>(ftype.ptr()) ||
                std::string(py::str(zv::attr_of(f, "__qualname__"))) != want)
                return py::none();
            return f;
        };
        py::object krr = dict_get(g, "KernelRidgeRegression"), knn = dict_get(g, "KNNKernelWeighted");
        lib["ens_cls"] = ens;
        lib["krr_cls"] = krr;
        lib["knn_cls"] = knn;
        lib["tree_cls"] = tree;
        lib["ens_fit"] = method(ens, "fit");
        lib["ens_predict"] = method(ens, "predict");
        lib["ens_unc"] = method(ens, "uncertainty");
        lib["ens_z"] = method(ens, "predict_with_zscore");
        lib["krr_fit"] = method(krr, "fit");
        lib["krr_predict"] = method(krr, "predict");
        lib["krr_unc"] = method(krr, "uncertainty");
        lib["knn_getk"] = method(knn, "_get_k_nearest");
        lib["knn_predict"] = method(knn, "predict");
        lib["knn_unc"] = method(knn, "uncertainty");
        lib["tree_query"] = method(tree, "query");

        // One slot for each name in kKernelClassNames, filled in that order from the globals.
        py::tuple classes(sizeof(kKernelClassNames) / sizeof(kKernelClassNames[0]));
        std::size_t i = 0;
        for (const char* name : kKernelClassNames) classes[i++] = dict_get(g, name);
        lib["kernel_classes"] = classes;
        py::object base = dict_get(g, "KERNEL");
        // The kernels module is located in sys.modules through the base class's __module__, as for
        // the predictors.
        py::object kmod = zv::steal(PyImport_GetModule(zv::attr_of(base, "__module__").ptr()));
        py::object kns = zv::attr_of(kmod, "__dict__");
        lib["kernels_ns"] = kns;
        py::dict knames;
        // These are the values compared by identity in library(); a missing name raises and
        // abandons the record.
        for (const char* name : kKernelModuleNames) knames[name] = zv::item(kns, py::str(name));
        lib["kernels_names"] = knames;
        py::object resolver = knames["resolve_tuning_method"];
        // The resolver's __globals__ is the namespace in which it reads TUNING_METHOD, so that
        // binding is recorded as well.
        py::object cns = zv::attr_of(resolver, "__globals__");
        lib["common_ns"] = cns;
        lib["common_rules"] = zv::item(cns, py::str("TUNING_METHOD"));
        // The real builtin sum, imported directly, so that library() can tell when `sum` in the
        // globals resolves to something else.
        lib["builtin_sum"] = zv::attr_of(zv::steal(PyImport_ImportModule("builtins")), "sum");
        for (const char* name : kKernelMethods) {
            py::object f = zv::item(zv::attr_of(base, "__dict__"), py::str(name));
            std::string want = std::string("Kernel.") + name;
            // Only a plain Python function with the qualname "Kernel.<name>" is kept; anything
            // else becomes None.
            lib[name] = PyFunction_Check(f.ptr()) && std::string(py::str(zv::attr_of(f, "__qualname__"))) == want
                            ? f
                            : py::none();
        }
        // Stored only once every lookup above has succeeded.
        zv::set_item(priv, py::str(kLibraryKey), lib);
    } catch (py::error_already_set&) {
        // Without a record the models are always asked themselves.
        PyErr_Clear();
    }
}

// Rebuilds the Library from the stored record; ok stays false when there is no record, when any
// entry is missing or None, or when any watched binding has changed since recording.
Library library(py::handle globals) {
    Library lib;
    py::object priv = zv::module_private(globals);
    if (priv.is_none()) return lib;
    py::object rec = dict_get(priv, kLibraryKey);
    if (!rec) return lib;
    bool ok = true;
    // A missing or None entry clears ok, but reading continues, so every field that exists is
    // still filled.
    auto get = [&](const char* key) {
        py::object v = dict_get(rec, key);
        if (!v || v.is_none()) {
            ok = false;
            return py::object();
        }
        return v;
    };
    lib.numpy = get("numpy");
    lib.ndarray = get("ndarray");
    lib.float64 = get("float64");
    lib.predictors_ns = get("predictors_ns");
    lib.ens_cls = get("ens_cls");
    lib.krr_cls = get("krr_cls");
    lib.knn_cls = get("knn_cls");
    lib.tree_cls = get("tree_cls");
    lib.ens_fit = get("ens_fit");
    lib.ens_predict = get("ens_predict");
    lib.ens_unc = get("ens_unc");
    lib.ens_z = get("ens_z");
    lib.krr_fit = get("krr_fit");
    lib.krr_predict = get("krr_predict");
    lib.krr_unc = get("krr_unc");
    lib.knn_getk = get("knn_getk");
    lib.knn_predict = get("knn_predict");
    lib.knn_unc = get("knn_unc");
    lib.tree_query = get("tree_query");
    lib.kernel_classes = get("kernel_classes");
    lib.k_set_bw = get("set_bw");
    lib.k_kf = get("kf_multivar");
    lib.k_eval_rows = get("_eval_rows");
    lib.k_geometry = get("_geometry");
    lib.k_check_kind = get("_check_kind");
    lib.builtin_sum = get("builtin_sum");
    // The bandwidth rule that make_plan passes to set_bw for each kernel object.
    lib.silverman = py::str("SILVERMAN");
    if (!ok) return lib;
    // Names that callers can rebind: the combined kernel's `sum`, and what
    // the kernel objects' evaluation looks up in its own modules.  While any
    // is not what it was, every pair goes through the methods themselves.
    if (resolve(globals, "sum") != lib.builtin_sum.ptr()) return lib;
    py::object kns = get("kernels_ns"), knames = get("kernels_names"), cns = get("common_ns");
    py::object rules = get("common_rules");
    if (!ok) return lib;
    for (const char* name : kKernelModuleNames) {
        PyObject* now = PyDict_GetItemString(kns.ptr(), name);
        // Identity, not equality: rebinding np in the kernels module, even to an equal object,
        // disables the native path.
        if (!now || now != PyDict_GetItemString(knames.ptr(), name)) return lib;
    }
    // The kernels module's `float` must still resolve to the builtin float type.
    if (resolve(kns, "float") != reinterpret_cast<PyObject*>(&PyFloat_Type)) return lib;
    if (PyDict_GetItemString(cns.ptr(), "TUNING_METHOD") != rules.ptr()) return lib;
    // Reached only when every check above has passed.
    lib.ok = true;
    return lib;
}


// ---------------------------------------------------------------------------
// Session: runs of pairs through the native kernel evaluator

bool Session::make_plan(py::handle sampler, std::size_t d, Plan& plan) {
    // Builds the native plan for one sampler and dimension; false means the sampler's kernels must
    // be evaluated by their own methods.
    if (!lib_.ok || !generic_getattr(sampler)) return false;
    // These are read straight from the instance below, so a class-level property or other value
    // under any of these names could run code or differ and is refused.
    for (const char* name : {"kernel", "kernels", "_kernel_keys"})
        if (class_defines(sampler, name)) return false;
    py::object table = zv::attr_of(sampler, "kernels");
    py::object klist = zv::attr_of(sampler, "kernel");
    py::object keys = zv::attr_of(sampler, "_kernel_keys");
    // Exact dict and list types, so that iterating them and looking them up run no overridden
    // methods.
    if (!PyDict_CheckExact(table.ptr()) || !PyList_CheckExact(keys.ptr())) return false;
    if (!PyList_CheckExact(klist.ptr()) && !PyTuple_CheckExact(klist.ptr())) return false;

    {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // Every weight is checked before anything is summed, so the sum below only ever adds plain
        // numbers.
        while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;  // other keys could run code when compared
            double v;
            bool is_int;
            long long iv = 0;
            if (!plain_number(value, v, is_int, iv)) return false;
        }
    }
    // sum(table.values()) by the interpreter's own sum, which from 3.12 on
    // compensates the rounding of float terms.  Its ints and floats run no
    // code of anyone's.
    {
        py::object total = lib_.builtin_sum(zv::attr_of(table, "values")());
        double v;
        bool is_int;
        long long iv = 0;
        if (!plain_number(total.ptr(), v, is_int, iv)) return false;
        plan.mix.total = v;
        // An int total is tested exactly: {a: 1, b: -1} sums to 0, so positive is false.
        plan.mix.positive = is_int ? iv > 0 : v > 0.0;
    }

    // The kernel objects, each with the table entry it was built for.
    std::vector<py::object> objects;
    // The kernel list is copied before any kernel method runs.
    for (py::handle k : klist) objects.push_back(py::reinterpret_borrow<py::object>(k));
    std::vector<std::pair<PyObject*, py::object>> built;
    // Each _kernel_keys entry must be an exact (kernel object, key) pair; the object is matched by
    // identity further down.
    for (py::handle e : keys) {
        if (!PyTuple_CheckExact(e.ptr()) || PyTuple_GET_SIZE(e.ptr()) != 2) return false;
        built.emplace_back(PyTuple_GET_ITEM(e.ptr(), 0), py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(e.ptr(), 1)));
    }
    // The plan is reset so that a retry never keeps terms from an earlier failed build.
    plan.sampler = py::reinterpret_borrow<py::object>(sampler);
    plan.dim = d;
    plan.mix.terms.clear();
    plan.owners.clear();
    for (const py::object& k : objects) {
        bool library_class = false;
        // Exact type among the recorded kernel classes: a subclass of Gaussian, for example, is
        // refused.
        for (py::handle cls : py::reinterpret_borrow<py::tuple>(lib_.kernel_classes))
            library_class = library_class || reinterpret_cast<PyObject*>(Py_TYPE(k.ptr())) == cls.ptr();
        if (!library_class || !generic_getattr(k)) return false;
        py::object key;
        for (const auto& b : built)
            if (b.first == k.ptr()) {
                key = b.second;
                break;
            }
        // With no recorded key, the class name is the key: a Gaussian object looks up "Gaussian"
        // in the table.
        if (!key) key = zv::attr_of(reinterpret_cast<PyObject*>(Py_TYPE(k.ptr())), "__name__");
        if (!PyUnicode_CheckExact(key.ptr())) return false;
        // The key is an exact str, so the lookup runs no __eq__; a null result with no error
        // pending means the kernel has no weight.
        PyObject* weight = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (!weight && PyErr_Occurred()) throw py::error_already_set();
        double w = 0.0;
        bool w_int;
        long long w_iv;
        if (weight && !plain_number(weight, w, w_int, w_iv)) return false;
        // Every kernel object is given the bandwidth rule, so every one needs the library's
        // set_bw; only weighted ones need the evaluation functions.
        if (!bound_to(k, "set_bw", lib_.k_set_bw)) return false;
        if (weight) {
            const std::pair<const char*, const py::object*> evaluation[] = {
                {"kf_multivar", &lib_.k_kf},
                {"_eval_rows", &lib_.k_eval_rows},
                {"_geometry", &lib_.k_geometry},
                {"_check_kind", &lib_.k_check_kind}};
            for (const auto& m : evaluation)
                if (!bound_to(k, m.first, *m.second)) return false;
        }

        // What the first pair does to this kernel object: the bandwidth
        // rule, then (for a weighted one) the size check and the geometry.
        zv::attr_of(k, "set_bw")(lib_.silverman);
        // An unweighted kernel gets the bandwidth call but adds no term to the mixture.
        if (!weight) continue;
        if (!quiet_attr(k, "n_dims") || !quiet_attr(k, "_kind")) return false;
        py::object n_dims = zv::attr_of(k, "n_dims");
        // PyLong_AsSsize_t returns -1 with an error pending on overflow; that error is cleared. An
        // n_dims of 3 with d = 2 is refused.
        if (!PyLong_CheckExact(n_dims.ptr()) || PyLong_AsSsize_t(n_dims.ptr()) != static_cast<Py_ssize_t>(d)) {
            PyErr_Clear();
            return false;
        }
        // _geometry() returns a tuple whose fifth item packs (whiten, norm, scale, inducing,
        // alpha) for the evaluator.
        py::object geom = zv::attr_of(k, "_geometry")();
        py::object kind_obj = zv::attr_of(k, "_kind");
        if (!PyTuple_CheckExact(geom.ptr()) || PyTuple_GET_SIZE(geom.ptr()) < 5) return false;
        PyObject* args = PyTuple_GET_ITEM(geom.ptr(), 4);
        if (!PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) != 5) return false;
        if (!PyLong_CheckExact(kind_obj.ptr())) return false;
        // A failed conversion returns -1 and so fails the range test; its pending error is cleared
        // there.
        const long kind = PyLong_AsLong(kind_obj.ptr());
        if (kind < 0 || kind >= zv_kernels::N_KINDS) {
            PyErr_Clear();
            return false;
        }
        Term t;
        t.kind = static_cast<int>(kind);
        t.weight = w;
        const Py_ssize_t sd = static_cast<Py_ssize_t>(d);
        py::handle whiten = PyTuple_GET_ITEM(args, 0), norm = PyTuple_GET_ITEM(args, 1),
                   scale = PyTuple_GET_ITEM(args, 2), inducing = PyTuple_GET_ITEM(args, 3),
                   alpha = PyTuple_GET_ITEM(args, 4);
        // Whitening is optional; when given it must be a d×d float64 matrix.
        if (!whiten.is_none()) {
            zv::F64 a;
            if (!geometry_array(whiten, {sd, sd}, a)) return false;
            t.geometry.whiten = a.data;
            plan.owners.push_back(a.owner);
        }
        // PyFloat_Check also accepts float subclasses such as NumPy's double; only the value is
        // read.
        if (!PyFloat_Check(norm.ptr())) return false;
        t.geometry.norm = PyFloat_AS_DOUBLE(norm.ptr());
        // Only the shared-ARD kind reads a length-d scale vector.
        if (t.kind == zv_kernels::ARD_RBF_SHARED) {
            zv::F64 a;
            if (scale.is_none() || !geometry_array(scale, {sd}, a)) return false;
            t.geometry.scale = a.data;
            plan.owners.push_back(a.owner);
        }
        if (t.kind == zv_kernels::SPARSE_GP_FITC) {
            zv::F64 z, al;
            if (inducing.is_none() || alpha.is_none() || !geometry_array(inducing, {zv::kAny, sd}, z)) return false;
            // alpha needs one entry per inducing row: 50×d inducing points need an alpha of length
            // 50.
            if (!geometry_array(alpha, {z.shape[0]}, al)) return false;
            t.geometry.inducing = z.data;
            t.geometry.alpha = al.data;
            t.geometry.n_inducing = static_cast<std::size_t>(z.shape[0]);
            plan.owners.push_back(z.owner);
            plan.owners.push_back(al.owner);
        }
        // The owners list holds every array the terms point into, so the raw data pointers stay
        // valid for the life of the plan.
        plan.owners.push_back(geom);
        plan.mix.terms.push_back(t);
    }
    return true;
}

// Computes the differences from x to every point and makes sure a plan exists, so callers learn
// that the native path applies before anything else runs; building a plan also calls set_bw on the
// kernels.
bool Session::ready(py::handle sampler, const double* x, std::size_t d, const zv::F64& points) {
    const std::size_t n = static_cast<std::size_t>(points.shape[0]);
    diff_.resize(zv::mul_size(n, d, "the differences"));
    if (!differences(x, points.data, nullptr, n, d, diff_.data())) return false;
    return plan_for(sampler, d) != nullptr;
}

// Plans are found by sampler identity and dimension; a failed build is not stored, so the next
// call tries make_plan again.
const Session::Plan* Session::plan_for(py::handle sampler, std::size_t d) {
    for (const Plan& p : plans_)
        if (p.sampler.ptr() == sampler.ptr() && p.dim == d) return &p;
    Plan p;
    if (!make_plan(sampler, d, p)) return nullptr;
    plans_.push_back(std::move(p));
    return &plans_.back();
}

// Writes the kernel value of x against point idx[j] (or point j when idx is null) into out[j], for
// m points.
bool Session::rows(py::handle sampler, const double* x, std::size_t d, const zv::F64& points, const std::int64_t* idx,
                   std::size_t m, double* out) {
    if (m == 0) return true;  // no pair, no call
    const std::size_t npts = static_cast<std::size_t>(points.shape[0]);
    // The cached row is reused only for the same sampler object, the same d and point count, and a
    // bitwise-equal x.
    if (cache_valid_ && cache_sampler_ == sampler.ptr() && cache_x_.size() == d && cache_row_.size() == npts &&
        std::memcmp(cache_x_.data(), x, d * sizeof(double)) == 0) {
        const zv::F64 cp = zv::f64_view(cache_points_, {zv::kAny, zv::kAny}, false, "points");
        // The points must have the same shape and either share the buffer or match byte for byte.
        if (cp.shape == points.shape &&
            (cp.data == points.data || std::memcmp(cp.data, points.data, npts * d * sizeof(double)) == 0)) {
            // Served by index: idx {4, 1} reads cached entries 4 and 1.
            for (std::size_t j = 0; j < m; ++j) out[j] = cache_row_[idx ? static_cast<std::size_t>(idx[j]) : j];
            return true;
        }
    }
    diff_.resize(zv::mul_size(m, d, "the differences"));
    if (!differences(x, points.data, idx, m, d, diff_.data())) return false;
    const Plan* plan = plan_for(sampler, d);
    if (!plan) return false;
    // Rows are combined in chunks of at most 2048, so the scratch buffer never grows past that
    // size.
    constexpr std::size_t kChunk = 2048;
    scratch_.resize(m < kChunk ? m : kChunk);
    for (std::size_t start = 0; start < m; start += kChunk) {
        const std::size_t len = m - start < kChunk ? m - start : kChunk;
        combine(plan->mix, diff_.data() + start * d, len, d, scratch_.data(), out + start);
        // The value passed is a work estimate: 2048 rows with d = 3 and two terms give 2048·4·3·8
        // = 196608.
        interrupts_.tick(static_cast<std::uint64_t>(len) * (d + 1) * (plan->mix.terms.size() + 1) * 8);
    }
    // Only a full, unindexed row against all points is cached; it replaces any earlier cached row.
    if (!idx && m == npts) {
        cache_valid_ = true;
        cache_sampler_ = sampler.ptr();
        cache_points_ = points.owner;
        cache_x_.assign(x, x + d);
        cache_row_.assign(out, out + m);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Models

Models::Models(const zv::Call& c) : lib_(library(c.globals)), session_(lib_) {
    // Model shortcuts also require the predictors module's `np` to be the very numpy object that
    // was recorded.
    if (lib_.ok) {
        py::object np = dict_get(lib_.predictors_ns, "np");
        models_ok_ = np && np.ptr() == lib_.numpy.ptr();
    }
}

// Exact class, not a subclass, with generic attribute lookup.
bool Models::is_exact(py::handle obj, const py::object& cls) const {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls.ptr() && generic_getattr(obj);
}

bool Models::uses(py::handle obj, const char* name, const py::object& func) const { return bound_to(obj, name, func); }

bool Models::quiet(py::handle obj, std::initializer_list<const char*> names) const {
    for (const char* name : names)
        if (!quiet_attr(obj, name)) return false;
    return true;
}

bool Models::plain_points(py::handle xps) const { return lib_.ok && is_exact_array(xps, lib_.ndarray); }

// Values whose conversion to an array and arithmetic run no code of anyone's.
bool Models::plain(const py::list& values) const {
    for (py::handle v : values) {
        PyObject* o = v.ptr();
        if (!(PyFloat_CheckExact(o) || PyLong_CheckExact(o) ||
              reinterpret_cast<PyObject*>(Py_TYPE(o)) == lib_.float64.ptr()))
            return false;
    }
    return true;
}

// Returns the sampler behind model.mixed_kernel when that attribute is a bound method of the
// native combined-kernel function; otherwise returns an empty handle.
py::handle Models::kernel_sampler(py::handle model) const {
    if (!quiet_attr(model, "mixed_kernel")) return py::handle();
    PyObject* k = PyObject_GetAttrString(model.ptr(), "mixed_kernel");
    if (!k) {
        PyErr_Clear();
        return py::handle();
    }
    py::object hold = py::reinterpret_steal<py::object>(k);
    if (!PyMethod_Check(k) || !zv::is_native_function(PyMethod_GET_FUNCTION(k), combined_kernel_body))
        return py::handle();
    // The model's attribute holds the bound method, and it the sampler.
    return PyMethod_GET_SELF(k);
}

// method is "fit" or "predict"; any other name is checked against predict. An empty X is refused.
bool Models::fast_krr(py::handle model, const char* method, zv::F64& X) const {
    const py::object& func = std::string(method) == "fit" ? lib_.krr_fit : lib_.krr_predict;
    if (!models_ok_ || !is_exact(model, lib_.krr_cls) || !uses(model, method, func) ||
        !quiet(model, {"X", "y", "alpha", "alpha_vec"}) || !kernel_sampler(model))
        return false;
    py::object x = zv::attr_of(model, "X");
    if (!readable(x, lib_.ndarray, {zv::kAny, zv::kAny})) return false;
    X = zv::f64_view(x, {zv::kAny, zv::kAny}, false, "X");
    return X.shape[0] > 0;
}

bool Models::fast_knn(py::handle model, zv::F64& X, zv::F64& y) const {
    if (!models_ok_ || !is_exact(model, lib_.knn_cls) || !uses(model, "_get_k_nearest", lib_.knn_getk) ||
        !uses(model, "predict", lib_.knn_predict) || !uses(model, "uncertainty", lib_.knn_unc) ||
        !quiet(model, {"X", "y", "kdtree", "k"}) || !kernel_sampler(model))
        return false;
    py::object xo = zv::attr_of(model, "X"), yo = zv::attr_of(model, "y");
    if (!readable(xo, lib_.ndarray, {zv::kAny, zv::kAny})) return false;
    X = zv::f64_view(xo, {zv::kAny, zv::kAny}, false, "X");
    // y needs one value per row of X: an X of 100×3 needs a y of length 100.
    if (!readable(yo, lib_.ndarray, {X.shape[0]})) return false;
    y = zv::f64_view(yo, {X.shape[0]}, false, "y");
    py::object tree = zv::attr_of(model, "kdtree");
    // The model's tree must be exactly the library's tree class with its recorded query.
    return is_exact(tree, lib_.tree_cls) && uses(tree, "query", lib_.tree_query);
}

// On success members holds the ensemble's exact list of models.
bool Models::fast_ensemble(py::handle model, const char* method, const py::object& func, py::list& members) const {
    if (!models_ok_ || !is_exact(model, lib_.ens_cls) || !uses(model, method, func) ||
        !quiet(model, {"models", "weights"}))
        return false;
    py::object m = zv::attr_of(model, "models");
    if (!PyList_CheckExact(m.ptr())) return false;
    // Float weights: their products with the members' values run no code.
    if (!readable(zv::attr_of(model, "weights"), lib_.ndarray, {zv::kAny})) return false;
    members = py::reinterpret_borrow<py::list>(m);
    return true;
}

// An entry matches by object identity and the current session generation; hold_model and hold_x
// keep both objects alive, so their addresses cannot be reused while the entry exists.
Models::Memo* Models::memo(py::handle model, py::handle x) {
    for (Memo& e : memos_)
        if (e.model == model.ptr() && e.x == x.ptr() && e.generation == session_.generation()) return &e;
    return nullptr;
}

// Returns the existing entry, or prunes entries of other generations and appends a new one; the
// returned reference is valid until the next call changes memos_.
Models::Memo& Models::remember(py::handle model, py::handle x) {
    if (Memo* e = memo(model, x)) return *e;
    // Entries of an earlier generation can never match again.
    std::vector<Memo> keep;
    for (Memo& e : memos_)
        if (e.generation == session_.generation()) keep.push_back(std::move(e));
    memos_.swap(keep);
    Memo e;
    e.model = model.ptr();
    e.x = x.ptr();
    e.generation = session_.generation();
    e.hold_model = py::reinterpret_borrow<py::object>(model);
    e.hold_x = py::reinterpret_borrow<py::object>(x);
    memos_.push_back(std::move(e));
    return memos_.back();
}

// Calls the model's own method; since that can run any code, the session is always told.
py::object Models::call(py::handle model, const char* method, py::handle x) {
    py::object r = zv::attr_of(model, method)(x);
    session_.foreign();
    return r;
}

// KernelRidgeRegression.predict: np.dot(kernel vector of x, alpha_vec);
// false when the model must be asked itself (nothing has been changed).
bool Models::krr_eval(py::handle model, py::handle x, py::object& out) {
    zv::F64 X;
    if (!fast_krr(model, "predict", X)) return false;
    py::object alpha = zv::attr_of(model, "alpha_vec");
    const Py_ssize_t n = X.shape[0], d = X.shape[1];
    // alpha_vec may have any dtype because np.dot handles it; x must be a float64 vector of length
    // d.
    if (!is_exact_array(alpha, lib_.ndarray) || !readable(x, lib_.ndarray, {d})) return false;
    const zv::F64 xv = zv::f64_view(x, {d}, false, "x");
    // k holds the kernel row of x against every training row, from the session cache when
    // possible.
    zv::F64 k = zv::new_f64({n});
    if (!session_.rows(kernel_sampler(model), xv.data, static_cast<std::size_t>(d), X, nullptr,
                       static_cast<std::size_t>(n), k.data))
        return false;
    out = zv::attr_of(lib_.numpy, "dot")(k.owner, alpha);
    return true;
}

bool Models::underflow_ignored() {
    // np.geterr() is consulted at most once per generation; the answer is reused until the
    // generation changes.
    if (under_generation_ != session_.generation()) {
        py::object state = zv::attr_of(lib_.numpy, "geterr")();
        under_ignored_ = PyDict_Check(state.ptr()) && zv::eq(zv::item(state, py::str("under")), py::str("ignore"));
        under_generation_ = session_.generation();
    }
    return under_ignored_;
}

bool Models::finite(py::handle value) const {
    // A NumPy double or a float64 array of this run's own making.
    if (PyFloat_Check(value.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
    if (!readable(value, lib_.ndarray, {zv::kAny})) return false;
    const zv::F64 a = zv::f64_view(value, {zv::kAny}, false, "values");
    for (Py_ssize_t i = 0; i < a.shape[0]; ++i)
        if (!std::isfinite(a.data[i])) return false;
    return true;
}

// Repeats the model's own neighbour query with its k, and discards the result.
void Models::search(py::handle model, py::handle x) {
    zv::attr_of(zv::attr_of(model, "kdtree"), "query")(x, zv::attr_of(model, "k"));
}

// KNNKernelWeighted.predict, step by step, with the kernel weights formed
// natively; false when the model must be asked itself (nothing has been
// changed).
bool Models::knn_eval(py::handle model, py::handle raw_x, Knn& out) {
    zv::F64 X, Y;
    if (!fast_knn(model, X, Y)) return false;
    const Py_ssize_t n = X.shape[0], d = X.shape[1];
    // A float64 point only: copying it runs no code of anyone's.  The native
    // run must be known to apply before the search, which is not repeated.
    if (!readable(raw_x, lib_.ndarray, {d})) return false;
    {
        const zv::F64 xv = zv::f64_view(raw_x, {d}, false, "x");
        if (!session_.ready(kernel_sampler(model), xv.data, static_cast<std::size_t>(d), X)) return false;
    }
    py::object np = lib_.numpy;
    // np.array copies the point; the same copy goes to the tree query and is read for the kernel
    // row.
    py::object x = zv::attr_of(np, "array")(raw_x);
    py::object res = zv::attr_of(zv::attr_of(model, "kdtree"), "query")(x, zv::attr_of(model, "k"));
    if (!PyList_CheckExact(res.ptr())) return false;
    const Py_ssize_t m = PyList_GET_SIZE(res.ptr());
    std::vector<std::int64_t> idx(static_cast<std::size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject* e = PyList_GET_ITEM(res.ptr(), i);
        if (!PyTuple_CheckExact(e) || PyTuple_GET_SIZE(e) < 2) return false;
        // float(e[0]) and int(e[1]), as the neighbour lookup converts them.
        PyObject* dist = PyTuple_GET_ITEM(e, 0);
        if (!PyFloat_CheckExact(dist)) zv::steal(PyNumber_Float(dist));
        py::object as_int = zv::steal(PyNumber_Long(PyTuple_GET_ITEM(e, 1)));
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        // Indices must fall in [0, n): with 100 training rows, 100 or -1 is refused.
        if (overflow || v < 0 || v >= n) return false;
        idx[static_cast<std::size_t>(i)] = v;
    }
    zv::F64 vals = zv::new_f64({m});
    // The neighbours' targets, gathered in the order the tree returned them.
    for (Py_ssize_t i = 0; i < m; ++i) vals.data[i] = Y.data[idx[static_cast<std::size_t>(i)]];
    zv::F64 w = zv::new_f64({m});
    const zv::F64 xv = zv::f64_view(x, {d}, false, "x");
    if (!session_.rows(kernel_sampler(model), xv.data, static_cast<std::size_t>(d), X, idx.data(),
                       static_cast<std::size_t>(m), w.data))
        return false;
    // The unnormalised weights are copied before the in-place division below, for uncertainty's
    // second normalisation.
    out.raw = zv::attr_of(w.owner, "copy")();
    py::object wo = w.owner;
    // guard is sum + 1e-8: weights {0.2, 0.3} give 0.50000001 and normalise to about {0.4, 0.6}.
    py::object guard = zv::add(zv::attr_of(np, "sum")(wo), py::float_(1e-08));
    wo = zv::idiv(wo, guard);
    out.pred = zv::attr_of(np, "dot")(wo, vals.owner);
    out.w = wo;
    out.vals = vals.owner;
    // Only a clean result may be memoised: underflow errors are ignored and the guard, weights and
    // prediction are all finite.
    out.clean = underflow_ignored() && finite(guard) && finite(wo) && finite(out.pred);
    return true;
}

py::object Models::member_predict(py::handle model, py::handle x) {
    // On a memo hit for a neighbour model, the model's search is repeated before the stored
    // prediction is returned.
    if (Memo* e = memo(model, x)) {
        if (e->pred) {
            if (e->w) search(model, x);
            return e->pred;
        }
    }
    py::object p;
    // Order of attempts: kernel ridge, then neighbours, then the model's own predict.
    if (krr_eval(model, x, p)) {
        // Kept only while no other code has run since.
        if (underflow_ignored() && finite(p)) remember(model, x).pred = p;
        return p;
    }
    Knn r;
    if (knn_eval(model, x, r)) {
        if (r.clean) {
            Memo& e = remember(model, x);
            e.pred = r.pred;
            e.w = r.w;
            e.vals = r.vals;
        }
        return r.pred;
    }
    return call(model, "predict", x);
}

py::object Models::member_uncertainty(py::handle model, py::handle x) {
    // Kernel ridge models that still use the library's uncertainty get the constant 0.1, with no
    // call made.
    if (models_ok_ && is_exact(model, lib_.krr_cls) && uses(model, "uncertainty", lib_.krr_unc)) return py::float_(0.1);
    py::object np = lib_.numpy;
    py::object pred, w, vals;
    Memo* e = memo(model, x);
    if (e && e->w) {
        // The model's own search, then its prediction's.
        search(model, x);
        search(model, x);
        pred = e->pred;
        w = e->w;
        vals = e->vals;
    } else {
        // Its own search first, then the prediction, once the native run is
        // known to apply; otherwise the model is asked itself.
        zv::F64 X, Y;
        if (!fast_knn(model, X, Y) || !readable(x, lib_.ndarray, {X.shape[1]})) return call(model, "uncertainty", x);
        const zv::F64 xv = zv::f64_view(x, {X.shape[1]}, false, "x");
        if (!session_.ready(kernel_sampler(model), xv.data, static_cast<std::size_t>(X.shape[1]), X))
            return call(model, "uncertainty", x);
        search(model, x);
        Knn r;
        if (!knn_eval(model, x, r)) return call(model, "uncertainty", x);
        pred = r.pred;
        vals = r.vals;
        w = r.w;
        if (!r.clean) {
            // The weights are normalised a second time, as the model does it.
            w = r.raw;
            py::object guard = zv::add(zv::attr_of(np, "sum")(w), py::float_(1e-08));
            w = zv::idiv(w, guard);
        }
    }
    // sqrt(sum(w·(vals−pred)²)): vals {1, 3}, w {0.5, 0.5} and pred 2 give sqrt(0.5 + 0.5) = 1.
    py::object sq = zv::pow(zv::sub(vals, pred), py::int_(2));
    return zv::attr_of(np, "sqrt")(zv::attr_of(np, "sum")(zv::mul(w, sq)));
}

// Weighted sum of member predictions: weights {0.25, 0.75} and predictions {2, 4} give 3.5.
py::object Models::predict(py::handle model, py::handle x) {
    py::list members;
    if (!fast_ensemble(model, "predict", lib_.ens_predict, members)) return member_predict(model, x);
    py::object np = lib_.numpy;
    py::list p;
    zv::for_each(zv::attr_of(model, "models"), [&](py::object m) { p.append(member_predict(m, x)); });
    py::object dot = zv::attr_of(np, "dot");
    py::object pa = zv::attr_of(np, "array")(p);
    py::object r = dot(zv::attr_of(model, "weights"), pa);
    // Predictions of any other type may have run code during np.array or np.dot, so the session is
    // told.
    if (!plain(p)) session_.foreign();
    return r;
}

// sqrt((w·u)² + w·(p−mean)²): w {0.5, 0.5}, p {1, 3} and u {1, 1} give mean 2, spread 1, first 1,
// so the result is sqrt 2.
py::object Models::uncertainty(py::handle model, py::handle x) {
    py::list members;
    if (!fast_ensemble(model, "uncertainty", lib_.ens_unc, members)) return member_uncertainty(model, x);
    py::object np = lib_.numpy;
    py::object dot = zv::attr_of(np, "dot"), array = zv::attr_of(np, "array");
    // All predictions, made into an array, then all uncertainties.
    py::list pl, ul;
    zv::for_each(zv::attr_of(model, "models"), [&](py::object m) { pl.append(member_predict(m, x)); });
    py::object p = array(pl);
    if (!plain(pl)) session_.foreign();
    zv::for_each(zv::attr_of(model, "models"), [&](py::object m) { ul.append(member_uncertainty(m, x)); });
    py::object u = array(ul);
    py::object mean = dot(zv::attr_of(model, "weights"), p);
    py::object spread = dot(zv::attr_of(model, "weights"), zv::pow(zv::sub(p, mean), py::int_(2)));
    py::object first = zv::pow(dot(zv::attr_of(model, "weights"), u), py::int_(2));
    py::object r = zv::attr_of(np, "sqrt")(zv::add(first, spread));
    if (!plain(pl) || !plain(ul)) session_.foreign();
    return r;
}

// For each point, mean = w·p and std = sqrt(w·u² + w·(p−mean)²); a z-score is added only where an
// observation exists and is not None, so z can be shorter than xps.
py::object Models::predict_with_zscore(py::handle model, py::handle xps, py::handle y_obs) {
    py::list members;
    if (!fast_ensemble(model, "predict_with_zscore", lib_.ens_z, members)) {
        py::object r = zv::attr_of(model, "predict_with_zscore")(xps, y_obs);
        session_.foreign();
        return r;
    }
    py::object np = lib_.numpy;
    py::object dot = zv::attr_of(np, "dot"), array = zv::attr_of(np, "array");
    // Points and values of another kind than NumPy's numbers may run code of
    // their own when they are iterated, read or subtracted.
    const bool plain_points = this->plain_points(xps);
    bool plain_obs = y_obs.is_none();
    // Only boolean, signed, unsigned and float dtypes count as plain observations.
    if (!plain_obs && is_exact_array(y_obs, lib_.ndarray)) {
        const std::string kind = py::str(zv::attr_of(zv::attr_of(y_obs, "dtype"), "kind"));
        plain_obs = kind == "b" || kind == "i" || kind == "u" || kind == "f";
    }
    py::list z, means, stds;
    Py_ssize_t i = 0;
    zv::for_each(xps, [&](py::object xp) {
        if (!plain_points) session_.foreign();
        py::list pl, ul;
        zv::for_each(zv::attr_of(model, "models"), [&](py::object m) { pl.append(member_predict(m, xp)); });
        py::object p = array(pl);
        if (!plain(pl)) session_.foreign();
        zv::for_each(zv::attr_of(model, "models"), [&](py::object m) { ul.append(member_uncertainty(m, xp)); });
        py::object u = array(ul);
        means.append(dot(zv::attr_of(model, "weights"), p));
        py::object spread = dot(zv::attr_of(model, "weights"), zv::pow(zv::sub(p, zv::item(means, i)), py::int_(2)));
        stds.append(zv::attr_of(np, "sqrt")(
            zv::add(dot(zv::attr_of(model, "weights"), zv::pow(u, py::int_(2))), spread)));
        if (!y_obs.is_none() && !zv::item(y_obs, py::int_(i)).is_none()) {
            z.append(zv::div(zv::sub(zv::item(y_obs, py::int_(i)), zv::item(means, i)), zv::item(stds, i)));
        }
        if (!plain_obs || !plain(pl) || !plain(ul)) session_.foreign();
        ++i;
    });
    return z;
}

// An ensemble fits each member recursively. A qualifying kernel ridge model gets X and y set, its
// n×n kernel matrix built row by row natively, and alpha_vec solved from (K + alpha·I)·alpha_vec =
// y. Any other model, or a failed kernel row, falls back to the model's own fit.
void Models::fit(py::handle model, py::handle X, py::handle y) {
    py::list members;
    if (fast_ensemble(model, "fit", lib_.ens_fit, members)) {
        zv::for_each(zv::attr_of(model, "models"), [&](py::object m) { fit(m, X, y); });
        return;
    }
    py::handle sampler = kernel_sampler(model);
    if (!(models_ok_ && is_exact(model, lib_.krr_cls) && uses(model, "fit", lib_.krr_fit) && sampler &&
          readable(X, lib_.ndarray, {zv::kAny, zv::kAny}))) {
        zv::attr_of(model, "fit")(X, y);
        session_.foreign();
        return;
    }
    const zv::F64 Xv = zv::f64_view(X, {zv::kAny, zv::kAny}, false, "X");
    const Py_ssize_t n = Xv.shape[0], d = Xv.shape[1];
    // An empty X goes to the model's own fit.
    if (n == 0) {
        zv::attr_of(model, "fit")(X, y);
        session_.foreign();
        return;
    }
    zv::set_attr(model, "X", X);
    zv::set_attr(model, "y", y);
    zv::F64 K = zv::new_f64({n, n});
    for (Py_ssize_t a = 0; a < n; ++a) {
        if (!session_.rows(sampler, Xv.data + a * d, static_cast<std::size_t>(d), Xv, nullptr,
                           static_cast<std::size_t>(n), K.data + a * n)) {
            zv::attr_of(model, "fit")(X, y);
            session_.foreign();
            return;
        }
    }
    py::object np = lib_.numpy;
    // The regulariser is alpha times the n×n identity, added to K before the solve.
    py::object reg = zv::mul(zv::attr_of(model, "alpha"), zv::attr_of(np, "eye")(py::int_(n)));
    py::object sol = zv::attr_of(zv::attr_of(np, "linalg"), "solve")(zv::add(K.owner, reg), y);
    zv::set_attr(model, "alpha_vec", sol);
}

}  // namespace zv_bayes
