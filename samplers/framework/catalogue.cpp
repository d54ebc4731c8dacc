// KernelFunctions: the record that maps kernel names to kernel classes.
#include "samplers/framework/classes.h"
#include "samplers/framework/common.h"

namespace zv_samplers {
namespace {

// Catalogue order: the key and the module-level name of its class.
const char* const kKernelNames[] = {
    "Linear",          "Gaussian", "Epanechnikov", "Cosine",          "UniformRectangular",
    "Triweight",       "Tricube",  "Silverman",    "Sigmoid",         "Biweight",
    "Logistic",        "Laplace",  "GaussianRBF",  "MultiquadricRBF", "InverseMultiquadricRBF",
    "ThinPlateSplineRBF", "Cauchy", "SparseGpFitc", "ArdRbfShared",   "MixtureGaussian",
};

py::object kf_init(const zv::Call& c) {
    py::dict kfs;
    for (const char* name : kKernelNames) kfs[py::str(name)] = c.g(name);
    set_attr(c[0], "kfs", kfs);
    return py::none();
}

}  // namespace

void add_KernelFunctions(py::handle g) {
    zv::ClassBuilder b(g, "KernelFunctions");
    py::dict annotations;
    annotations["kfs"] = py::str("Dict[str, KERNEL]");
    b.attr("__annotations__", annotations);
    b.attr("kfs", py::none());
    b.method("__init__", {"self"}, kf_init);
    py::object cls = b.create(py::tuple());
    py::object dataclass = py::reinterpret_borrow<py::object>(g)[py::str("dataclass")];
    py::object decorated = dataclass(cls);
    if (PyDict_SetItemString(g.ptr(), "KernelFunctions", decorated.ptr()) < 0) throw py::error_already_set();
}

}  // namespace zv_samplers
