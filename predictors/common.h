// What the predictors' bodies share beyond binding/zv_glue.h: the kernel
// helpers of the models and the class entry points.  The short names below
// are those the k-d tree and nearest-neighbour bodies were written with; new
// bodies use the zv:: names of the glue header directly.
#pragma once
#include "binding/zv_glue.h"

namespace zv_predictors {

using zv::floordiv;
using zv::for_each;
using zv::item;
using zv::matmul;
using zv::mod;
using zv::truth;

inline py::object steal_or_throw(PyObject* o) { return zv::steal(o); }
// a ** 2
inline py::object square(py::handle a) { return zv::pow(a, py::int_(2)); }
inline py::object negate(py::handle a) { return zv::neg(a); }
inline py::object absolute(py::handle a) { return zv::abs(a); }
// len(a) as a Python int
inline py::object length(py::handle a) { return py::int_(zv::length(a)); }
inline bool less(py::handle a, py::handle b) { return zv::lt(a, b); }
inline bool greater(py::handle a, py::handle b) { return zv::gt(a, b); }
inline void set(py::handle obj, const char* name, py::handle value) { zv::set_attr(obj, name, value); }
inline py::object get(py::handle obj, const char* name) { return zv::attr_of(obj, name); }

// [self.mixed_kernel(x, p) for p in points]: one call per point, in
// iteration order, the kernel attribute read for every call as the
// comprehension would.
py::list kernel_values(py::handle self, py::handle x, py::handle points);

// np.sum(w) + 1e-08, the constant added after summing.
py::object guarded_sum(py::handle np, py::handle w);

// Class creation, in the module's order.
void add_KernelWeightedAverage(py::handle g);
void add_KernelRidgeRegression(py::handle g);
void add_LocalPolynomialRegression(py::handle g);
void add_GPWithMixedKernel(py::handle g);
void add_MDNInspired(py::handle g);
void add_KDNode(py::handle g);
void add_KDTree(py::handle g);
void add_KNNKernelWeighted(py::handle g);
void add_AdaptiveEnsemble(py::handle g);

}  // namespace zv_predictors
