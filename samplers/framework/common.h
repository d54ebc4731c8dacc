// Small helpers shared by the bodies of the samplers module.
#pragma once
#include "binding/zv_binding.h"

namespace zv_samplers {

inline py::object checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline py::object attr_of(py::handle obj, const char* name) {
    return checked(PyObject_GetAttrString(obj.ptr(), name));
}

inline void set_attr(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

inline bool truth(py::handle obj) {
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// operator.index(obj) as a Python int.
inline py::object as_index(py::handle obj) { return checked(PyNumber_Index(obj.ptr())); }

// Number of rows of the sampler's variable limits (its first dimension).
inline Py_ssize_t limit_rows(py::handle self) {
    py::object shape = attr_of(attr_of(self, "var_limits"), "shape");
    py::object first = checked(PySequence_GetItem(shape.ptr(), 0));
    Py_ssize_t n = PyNumber_AsSsize_t(first.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

inline py::object nothing(const zv::Call&) { return py::none(); }

}  // namespace zv_samplers
