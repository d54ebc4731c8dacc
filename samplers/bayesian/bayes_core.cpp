/*
 * Computes the combined kernel between one query point and many point rows. differences fills an m
 * x d buffer with each row minus the query and rejects any non-finite input or result. combine
 * then adds each weighted kernel's values over that buffer.
 */
#include "samplers/bayesian/bayes_core.h"

#include <cmath>

namespace zv_bayes {

bool differences(const double* x, const double* points, const std::int64_t* idx, std::size_t m, std::size_t d,
                 double* diff) {
    for (std::size_t j = 0; j < d; ++j)
        if (!std::isfinite(x[j])) return false;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t row = idx ? static_cast<std::size_t>(idx[i]) : i;
        const double* p = points + row * d;
        double* out = diff + i * d;
        for (std::size_t j = 0; j < d; ++j) {
            const double v = p[j] - x[j];
            // A non-finite difference of finite inputs overflowed.
            if (!std::isfinite(v)) return false;
            out[j] = v;
        }
    }
    return true;
}

void combine(const Mixture& mix, const double* diff, std::size_t m, std::size_t d, double* scratch, double* out) {
    for (std::size_t i = 0; i < m; ++i) out[i] = 0.0;
    for (const Term& t : mix.terms) {
        zv_kernels::values(t.kind, diff, m, d, t.geometry, scratch);
        for (std::size_t i = 0; i < m; ++i) out[i] = out[i] + t.weight * scratch[i];
    }
    // The division by the total comes once per row, after every term has been added; a
    // non-positive total gives 0.0 for every row.
    for (std::size_t i = 0; i < m; ++i) out[i] = mix.positive ? out[i] / mix.total : 0.0;
}

}  // namespace zv_bayes
