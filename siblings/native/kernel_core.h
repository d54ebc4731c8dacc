// Kernel values at difference vectors, over plain contiguous buffers.
#pragma once

#include <cstddef>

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

// out[i] = kernel value at row i of the m x d row-major matrix `rows`.
// `kind` must lie in [0, N_KINDS); the caller checks shapes.
void values(int kind, const double* rows, std::size_t m, std::size_t d, const Geometry& g, double* out);

// out[i] = kernel value at rows[i] - center (d entries): bit for bit what
// `values` gives for the difference matrix NumPy forms as `rows - center`,
// without making it.  For density sums around a candidate point.
void values_at(int kind, const double* rows, std::size_t m, std::size_t d, const double* center, const Geometry& g,
               double* out);

// Leave-one-out sums for bandwidth tuning.  z holds m points (m x d, row
// major) in whitened coordinates; for every factor f_k of `factors` (nf of
// them) and every point a, sums[k * m + a] gains the sum over the other
// points b of w_b * K((z_a - z_b) / f_k), K the kind's value on whitened
// rows with norm 1 (w_b = 1 when w is null).  Each pair is evaluated once,
// from its earlier point a, for a in [first, last): running the ranges of a
// partition of [0, m) once each, on zeroed sums, gives the full sums (the
// split lets a caller poll between ranges).  The Gaussian product kernel
// takes one exponential of the summed squares per pair instead of one per
// dimension.
void loo_sums(int kind, const double* z, std::size_t m, std::size_t d, const double* factors, std::size_t nf,
              const double* w, std::size_t first, std::size_t last, double* sums);

}  // namespace zv_kernels
