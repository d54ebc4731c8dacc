// Helpers shared by the bodies of the density-guided resamplers.
#pragma once

#include <pybind11/numpy.h>

#include <string>

#include "binding/zv_glue.h"
#include "samplers/framework/common.h"

namespace zv_samplers {
namespace resampler_glue {

inline std::string gap(std::size_t n) { return std::string(n, ' '); }

// True for an object of exactly NumPy's ndarray type (no subclass: matrices
// and masked arrays index and compute differently).
inline bool exact_ndarray(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) return false;
    py::array probe;
    return Py_TYPE(obj.ptr()) == Py_TYPE(probe.ptr());
}

// An exact ndarray of `ndim` dimensions whose elements convert to float64
// exactly as NumPy converts them (bool, integers, and floats of at most 64
// bits); integers must be exactly representable.  The float64 values (a
// checked C-contiguous copy or view) go to `out`.
bool real_values(py::handle obj, int ndim, zv::F64& out);

// A Python float or NumPy float64 (not a subclass with arithmetic of its
// own), or an int of at most 2**53 in size: a number that enters NumPy
// arithmetic with a float64 array as exactly this double.
bool exact_double(py::handle obj, double& out);

}  // namespace resampler_glue
}  // namespace zv_samplers
