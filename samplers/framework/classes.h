// Class creation entry points of the samplers module, called in order by the
// module's execution step.  Each creates one class and binds it in the module
// namespace under its name.
#pragma once
#include "binding/zv_binding.h"

namespace zv_samplers {
void add_Sampling(py::handle globals);
void add_FullFactorial(py::handle globals);
void add_RS(py::handle globals);
void add_Halton(py::handle globals);
void add_KernelFunctions(py::handle globals);
void add_BayesianActiveSampling(py::handle globals);
void add_TPE(py::handle globals);
void add_BiTPE(py::handle globals);
}  // namespace zv_samplers
