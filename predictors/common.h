// Small helpers shared by the predictors' method bodies.  Everything here
// goes through the interpreter's own protocols, so errors surface as the
// exceptions the equivalent Python expression would raise.
#pragma once
#include "binding/zv_binding.h"

namespace zv_predictors {

inline py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// a ** 2
inline py::object square(py::handle a) {
    py::int_ two(2);
    return steal_or_throw(PyNumber_Power(a.ptr(), two.ptr(), Py_None));
}
// a @ b
inline py::object matmul(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}
// -a
inline py::object negate(py::handle a) { return steal_or_throw(PyNumber_Negative(a.ptr())); }
// a // b
inline py::object floordiv(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
// a % b
inline py::object mod(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Remainder(a.ptr(), b.ptr())); }
// a[i]
inline py::object item(py::handle a, py::handle i) { return steal_or_throw(PyObject_GetItem(a.ptr(), i.ptr())); }
inline py::object item(py::handle a, Py_ssize_t i) {
    py::int_ idx(i);
    return item(a, idx);
}
// len(a) as a Python int
inline py::object length(py::handle a) {
    Py_ssize_t n = PyObject_Length(a.ptr());
    if (n < 0) throw py::error_already_set();
    return py::int_(n);
}
// abs(a)
inline py::object absolute(py::handle a) { return steal_or_throw(PyNumber_Absolute(a.ptr())); }
inline bool truth(py::handle a) {
    int r = PyObject_IsTrue(a.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline void set(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}
inline py::object get(py::handle obj, const char* name) { return py::getattr(obj, name); }

// for item in iterable: f(item), with the interpreter's iteration errors.
template <class F>
void for_each(py::handle iterable, F&& f) {
    py::object iter = steal_or_throw(PyObject_GetIter(iterable.ptr()));
    for (;;) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        f(py::reinterpret_steal<py::object>(item));
    }
}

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
