// NumPy's C API for method bodies that read array headers or call NumPy's
// own routines directly.  Every file of a module that includes this header
// shares one table of the API (arrays and ufuncs), which zv_glue.cpp holds;
// call numpy_api()
// before the first use (false means NumPy's C API cannot be had, and the
// body should take its path through Python instead).
#pragma once

#include "binding/zv_glue.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL zv_glue_ARRAY_API
#define PY_UFUNC_UNIQUE_SYMBOL zv_glue_UFUNC_API
#ifndef ZV_NUMPY_DEFINE_TABLE
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#endif
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

namespace zv {

bool numpy_api();

// An ndarray itself (not a subclass) of aligned float64 in native byte
// order with `nd` dimensions, any strides.  Needs numpy_api().
inline bool is_plain_f64(PyObject* o, int nd) {
    if (!PyArray_CheckExact(o)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const PyArray_Descr* d = PyArray_DESCR(a);
    return PyArray_NDIM(a) == nd && d->type_num == NPY_DOUBLE && PyArray_ISNBO(d->byteorder) &&
           PyArray_ISALIGNED(a);
}

}  // namespace zv
