// Numeric core of the Parzen-estimator samplers: the base points' weights,
// the kernel-mixture draw around a base point and the kernel-mixture density
// at a candidate.
//
// Plain C++ over contiguous row-major buffers; no Python here.  Every step
// repeats NumPy's own arithmetic in NumPy's order (cumulative sums, pairwise
// and row-by-row reductions, elementwise products), so the numbers equal those
// of the NumPy expressions the samplers are defined by.  Where NumPy would
// warn about a floating-point event (an overflow, an invalid operation) or
// where its result depends on the memory layout of an operand (the sign of a
// zero at a clipping limit), the functions report it instead of deciding, and
// the caller lets NumPy compute that one step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "siblings/native/kernel_core.h"

namespace zv {
namespace parzen {

// ---------------------------------------------------------------------------
// Base points
// ---------------------------------------------------------------------------

// p = arange(1, n + 1, dtype=float); p = p / p.sum(): row i (from 0) of n
// rows gets (i + 1) / (n (n + 1) / 2).
void rank_probabilities(std::size_t n, double* p);

// Generator.choice itself, and the fresh generator per candidate, are
// NumPy's algorithms in samplers/framework/random_core.h.

// ---------------------------------------------------------------------------
// Kernel-mixture draw
// ---------------------------------------------------------------------------

// One kernel's noise sample brought to the dimension d of the draw: its first
// min(len, d) entries, zeros after them, NaN and infinities as 0.
void fit_noise(const double* z, std::size_t len, std::size_t d, double* out);

// candidate = clip(base + (sum_k w_k * noise_k) * scale, lo, hi), each step as
// NumPy takes it: acc += noise_k * w_k kernel by kernel, then the scale (one
// factor, or one per dimension when scale_len == d), then the clip against
// limit rows (lo_len and hi_len either 1 or d).  `noise[k]` points to d
// entries already fitted by fit_noise.  Returns false (out unspecified) when
// NumPy would warn on a step or a clipped zero could keep either sign:
// the caller lets NumPy compute the candidate then.
bool mixture_draw(const double* base, std::size_t d, const double* const* noise, const double* w, std::size_t kernels,
                  const double* scale, std::size_t scale_len, const double* lo, const double* hi, std::size_t lim_len,
                  double* acc, double* out);

// np.clip(x, lo, hi) for one value as NumPy's loop over strided limit columns
// takes it (NaN in any operand gives NaN; the maximum first, then the minimum).
double clip_value(double x, double lo, double hi);

// ---------------------------------------------------------------------------
// Kernel-mixture density
// ---------------------------------------------------------------------------

// True when every entry is finite.
bool all_finite(const double* x, std::size_t n);

// A row of kernel values as the density keeps it: `vals` (len entries)
// repeated cyclically to n entries (zeros when empty), NaN and infinities as 0.
void fit_values(const double* vals, std::size_t len, std::size_t n, double* row);

// Kernel values of one kernel at V[j] - c for the n rows of V (d columns),
// kept as fit_values keeps them.  `stop` is ticked with the work of each row
// (zv_kernels::row_units) and within long rows; once it says stop the row is
// incomplete.
void kernel_row(int kind, const zv_kernels::Geometry& g, const double* V, std::size_t n, std::size_t d,
                const double* c, double* row, zv::StopCheck* stop = nullptr);

// m = np.nanmean(K, axis=0) for the L x n matrix K of kept (finite) kernel
// values: each point's mean over the kernels, summed in NumPy's order.  False
// when a sum overflows (NumPy warns then); m is then unspecified.
bool kernel_means(const double* K, std::size_t L, std::size_t n, double* m);

// The density from K: the mean over the points of kernel_means, the points
// summed pairwise in one run.  NumPy sums a long run in pieces of its buffer
// size in some releases, so callers wanting NumPy's own last bit take the
// mean of kernel_means through NumPy; this one serves bounds, which hold for
// any order.  `m` holds n doubles of scratch.  False on an overflow.
bool mixture_mean(const double* K, std::size_t L, std::size_t n, double* m, double& out);

// ---------------------------------------------------------------------------
// Bounds for deciding on a candidate without the exact sums
// ---------------------------------------------------------------------------
//
// A candidate's fate depends on its score only through `score > 1` and, while
// nothing has been kept, `score > best`.  These functions bound the exact
// score closely enough to settle almost every such test; the caller computes
// the exact sums for the few tests a bound leaves open.

// Values of the Gaussian product kernel (kernel kind GAUSSIAN, geometry g) at
// V[j] - c, most of them from one exponential of the summed exponents instead
// of one per dimension, the rest (terms near the ends of the double range)
// exactly as the kernel core gives them.  Returns a relative error bound that
// holds for every value against the kernel core's, or -1 when some value is
// negative (no bound then).  `stop` as for kernel_row; once it says stop the
// row and the result mean nothing.
double gaussian_row_bounded(const zv_kernels::Geometry& g, const double* V, std::size_t n, std::size_t d,
                            const double* c, double* row, zv::StopCheck* stop = nullptr);

// [lo, hi] holding the density mixture_mean gives for the exact values, from
// `approx`, its result for non-negative values each within relative error
// `rho` of the exact ones.  False when no useful bound follows.
bool density_bounds(double approx, double rho, std::size_t L, std::size_t n, double& lo, double& hi);

// [lo, hi] holding ratio_score(g, b) for g in [g_lo, g_hi], b in [b_lo, b_hi]
// (all non-negative).
void score_bounds(double g_lo, double g_hi, double b_lo, double b_hi, double& lo, double& hi);

// The good-to-bad ratio with the floor on the bad density:
// g / max(b, 1e-12) where the floor wins only when it is greater.
double ratio_score(double g, double b);

}  // namespace parzen
}  // namespace zv
