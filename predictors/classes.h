// Class creation entry points of the predictors module, called in order by
// the module's execution step.
#pragma once
#include "binding/zv_binding.h"

namespace zv_predictors {
// Creates KernelWeightedAverage ... AdaptiveEnsemble, in the module's order.
void add_models(py::handle globals);
}  // namespace zv_predictors
