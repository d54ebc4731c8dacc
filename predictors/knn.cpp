// KNNKernelWeighted: kernel-weighted mean over the k nearest fitted points,
// found with the module's KDTree.  Unlike the other kernel models it keeps
// numpy.array copies of what fit is given.
#include "predictors/common.h"

namespace zv_predictors {
namespace {

using zv::Call;

py::object type_obj(PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); }

py::object knn_init(const Call& c) {
    set(c[0], "mixed_kernel", c[3]);
    set(c[0], "k", c[1]);
    set(c[0], "bandwidth", c[2]);
    return py::none();
}

py::object knn_fit(const Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    set(self, "X", np.attr("array")(c[1]));
    set(self, "y", np.attr("array")(c[2]));
    set(self, "kdtree", c.g("KDTree")(get(self, "X"), get(self, "y")));
    return py::none();
}

py::object get_k_nearest(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object res = get(self, "kdtree").attr("query")(x, get(self, "k"));
    py::list dists, idx;
    for (py::handle e : res) {
        dists.append(steal_or_throw(PyNumber_Float(item(e, 0).ptr())));
        idx.append(steal_or_throw(PyNumber_Long(item(e, 1).ptr())));
    }
    py::object d = np.attr("array")(dists, py::arg("dtype") = type_obj(&PyFloat_Type));
    py::object i = np.attr("array")(idx, py::arg("dtype") = type_obj(&PyLong_Type));
    return py::make_tuple(d, i);
}

// Normalised weights of x over the neighbour rows: the list of kernel values
// made into an array, then divided in place by its guarded sum.
py::object neighbour_weights(py::handle self, py::handle np, py::handle x, py::handle neighbours) {
    py::object w = np.attr("array")(kernel_values(self, x, neighbours));
    w /= guarded_sum(np, w);
    return w;
}

// The query point as a new array, then the rows and values of its nearest
// fitted points, nearest first.
struct Neighbourhood {
    py::object x, points, values;
};

Neighbourhood neighbourhood(py::handle self, py::handle np, py::handle raw_x) {
    py::object x = np.attr("array")(raw_x);
    py::object indices = item(get(self, "_get_k_nearest")(x), 1);
    return {x, item(get(self, "X"), indices), item(get(self, "y"), indices)};
}

py::object knn_predict(const Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    Neighbourhood n = neighbourhood(self, np, c[1]);
    py::object w = neighbour_weights(self, np, n.x, n.points);
    return np.attr("dot")(w, n.values);
}

py::object knn_uncertainty(const Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    Neighbourhood n = neighbourhood(self, np, c[1]);
    py::object mu = get(self, "predict")(n.x);
    py::object w = neighbour_weights(self, np, n.x, n.points);
    return np.attr("sqrt")(np.attr("sum")(w * square(n.values - mu)));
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
}

}  // namespace zv_predictors
