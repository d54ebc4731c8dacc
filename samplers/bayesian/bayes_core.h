// The Bayesian sampler's combined kernel over many pairs of points, on plain
// contiguous buffers (no Python).
//
// Contract: for a query point x (d doubles) and points p_j, the value of pair
// j is computed exactly as the sampler's per-pair method computes it in
// double arithmetic: the difference p_j - x, r = 0.0, then for each weighted
// kernel in list order r = r + w * value(difference), and finally r / total
// when the table's total is positive, else 0.0.  Kernel values come from the
// kernel module's own evaluator (siblings/native/kernel_core.h), so every
// bit agrees with a per-pair evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "siblings/native/kernel_core.h"

namespace zv_bayes {

// One kernel object that carries a table weight.
struct Term {
    int kind = 0;                 // zv_kernels::Kind
    double weight = 0.0;          // its table weight, as a double
    zv_kernels::Geometry geometry;
};

struct Mixture {
    std::vector<Term> terms;      // in the sampler's kernel order
    double total = 1.0;           // the table total, as a double
    bool positive = false;        // whether that total compares greater than 0
};

// Differences rows[j] = points[sel(j)] - x for j < m, where sel(j) is idx[j]
// when idx is given, else j; points is row-major with `d` columns.  False
// when an input or a difference is not finite (there the array library would
// warn, or the kernel values could depend on how the difference is formed);
// `diff` then holds garbage.  Indices must be valid rows.
bool differences(const double* x, const double* points, const std::int64_t* idx, std::size_t m, std::size_t d,
                 double* diff);

// out[j] = the combined kernel at difference row j of `diff` (m x d).
// `scratch` must hold m doubles.
void combine(const Mixture& mix, const double* diff, std::size_t m, std::size_t d, double* scratch, double* out);

}  // namespace zv_bayes
