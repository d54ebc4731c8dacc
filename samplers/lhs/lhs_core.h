// Numeric core of the Latin hypercube sampler: the designs drawn as NumPy's
// Generator draws them (samplers/framework/random_core.h), the phi_p
// criterion and its exchange update, the whole threshold-accepting exchange
// search, the maximin score.
//
// Plain C++ over contiguous row-major buffers; no Python here.  Designs are
// stored row by row: element (r, j) of an n x c design is x[r * c + j].
// Loops whose work grows with the design take an optional stop check (see
// binding/zv_stop.h); once it says stop, they return at once and their
// outputs are incomplete.
#pragma once

#include <numpy/random/bitgen.h>

#include "binding/zv_stop.h"
#include "samplers/framework/numpy_arith.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv {
namespace lhs {

// ---------------------------------------------------------------------------
// Arithmetic that must match SciPy and NumPy bit for bit (NumPy's own:
// samplers/framework/numpy_arith.h).
// ---------------------------------------------------------------------------

using nparith::Power;

// Euclidean distance as scipy's pdist/cdist compute it: squared differences
// summed in column order, then the square root.
double euclidean(const double* u, const double* v, std::size_t c);

// ---------------------------------------------------------------------------
// Designs and scores.
// ---------------------------------------------------------------------------

// One plain (or centred) Latin hypercube of `samples` rows and `n` columns
// into H, drawing column by column: random(samples) (not when centred), then
// shuffle.
void lhs_basic(bitgen_t* bg, std::size_t n, std::size_t samples, bool centered, double* H,
               StopCheck* stop = nullptr);

// How min_pairwise_distance cuts up its pairs: later rows `tile_rows` at a
// time, against `block_rows` earlier rows at a time, on vectors of `lanes`
// doubles (at most the processor's widest; 1 is plain scalar code).  Every
// choice gives the same value; 0 lets the function choose.  For tests.
struct PairTiling {
    std::size_t tile_rows = 0;
    std::size_t block_rows = 0;
    int lanes = 0;
};

// Smallest Euclidean distance between two rows; infinity below two rows.
// Rows are compared with every later row, squared differences summed per
// row as np.sum(D**2, axis=1) does (a NaN distance drops its row's pairs, as
// np.min of that row is NaN).
double min_pairwise_distance(const double* H, std::size_t rows, std::size_t cols, StopCheck* stop = nullptr,
                             const PairTiling& tiling = {});

// phi_p = (sum over row pairs of d^-p)^(inv_p), the powers summed in NumPy's
// order over the whole run of n(n - 1)/2 pairs (pdist's order), made and
// added a buffer at a time: memory stays O(1) in the number of rows.
double phi_p(const double* x, std::size_t n, std::size_t c, double p, double inv_p, const Power& pw,
             StopCheck* stop = nullptr);

// ---------------------------------------------------------------------------
// The exchange move and the search.
// ---------------------------------------------------------------------------

struct Exchange {
    std::size_t i1;
    std::size_t i2;
};

// Draws the two rows of an exchange: i1 until it is not fixed, then i2 until
// it is neither i1 nor fixed.  `fixed` has one flag per row (may be null for
// none).  The caller guarantees at least two movable rows.  The check counts
// every redraw (kDrawUnits each; the first two draws are the caller's to
// count); once it says stop, the rows returned are meaningless.
constexpr std::uint64_t kDrawUnits = 8;
Exchange draw_exchange(bitgen_t* bg, std::size_t n, const unsigned char* fixed, StopCheck* stop = nullptr);

// The precision in which the column-k offsets of an exchange and their
// squares are formed: NumPy forms them in the design's own float type (the
// distances themselves are always float64).  Designs of any other type are
// measured in float64 (integer offsets would wrap around where NumPy's do).
enum class Offsets { Double, Single, Half };

// v rounded to the nearest value of the given precision (ties to even).
double round_to(Offsets kind, double v);

// The value of phi_p after exchanging column k of rows i1 and i2, updated
// from `phi` (phi_p before the exchange) and the present distances of the two
// rows only.  `x` is not changed.  Once the check says stop, the value is
// meaningless.
double transfer_value(const double* x, std::size_t n, std::size_t c, std::size_t k, Exchange e, double phi,
                      double p, double inv_p, const Power& pw, Offsets offsets = Offsets::Double,
                      StopCheck* stop = nullptr);

struct SearchSettings {
    int64_t outer_loop = 0;
    int64_t inner_loop = 0;
    int64_t jj = 20;
    double t0 = 0.0;
    double tol = 0.001;
    double p = 10.0;
    double inv_p = 0.1;
    Offsets offsets = Offsets::Double;
    // Asked after every inner step, and within every part of the search
    // once a budget of its work is spent (see binding/zv_stop.h); a true
    // answer stops the search at once (the caller then reports the
    // interruption).  May be null.
    bool (*interrupted)(void* context) = nullptr;
    void* context = nullptr;
    // Asked at the end of every outer iteration with the rule that changed
    // the threshold (see SearchResult::rule) and the threshold computed in
    // double; returns the threshold that the next iteration uses (the
    // caller's threshold type may round differently).  May be null.
    double (*next_threshold)(void* context, int rule, double T) = nullptr;
    void* threshold_context = nullptr;
};

struct SearchResult {
    std::vector<double> best;        // best design (n x c), valid when improved is true
    bool improved = false;           // false: the best design is still the start design
    std::vector<double> phip;        // start value, then the best value after every inner step
    std::vector<double> threshold;   // the threshold of each outer iteration
    std::vector<double> accept;      // the acceptance ratio of each outer iteration
    std::vector<int> rule;           // per outer iteration: 0 T kept, otherwise changed (see .cpp)
    bool interrupted = false;        // stopped by SearchSettings::interrupted; the rest is incomplete
};

// Threshold-accepting exchange search from the design x0 (n x c) whose phi_p
// is phi0.  The caller checks that at least two rows may move, and that
// inner_loop and jj are positive when any inner step runs.
void optimize_exact_se(const double* x0, std::size_t n, std::size_t c, const unsigned char* fixed, bitgen_t* bg,
                       const Power& pw, const SearchSettings& s, double phi0, SearchResult& out);

}  // namespace lhs
}  // namespace zv
