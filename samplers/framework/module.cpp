// Start-up of Zorvane.samplers: the imports, then the classes in their order.
#include "binding/zv_binding.h"
#include "samplers/framework/classes.h"
#include "samplers/lhs/lhs.h"
#include "samplers/resamplers/resamplers.h"

namespace {

// Binds each imported module or name into the namespace g that the class builders below look names
// up in. Library modules come first, then the package's own modules.
void run_imports(py::handle g) {
    zv::import_module(g, "copy");
    zv::import_module(g, "math");
    zv::import_module(g, "random");
    zv::import_names(g, "abc", 0, {{"ABC", nullptr}, {"abstractmethod", nullptr}});
    zv::import_names(g, "dataclasses", 0, {{"dataclass", nullptr}});
    zv::import_names(g, "typing", 0, {{"Any", nullptr}, {"Dict", nullptr}, {"List", nullptr}});
    // The last argument is the name the module is bound under in g, as with plt, np, pd and sns.
    zv::import_module(g, "matplotlib.pyplot", "plt");
    zv::import_module(g, "numpy", "np");
    zv::import_module(g, "pandas", "pd");
    zv::import_module(g, "seaborn", "sns");
    zv::import_names(g, "scipy.spatial.distance", 0, {{"cdist", nullptr}, {"pdist", nullptr}});
    zv::import_names(g, "scipy.stats", 0, {{"norm", nullptr}});

    // From here the imports pass level 1 for the package's sibling modules, where the library
    // imports above passed 0.
    zv::import_names(g, "_common", 1, {{"TUNING_METHOD", nullptr}});
    // A pair with a second string binds the name under that alias, here RandomForest as RF. A
    // nullptr keeps the name as it is.
    zv::import_names(g, "importance", 1, {{"RandomForest", "RF"}});
    zv::import_names(g, "kernels", 1,
                     {{"ArdRbfShared", nullptr},
                      {"Biweight", nullptr},
                      {"Cauchy", nullptr},
                      {"Cosine", nullptr},
                      {"Epanechnikov", nullptr},
                      {"Gaussian", nullptr},
                      {"GaussianRBF", nullptr},
                      {"InverseMultiquadricRBF", nullptr},
                      {"Laplace", nullptr},
                      {"Linear", nullptr},
                      {"Logistic", nullptr},
                      {"MixtureGaussian", nullptr},
                      {"MultiquadricRBF", nullptr},
                      {"Sigmoid", nullptr},
                      {"Silverman", nullptr},
                      {"SparseGpFitc", nullptr},
                      {"ThinPlateSplineRBF", nullptr},
                      {"Tricube", nullptr},
                      {"Triweight", nullptr},
                      {"UniformRectangular", nullptr}});
    // A separate call on kernels binds its Kernel class under the alias KERNEL, beside the
    // concrete kernels above.
    zv::import_names(g, "kernels", 1, {{"Kernel", "KERNEL"}});
    zv::import_names(g, "metrics", 1, {{"TrustWorthiness", nullptr}, {"compute_dimension_relevance", nullptr}});
    zv::import_names(g, "particle", 1, {{"Particle", nullptr}});
    zv::import_names(g, "predictors", 1,
                     {{"AdaptiveEnsemble", nullptr},
                      {"GPWithMixedKernel", nullptr},
                      {"KernelRidgeRegression", nullptr},
                      {"KNNKernelWeighted", nullptr}});
    zv::import_names(g, "reducers", 1, {{"Reducers", nullptr}});
}

void exec_body(py::module_, py::handle g) {
    // Imports must run first, because the classes added below are built in g and look names up
    // there when they are created.
    run_imports(g);
    // Classes are added one after another in this order, so a class can use any class added before
    // it.
    zv_samplers::add_Sampling(g);
    zv_samplers::add_FullFactorial(g);
    // add_LHS is called without the zv_samplers qualifier and comes from the lhs header.
    add_LHS(g);
    zv_samplers::add_RS(g);
    zv_samplers::add_Halton(g);
    zv_samplers::add_KernelFunctions(g);
    // The adaptive samplers follow here, in their order; they read the
    // default bandwidth rule TUNING_METHOD.SCOTT.name when they are created.
    zv_samplers::add_ActiveSampling(g);
    zv_samplers::add_TunablePSS(g);
    zv_samplers::add_TunableSA(g);
    zv_samplers::add_BayesianActiveSampling(g);
    zv_samplers::add_TPE(g);
    zv_samplers::add_BiTPE(g);
}

}  // namespace

// Ties the module named samplers to exec_body, which receives the module and its namespace g.
ZV_MODULE(samplers, exec_body)
