// Helpers shared by the kernel models, and the order in which the model
// classes are created.
#include "predictors/classes.h"
#include "predictors/common.h"

namespace zv_predictors {

py::list kernel_values(py::handle self, py::handle x, py::handle points, zv::Interrupts* interrupts) {
    py::list out;
    py::object kernel_name = zv::steal(PyUnicode_InternFromString("mixed_kernel"));
    zv::Interrupts own;
    zv::Interrupts& polls = interrupts ? *interrupts : own;
    zv::for_each(points, [&](py::object point) {
        polls.tick(kKernelCallUnits);
        py::object kernel = zv::steal(PyObject_GetAttr(self.ptr(), kernel_name.ptr()));
        PyObject* args[] = {x.ptr(), point.ptr()};
        py::object r = zv::steal(PyObject_Vectorcall(kernel.ptr(), args, 2, nullptr));
        if (PyList_Append(out.ptr(), r.ptr()) < 0) throw py::error_already_set();
    });
    return out;
}

py::object guarded_sum(py::handle np, py::handle w) { return zv::add(np.attr("sum")(w), py::float_(1e-08)); }

// Each subclass takes the module-level Predictor as it is bound when the
// class is created.
void add_models(py::handle g) {
    add_KernelWeightedAverage(g);
    add_KernelRidgeRegression(g);
    add_LocalPolynomialRegression(g);
    add_GPWithMixedKernel(g);
    add_MDNInspired(g);
    add_KDNode(g);
    add_KDTree(g);
    add_KNNKernelWeighted(g);
    add_AdaptiveEnsemble(g);
}

}  // namespace zv_predictors
