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

// A call of exp, pow, cos and the like, in StopCheck units.
constexpr std::uint64_t kCall = 16;
// Coordinates of a long row's profile product between checks.
constexpr std::size_t kCoordinateRun = 4096;
// Work between checks within one row of leave-one-out pairs.
constexpr std::uint64_t kPairRunUnits = std::uint64_t{1} << 18;

// u[first, last) of u = W x for a row-major d x d W.
inline void whiten_rows(const double* w, const double* x, std::size_t d, std::size_t first, std::size_t last,
                        double* u) {
    std::size_t i = first;
    // Four coordinates at a time: four sums, each over j in order as dot()
    // adds, so each u[i] is the same number; the sums do not wait on each
    // other.
    for (; i + 4 <= last; i += 4) {
        const double* w0 = w + i * d;
        const double* w1 = w0 + d;
        const double* w2 = w1 + d;
        const double* w3 = w2 + d;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
            const double xj = x[j];
            s0 += w0[j] * xj;
            s1 += w1[j] * xj;
            s2 += w2[j] * xj;
            s3 += w3[j] * xj;
        }
        u[i] = s0;
        u[i + 1] = s1;
        u[i + 2] = s2;
        u[i + 3] = s3;
    }
    for (; i < last; ++i) u[i] = dot(w + i * d, x, d);
}

// u = W x.  `inner` (given for a long row) is ticked every few coordinates;
// false once it says stop.
inline bool whiten_row(const double* w, const double* x, std::size_t d, double* u, zv::StopCheck* inner) {
    if (!inner) {
        whiten_rows(w, x, d, 0, d, u);
        return true;
    }
    for (std::size_t i = 0; i < d; i += 4) {
        const std::size_t last = std::min(d, i + 4);
        whiten_rows(w, x, d, i, last, u);
        if (inner->tick((last - i) * d)) return false;
    }
    return true;
}

// The product of the kind's profile over u, coordinate by coordinate; for a
// long row (`inner` given) the same products in the same order with a check
// between runs of coordinates.  The caller asks `inner` whether it stopped.
template <int K>
inline double profile_product(const double* u, std::size_t d, zv::StopCheck* inner) {
    double v = 1.0;
    if (!inner) {
        for (std::size_t j = 0; j < d; ++j) v *= profile<K>(u[j]);
        return v;
    }
    for (std::size_t j0 = 0; j0 < d; j0 += kCoordinateRun) {
        const std::size_t j1 = std::min(d, j0 + kCoordinateRun);
        for (std::size_t j = j0; j < j1; ++j) v *= profile<K>(u[j]);
        if (inner->tick((j1 - j0) * 2 * kCall)) break;
    }
    return v;
}

// FITC value at whitened u: sum_k exp(-|u - z_k|^2 / 2) alpha_k, exactly 1 at
// u = 0.  The squared distance is expanded as |u|^2 + |z|^2 - 2 u.z and kept
// non-negative.  `inner` (given for a long row) is ticked per inducing point;
// the caller asks it whether it stopped.
double fitc(const double* u, std::size_t d, const Geometry& g, zv::StopCheck* inner) {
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
        if (inner && inner->tick(2 * d + kCall)) break;
    }
    return s;
}

