// Kernel-weighted local models, kernel ridge regression and the Gaussian
// process over the caller's two-point kernel.  The bodies keep the caller's
// X and y as given and do their arithmetic through NumPy so that result
// types, broadcasting and floating-point warnings are NumPy's own.
#include "predictors/common.h"

namespace zv_predictors {
namespace {

using zv::Call;

// Fit for the three models that learn nothing ahead of time: X and y are stored as given, and each
// prediction works over them again.
py::object store_Xy(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2];
    zv::set_attr(self, "X", X);
    zv::set_attr(self, "y", y);
    return py::none();
}

// ---------------------------------------------------------------------------
// KernelWeightedAverage

py::object kwa_init(const Call& c) {
    // Shared __init__ of KernelWeightedAverage, LocalPolynomialRegression and MDNInspired; only
    // their defaults differ (bandwidth 0.1 or 0.2, calculator None), and the calculator is kept
    // under the name mixed_kernel.
    py::handle self = c[0], bandwidth = c[1], kw_calculator = c[2];
    zv::set_attr(self, "mixed_kernel", kw_calculator);
    zv::set_attr(self, "bandwidth", bandwidth);
    return py::none();
}

// Weighted mean of y: dot(w, y) / sum(w). For example, weights [1, 3] over y [2, 4] give (2 + 12)
// / 4 = 3.5.
py::object kwa_predict(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object w = np.attr("array")(kernel_values(self, x, zv::attr_of(self, "X")));
    py::object num = np.attr("dot")(w, zv::attr_of(self, "y"));
    return zv::div(num, guarded_sum(np, w));
}

// Weighted root-mean-square of the residuals about self.predict(x), so a subclass's predict is the
// centre used. With w [1, 3], y [2, 4] and m 3.5 the squares are [2.25, 0.25], the sum 3, divided
// by 4 gives 0.75, and the result is about 0.866.
py::object kwa_uncertainty(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object w = np.attr("array")(kernel_values(self, x, zv::attr_of(self, "X")));
    py::object m = zv::attr_of(self, "predict")(x);
    py::object sq = zv::pow(zv::sub(zv::attr_of(self, "y"), m), py::int_(2));
    py::object num = np.attr("dot")(w, sq);
    return np.attr("sqrt")(zv::div(num, guarded_sum(np, w)));
}

// ---------------------------------------------------------------------------
// MDNInspired

py::object mdn_predict(const Call& c) {
    // Normalises the weights first and then sums w_i * y_i elementwise; the value matches
    // kwa_predict's up to rounding, with np.sum in place of a dot product.
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object w = np.attr("array")(kernel_values(self, x, zv::attr_of(self, "X")));
    py::object nw = zv::div(w, guarded_sum(np, w));
    return np.attr("sum")(zv::mul(nw, zv::attr_of(self, "y")));
}

py::object mdn_uncertainty(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object w = np.attr("array")(kernel_values(self, x, zv::attr_of(self, "X")));
    w = zv::idiv(w, guarded_sum(np, w));  // in place, as the weights are scaled where they lie
    py::object m = zv::attr_of(self, "predict")(x);
    py::object sq = zv::pow(zv::sub(zv::attr_of(self, "y"), m), py::int_(2));
    // The weights already sum to one here, so this is the same weighted spread as kwa_uncertainty
    // without a second division.
    return np.attr("sqrt")(np.attr("sum")(zv::mul(w, sq)));
}

// ---------------------------------------------------------------------------
// LocalPolynomialRegression

py::object lpr_predict(const Call& c) {
    // Local linear fit at x: D = [1, X - x], W = diag(weights), beta = pinv(DᵀWD) DᵀWy. pinv lets
    // a singular DᵀWD, such as fewer weighted rows than columns, still give an answer where solve
    // would raise.
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object W = np.attr("diag")(kernel_values(self, x, zv::attr_of(self, "X")));
    // A column of ones of shape (n, 1); the hstack needs X - x to be two-dimensional with n rows
    // as well.
    py::object ones = np.attr("ones")(py::make_tuple(zv::length(zv::attr_of(self, "X")), 1));
    py::object rel = zv::sub(zv::attr_of(self, "X"), x);
    py::object D = np.attr("hstack")(py::make_tuple(ones, rel));
    py::object A = zv::matmul(zv::matmul(zv::attr_of(D, "T"), W), D);
    py::object pinvA = np.attr("linalg").attr("pinv")(A);
    py::object beta = zv::matmul(zv::matmul(zv::matmul(pinvA, zv::attr_of(D, "T")), W), zv::attr_of(self, "y"));
    // Since the columns are centred on x, the intercept beta[0] is the fitted value at x itself.
    return zv::item(beta, 0);
}

// Fixed uncertainty for KernelRidgeRegression and LocalPolynomialRegression, whatever x is.
py::object const_tenth(const Call&) { return py::float_(0.1); }

// ---------------------------------------------------------------------------
// KernelRidgeRegression

py::object krr_init(const Call& c) {
    py::handle self = c[0], alpha = c[1], bandwidth = c[2], kw_calculator = c[3];
    zv::set_attr(self, "alpha", alpha);
    zv::set_attr(self, "bandwidth", bandwidth);
    zv::set_attr(self, "mixed_kernel", kw_calculator);
    return py::none();
}

// [[self.mixed_kernel(a, b) for b in X] for a in X], row by row; the n^2
// kernel calls poll for signals as one run.
py::list gram_rows(py::handle self, py::handle X) {
    py::list rows;
    zv::Interrupts interrupts;
    zv::for_each(X, [&](py::object row_point) { rows.append(kernel_values(self, row_point, X, &interrupts)); });
    return rows;
}

// Solves (K + alpha·I) a = y for the dual weights; numpy.linalg.solve raises when that matrix is
// singular, and predict needs alpha_vec, so fit must come first.
py::object krr_fit(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2];
    zv::set_attr(self, "X", X);
    zv::set_attr(self, "y", y);
    py::object np = c.g("np");
    py::object K = np.attr("array")(gram_rows(self, X));
    // alpha is the ridge strength stored by krr_init, spread along the diagonal of an n by n
    // identity with n = len(X).
    py::object reg = zv::mul(zv::attr_of(self, "alpha"), np.attr("eye")(zv::length(X)));
    py::object sol = np.attr("linalg").attr("solve")(zv::add(K, reg), y);
    zv::set_attr(self, "alpha_vec", sol);
    return py::none();
}

