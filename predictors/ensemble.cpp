// AdaptiveEnsemble: members fitted and queried in list order; their
// predictions and uncertainties combined with the current weights.
#include "predictors/common.h"

namespace zv_predictors {
namespace {

using zv::Call;

// The work of one call of a member's method, for `zv::Interrupts`.  A member
// whose methods are native bodies (this module's own models, with a kernel
// written in C) runs no Python code, so loops over many points or members
// would otherwise never look for signals.
constexpr std::uint64_t kMemberCallUnits = zv::Interrupts::kBudget / 64;

// Stores the member list and starts every member's weight at 1/n, dividing np.ones(n) by the
// n_models just stored; with three models each weight is 1/3.
py::object ens_init(const Call& c) {
    py::handle self = c[0], models = c[1], bandwidth = c[2];
    zv::set_attr(self, "models", models);
    zv::set_attr(self, "n_models", py::int_(zv::length(models)));
    py::object np = c.g("np");
    py::object n = zv::attr_of(self, "n_models");
    zv::set_attr(self, "weights", zv::div(np.attr("ones")(n), n));
    zv::set_attr(self, "bandwidth", bandwidth);
    zv::set_attr(self, "history_predictions", py::list());
    zv::set_attr(self, "history_targets", py::list());
    return py::none();
}

// np.array([m.<method>(x) for m in self.models])
py::object member_values(py::handle self, py::handle np, const char* method, py::handle x,
                         zv::Interrupts& interrupts) {
    // One value per member, in list order; the caller's `interrupts` is shared so that the calls
    // of several such loops poll for signals as one long run.
    py::list vals;
    zv::for_each(zv::attr_of(self, "models"), [&](py::object m) {
        interrupts.tick(kMemberCallUnits);
        vals.append(zv::attr_of(m, method)(x));
    });
    return np.attr("array")(vals);
}

// Fits every member on the same X and y, in list order; an exception from a member stops the loop,
// leaving later members unfitted.
py::object ens_fit(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2];
    zv::Interrupts interrupts;
    zv::for_each(zv::attr_of(self, "models"), [&](py::object m) {
        interrupts.tick(kMemberCallUnits);
        zv::attr_of(m, "fit")(X, y);
    });
    return py::none();
}

py::object ens_predict(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    zv::Interrupts interrupts;
    py::object p = member_values(self, np, "predict", x, interrupts);
    // Weighted sum of the member predictions: weights [0.5, 0.5] and predictions [1, 3] give 2.
    return np.attr("dot")(zv::attr_of(self, "weights"), p);
}

// Combines sqrt((w·u)² + w·(p − mean)²): with w [0.5, 0.5], p [1, 3] and u [1, 1], mean is 2, the
// spread is 1, and the result is sqrt(2).
py::object ens_uncertainty(const Call& c) {
    py::handle self = c[0], x = c[1];
    py::object np = c.g("np");
    py::object dot = np.attr("dot");
    zv::Interrupts interrupts;
    py::object p = member_values(self, np, "predict", x, interrupts);
    py::object u = member_values(self, np, "uncertainty", x, interrupts);
    py::object mean = dot(zv::attr_of(self, "weights"), p);
    py::object spread = dot(zv::attr_of(self, "weights"), square(zv::sub(p, mean)));
    return np.attr("sqrt")(zv::add(square(dot(zv::attr_of(self, "weights"), u)), spread));
}

// Per point, the weighted mean and a std of sqrt(w·u² + spread); here each member's uncertainty is
// squared before weighting.
py::object ens_zscore(const Call& c) {
    py::handle self = c[0], xps = c[1], y_obs = c[2];
    py::object np = c.g("np");
    py::object dot = np.attr("dot");
    py::list z, means, stds;
    Py_ssize_t i = 0;
    zv::Interrupts interrupts;
    zv::for_each(xps, [&](py::object xp) {
        py::object p = member_values(self, np, "predict", xp, interrupts);
        py::object u = member_values(self, np, "uncertainty", xp, interrupts);
        means.append(dot(zv::attr_of(self, "weights"), p));
        py::object spread = dot(zv::attr_of(self, "weights"), square(zv::sub(p, zv::item(means, i))));
        stds.append(np.attr("sqrt")(zv::add(dot(zv::attr_of(self, "weights"), square(u)), spread)));
        // A z-score is added only when y_obs is given and its i-th item is not None, so z may hold
        // fewer entries than xps.
        if (!zv::is_none(y_obs) && !zv::is_none(zv::item(y_obs, i))) {
            z.append(zv::div(zv::sub(zv::item(y_obs, i), zv::item(means, i)), zv::item(stds, i)));
        }
        // `i` follows the position in xps, indexing y_obs and the lists built so far.
        ++i;
    });
    return z;
}

py::object ens_testing_error(const Call& c) {
    py::handle self = c[0], xps = c[1], yps = c[2];
    py::object np = c.g("np");
    py::object total = py::float_(0.0);
    Py_ssize_t n = 0;
    zv::Interrupts interrupts;
    // Squared errors are summed in a running total and indexed into yps by position.
    zv::for_each(xps, [&](py::object xp) {
        py::object p = member_values(self, np, "predict", xp, interrupts);
        py::object pred = np.attr("dot")(zv::attr_of(self, "weights"), p);
        total = zv::add(total, square(zv::sub(zv::item(yps, n), pred)));
        ++n;
    });
    // Mean over the n points; no points is no error.
    if (n == 0) return np.attr("float64")(0.0);
    return zv::div(total, py::int_(n));
}

// Reweights members by inverse mean absolute error on the validation set, then blends with the old
// weights.
py::object ens_update_weights(const Call& c) {
    py::handle self = c[0], X_val = c[1], y_val = c[2];
    py::object np = c.g("np");
    py::list rows;
    zv::Interrupts interrupts;
    zv::for_each(zv::attr_of(self, "models"), [&](py::object m) {
        py::list row;
        zv::for_each(X_val, [&](py::object x) {
            interrupts.tick(kMemberCallUnits);
            row.append(zv::attr_of(m, "predict")(x));
        });
        rows.append(row);
    });
    // Rows are members and columns are validation points, so axis=1 averages each member's errors.
    py::object P = np.attr("array")(rows);
    py::object errors = np.attr("abs")(zv::sub(P, y_val)).attr("mean")(py::arg("axis") = 1);
    // The 1e-08 keeps a member with zero error finite; errors [1, 3] give inverses [1, 1/3] and
    // fresh weights [0.75, 0.25].
    py::object inverse = zv::div(py::int_(1), zv::add(errors, py::float_(1e-08)));
    py::object fresh = zv::div(inverse, np.attr("sum")(inverse));
    // Keeps 70% of the old weights: old [0.5, 0.5] with fresh [0.75, 0.25] blend to [0.575,
    // 0.425].
    py::object blended =
        zv::add(zv::mul(py::float_(0.7), zv::attr_of(self, "weights")), zv::mul(py::float_(1.0 - 0.7), fresh));
    zv::set_attr(self, "weights", blended);
    py::object w = zv::attr_of(self, "weights");
    // Divides in place by the weights' sum, so they add up to 1 even after rounding, and stores
    // the result again.
    w = zv::idiv(w, np.attr("sum")(zv::attr_of(self, "weights")));
    zv::set_attr(self, "weights", w);
    return py::none();
}

}  // namespace

void add_AdaptiveEnsemble(py::handle g) {
    zv::ClassBuilder b(g, "AdaptiveEnsemble");
    // bandwidth defaults to 0.1 and y_obs to None; the class is created on the module's Predictor
    // base.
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
