// What the predictors' bodies share beyond binding/zv_glue.h: the kernel
// helpers of the models and the class entry points.
#pragma once
#include "binding/zv_glue.h"

namespace zv_predictors {

// a ** 2
inline py::object square(py::handle a) { return zv::pow(a, py::int_(2)); }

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