// Prediction is the weighted sum of the kernel values against the stored training rows, k ·
// alpha_vec.
py::object krr_predict(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object k = np.attr("array")(kernel_values(self, x, zv::attr_of(self, "X")));
    return np.attr("dot")(k, zv::attr_of(self, "alpha_vec"));
}

// ---------------------------------------------------------------------------
// GPWithMixedKernel

py::object gp_init(const Call& c) {
    py::handle self = c[0], noise = c[1], bandwidth = c[2], kw_calculator = c[3];
    zv::set_attr(self, "mixed_kernel", kw_calculator);
    zv::set_attr(self, "noise", noise);
    zv::set_attr(self, "bandwidth", bandwidth);
    return py::none();
}

// Builds the Gram matrix, adds noise on its diagonal and stores its explicit inverse, which
// predict and uncertainty both reuse; numpy.linalg.inv raises on a singular K.
py::object gp_fit(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2];
    zv::set_attr(self, "X", X);
    zv::set_attr(self, "y", y);
    py::object np = c.g("np");
    zv::set_attr(self, "K", np.attr("array")(gram_rows(self, X)));
    // self.K += noise * I: the same array object, updated in place.
    py::object K = zv::attr_of(self, "K");
    py::object add = zv::mul(zv::attr_of(self, "noise"), np.attr("eye")(zv::length(X)));
    zv::set_attr(self, "K", zv::iadd(K, add));
    zv::set_attr(self, "K_inv", np.attr("linalg").attr("inv")(zv::attr_of(self, "K")));
    return py::none();
}

