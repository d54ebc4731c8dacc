// KernelFunctions: the record that maps kernel names to kernel classes.
#include "samplers/framework/classes.h"
#include "binding/zv_glue.h"

namespace zv_samplers {
namespace {

// Catalogue order: the key and the module-level name of its class.
const char* const kKernelNames[] = {
    "Linear",          "Gaussian", "Epanechnikov", "Cosine",          "UniformRectangular",
    "Triweight",       "Tricube",  "Silverman",    "Sigmoid",         "Biweight",
    "Logistic",        "Laplace",  "GaussianRBF",  "MultiquadricRBF", "InverseMultiquadricRBF",
    "ThinPlateSplineRBF", "Cauchy", "SparseGpFitc", "ArdRbfShared",   "MixtureGaussian",
};

// Builds `self.kfs` as a fresh dict that maps each key in kKernelNames, in that order, to the
// module global of the same name, so each instance gets its own dict of kernel classes.
py::object kf_init(const zv::Call& c) {
    py::handle self = c[0];
    py::dict kfs;
    for (const char* name : kKernelNames) zv::set_item(kfs, py::str(name), c.g(name));
    zv::set_attr(self, "kfs", kfs);
    return py::none();
}

}  // namespace

void add_KernelFunctions(py::handle g) {
    zv::ClassBuilder b(g, "KernelFunctions");
    py::dict annotations;
    // The annotation and the class-level default of None are set before the class is created, so
    // the decorator applied below finds `kfs` declared.
    annotations["kfs"] = py::str("Dict[str, KERNEL]");
    b.attr("__annotations__", annotations);
    b.attr("kfs", py::none());
    b.method("__init__", {"self"}, kf_init);
    py::object cls = b.create(py::tuple());
    // The module's `dataclass` global decorates the class, and its result is what gets bound under
    // the class name.
    py::object decorated = zv::item(g, py::str("dataclass"))(cls);
    zv::set_item(g, py::str("KernelFunctions"), decorated);
}

}  // namespace zv_samplers
