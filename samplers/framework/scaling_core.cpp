#include "samplers/framework/scaling_core.h"

#include <cmath>
#include <cstring>

namespace zv_scaling {

// The product is rounded before the sum, as NumPy's separate multiply and
// add do: no fused multiply-add here (GCC does not contract in ISO mode).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

namespace {
inline double product(double a, double b) { return a * b; }

// Whether r = a op b raised invalid or overflow: a NaN result from non-NaN
// operands, or an infinite result from finite ones.
inline bool flags(double a, double b, double r) {
    if (std::isnan(r)) return !std::isnan(a) && !std::isnan(b);
    if (std::isinf(r)) return std::isfinite(a) && std::isfinite(b);
    return false;
}

inline bool step_warns(double x, double span, double low) {
    const double p = product(x, span);
    return flags(x, span, p) || flags(low, p, low + p);
}
}  // namespace

// Rows are counted in blocks for the stop check.
constexpr std::ptrdiff_t kBlock = 4096;

bool column_would_warn(const char* base, std::ptrdiff_t rows, std::ptrdiff_t stride, double low, double span,
                       zv::StopCheck* stop) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        if (r % kBlock == 0 && zv::tick(stop, kBlock)) return false;
        double x;
        std::memcpy(&x, base + r * stride, sizeof x);
        if (step_warns(x, span, low)) return true;
    }
    return false;
}

bool rows_would_warn(const double* X, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* span,
                     const double* low, zv::StopCheck* stop) {
    if (cols <= 0) return false;  // rows of nothing: there may be very many
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        if (zv::tick(stop, static_cast<std::uint64_t>(cols))) return false;
        for (std::ptrdiff_t j = 0; j < cols; ++j)
            if (step_warns(X[r * cols + j], span[j], low[j])) return true;
    }
    return false;
}

void scale_column(char* base, std::ptrdiff_t rows, std::ptrdiff_t stride, double low, double span,
                  zv::StopCheck* stop) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        if (r % kBlock == 0 && zv::tick(stop, kBlock)) return;
        char* at = base + r * stride;
        double x;
        std::memcpy(&x, at, sizeof x);
        const double p = product(x, span);
        x = low + p;
        std::memcpy(at, &x, sizeof x);
    }
}

void scale_rows(double* X, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* span, const double* low,
                zv::StopCheck* stop) {
    if (cols <= 0) return;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        if (zv::tick(stop, static_cast<std::uint64_t>(cols))) return;
        double* row = X + r * cols;
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            const double p = product(row[j], span[j]);
            row[j] = p + low[j];
        }
    }
}

}  // namespace zv_scaling
