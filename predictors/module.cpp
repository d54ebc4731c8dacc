// Start-up of Zorvane.predictors: imports, then the classes in order.
#include "binding/zv_glue.h"
#include "predictors/classes.h"

namespace {

// Predictor declares fit, predict and uncertainty abstract over ABC, and every model class added
// afterwards takes this class as its base.
void add_Predictor(py::handle g) {
    zv::ClassBuilder b(g, "Predictor");
    b.abstract("fit", {"self", "X", "y"}, zv::nothing);
    b.abstract("predict", {"self", "x"}, zv::nothing);
    b.abstract("uncertainty", {"self", "x"}, zv::nothing);
    b.create_and_bind(zv::bases_from(g, {"ABC"}));
}

void exec_body(py::module_, py::handle g) {
    zv::import_module(g, "heapq");
    zv::import_names(g, "abc", 0, {{"ABC", nullptr}, {"abstractmethod", nullptr}});
    zv::import_names(g, "typing", 0, {{"Callable", nullptr}});
    zv::import_module(g, "numpy", "np");
    // numpy must already be bound, because add_KNNKernelWeighted records np's functions, and
    // Predictor must precede add_models.
    add_Predictor(g);
    zv_predictors::add_models(g);
}

}  // namespace

ZV_MODULE(predictors, exec_body)