// Rows [first, last) of one kind.  Row i is rows[i] - center when a centre
// is given (the same subtraction NumPy makes for `samples - center`), else
// rows[i].  `u` and `diff` hold d entries each.  A long row (Long) ticks
// `inner` within; false once it says stop.
template <int K, bool Long>
bool rows_kind(const double* rows, std::size_t first, std::size_t last, std::size_t d, const double* center,
               const Geometry& g, double* out, double* u, double* diff, zv::StopCheck* stop) {
    zv::StopCheck* inner = Long ? stop : nullptr;
    const double mix_scale = K == MIXTURE_GAUSSIAN ? 0.5 * std::exp(-0.5 * static_cast<double>(d) * LOG_2PI) : 0.0;
    const double mix_wide = K == MIXTURE_GAUSSIAN ? std::pow(2.0, static_cast<double>(d)) : 1.0;
    for (std::size_t i = first; i < last; ++i) {
        const double* x = rows + i * d;
        if (center) {
            for (std::size_t j = 0; j < d; ++j) diff[j] = x[j] - center[j];
            x = diff;
        }
        if constexpr (K == ARD_RBF_SHARED) {
            for (std::size_t j = 0; j < d; ++j) u[j] = x[j] / g.scale[j];
        } else {
            if (g.whiten) {
                if (!whiten_row(g.whiten, x, d, u, inner)) return false;
            } else {
                std::copy(x, x + d, u);
            }
        }
        double v;
        if constexpr (K <= SILVERMAN) {
            v = profile_product<K>(u, d, inner);
        } else if constexpr (K == MIXTURE_GAUSSIAN) {
            const double r2 = dot(u, u, d);
            v = mix_scale * (std::exp(-0.5 * r2) + std::exp(-0.125 * r2) / mix_wide);
        } else if constexpr (K == SPARSE_GP_FITC) {
            v = fitc(u, d, g, inner);
        } else {
            v = radial<K>(dot(u, u, d));
        }
        if (inner && inner->stopped()) return false;
        out[i] = v * g.norm;
    }
    return true;
}

// One kind over all rows.  With a stop check, short rows go in runs of
// about kLongRowUnits of work between ticks, and a long row is one run,
// checked within as well.
template <int K>
void values_kind(const double* rows, std::size_t m, std::size_t d, const double* center, const Geometry& g,
                 double* out, zv::StopCheck* stop) {
    std::vector<double> buf(2 * d);
    double* u = buf.data();
    double* diff = buf.data() + d;
    if (!stop) {
        rows_kind<K, false>(rows, 0, m, d, center, g, out, u, diff, nullptr);
        return;
    }
    const std::uint64_t units = row_units(K, d, g, center != nullptr);
    if (units >= kLongRowUnits) {
        for (std::size_t i = 0; i < m; ++i)
            if (!rows_kind<K, true>(rows, i, i + 1, d, center, g, out, u, diff, stop) || stop->tick(units)) return;
        return;
    }
    const std::size_t run = static_cast<std::size_t>(kLongRowUnits / units);
    for (std::size_t first = 0; first < m; first += run) {
        const std::size_t last = std::min(m, first + run);
        rows_kind<K, false>(rows, first, last, d, center, g, out, u, diff, nullptr);
        if (stop->tick((last - first) * units)) return;
    }
}

using KindLoop = void (*)(const double*, std::size_t, std::size_t, const double*, const Geometry&, double*,
                          zv::StopCheck*);

template <int... Ks>
constexpr auto make_loops(std::integer_sequence<int, Ks...>) {
    return std::array<KindLoop, sizeof...(Ks)>{&values_kind<Ks>...};
}

constexpr auto kLoops = make_loops(std::make_integer_sequence<int, N_KINDS>{});

// The pairs of point a with the points after it, for one factor: returns
// `own` plus the weighted values, term by term, and adds wa times each value
// to the other point's sum.  Out of line on purpose: inlined into
// loo_sums, among its calls, the running sum would be kept in memory.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
double add_pairs(const double* vals, std::size_t count, const double* wb, double wa, double* other, double own) {
    if (!wb) {
        // Unweighted: the weight 1 multiplies exactly.
        for (std::size_t b = 0; b < count; ++b) {
            own += vals[b];
            other[b] += wa * vals[b];
        }
        return own;
    }
    for (std::size_t b = 0; b < count; ++b) {
        own += wb[b] * vals[b];
        other[b] += wa * vals[b];
    }
    return own;
}

}  // namespace

