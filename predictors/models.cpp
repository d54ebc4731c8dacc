#include "predictors/classes.h"

namespace zv_predictors {
void add_models(py::handle) {}
}  // namespace zv_predictors
