// Test-only C entry points over the numeric core, loaded with ctypes by
// test_core.py (compiled there on the fly; not part of the package).
#include "samplers/lhs/lhs_core.h"

using namespace zv::lhs;

extern "C" {

void shim_pdist(const double* x, int64_t n, int64_t c, double* out) {
    int64_t t = 0;
    for (int64_t i = 0; i + 1 < n; ++i)
        for (int64_t r = i + 1; r < n; ++r) out[t++] = euclidean(x + i * c, x + r * c, static_cast<std::size_t>(c));
}

void shim_lhs_basic(void* bg, int64_t n, int64_t samples, int centered, double* H) {
    lhs_basic(static_cast<bitgen_t*>(bg), static_cast<std::size_t>(n), static_cast<std::size_t>(samples),
              centered != 0, H);
}

double shim_min_pairwise_distance(const double* H, int64_t rows, int64_t cols, int64_t tile_rows,
                                  int64_t block_rows, int lanes) {
    PairTiling tiling;
    tiling.tile_rows = static_cast<std::size_t>(tile_rows);
    tiling.block_rows = static_cast<std::size_t>(block_rows);
    tiling.lanes = lanes;
    return min_pairwise_distance(H, static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), nullptr, tiling);
}

void shim_round_to(int kind, const double* v, int64_t count, double* out) {
    for (int64_t i = 0; i < count; ++i) out[i] = round_to(static_cast<Offsets>(kind), v[i]);
}

}  // extern "C"
