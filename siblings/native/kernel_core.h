// Kernel values at difference vectors, over plain contiguous buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/zv_stop.h"

namespace zv_kernels {

// Kernel kinds; the numbers are the ones the Python side passes.
enum Kind : int {
    // Density kernels: product of a 1-D profile over whitened coordinates.
    GAUSSIAN = 0,
    EPANECHNIKOV,
    BIWEIGHT,
    TRIWEIGHT,
    TRICUBE,
    COSINE,
    UNIFORM_RECTANGULAR,
    LINEAR,
    LAPLACE,
    LOGISTIC,
    SIGMOID,
    CAUCHY,
    SILVERMAN,
    // Equal mixture of normal densities with covariances H and 4H.
    MIXTURE_GAUSSIAN,
    // Radial kernels: phi(|u|^2).
    GAUSSIAN_RBF,
    MULTIQUADRIC_RBF,
    INVERSE_MULTIQUADRIC_RBF,
    THIN_PLATE_SPLINE_RBF,
    // Squared exponential over rows divided by per-dimension length scales.
    ARD_RBF_SHARED,
    // FITC covariance against whitened inducing points.
    SPARSE_GP_FITC,
    N_KINDS
};

// The kernel class each kind stands for, in kind order.
extern const char* const KIND_NAMES[N_KINDS];

// What a kind needs besides the rows.
struct Geometry {
    // Row-major d x d map to whitened coordinates (u = W d); nullptr when the
    // rows are whitened already.
    const double* whiten = nullptr;
    // Factor applied to every value (1/|det L| for density kernels, else 1).
    double norm = 1.0;
    // ARD_RBF_SHARED only: d length scales (used instead of `whiten`).
    const double* scale = nullptr;
    // SPARSE_GP_FITC only: nz x d inducing points and their nz weights.
    const double* inducing = nullptr;
    const double* alpha = nullptr;
    std::size_t n_inducing = 0;
};

// The work of one row of `values` (or, `centred`, of `values_at`) in
// zv::StopCheck units: whitening alone is d * d of them, so a row in many
// dimensions weighs what it costs.
std::uint64_t row_units(int kind, std::size_t d, const Geometry& g, bool centred);

// Rows of at least this much work are checked inside as well, stage by
// stage: one row in thousands of dimensions can outlast the budget between
// checks by itself.
constexpr std::uint64_t kLongRowUnits = std::uint64_t{1} << 16;

// out[i] = kernel value at row i of the m x d row-major matrix `rows`.
// `kind` must lie in [0, N_KINDS); the caller checks shapes.  `stop`, when
// given, is ticked with each row's row_units, and within a row that is long
// by itself; once it says stop the function returns with `out` incomplete.
void values(int kind, const double* rows, std::size_t m, std::size_t d, const Geometry& g, double* out,
            zv::StopCheck* stop = nullptr);

// out[i] = kernel value at rows[i] - center (d entries): bit for bit what
// `values` gives for the difference matrix NumPy forms as `rows - center`,
// without making it.  For density sums around a candidate point.  `stop` as
// for `values`.
void values_at(int kind, const double* rows, std::size_t m, std::size_t d, const double* center, const Geometry& g,
               double* out, zv::StopCheck* stop = nullptr);

// Leave-one-out sums for bandwidth tuning.  z holds m points (m x d, row
// major) in whitened coordinates; for every factor f_k of `factors` (nf of
// them) and every point a, sums[k * m + a] gains the sum over the other
// points b of w_b * K((z_a - z_b) / f_k), K the kind's value on whitened
// rows with norm 1 (w_b = 1 when w is null).  Each pair is evaluated once,
// from its earlier point a, for a in [first, last): running the ranges of a
// partition of [0, m) once each, on zeroed sums, gives the full sums (the
// split lets a caller poll between ranges).  The Gaussian product kernel
// takes one exponential of the summed squares per pair instead of one per
// dimension.  `stop`, when given, is ticked pair by pair; once it says stop
// the function returns with the sums incomplete.
void loo_sums(int kind, const double* z, std::size_t m, std::size_t d, const double* factors, std::size_t nf,
              const double* w, std::size_t first, std::size_t last, double* sums, zv::StopCheck* stop = nullptr);

}  // namespace zv_kernels
