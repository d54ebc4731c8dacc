// Numeric core of the density-guided resamplers: the incumbent recombination's
// column choice, the particle swarm flown with the library's own particles,
// and the annealing walk.
//
// Plain C++ over contiguous row-major buffers; no Python here.  Every random
// number comes from a bitgen_t in the order and with the arithmetic of the
// NumPy legacy calls the Python code makes (RandomState.uniform, .rand,
// .random; samplers/framework/random_core.h), so a run here leaves the
// generator exactly where the Python run leaves it, and yields the same
// points.  Element (r, j) of an n x c matrix
// is x[r * c + j].
#pragma once

#include <numpy/random/bitgen.h>

#include "binding/zv_stop.h"

#include <cstddef>
#include <cstdint>

namespace zv {
namespace resamplers {

enum class Status {
    ok,
    interrupted,         // the stop check said stop
    range_overflow,      // a uniform draw's range was not finite ("Range exceeds valid bounds")
    zero_temperature,    // -1 / T with T == 0
    exp_overflow,        // exp(-1 / T) overflowed for a finite argument
    numpy_flagged,       // an operation NumPy judges raised a floating-point exception it reports
};

// The two library steps of the density, handed in by the caller so that the
// values agree bit for bit with the library calls they stand for: the dot
// product of a vector with itself (x . x, n entries) and the exponential of
// one number.  Near the density's peak the particles' values differ in their
// last bits only, so any other summation order or exponential would choose
// other bests.  Plain functions with a context; no Python.
struct DensitySteps {
    double (*self_dot)(const double* x, std::size_t n, const void* ctx) = nullptr;
    double (*exp)(double x, const void* ctx) = nullptr;
    const void* ctx = nullptr;
};

// The standard normal density at x (n entries), computed step by step as
// (2 pi)^(-n/2) exp(-q/2) with q = x . x; NaN once an entry is not finite
// (the identity-matrix product turns 0 * inf into NaN).  `norm` is
// 1 / sqrt((2 pi)^n), from normal_norm(n).
double normal_norm(std::size_t n);
double normal_density(const double* x, std::size_t n, double norm, const DensitySteps& steps);

// ---------------------------------------------------------------------------
// Particle swarm
// ---------------------------------------------------------------------------

struct Swarm {
    std::size_t particles = 0;   // swarm size
    std::size_t iterations = 0;  // swarm iterations
    std::size_t dims = 0;        // variables (columns of the limits)
    std::size_t start_rows = 0;  // rows of `start`; particle i < start_rows starts at row i
    double inertia = 0.0, cognitive = 0.0, social = 0.0;
};

// Flies the swarm.  Each particle starts at its row of `start` (copied), or,
// past the rows, uniformly between `lower` and `upper`; its velocity starts
// at 0.1 |upper - lower| times a uniform draw on [-1, 1).  Per iteration:
// every particle evaluates the density and keeps its best; the swarm best is
// the first strictly larger best; then each particle updates its velocity
// (inertia, pull to its own best, and to the swarm best once there is one;
// two draws per variable) and moves, clipped into the limits by NumPy's
// maximum/minimum (NaN propagating).  `out` receives every position after
// every iteration: particles x iterations rows of `dims` (iteration-major).
// `failed_at` names the particle whose start draw failed.
Status fly_swarm(const Swarm& s, const double* start, const double* lower, const double* upper, bitgen_t* bg,
                 const DensitySteps& steps, double* out, std::size_t& failed_at, StopCheck* stop = nullptr);

// ---------------------------------------------------------------------------
// Annealing walk
// ---------------------------------------------------------------------------

struct Walk {
    std::size_t steps = 0;
    std::size_t dims = 0;     // coordinates of the points
    double step_size = 0.0;   // the neighbour noise bound (a tenth of the narrowest range)
    double temperature = 0.0; // the starting temperature
    double cooling = 1.0;     // applied after every step
    // The floating-point exceptions (FE_* of <cfenv>) that NumPy reports for
    // its own operations at its current setting.  The neighbour's coordinates
    // are NumPy's to judge: a step whose neighbour raises one of them ends the
    // run (numpy_flagged).  The temperature, -1 / T and its exponential are
    // the interpreter's float arithmetic, which reports nothing of the kind
    // (-1 / T of a subnormal T is -inf, silently): what they raise is cleared.
    int numpy_flags = 0;
};

// The walk from x0: per step, one uniform draw on [-step, step) per
// coordinate (the neighbour), then one on [0, 1) compared with exp(-1 / T)
// (acceptance), then the current point recorded and T cooled.  `out` receives
// steps + 1 rows, the first being x0.  On zero_temperature / exp_overflow the
// acceptance draw of step `failed_at` has been taken; on numpy_flagged the
// neighbour draws of step `failed_at` have.  Flags the caller left raised
// before the run count as the first step's.
Status anneal(const Walk& w, const double* x0, bitgen_t* bg, double* out, std::size_t& failed_at,
              StopCheck* stop = nullptr);

// Clips rows x cols values in place column by column: below the lower limit
// becomes the lower limit, then above the upper limit becomes the upper
// limit (so NaN stays NaN, and lower > upper ends at upper).  The points of a
// long run fill gigabytes, so this too counts its work: interrupted means
// some rows are left unclipped.
Status clip_rows(double* x, std::size_t rows, std::size_t cols, const double* lower, const double* upper,
                 StopCheck* stop = nullptr);

}  // namespace resamplers
}  // namespace zv
