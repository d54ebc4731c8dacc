#include "samplers/parzen/parzen_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "samplers/framework/numpy_arith.h"

namespace zv {
namespace parzen {

namespace {
inline double nan_to_zero(double v) { return std::isfinite(v) ? v : 0.0; }
}  // namespace

// ---------------------------------------------------------------------------

void rank_probabilities(std::size_t n, double* p) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<double>(i + 1);
    const double total = nparith::pairwise_sum(p, n);
    for (std::size_t i = 0; i < n; ++i) p[i] = p[i] / total;
}

// ---------------------------------------------------------------------------

void fit_noise(const double* z, std::size_t len, std::size_t d, double* out) {
    const std::size_t k = std::min(len, d);
    for (std::size_t i = 0; i < k; ++i) out[i] = nan_to_zero(z[i]);
    for (std::size_t i = k; i < d; ++i) out[i] = 0.0;
}

double clip_value(double x, double lo, double hi) {
    const double y = std::isnan(x) ? x : (x > lo ? x : lo);
    return std::isnan(y) ? y : (y < hi ? y : hi);
}

bool mixture_draw(const double* base, std::size_t d, const double* const* noise, const double* w, std::size_t kernels,
                  const double* scale, std::size_t scale_len, const double* lo, const double* hi, std::size_t lim_len,
                  double* acc, double* out) {
    for (std::size_t k = 0; k < kernels; ++k)
        if (!std::isfinite(w[k])) return false;
    for (std::size_t i = 0; i < scale_len; ++i)
        if (!std::isfinite(scale[i])) return false;
    std::fill(acc, acc + d, 0.0);
    for (std::size_t k = 0; k < kernels; ++k) {
        const double* z = noise[k];
        for (std::size_t i = 0; i < d; ++i) {
            const double term = z[i] * w[k];
            acc[i] = acc[i] + term;
            if (!std::isfinite(acc[i])) return false;
        }
    }
    for (std::size_t i = 0; i < d; ++i) {
        const double t = acc[i] * scale[scale_len == 1 ? 0 : i];
        const double x = base[i] + t;
        if (!std::isfinite(t) || !std::isfinite(x)) return false;
        const double l = lo[lim_len == 1 ? 0 : i], h = hi[lim_len == 1 ? 0 : i];
        if (!std::isfinite(l) || !std::isfinite(h)) return false;
        // Which zero a clip keeps when x and a limit are zeros of different
        // signs depends on how NumPy walks the limits; leave that to NumPy.
        if (x == 0.0 && (l == 0.0 || h == 0.0)) return false;
        out[i] = clip_value(x, l, h);
    }
    return true;
}

// ---------------------------------------------------------------------------

bool all_finite(const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

void fit_values(const double* vals, std::size_t len, std::size_t n, double* row) {
    if (len == 0) {
        std::fill(row, row + n, 0.0);
        return;
    }
    for (std::size_t j = 0; j < n; ++j) row[j] = nan_to_zero(vals[len == n ? j : j % len]);
}

void kernel_row(int kind, const zv_kernels::Geometry& g, const double* V, std::size_t n, std::size_t d,
                const double* c, double* row, zv::StopCheck* stop) {
    zv_kernels::values_at(kind, V, n, d, c, g, row, stop);
    for (std::size_t j = 0; j < n; ++j) row[j] = nan_to_zero(row[j]);
}

bool kernel_means(const double* K, std::size_t L, std::size_t n, double* m) {
    const double count = static_cast<double>(L);
    if (n == 1) {
        // One point: NumPy reduces the single column as one contiguous run.
        m[0] = nparith::pairwise_sum(K, L) / count;
    } else if (L == 1) {
        for (std::size_t j = 0; j < n; ++j) m[j] = (0.0 + K[j]) / count;
    } else {
        // Several points: the kernel rows are added one after another.
        for (std::size_t j = 0; j < n; ++j) m[j] = 0.0 + K[j];
        for (std::size_t i = 1; i + 1 < L; ++i) {
            const double* row = K + i * n;
            for (std::size_t j = 0; j < n; ++j) m[j] = m[j] + row[j];
        }
        const double* last = K + (L - 1) * n;
        for (std::size_t j = 0; j < n; ++j) m[j] = (m[j] + last[j]) / count;
    }
    bool overflow = false;
    for (std::size_t j = 0; j < n; ++j) overflow |= !(std::fabs(m[j]) <= std::numeric_limits<double>::max());
    return !overflow;
}

bool mixture_mean(const double* K, std::size_t L, std::size_t n, double* m, double& out) {
    if (!kernel_means(K, L, n, m)) return false;
    const double total = nparith::pairwise_sum(m, n);
    if (!std::isfinite(total)) return false;
    out = total / static_cast<double>(n);
    return true;
}

// ---------------------------------------------------------------------------

namespace {
constexpr double kUnit = 0x1p-53;  // unit roundoff of double
// Summed exponents below this are left to the exact kernel: every factor
// exp(t_j) of the exact evaluation then stays a normal number.
constexpr double kLowestExponent = -699.0;
// Values whose product before the normalising factor falls below this are
// left to the exact kernel too: in many dimensions the 1 / sqrt(2 pi)
// factors alone carry both evaluations into the subnormal range, where
// neither keeps its relative precision.  Above it every partial product of
// the exact evaluation is at least this product, so stays normal.
constexpr double kLowestProduct = 0x1p-1000;
}  // namespace

namespace {

// u = W (x - c) in the kernel core's order of operations (each entry a sum
// from 0.0, term by term), then the summed exponents -0.5 u_j u_j.  With the
// dimension count fixed at compile time the sums unroll.
template <std::size_t... J>
inline double summed_exponent_fixed(const double* w, const double* x, const double* c, std::index_sequence<J...>) {
    constexpr std::size_t d = sizeof...(J);
    const double diff[d] = {(x[J] - c[J])...};
    double e = 0.0;
    auto term = [&](std::size_t r) {
        double t = 0.0;
        if (w) {
            ((t += w[r * d + J] * diff[J]), ...);
        } else {
            t = diff[r];
        }
        e += -0.5 * t * t;
    };
    (term(J), ...);
    return e;
}

// `inner` (given for a long row) is ticked per whitened coordinate; the
// caller asks it whether it stopped.
inline double summed_exponent_any(const double* w, const double* x, const double* c, std::size_t d, double* diff,
                                  zv::StopCheck* inner) {
    for (std::size_t j = 0; j < d; ++j) diff[j] = x[j] - c[j];
    double e = 0.0;
    for (std::size_t r = 0; r < d; ++r) {
        double t = 0.0;
        if (w) {
            const double* wr = w + r * d;
            for (std::size_t j = 0; j < d; ++j) t += wr[j] * diff[j];
        } else {
            t = diff[r];
        }
        e += -0.5 * t * t;
        if (inner && inner->tick(d)) break;
    }
    return e;
}

template <std::size_t D>
inline double summed_exponent(const double* w, const double* x, const double* c, std::size_t d, double* diff,
                              zv::StopCheck* inner) {
    if constexpr (D > 0)
        return summed_exponent_fixed(w, x, c, std::make_index_sequence<D>{});
    else
        return summed_exponent_any(w, x, c, d, diff, inner);
}

// The rows of gaussian_row_bounded for a dimension count known at compile
// time (D > 0) or not (D == 0): the same arithmetic either way.  Points go
// in blocks, so the exponentials of a block are independent calls.
// Each row is counted as the exact kernel's (an upper bound: the summed
// exponents cost what its whitening costs, and some rows take the exact
// kernel too).
template <std::size_t D>
bool gaussian_rows(const zv_kernels::Geometry& g, const double* V, std::size_t n, std::size_t dyn, const double* c,
                   double scale, double* row, zv::StopCheck* stop) {
    constexpr std::size_t kBlock = 128;
    const std::size_t d = D ? D : dyn;
    const std::uint64_t units = stop ? zv_kernels::row_units(zv_kernels::GAUSSIAN, d, g, true) : 0;
    // Rows of a few dimensions (D > 0) are never long.
    zv::StopCheck* inner = D == 0 && units >= zv_kernels::kLongRowUnits ? stop : nullptr;
    double fixed[D ? D : 1];
    std::vector<double> heap(D ? 0 : d);
    double* diff = D ? fixed : heap.data();
    double e[kBlock];
    for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
        const std::size_t m = std::min(kBlock, n - i0);
        for (std::size_t i = 0; i < m; ++i) {
            e[i] = summed_exponent<D>(g.whiten, V + (i0 + i) * d, c, d, diff, inner);
            if (inner && inner->tick(units)) return true;
        }
        if (stop && !inner && stop->tick(units * m)) return true;
        // The exact kernel multiplies exp(t_j) / sqrt(2 pi) over j, with the
        // same t_j = -0.5 u_j u_j; here exp(sum t_j) stands for the product.
        for (std::size_t i = 0; i < m; ++i) row[i0 + i] = e[i] >= kLowestExponent ? std::exp(e[i]) : 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            const double product = e[i] >= kLowestExponent ? row[i0 + i] * scale : 0.0;
            double v = product * g.norm;
            if (e[i] >= kLowestExponent && product >= kLowestProduct && v >= 0x1p-1000 && v <= 0x1p1000) {
                row[i0 + i] = v;
                continue;
            }
            zv_kernels::values_at(zv_kernels::GAUSSIAN, V + (i0 + i) * d, 1, d, c, g, &v, stop);
            if (stop && stop->stopped()) return true;
            if (!std::isfinite(v)) v = 0.0;
            if (v < 0.0) return false;
            row[i0 + i] = v;
        }
    }
    return true;
}

}  // namespace