std::uint64_t row_units(int kind, std::size_t d, const Geometry& g, bool centred) {
    const std::uint64_t n = d;
    std::uint64_t units = 4 + (centred ? n : 0);
    // Whitened coordinates: a d x d product, or one division per coordinate.
    if (kind == ARD_RBF_SHARED)
        units += 4 * n;
    else
        units += g.whiten ? n * n : n;
    // The value: one or two calls per coordinate for the product kernels,
    // a dot product and a call or two for the others, and per inducing
    // point two dot products and an exponential for FITC.
    if (kind <= SILVERMAN)
        units += n * 2 * kCall;
    else if (kind == SPARSE_GP_FITC)
        units += 2 * n + g.n_inducing * (2 * n + kCall);
    else
        units += n + 2 * kCall;
    return units;
}

void loo_sums(int kind, const double* z, std::size_t m, std::size_t d, const double* factors, std::size_t nf,
              const double* w, std::size_t first, std::size_t last, double* sums, zv::StopCheck* stop) {
    if (last > m) last = m;
    if (first >= last || nf == 0) return;
    const Geometry unit;  // whitened rows, norm 1
    // The pairs of a point go in runs of about kPairRunUnits of work, with a
    // check after each: with many points or dimensions one point's pairs
    // are long by themselves.  Each run does what the whole row did, on its
    // own pairs and in the same order, so the sums are the same.
    const std::uint64_t pair_units =
        kind == GAUSSIAN ? 2 * static_cast<std::uint64_t>(d) + kCall + 4 : d + row_units(kind, d, unit, false) + 4;
    const std::size_t run = static_cast<std::size_t>(std::max<std::uint64_t>(1, kPairRunUnits / pair_units));
    // The kernel's own checks, for a pair long by itself.
    zv::StopCheck* pair_stop = pair_units >= kLongRowUnits ? stop : nullptr;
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
            for (std::size_t b0 = 0; b0 < cnt; b0 += run) {
                const std::size_t b1 = std::min(cnt, b0 + run);
                for (std::size_t b = b0; b < b1; ++b) {
                    double s2 = 0.0;
                    for (std::size_t j = 0; j < d; ++j) {
                        const double t = za[j] - rest[b * d + j];
                        s2 += t * t;
                    }
                    r2[b] = s2;
                }
                if (stop && stop->tick((b1 - b0) * 2 * static_cast<std::uint64_t>(d))) return;
            }
        } else {
            rows.resize(std::min(cnt, run) * d);
        }
        for (std::size_t k = 0; k < nf; ++k) {
            const double inv = 1.0 / factors[k];
            double* row = sums + k * m;
            const double wa = w ? w[a] : 1.0;
            double own = 0.0;
            for (std::size_t b0 = 0; b0 < cnt; b0 += run) {
                const std::size_t b1 = std::min(cnt, b0 + run);
                if (kind == GAUSSIAN) {
                    const double c = -0.5 * inv * inv;
                    for (std::size_t b = b0; b < b1; ++b) vals[b] = std::exp(c * r2[b]) * gauss_scale;
                } else {
                    for (std::size_t b = b0; b < b1; ++b)
                        for (std::size_t j = 0; j < d; ++j) rows[(b - b0) * d + j] = (za[j] - rest[b * d + j]) * inv;
                    kLoops[static_cast<std::size_t>(kind)](rows.data(), b1 - b0, d, nullptr, unit, vals.data() + b0,
                                                           pair_stop);
                    if (stop && stop->stopped()) return;
                }
                own = add_pairs(vals.data() + b0, b1 - b0, w ? w + a + 1 + b0 : nullptr, wa, row + a + 1 + b0, own);
                if (stop && stop->tick((b1 - b0) * pair_units)) return;
            }
            row[a] += own;
        }
    }
}

void values(int kind, const double* rows, std::size_t m, std::size_t d, const Geometry& g, double* out,
            zv::StopCheck* stop) {
    kLoops[static_cast<std::size_t>(kind)](rows, m, d, nullptr, g, out, stop);
}

void values_at(int kind, const double* rows, std::size_t m, std::size_t d, const double* center, const Geometry& g,
               double* out, zv::StopCheck* stop) {
    kLoops[static_cast<std::size_t>(kind)](rows, m, d, center, g, out, stop);
}

}  // namespace zv_kernels