// Posterior mean k · (K_inv · y); the product K_inv · y is formed again on every call.
py::object gp_predict(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object k = np.attr("array")(kernel_values(self, x, zv::attr_of(self, "X")));
    py::object dot = np.attr("dot");
    py::object inner = dot(zv::attr_of(self, "K_inv"), zv::attr_of(self, "y"));
    return dot(k, inner);
}

// Posterior standard deviation sqrt(k(x, x) − k K_inv kᵀ); when rounding makes the difference
// negative, np.sqrt returns NaN and NumPy issues its own warning.
py::object gp_uncertainty(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object k = np.attr("array")(kernel_values(self, x, zv::attr_of(self, "X")));
    py::object kxx = zv::attr_of(self, "mixed_kernel")(x, x);
    py::object dot = np.attr("dot");
    // For one-dimensional k, .T is k itself, so this is K_inv · k.
    py::object inner = dot(zv::attr_of(self, "K_inv"), zv::attr_of(k, "T"));
    return np.attr("sqrt")(zv::sub(kxx, dot(k, inner)));
}

// Declares a class derived from g's Predictor with __init__ (the given parameters, whose defaults
// fill the trailing ones after self), fit(X, y), predict(x) and uncertainty(x).
void add_kernel_model(py::handle g, const char* name, zv::Body init, py::tuple init_defaults,
                      std::vector<std::string> init_params, zv::Body fit, zv::Body predict, zv::Body uncertainty) {
    zv::ClassBuilder b(g, name);
    b.method("__init__", std::move(init_params), init, std::move(init_defaults));
    b.method("fit", {"self", "X", "y"}, fit);
    b.method("predict", {"self", "x"}, predict);
    b.method("uncertainty", {"self", "x"}, uncertainty);
    b.create_and_bind(zv::bases_from(g, {"Predictor"}));
}

}  // namespace

// Defaults: bandwidth 0.1, kw_calculator None.
void add_KernelWeightedAverage(py::handle g) {
    add_kernel_model(g, "KernelWeightedAverage", kwa_init, py::make_tuple(0.1, py::none()),
                     {"self", "bandwidth", "kw_calculator"}, store_Xy, kwa_predict, kwa_uncertainty);
}

// Defaults: alpha 1.0, bandwidth 0.1, kw_calculator None; uncertainty is the constant 0.1.
void add_KernelRidgeRegression(py::handle g) {
    add_kernel_model(g, "KernelRidgeRegression", krr_init, py::make_tuple(1.0, 0.1, py::none()),
                     {"self", "alpha", "bandwidth", "kw_calculator"}, krr_fit, krr_predict, const_tenth);
}

void add_LocalPolynomialRegression(py::handle g) {
    // Reuses kwa_init, with bandwidth 0.2 by default.
    add_kernel_model(g, "LocalPolynomialRegression", kwa_init, py::make_tuple(0.2, py::none()),
                     {"self", "bandwidth", "kw_calculator"}, store_Xy, lpr_predict, const_tenth);
}

void add_GPWithMixedKernel(py::handle g) {
    // Defaults: noise 1e-05, bandwidth 0.1, kw_calculator None.
    add_kernel_model(g, "GPWithMixedKernel", gp_init, py::make_tuple(1e-05, 0.1, py::none()),
                     {"self", "noise", "bandwidth", "kw_calculator"}, gp_fit, gp_predict, gp_uncertainty);
}

void add_MDNInspired(py::handle g) {
    // Same init and fit as KernelWeightedAverage, but bandwidth defaults to 0.2.
    add_kernel_model(g, "MDNInspired", kwa_init, py::make_tuple(0.2, py::none()),
                     {"self", "bandwidth", "kw_calculator"}, store_Xy, mdn_predict, mdn_uncertainty);
}

}  // namespace zv_predictors