double gaussian_row_bounded(const zv_kernels::Geometry& g, const double* V, std::size_t n, std::size_t d,
                            const double* c, double* row, zv::StopCheck* stop) {
    const double root = std::sqrt(2.0 * 3.14159265358979323846);
    double scale = 1.0;
    for (std::size_t j = 0; j < d; ++j) scale = scale / root;
    bool ok;
    switch (d) {
        case 1: ok = gaussian_rows<1>(g, V, n, d, c, scale, row, stop); break;
        case 2: ok = gaussian_rows<2>(g, V, n, d, c, scale, row, stop); break;
        case 3: ok = gaussian_rows<3>(g, V, n, d, c, scale, row, stop); break;
        case 4: ok = gaussian_rows<4>(g, V, n, d, c, scale, row, stop); break;
        default: ok = gaussian_rows<0>(g, V, n, d, c, scale, row, stop); break;
    }
    if (!ok) return -1.0;
    // Against the exact value: the rounding of the summed exponents (at most
    // d - 1 additions of terms whose magnitudes sum to at most 699, plus a
    // few ulps of difference in the whitened coordinates), one exponential
    // instead of d (each within 2 ulps), and the products and quotients of
    // both evaluations; doubled for safety.
    const double dd = static_cast<double>(d);
    return 2.0 * ((dd - 1.0) * 699.0 + 2.0 * dd * 699.0 + 8.0 * dd + 12.0) * kUnit;
}

