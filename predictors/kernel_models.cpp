// Kernel-weighted local models, kernel ridge regression and the Gaussian
// process over the caller's two-point kernel.  The bodies keep the caller's
// X and y as given and do their arithmetic through NumPy so that result
// types, broadcasting and floating-point warnings are NumPy's own.
#include "predictors/common.h"

namespace zv_predictors {
namespace {

using zv::Call;

py::object store_Xy(const Call& c) {
    set(c[0], "X", c[1]);
    set(c[0], "y", c[2]);
    return py::none();
}

py::tuple bases(py::handle g) { return zv::bases_from(g, {"Predictor"}); }

// ---------------------------------------------------------------------------
// KernelWeightedAverage

py::object kwa_init(const Call& c) {
    set(c[0], "mixed_kernel", c[2]);
    set(c[0], "bandwidth", c[1]);
    return py::none();
}

py::object kwa_predict(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object w = np.attr("array")(kernel_values(self, x, get(self, "X")));
    py::object num = np.attr("dot")(w, get(self, "y"));
    return num / guarded_sum(np, w);
}

py::object kwa_uncertainty(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object w = np.attr("array")(kernel_values(self, x, get(self, "X")));
    py::object m = get(self, "predict")(x);
    py::object sq = square(get(self, "y") - m);
    py::object num = np.attr("dot")(w, sq);
    return np.attr("sqrt")(num / guarded_sum(np, w));
}

// ---------------------------------------------------------------------------
// MDNInspired

py::object mdn_predict(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object w = np.attr("array")(kernel_values(self, x, get(self, "X")));
    py::object nw = w / guarded_sum(np, w);
    return np.attr("sum")(nw * get(self, "y"));
}

py::object mdn_uncertainty(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object w = np.attr("array")(kernel_values(self, x, get(self, "X")));
    w /= guarded_sum(np, w);  // in place, as the weights are scaled where they lie
    py::object m = get(self, "predict")(x);
    py::object sq = square(get(self, "y") - m);
    return np.attr("sqrt")(np.attr("sum")(w * sq));
}

// ---------------------------------------------------------------------------
// LocalPolynomialRegression

py::object lpr_predict(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object W = np.attr("diag")(kernel_values(self, x, get(self, "X")));
    py::object ones = np.attr("ones")(py::make_tuple(length(get(self, "X")), 1));
    py::object rel = get(self, "X") - py::reinterpret_borrow<py::object>(x);
    py::object D = np.attr("hstack")(py::make_tuple(ones, rel));
    py::object Dt = get(D, "T");
    py::object A = matmul(matmul(Dt, W), D);
    py::object pinvA = np.attr("linalg").attr("pinv")(A);
    py::object beta = matmul(matmul(matmul(pinvA, get(D, "T")), W), get(self, "y"));
    return item(beta, 0);
}

py::object const_tenth(const Call&) { return py::float_(0.1); }

// ---------------------------------------------------------------------------
// KernelRidgeRegression

py::object krr_init(const Call& c) {
    set(c[0], "alpha", c[1]);
    set(c[0], "bandwidth", c[2]);
    set(c[0], "mixed_kernel", c[3]);
    return py::none();
}

// [[self.mixed_kernel(a, b) for b in X] for a in X], row by row.
py::list gram_rows(py::handle self, py::handle X) {
    py::list rows;
    for_each(X, [&](py::object row_point) { rows.append(kernel_values(self, row_point, X)); });
    return rows;
}

py::object krr_fit(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2];
    set(self, "X", X);
    set(self, "y", y);
    py::object np = c.g("np");
    py::object K = np.attr("array")(gram_rows(self, X));
    py::object reg = get(self, "alpha") * np.attr("eye")(length(X));
    py::object sol = np.attr("linalg").attr("solve")(K + reg, y);
    set(self, "alpha_vec", sol);
    return py::none();
}

py::object krr_predict(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object k = np.attr("array")(kernel_values(self, x, get(self, "X")));
    return np.attr("dot")(k, get(self, "alpha_vec"));
}

// ---------------------------------------------------------------------------
// GPWithMixedKernel

py::object gp_init(const Call& c) {
    set(c[0], "mixed_kernel", c[3]);
    set(c[0], "noise", c[1]);
    set(c[0], "bandwidth", c[2]);
    return py::none();
}

py::object gp_fit(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2];
    set(self, "X", X);
    set(self, "y", y);
    py::object np = c.g("np");
    set(self, "K", np.attr("array")(gram_rows(self, X)));
    // self.K += noise * I: the same array object, updated in place.
    py::object K = get(self, "K");
    py::object add = get(self, "noise") * np.attr("eye")(length(X));
    py::object K2 = steal_or_throw(PyNumber_InPlaceAdd(K.ptr(), add.ptr()));
    set(self, "K", K2);
    set(self, "K_inv", np.attr("linalg").attr("inv")(get(self, "K")));
    return py::none();
}

py::object gp_predict(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object k = np.attr("array")(kernel_values(self, x, get(self, "X")));
    py::object dot = np.attr("dot");
    py::object inner = dot(get(self, "K_inv"), get(self, "y"));
    return dot(k, inner);
}

py::object gp_uncertainty(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object k = np.attr("array")(kernel_values(self, x, get(self, "X")));
    py::object kxx = get(self, "mixed_kernel")(x, x);
    py::object dot = np.attr("dot");
    py::object inner = dot(get(self, "K_inv"), get(k, "T"));
    return np.attr("sqrt")(kxx - dot(k, inner));
}

void add_kernel_model(py::handle g, const char* name, zv::Body init, py::tuple init_defaults,
                      std::vector<std::string> init_params, zv::Body fit, zv::Body predict, zv::Body uncertainty) {
    zv::ClassBuilder b(g, name);
    b.method("__init__", std::move(init_params), init, std::move(init_defaults));
    b.method("fit", {"self", "X", "y"}, fit);
    b.method("predict", {"self", "x"}, predict);
    b.method("uncertainty", {"self", "x"}, uncertainty);
    b.create_and_bind(bases(g));
}

}  // namespace

void add_KernelWeightedAverage(py::handle g) {
    add_kernel_model(g, "KernelWeightedAverage", kwa_init, py::make_tuple(0.1, py::none()),
                     {"self", "bandwidth", "kw_calculator"}, store_Xy, kwa_predict, kwa_uncertainty);
}

void add_KernelRidgeRegression(py::handle g) {
    add_kernel_model(g, "KernelRidgeRegression", krr_init, py::make_tuple(1.0, 0.1, py::none()),
                     {"self", "alpha", "bandwidth", "kw_calculator"}, krr_fit, krr_predict, const_tenth);
}

void add_LocalPolynomialRegression(py::handle g) {
    add_kernel_model(g, "LocalPolynomialRegression", kwa_init, py::make_tuple(0.2, py::none()),
                     {"self", "bandwidth", "kw_calculator"}, store_Xy, lpr_predict, const_tenth);
}

void add_GPWithMixedKernel(py::handle g) {
    add_kernel_model(g, "GPWithMixedKernel", gp_init, py::make_tuple(1e-05, 0.1, py::none()),
                     {"self", "noise", "bandwidth", "kw_calculator"}, gp_fit, gp_predict, gp_uncertainty);
}

void add_MDNInspired(py::handle g) {
    add_kernel_model(g, "MDNInspired", kwa_init, py::make_tuple(0.2, py::none()),
                     {"self", "bandwidth", "kw_calculator"}, store_Xy, mdn_predict, mdn_uncertainty);
}

}  // namespace zv_predictors
