// AdaptiveEnsemble: members fitted and queried in list order; their
// predictions and uncertainties combined with the current weights.
#include "predictors/common.h"

namespace zv_predictors {
namespace {

using zv::Call;

py::object ens_init(const Call& c) {
    py::handle self = c[0], models = c[1];
    set(self, "models", models);
    set(self, "n_models", length(models));
    py::object np = c.g("np");
    py::object n = get(self, "n_models");
    set(self, "weights", np.attr("ones")(n) / n);
    set(self, "bandwidth", c[2]);
    set(self, "history_predictions", py::list());
    set(self, "history_targets", py::list());
    return py::none();
}

// np.array([m.<method>(x) for m in self.models])
py::object member_values(py::handle self, py::handle np, const char* method, py::handle x) {
    py::list vals;
    for (py::handle m : get(self, "models")) vals.append(get(m, method)(x));
    return np.attr("array")(vals);
}

py::object ens_fit(const Call& c) {
    for (py::handle m : get(c[0], "models")) get(m, "fit")(c[1], c[2]);
    return py::none();
}

py::object ens_predict(const Call& c) {
    py::object np = c.g("np");
    py::object p = member_values(c[0], np, "predict", c[1]);
    return np.attr("dot")(get(c[0], "weights"), p);
}

py::object ens_uncertainty(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object dot = np.attr("dot");
    py::object p = member_values(self, np, "predict", x);
    py::object u = member_values(self, np, "uncertainty", x);
    py::object mean = dot(get(self, "weights"), p);
    py::object spread = dot(get(self, "weights"), square(p - mean));
    return np.attr("sqrt")(square(dot(get(self, "weights"), u)) + spread);
}

py::object ens_zscore(const Call& c) {
    py::handle self = c[0], xps = c[1], y_obs = c[2];
    py::object np = c.g("np");
    py::object dot = np.attr("dot");
    py::list z, means, stds;
    Py_ssize_t i = 0;
    for (py::handle xp : xps) {
        py::object p = member_values(self, np, "predict", xp);
        py::object u = member_values(self, np, "uncertainty", xp);
        means.append(dot(get(self, "weights"), p));
        py::object spread = dot(get(self, "weights"), square(p - item(means, i)));
        stds.append(np.attr("sqrt")(dot(get(self, "weights"), square(u)) + spread));
        if (!y_obs.is_none() && !item(y_obs, i).is_none()) {
            z.append((item(y_obs, i) - item(means, i)) / item(stds, i));
        }
        ++i;
    }
    return z;
}

py::object ens_testing_error(const Call& c) {
    py::handle self = c[0], xps = c[1], yps = c[2];
    py::object np = c.g("np");
    py::object total = py::float_(0.0);
    Py_ssize_t n = 0;
    for (py::handle xp : xps) {
        py::object p = member_values(self, np, "predict", xp);
        py::object pred = np.attr("dot")(get(self, "weights"), p);
        total = total + square(item(yps, n) - pred);
        ++n;
    }
    // Mean over the n points; no points is no error.
    if (n == 0) return np.attr("float64")(0.0);
    return total / py::int_(n);
}

py::object ens_update_weights(const Call& c) {
    py::handle self = c[0], X_val = c[1], y_val = c[2];
    py::object np = c.g("np");
    py::list rows;
    for (py::handle m : get(self, "models")) {
        py::list row;
        for (py::handle x : X_val) row.append(get(m, "predict")(x));
        rows.append(row);
    }
    py::object P = np.attr("array")(rows);
    py::object errors = np.attr("abs")(P - py::reinterpret_borrow<py::object>(y_val)).attr("mean")(py::arg("axis") = 1);
    py::object inverse = py::int_(1) / (errors + py::float_(1e-08));
    py::object fresh = inverse / np.attr("sum")(inverse);
    py::object blended = py::float_(0.7) * get(self, "weights") + py::float_(1.0 - 0.7) * fresh;
    set(self, "weights", blended);
    py::object w = get(self, "weights");
    w /= np.attr("sum")(get(self, "weights"));
    set(self, "weights", w);
    return py::none();
}

}  // namespace

void add_AdaptiveEnsemble(py::handle g) {
    zv::ClassBuilder b(g, "AdaptiveEnsemble");
    b.method("__init__", {"self", "models", "bandwidth"}, ens_init, py::make_tuple(0.1));
    b.method("fit", {"self", "X", "y"}, ens_fit);
    b.method("predict", {"self", "x"}, ens_predict);
    b.method("uncertainty", {"self", "x"}, ens_uncertainty);
    b.method("predict_with_zscore", {"self", "xps", "y_obs"}, ens_zscore, py::make_tuple(py::none()));
    b.method("calculate_testing_error", {"self", "xps", "yps"}, ens_testing_error);
    b.method("update_weights", {"self", "X_val", "y_val"}, ens_update_weights);
    b.create_and_bind(zv::bases_from(g, {"Predictor"}));
}

}  // namespace zv_predictors
