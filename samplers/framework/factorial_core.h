// Level allocation and grid enumeration of the full-factorial design, over
// plain buffers.  No interpreter calls in here.  Both loops take an optional
// stop check (see binding/zv_stop.h); once it says stop, they return at
// once, part done.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/zv_stop.h"

namespace zv_factorial {

// Level counts for target shares w (one per variable): starting from one
// level each, the variable whose target share exceeds its current share of
// all levels the most (NaN counts as largest, ties to the lowest index) gains
// a level, until the product of the counts reaches the target.  The target
// is `target_int` when `integer_target` is set, else `target_real`.
std::vector<std::int64_t> allocate_levels(const std::vector<double>& w, bool integer_target, std::int64_t target_int,
                                          double target_real, zv::StopCheck* stop = nullptr);

// Product of the level counts (no overflow for targets below 2^62).
std::int64_t level_product(const std::vector<std::int64_t>& levels);

// The value of level j of a variable with `count` levels evenly spaced from
// 0.0 to 1.0, both ends included (a single level is 0.0).
double level_value(std::int64_t j, std::int64_t count);

// Fills rows 0..rows-1 of a C-ordered (rows, nx) matrix with the grid points
// in lexicographic order of their level indices, the last variable fastest.
void fill_grid(const std::vector<std::int64_t>& levels, std::int64_t rows, double* out, zv::StopCheck* stop = nullptr);

}  // namespace zv_factorial
