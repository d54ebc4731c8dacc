// KNNKernelWeighted: kernel-weighted mean over the k nearest fitted points,
// found with the module's KDTree.  Unlike the other kernel models it keeps
// numpy.array copies of what fit is given.
//
// A prediction is a handful of NumPy calls around the caller's kernel.  Where
// the module's `np` is still the NumPy it imported and an argument is a
// plain array or list of plain numbers, a few of those calls are made
// directly through NumPy's C API (the same routines, without the trip
// through NumPy's Python wrappers); everything else goes through `np`.
#include "binding/zv_glue.h"
#include "predictors/common.h"

// NumPy's C API last, so that its macros cannot touch the headers above.
#include "binding/zv_numpy.h"

namespace zv_predictors {
namespace {

using zv::Call;

const char* const kOriginalsKey = "knn_numpy";

// NumPy and the functions of it that the bodies call, as the module found
// them at start-up; all null when the module's `np` is no longer that NumPy
// or one of the functions has been replaced since.
struct Numpy {
    PyObject* array = nullptr;  // numpy.array
    PyObject* add = nullptr;    // numpy.add, whose reduce numpy.sum calls for arrays
    bool sum = false;           // numpy.sum is still its own
};

Numpy numpy_as_imported(const Call& c) {
    Numpy out;
    if (!zv::numpy_api()) return out;
    py::object priv = zv::module_private(c.globals);
    if (priv.is_none()) return out;
    PyObject* orig = PyDict_GetItemString(priv.ptr(), kOriginalsKey);
    PyObject* np = PyDict_GetItemString(c.globals, "np");
    if (!orig || !np || !PyTuple_Check(orig) || PyTuple_GET_SIZE(orig) != 4 || PyTuple_GET_ITEM(orig, 0) != np)
        return out;
    auto same = [np](const char* name, PyObject* want) { return zv::attr_is(np, name, want); };
    if (!same("array", PyTuple_GET_ITEM(orig, 1)) || !same("add", PyTuple_GET_ITEM(orig, 3))) return out;
    out.array = PyTuple_GET_ITEM(orig, 1);
    out.add = PyTuple_GET_ITEM(orig, 3);
    out.sum = same("sum", PyTuple_GET_ITEM(orig, 2));
    return out;
}

py::object type_obj(PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); }

py::object knn_init(const Call& c) {
    py::handle self = c[0], k = c[1], bandwidth = c[2], kw_calculator = c[3];
    zv::set_attr(self, "mixed_kernel", kw_calculator);
    zv::set_attr(self, "k", k);
    zv::set_attr(self, "bandwidth", bandwidth);
    return py::none();
}

py::object knn_fit(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2];
    py::object np = c.g("np");
    zv::set_attr(self, "X", np.attr("array")(X));
    zv::set_attr(self, "y", np.attr("array")(y));
    zv::set_attr(self, "kdtree", c.g("KDTree")(zv::attr_of(self, "X"), zv::attr_of(self, "y")));
    return py::none();
}

// (numpy.array([float(d) for d, ...], dtype=float),
//  numpy.array([int(i) for _, i, ...], dtype=int)) made directly, when every
// entry is a tuple of a float and an integer that fits the array; false
// (nothing made) otherwise.
bool neighbour_arrays(const Numpy& numpy, py::handle res, py::object& dists, py::object& idx) {
    if (!numpy.array || !PyList_CheckExact(res.ptr())) return false;
    const Py_ssize_t n = PyList_GET_SIZE(res.ptr());
    std::vector<double> d(static_cast<std::size_t>(n));
    std::vector<long long> i(static_cast<std::size_t>(n));
    zv::Interrupts interrupts;
    for (Py_ssize_t j = 0; j < n; ++j) {
        interrupts.tick(64);
        // A signal handler runs Python code: the list must still be as long.
        if (PyList_GET_SIZE(res.ptr()) != n) return false;
        PyObject* e = PyList_GET_ITEM(res.ptr(), j);
        if (!PyTuple_CheckExact(e) || PyTuple_GET_SIZE(e) < 2) return false;
        PyObject* dist = PyTuple_GET_ITEM(e, 0);
        PyObject* index = PyTuple_GET_ITEM(e, 1);
        if (!PyFloat_CheckExact(dist) || !(PyLong_CheckExact(index) || PyArray_IsScalar(index, Integer))) return false;
        PyObject* as_int = PyNumber_Index(index);
        if (!as_int) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(as_int, &overflow);
        Py_DECREF(as_int);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        d[static_cast<std::size_t>(j)] = PyFloat_AS_DOUBLE(dist);
        i[static_cast<std::size_t>(j)] = v;
    }
    PyArray_Descr* int_descr = nullptr;  // numpy.dtype(int)
    if (!PyArray_DescrConverter(reinterpret_cast<PyObject*>(&PyLong_Type), &int_descr)) throw py::error_already_set();
    if (int_descr->elsize != static_cast<int>(sizeof(std::int64_t)) || int_descr->kind != 'i') {
        Py_DECREF(int_descr);
        return false;
    }
    npy_intp dims[1] = {n};
    dists = zv::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    idx = zv::steal(PyArray_NewFromDescr(&PyArray_Type, int_descr, 1, dims, nullptr, nullptr, 0, nullptr));
    std::copy(d.begin(), d.end(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(dists.ptr()))));
    auto* out = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(idx.ptr())));
    for (Py_ssize_t j = 0; j < n; ++j) out[j] = static_cast<std::int64_t>(i[static_cast<std::size_t>(j)]);
    return true;
}

