// Creation of the LHS sampler class of the samplers module.
#pragma once
#include <pybind11/pybind11.h>

// Creates LHS (derived from Sampling) and binds it in the module namespace.
void add_LHS(pybind11::handle globals);
