#include "siblings/native/kernel_core.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace zv_kernels {

const char* const KIND_NAMES[N_KINDS] = {
    "Gaussian", "Epanechnikov", "Biweight", "Triweight", "Tricube", "Cosine", "UniformRectangular",
    "Linear", "Laplace", "Logistic", "Sigmoid", "Cauchy", "Silverman", "MixtureGaussian", "GaussianRBF",
    "MultiquadricRBF", "InverseMultiquadricRBF", "ThinPlateSplineRBF", "ArdRbfShared", "SparseGpFitc",
};

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double SQRT2 = 1.41421356237309504880;
const double SQRT_2PI = std::sqrt(2.0 * PI);
const double LOG_2PI = std::log(2.0 * PI);

// One-dimensional profiles.  The compact ones are zero outside |u| <= 1,
// and so is a NaN coordinate (the comparison fails).
template <class F>
double compact(double u, F f) {
    const double a = std::fabs(u);
    return a <= 1.0 ? f(a) : 0.0;
}

// Each profile is written once, as a template on the kind, so the per-kind
// loops below inline it; every caller evaluates the same expressions.
template <int K>
inline double profile(double u) {
    if constexpr (K == GAUSSIAN) return std::exp(-0.5 * u * u) / SQRT_2PI;
    if constexpr (K == EPANECHNIKOV) return compact(u, [](double a) { return 0.75 * (1.0 - a * a); });
    if constexpr (K == BIWEIGHT)
        return compact(u, [](double a) {
            const double t = 1.0 - a * a;
            return 15.0 / 16.0 * (t * t);
        });
    if constexpr (K == TRIWEIGHT)
        return compact(u, [](double a) { return 35.0 / 32.0 * std::pow(1.0 - a * a, 3.0); });
    if constexpr (K == TRICUBE)
        return compact(u, [](double a) { return 70.0 / 81.0 * std::pow(1.0 - std::pow(a, 3.0), 3.0); });
    if constexpr (K == COSINE) return compact(u, [](double a) { return PI / 4.0 * std::cos(PI / 2.0 * a); });
    if constexpr (K == UNIFORM_RECTANGULAR) return compact(u, [](double) { return 0.5; });
    if constexpr (K == LINEAR) return compact(u, [](double a) { return 1.0 - a; });
    if constexpr (K == LAPLACE) return 0.5 * std::exp(-std::fabs(u));
    if constexpr (K == LOGISTIC) {
        const double e = std::exp(-std::fabs(u));
        return e / ((1.0 + e) * (1.0 + e));
    }
    if constexpr (K == SIGMOID) {
        const double e = std::exp(-std::fabs(u));
        return (2.0 / PI) * e / (1.0 + e * e);
    }
    if constexpr (K == CAUCHY) return 1.0 / (PI * (1.0 + u * u));
    if constexpr (K == SILVERMAN) {
        const double a = std::fabs(u) / SQRT2;
        return 0.5 * std::exp(-a) * std::sin(a + PI / 4.0);
    }
    return 0.0;
}

template <int K>
inline double radial(double r2) {
    if constexpr (K == GAUSSIAN_RBF || K == ARD_RBF_SHARED) return std::exp(-0.5 * r2);
    if constexpr (K == MULTIQUADRIC_RBF) return std::sqrt(1.0 + r2);
    if constexpr (K == INVERSE_MULTIQUADRIC_RBF) return 1.0 / std::sqrt(1.0 + r2);
    // r^2 log r, written with r^2; 0 at 0 (and NaN stays NaN).
    if constexpr (K == THIN_PLATE_SPLINE_RBF) return 0.5 * r2 * std::log(r2 > 0.0 ? r2 : 1.0);
    return 0.0;
}

inline double dot(const double* a, const double* b, std::size_t d) {
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j) s += a[j] * b[j];
    return s;
}

// u = W x for a row-major d x d W.
inline void whiten_row(const double* w, const double* x, std::size_t d, double* u) {
    for (std::size_t i = 0; i < d; ++i) u[i] = dot(w + i * d, x, d);
}

// FITC value at whitened u: sum_k exp(-|u - z_k|^2 / 2) alpha_k, exactly 1 at
// u = 0.  The squared distance is expanded as |u|^2 + |z|^2 - 2 u.z and kept
// non-negative.
double fitc(const double* u, std::size_t d, const Geometry& g) {
    bool zero = true;
    for (std::size_t j = 0; j < d; ++j) {
        if (u[j] != 0.0) {  // NaN counts as non-zero
            zero = false;
            break;
        }
    }
    if (zero) return 1.0;
    const double uu = dot(u, u, d);
    double s = 0.0;
    for (std::size_t k = 0; k < g.n_inducing; ++k) {
        const double* z = g.inducing + k * d;
        double r2 = uu + dot(z, z, d) - 2.0 * dot(u, z, d);
        if (r2 < 0.0) r2 = 0.0;
        s += std::exp(-0.5 * r2) * g.alpha[k];
    }
    return s;
}

