// Class creation entry points of the density-guided resamplers, called in
// order by the samplers module's execution step.  Each creates one class and
// binds it in the module namespace under its name.
#pragma once
#include "binding/zv_binding.h"

namespace zv_samplers {
void add_ActiveSampling(py::handle globals);
void add_TunablePSS(py::handle globals);
void add_TunableSA(py::handle globals);
}  // namespace zv_samplers