py::object get_k_nearest(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object res = zv::attr_of(zv::attr_of(self, "kdtree"), "query")(x, zv::attr_of(self, "k"));
    py::object d, i;
    if (neighbour_arrays(numpy_as_imported(c), res, d, i)) return py::make_tuple(d, i);
    py::object np = c.g("np");
    py::list dists, idx;
    zv::Interrupts interrupts;
    zv::for_each(res, [&](py::object e) {
        interrupts.tick(256);
        dists.append(zv::steal(PyNumber_Float(zv::item(e, 0).ptr())));
        idx.append(zv::steal(PyNumber_Long(zv::item(e, 1).ptr())));
    });
    d = np.attr("array")(dists, py::arg("dtype") = type_obj(&PyFloat_Type));
    i = np.attr("array")(idx, py::arg("dtype") = type_obj(&PyLong_Type));
    return py::make_tuple(d, i);
}

// numpy.array(values) made directly when every value is a float or a NumPy
// float64 (the array is then float64); None otherwise.
py::object float_array(const Numpy& numpy, py::handle values) {
    if (!numpy.array || !PyList_CheckExact(values.ptr())) return py::none();
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* v = PyList_GET_ITEM(values.ptr(), j);
        if (!PyFloat_CheckExact(v) && !PyArray_IsScalar(v, Double)) return py::none();
    }
    if (n == 0) return py::none();  // numpy.array([]) is float64 too, but leave it to NumPy
    npy_intp dims[1] = {n};
    py::object out = zv::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.ptr())));
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* v = PyList_GET_ITEM(values.ptr(), j);
        data[j] = PyFloat_AS_DOUBLE(v);  // a NumPy float64 is a float
    }
    return out;
}

// numpy.sum(w) + 1e-08; numpy.sum of an array is numpy.add.reduce(w, None,
// None, None), called here directly.
py::object weight_sum(const Numpy& numpy, py::handle np, py::handle w) {
    if (!numpy.sum || !PyArray_CheckExact(w.ptr())) return guarded_sum(np, w);
    py::object reduce = zv::attr_of(py::handle(numpy.add), "reduce");
    py::object total = reduce(w, py::none(), py::none(), py::none());
    return zv::add(total, py::float_(1e-08));
}

// Normalised weights of x over the neighbour rows: the list of kernel values
// made into an array, then divided in place by its guarded sum.
py::object neighbour_weights(const Numpy& numpy, py::handle self, py::handle np, py::handle x,
                             py::handle neighbours) {
    py::list values = kernel_values(self, x, neighbours);
    py::object w = float_array(numpy, values);
    if (w.is_none()) w = np.attr("array")(values);
    w = zv::idiv(w, weight_sum(numpy, np, w));
    return w;
}

// The query point as a new array, then the rows and values of its nearest
// fitted points, nearest first.
struct Neighbourhood {
    py::object x, points, values;
};

Neighbourhood neighbourhood(const Numpy& numpy, py::handle self, py::handle np, py::handle raw_x) {
    py::object x;
    if (numpy.array && PyArray_CheckExact(raw_x.ptr())) {
        // numpy.array of an array is its copy in the same memory order.
        x = zv::steal(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(raw_x.ptr()), NPY_KEEPORDER));
    } else {
        x = np.attr("array")(raw_x);
    }
    py::object indices = zv::item(zv::attr_of(self, "_get_k_nearest")(x), 1);
    return {x, zv::item(zv::attr_of(self, "X"), indices), zv::item(zv::attr_of(self, "y"), indices)};
}

py::object knn_predict(const Call& c) {
    py::handle self = c[0], raw_x = c[1];
    py::object np = c.g("np");
    const Numpy numpy = numpy_as_imported(c);
    Neighbourhood n = neighbourhood(numpy, self, np, raw_x);
    py::object w = neighbour_weights(numpy, self, np, n.x, n.points);
    return np.attr("dot")(w, n.values);
}

py::object knn_uncertainty(const Call& c) {
    py::handle self = c[0], raw_x = c[1];
    py::object np = c.g("np");
    const Numpy numpy = numpy_as_imported(c);
    Neighbourhood n = neighbourhood(numpy, self, np, raw_x);
    py::object mu = zv::attr_of(self, "predict")(n.x);
    py::object w = neighbour_weights(numpy, self, np, n.x, n.points);
    py::object sq = zv::pow(zv::sub(n.values, mu), py::int_(2));
    return np.attr("sqrt")(np.attr("sum")(zv::mul(w, sq)));
}

}  // namespace

void add_KNNKernelWeighted(py::handle g) {
    zv::ClassBuilder b(g, "KNNKernelWeighted");
    b.method("__init__", {"self", "k", "bandwidth", "kw_calculator"}, knn_init, py::make_tuple(10, 0.0, py::none()));
    b.method("fit", {"self", "X", "y"}, knn_fit);
    b.method("_get_k_nearest", {"self", "x"}, get_k_nearest);
    b.method("predict", {"self", "x"}, knn_predict);
    b.method("uncertainty", {"self", "x"}, knn_uncertainty);
    b.create_and_bind(zv::bases_from(g, {"Predictor"}));
    // NumPy's functions as the module found them (see numpy_as_imported).
    py::object priv = zv::module_private(g);
    PyObject* np = PyDict_GetItemString(g.ptr(), "np");
    if (!priv.is_none() && np) {
        py::handle h(np);
        zv::set_item(priv, py::str(kOriginalsKey),
                     py::make_tuple(h, zv::attr_of(h, "array"), zv::attr_of(h, "sum"), zv::attr_of(h, "add")));
    }
}

}  // namespace zv_predictors
