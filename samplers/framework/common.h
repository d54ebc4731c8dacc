// What the samplers' bodies share beyond binding/zv_glue.h.
#pragma once
#include "binding/zv_glue.h"

namespace zv_samplers {

// self.var_limits.shape[0]: the number of variables of a sampler.
inline Py_ssize_t limit_rows(py::handle self) {
    return zv::to_ssize(zv::item(zv::attr_of(zv::attr_of(self, "var_limits"), "shape"), 0));
}

}  // namespace zv_samplers
