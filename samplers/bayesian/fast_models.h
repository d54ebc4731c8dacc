// Surrogate models evaluated for the Bayesian sampler without a Python call
// per pair of points.
//
// The sampler hands its bound `_combined_kernel` to the library's
// KernelRidgeRegression and KNNKernelWeighted, which call it once per pair:
// hundreds of thousands of calls per `resample`.  When the sampler itself
// fits or queries such a model (or the AdaptiveEnsemble holding them), and
// every piece involved is the library's own and unmodified (the model
// classes and methods, the k-d tree query, the kernel method of a sampler,
// the kernel classes and methods, and the module names their code looks up),
// `Models` does what the model's method would do step by step, but forms
// each run of kernel weights natively from the kernel objects' own geometry.
// The array arithmetic and the neighbour searches around it still go through
// NumPy and the tree, so every result, and every warning, is the model's.
// Anything else is handed to the model's own method, and whatever code of a
// caller's may have run in between ends what was prepared or kept.
//
// The combined kernel resets each kernel object's bandwidth with
// set_bw("SILVERMAN") on every call, and the kernel objects cache their
// geometry on first use; repeating either on unchanged objects changes
// nothing.  A `Session` therefore prepares each sampler's kernel objects the
// way the first pair would (set_bw, then the geometry, in list order) and
// reuses that preparation until code outside the library may have run, when
// it prepares them again at the next pair.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/zv_glue.h"
#include "samplers/bayesian/bayes_core.h"

namespace zv_bayes {

// The body of `_combined_kernel`; the fast path recognises the sampler's own
// method by it.
py::object combined_kernel_body(const zv::Call& c);

// Records, once at class creation, the library objects the fast path
// compares against (kept in the module's private state).
void record_library(py::handle globals);

// The library objects recorded at class creation.
struct Library {
    bool ok = false;
    py::object numpy, ndarray, float64, predictors_ns;
    py::object ens_cls, krr_cls, knn_cls, tree_cls;
    py::object ens_fit, ens_predict, ens_unc, ens_z;
    py::object krr_fit, krr_predict, krr_unc;
    py::object knn_getk, knn_predict, knn_unc, tree_query;
    py::object kernel_classes;  // tuple
    py::object k_set_bw, k_kf, k_eval_rows, k_geometry, k_check_kind;
    py::object builtin_sum;     // the interpreter's own sum
    py::object silverman;       // the str "SILVERMAN"
};

// The record made by record_library; ok false when there is none, or when
// a name the evaluation depends on has been rebound since (see there).
Library library(py::handle globals);

// obj.<name> is the native method running `body`, bound to obj, as found
// without running code of the object's or its classes'.
bool native_method(py::handle obj, const char* name, zv::Body body);

class Session {
public:
    explicit Session(const Library& lib) : lib_(lib) {}

    // Code outside the library may have run: kernel objects are prepared
    // again at the next pair, and nothing computed so far is reused.
    void foreign() {
        ++generation_;
        plans_.clear();
        cache_valid_ = false;
    }
    std::uint64_t generation() const { return generation_; }

    // out[j] = sampler._combined_kernel(x, points[sel(j)]) for j < m (sel as
    // in zv_bayes::differences); false when these pairs must go through the
    // method itself, and nothing was changed.  `points` holds npts rows.
    bool rows(py::handle sampler, const double* x, std::size_t d, const zv::F64& points, const std::int64_t* idx,
              std::size_t m, double* out);
    // Whether rows() would run natively for x against any of the `points`
    // (every difference finite, the kernel objects usable); prepares the
    // kernel objects as the first pair would.
    bool ready(py::handle sampler, const double* x, std::size_t d, const zv::F64& points);

private:
    struct Plan {
        py::object sampler;
        std::size_t dim = 0;
        Mixture mix;
        std::vector<py::object> owners;
    };
    const Plan* plan_for(py::handle sampler, std::size_t d);
    bool make_plan(py::handle sampler, std::size_t d, Plan& plan);

    const Library& lib_;
    std::uint64_t generation_ = 0;
    std::vector<Plan> plans_;
    std::vector<double> diff_, scratch_;
    // The last full run of pairs, for another model that weighs the same
    // query point against an equal copy of the same points.
    bool cache_valid_ = false;
    PyObject* cache_sampler_ = nullptr;
    py::object cache_points_;
    std::vector<double> cache_x_, cache_row_;
    zv::Interrupts interrupts_;
};

// Model operations, each returning what the model's own method returns.
class Models {
public:
    explicit Models(const zv::Call& c);

    py::object predict(py::handle model, py::handle x);
    py::object uncertainty(py::handle model, py::handle x);
    void fit(py::handle model, py::handle X, py::handle y);
    py::object predict_with_zscore(py::handle model, py::handle xps, py::handle y_obs);

    // Code outside the library may have run.
    void foreign() { session_.foreign(); }

    // Points that are iterated without running code of anyone's (a NumPy
    // array itself).
    bool plain_points(py::handle xps) const;

private:
    // What one member gives at one point, kept for its other operation at
    // the same point while nothing else has run.  Only results whose NumPy
    // steps raised no floating-point condition are kept: repeating those
    // steps could not have warned.
    struct Memo {
        PyObject* model = nullptr;
        PyObject* x = nullptr;
        std::uint64_t generation = 0;
        py::object hold_model, hold_x;
        py::object pred, w, vals;  // w, vals: KNN only
    };
    // A nearest-neighbour prediction: the value, the normalised weights, the
    // neighbours' values, the weights before normalising, and whether its
    // NumPy steps were clean.
    struct Knn {
        py::object pred, w, vals, raw;
        bool clean = false;
    };
    Memo* memo(py::handle model, py::handle x);
    Memo& remember(py::handle model, py::handle x);

    bool is_exact(py::handle obj, const py::object& cls) const;
    bool uses(py::handle obj, const char* name, const py::object& func) const;
    bool quiet(py::handle obj, std::initializer_list<const char*> names) const;
    bool plain(const py::list& values) const;
    py::handle kernel_sampler(py::handle model) const;
    bool fast_krr(py::handle model, const char* method, zv::F64& X) const;
    bool fast_knn(py::handle model, zv::F64& X, zv::F64& y) const;
    bool fast_ensemble(py::handle model, const char* method, const py::object& func, py::list& members) const;

    bool krr_eval(py::handle model, py::handle x, py::object& out);
    bool knn_eval(py::handle model, py::handle x, Knn& out);
    // The neighbour search a nearest-neighbour model makes at x (its results
    // are known already; the search itself is repeated as the model repeats it).
    void search(py::handle model, py::handle x);
    // Whether NumPy ignores underflow now (the only condition a finite
    // result does not reveal).
    bool underflow_ignored();
    bool finite(py::handle value) const;
    py::object member_predict(py::handle model, py::handle x);
    py::object member_uncertainty(py::handle model, py::handle x);
    py::object call(py::handle model, const char* method, py::handle x);

    Library lib_;
    bool models_ok_ = false;
    std::uint64_t under_generation_ = ~std::uint64_t{0};
    bool under_ignored_ = false;
    Session session_;
    std::vector<Memo> memos_;
};

}  // namespace zv_bayes
