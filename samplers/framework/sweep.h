// scale_to_limits in one sweep over the rows (sampling.cpp), for designs that
// make their unit-cube matrix natively and can scale it as they go.
#pragma once

#include <vector>

#include "binding/zv_binding.h"

namespace zv_samplers {

// What scale_to_limits does to a float64 matrix of `nx` columns when the
// per-variable loop comes down to one sweep: the stored limits, and each
// variable's lower limit and range as that loop computes them.
struct Sweep {
    py::object limits;
    std::vector<double> low, span;
    Py_ssize_t nx = 0;
};

// True (and `out` filled) when scale_to_limits of `self` is the sweep: the
// class's own properties (which have no effects, so reading them once is
// reading them per variable) and, with `own_method`, its own
// scale_to_limits; float64 limits with finite ranges and no "msize".
bool sweep_plan(py::handle self, Sweep& out, bool own_method);

}  // namespace zv_samplers
