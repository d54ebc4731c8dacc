// What the predictors' bodies share beyond binding/zv_glue.h: the kernel
// helpers of the models and the class entry points.
#pragma once
#include "binding/zv_glue.h"

namespace zv_predictors {

// a ** 2
inline py::object square(py::handle a) { return zv::pow(a, py::int_(2)); }

// The work of one call of the caller's kernel, for `zv::Interrupts`: a
// kernel written in C (math.dist, Cython, numba) runs no Python code between
// calls, so nothing else would look for signals.  Its cost is unknown (a
// call may take microseconds), so a poll comes every 16 calls: next to the
// calls themselves it costs nothing measurable.
constexpr std::uint64_t kKernelCallUnits = zv::Interrupts::kBudget / 16;

// [self.mixed_kernel(x, p) for p in points]: one call per point, in
// iteration order, the kernel attribute read for every call as the
// comprehension would.  Polls for signals as it goes, through `interrupts`
// when given (so that many short runs, such as the rows of a Gram matrix,
// poll as one long run).
py::list kernel_values(py::handle self, py::handle x, py::handle points, zv::Interrupts* interrupts = nullptr);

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
