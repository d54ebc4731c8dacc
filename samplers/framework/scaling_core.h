// Affine maps of sample columns, over plain strided buffers.  Every loop
// takes an optional stop check (see binding/zv_stop.h); once it says stop,
// the loop returns at once, part done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The columns 0..cols-1 of a (rows, >= cols) matrix of doubles with the given
// strides in bytes scaled by sweeps over the rows: x <- low[j] + x * span[j],
// the product rounded first.  A first sweep only computes and watches the
// processor's floating-point flags, which NumPy reads too: when some value
// would overflow, be invalid or underflow (NumPy would warn, or under another
// error state raise) nothing is written and false is returned, for NumPy to
// do it all.  Otherwise a second sweep writes and true is returned.
bool scale_matrix(char* base, std::ptrdiff_t rows, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                  std::ptrdiff_t cols, const double* low, const double* span, zv::StopCheck* stop = nullptr);

// Fills a C-ordered (rows, cols) matrix with low[j] + u * span[j], the
// product rounded first, u drawn by next(state) once per value in row
// order: a generator's doubles scaled as they are drawn.
void draw_scaled(double* X, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* low, const double* span,
                 double (*next)(void*), void* state, zv::StopCheck* stop = nullptr);

// True when low + x * span raises no floating-point condition at all (no
// overflow, invalid operation or underflow) for any x that is 0 or lies in
// [smallest, 1]: finite limits whose magnitudes add up to a finite double,
// and ranges that are 0 or large enough that smallest * span stays normal.
// (A sum of normal doubles that comes out subnormal is exact, so raises
// nothing.)
bool unit_interval_is_quiet(const double* low, const double* span, std::ptrdiff_t cols, double smallest);

}  // namespace zv_scaling
