#include "samplers/framework/scaling_core.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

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

bool scale_matrix(char* base, std::ptrdiff_t rows, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                  std::ptrdiff_t cols, const double* low, const double* span, zv::StopCheck* stop) {
    if (cols <= 0 || rows <= 0) return true;
    constexpr int kEvents = FE_OVERFLOW | FE_INVALID | FE_UNDERFLOW;
    // First sweep: the arithmetic for its flags alone.  Each row's results
    // are gathered into one value that is kept, so that none of the work can
    // be left out (gathering adds no events: it only compares).
    std::feclearexcept(kEvents);
    std::uint64_t seen = 0;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        if (zv::tick(stop, static_cast<std::uint64_t>(cols))) return false;
        const char* row = base + r * row_stride;
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            double x;
            std::memcpy(&x, row + j * col_stride, sizeof x);
            const double p = product(x, span[j]);
            const double v = low[j] + p;
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            seen ^= bits;
        }
    }
    volatile std::uint64_t keep = seen;
    (void)keep;
    if (std::fetestexcept(kEvents)) return false;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        if (zv::tick(stop, static_cast<std::uint64_t>(cols))) return true;  // part written: the caller raises
        char* row = base + r * row_stride;
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            char* at = row + j * col_stride;
            double x;
            std::memcpy(&x, at, sizeof x);
            const double p = product(x, span[j]);
            x = low[j] + p;
            std::memcpy(at, &x, sizeof x);
        }
    }
    return true;
}

void draw_scaled(double* X, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* low, const double* span,
                 double (*next)(void*), void* state, zv::StopCheck* stop) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        if (zv::tick(stop, 4 * static_cast<std::uint64_t>(cols))) return;
        double* row = X + r * cols;
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            const double p = product(next(state), span[j]);
            row[j] = low[j] + p;
        }
    }
}

bool unit_interval_is_quiet(const double* low, const double* span, std::ptrdiff_t cols, double smallest) {
    for (std::ptrdiff_t j = 0; j < cols; ++j) {
        if (!std::isfinite(low[j]) || !std::isfinite(span[j])) return false;
        if (!std::isfinite(std::fabs(low[j]) + std::fabs(span[j]))) return false;
        // smallest * |span| >= 2^-1022 (written so that it cannot underflow).
        if (span[j] != 0.0 && std::fabs(span[j]) < std::ldexp(1.0, -1022) / smallest) return false;
    }
    return true;
}

}  // namespace zv_scaling
