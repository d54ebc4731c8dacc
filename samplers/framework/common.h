// What the samplers' bodies share beyond binding/zv_glue.h.
#pragma once
#include "binding/zv_glue.h"

#include <string>

namespace zv_samplers {

// self.var_limits.shape[0]: the number of variables of a sampler.
inline Py_ssize_t limit_rows(py::handle self) {
    return zv::to_ssize(zv::item(zv::attr_of(zv::attr_of(self, "var_limits"), "shape"), 0));
}

// Appends [level, text] to the sampler's `_msgs` (1 a notice, 2 an error).
inline void record(py::handle self, int level, const std::string& text) {
    py::list entry;
    entry.append(py::int_(level));
    entry.append(py::str(text));
    zv::attr_of(self, "_msgs").attr("append")(entry);
}

// The constructors' error protocol: `recorded` goes to `_msgs` as an error,
// then ValueError carries `raised` (the two may differ in their runs of
// spaces).
[[noreturn]] inline void record_and_raise(py::handle self, const std::string& recorded, const std::string& raised) {
    record(self, 2, recorded);
    zv::raise(PyExc_ValueError, raised);
}

}  // namespace zv_samplers
