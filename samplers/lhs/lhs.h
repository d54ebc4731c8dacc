// The Latin hypercube sampler class of Zorvane.samplers.
#pragma once

#include "binding/zv_binding.h"

// Creates class `LHS` (base `Sampling`, looked up in the module namespace)
// with its methods and shared defaults, and binds it under its name.
void add_LHS(pybind11::handle globals);