// One kind over all rows.  Row i is rows[i] - center when a centre is given
// (the same subtraction NumPy makes for `samples - center`), else rows[i].
template <int K>
void values_kind(const double* rows, std::size_t m, std::size_t d, const double* center, const Geometry& g,
                 double* out) {
    std::vector<double> buf(2 * d);
    double* u = buf.data();
    double* diff = buf.data() + d;
    const double mix_scale = K == MIXTURE_GAUSSIAN ? 0.5 * std::exp(-0.5 * static_cast<double>(d) * LOG_2PI) : 0.0;
    const double mix_wide = K == MIXTURE_GAUSSIAN ? std::pow(2.0, static_cast<double>(d)) : 1.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double* x = rows + i * d;
        if (center) {
            for (std::size_t j = 0; j < d; ++j) diff[j] = x[j] - center[j];
            x = diff;
        }
        if constexpr (K == ARD_RBF_SHARED) {
            for (std::size_t j = 0; j < d; ++j) u[j] = x[j] / g.scale[j];
        } else {
            if (g.whiten) {
                whiten_row(g.whiten, x, d, u);
            } else {
                std::copy(x, x + d, u);
            }
        }
        double v;
        if constexpr (K <= SILVERMAN) {
            v = 1.0;
            for (std::size_t j = 0; j < d; ++j) v *= profile<K>(u[j]);
        } else if constexpr (K == MIXTURE_GAUSSIAN) {
            const double r2 = dot(u, u, d);
            v = mix_scale * (std::exp(-0.5 * r2) + std::exp(-0.125 * r2) / mix_wide);
        } else if constexpr (K == SPARSE_GP_FITC) {
            v = fitc(u, d, g);
        } else {
            v = radial<K>(dot(u, u, d));
        }
        out[i] = v * g.norm;
    }
}

using KindLoop = void (*)(const double*, std::size_t, std::size_t, const double*, const Geometry&, double*);

template <int... Ks>
constexpr auto make_loops(std::integer_sequence<int, Ks...>) {
    return std::array<KindLoop, sizeof...(Ks)>{&values_kind<Ks>...};
}

constexpr auto kLoops = make_loops(std::make_integer_sequence<int, N_KINDS>{});

}  // namespace

void loo_sums(int kind, const double* z, std::size_t m, std::size_t d, const double* factors, std::size_t nf,
              const double* w, std::size_t first, std::size_t last, double* sums) {
    if (last > m) last = m;
    if (first >= last || nf == 0) return;
    const Geometry unit;  // whitened rows, norm 1
    std::vector<double> rows, vals, r2;
    double gauss_scale = 1.0;
    for (std::size_t j = 0; j < d; ++j) gauss_scale /= SQRT_2PI;
    for (std::size_t a = first; a < last; ++a) {
        const std::size_t cnt = m - a - 1;
        if (cnt == 0) continue;
        const double* za = z + a * d;
        const double* rest = z + (a + 1) * d;
        vals.resize(cnt);
        if (kind == GAUSSIAN) {
            r2.resize(cnt);
            for (std::size_t b = 0; b < cnt; ++b) {
                double s2 = 0.0;
                for (std::size_t j = 0; j < d; ++j) {
                    const double t = za[j] - rest[b * d + j];
                    s2 += t * t;
                }
                r2[b] = s2;
            }
        } else {
            rows.resize(cnt * d);
        }
        for (std::size_t k = 0; k < nf; ++k) {
            const double inv = 1.0 / factors[k];
            if (kind == GAUSSIAN) {
                const double c = -0.5 * inv * inv;
                for (std::size_t b = 0; b < cnt; ++b) vals[b] = std::exp(c * r2[b]) * gauss_scale;
            } else {
                for (std::size_t b = 0; b < cnt; ++b)
                    for (std::size_t j = 0; j < d; ++j) rows[b * d + j] = (za[j] - rest[b * d + j]) * inv;
                kLoops[static_cast<std::size_t>(kind)](rows.data(), cnt, d, nullptr, unit, vals.data());
            }
            double* row = sums + k * m;
            const double wa = w ? w[a] : 1.0;
            double own = 0.0;
            for (std::size_t b = 0; b < cnt; ++b) {
                const double wb = w ? w[a + 1 + b] : 1.0;
                own += wb * vals[b];
                row[a + 1 + b] += wa * vals[b];
            }
            row[a] += own;
        }
    }
}

void values(int kind, const double* rows, std::size_t m, std::size_t d, const Geometry& g, double* out) {
    kLoops[static_cast<std::size_t>(kind)](rows, m, d, nullptr, g, out);
}

void values_at(int kind, const double* rows, std::size_t m, std::size_t d, const double* center, const Geometry& g,
               double* out) {
    kLoops[static_cast<std::size_t>(kind)](rows, m, d, center, g, out);
}

}  // namespace zv_kernels
