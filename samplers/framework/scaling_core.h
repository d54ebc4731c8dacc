// Affine maps of sample columns, over plain strided buffers.  Every loop
// takes an optional stop check (see binding/zv_stop.h); once it says stop,
// the loop returns at once, part done.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/zv_stop.h"

namespace zv_scaling {

// True when computing low + x * span for some x of the column would raise a
// floating-point invalid or overflow condition (a NaN or infinity made from
// operands that are not); NumPy warns about those, so such columns are left
// to NumPy.
bool column_would_warn(const char* base, std::ptrdiff_t rows, std::ptrdiff_t stride, double low, double span,
                       zv::StopCheck* stop = nullptr);

// The same test for scale_rows.
bool rows_would_warn(const double* X, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* span,
                     const double* low, zv::StopCheck* stop = nullptr);

// x <- low + x * span for `rows` doubles `stride` bytes apart; the product is
// rounded before the sum, as two separate array operations would do.
void scale_column(char* base, std::ptrdiff_t rows, std::ptrdiff_t stride, double low, double span,
                  zv::StopCheck* stop = nullptr);

// X[r, j] <- X[r, j] * span[j] + low[j] over a C-ordered (rows, cols) matrix,
// again rounding the product first.
void scale_rows(double* X, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* span, const double* low,
                zv::StopCheck* stop = nullptr);

}  // namespace zv_scaling