bool density_bounds(double approx, double rho, std::size_t L, std::size_t n, double& lo, double& hi) {
    if (!(rho >= 0.0) || !std::isfinite(approx) || approx < 0.0) return false;
    // Both densities add the same non-negative values in the same order:
    // the sums differ by the values' error plus each sum's own rounding.
    const double eta = 1.1 * (rho + 4.0 * static_cast<double>(n + L + 8) * kUnit);
    if (eta > 1e-6) return false;
    // Near the top of the doubles a partial sum of the exact evaluation may
    // overflow (which NumPy reports) where this one did not.
    if (!(approx * static_cast<double>(n) * static_cast<double>(L) * (1.0 + eta) <
          0.25 * std::numeric_limits<double>::max()))
        return false;
    lo = approx * (1.0 - eta);
    hi = approx * (1.0 + eta);
    return true;
}

void score_bounds(double g_lo, double g_hi, double b_lo, double b_hi, double& lo, double& hi) {
    // The floor is monotone in b, so the extreme denominators come from the
    // extreme densities.
    const double den_lo = 1e-12 > b_lo ? 1e-12 : b_lo;
    const double den_hi = 1e-12 > b_hi ? 1e-12 : b_hi;
    lo = g_lo / den_hi * (1.0 - 4.0 * kUnit);
    hi = g_hi / den_lo * (1.0 + 4.0 * kUnit);
}

double ratio_score(double g, double b) {
    const double floor = 1e-12;
    return g / (floor > b ? floor : b);
}

}  // namespace parzen
}  // namespace zv
