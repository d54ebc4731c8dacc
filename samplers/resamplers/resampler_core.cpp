#include "samplers/resamplers/resampler_core.h"

#include "samplers/framework/random_core.h"

#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

// Arithmetic here mirrors NumPy's: an element-wise array operation is one
// rounding each, so each is written as its own statement (never one
// expression a compiler may fuse into a multiply-add); an expression that
// NumPy's C sources write as one expression (a uniform draw's
// `low + range * u`, rnd::legacy_uniform) is written the same way, so both
// compilers treat it alike.

namespace zv {
namespace resamplers {

namespace {

// Makes `v` computed before whatever follows (a floating-point flag test):
// the compiler may not move the arithmetic that gave it past this point.
inline void settle(double& v) {
    volatile double held = v;
    v = held;
}

// Below this temperature -1 / T is at most -746, whose exponential is 0.
constexpr double kColdest = 1.0 / 746.0;

// numpy.maximum / numpy.minimum on two doubles: NaN in either gives NaN.
inline double np_maximum(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }
inline double np_minimum(double a, double b) { return (a <= b || std::isnan(a)) ? a : b; }

}  // namespace

double normal_norm(std::size_t n) {
    const double two_pi = 2.0 * 3.141592653589793;
    const double power = std::pow(two_pi, static_cast<double>(n));
    const double det = 1.0;
    const double scaled = power * det;
    const double root = std::sqrt(scaled);
    return 1.0 / root;
}

double normal_density(const double* x, std::size_t n, double norm, const DensitySteps& steps) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return std::numeric_limits<double>::quiet_NaN();
    // The identity-matrix product gives x back exactly, so q is x . x.
    const double q = steps.self_dot(x, n, steps.ctx);
    const double exponent = -0.5 * q;
    const double e = steps.exp(exponent, steps.ctx);
    return norm * e;
}

// ---------------------------------------------------------------------------

Status fly_swarm(const Swarm& s, const double* start, const double* lower, const double* upper, bitgen_t* bg,
                 const DensitySteps& steps, double* out, std::size_t& failed_at, StopCheck* stop) {
    const std::size_t P = s.particles, d = s.dims;
    std::vector<double> pos(P * d), vel(P * d), best(P * d), best_val(P, -std::numeric_limits<double>::infinity());
    std::vector<double> span(d), gbest(d), r1(d), r2(d);
    for (std::size_t j = 0; j < d; ++j) span[j] = upper[j] - lower[j];

    for (std::size_t i = 0; i < P; ++i) {
        double* p = &pos[i * d];
        if (i < s.start_rows) {
            for (std::size_t j = 0; j < d; ++j) p[j] = start[i * d + j];
        } else {
            for (std::size_t j = 0; j < d; ++j) {
                if (!std::isfinite(span[j])) {
                    failed_at = i;
                    return Status::range_overflow;
                }
            }
            for (std::size_t j = 0; j < d; ++j) p[j] = rnd::legacy_uniform(bg, lower[j], span[j]);
        }
        double* v = &vel[i * d];
        for (std::size_t j = 0; j < d; ++j) {
            const double scale = 0.1 * std::fabs(span[j]);
            const double u = rnd::legacy_uniform(bg, -1.0, 2.0);
            v[j] = scale * u;
        }
        for (std::size_t j = 0; j < d; ++j) best[i * d + j] = p[j];
        if (tick(stop, d + 1)) return Status::interrupted;
    }

    const double norm = normal_norm(d);
    double gbest_val = -std::numeric_limits<double>::infinity();
    bool has_gbest = false;
    for (std::size_t it = 0; it < s.iterations; ++it) {
        for (std::size_t i = 0; i < P; ++i) {
            const double* p = &pos[i * d];
            const double value = normal_density(p, d, norm, steps);
            if (value > best_val[i]) {
                best_val[i] = value;
                for (std::size_t j = 0; j < d; ++j) best[i * d + j] = p[j];
            }
            if (best_val[i] > gbest_val) {
                gbest_val = best_val[i];
                for (std::size_t j = 0; j < d; ++j) gbest[j] = best[i * d + j];
                has_gbest = true;
            }
        }
        for (std::size_t i = 0; i < P; ++i) {
            double* p = &pos[i * d];
            double* v = &vel[i * d];
            const double* b = &best[i * d];
            for (std::size_t j = 0; j < d; ++j) r1[j] = rnd::next_double(bg);
            for (std::size_t j = 0; j < d; ++j) r2[j] = rnd::next_double(bg);
            for (std::size_t j = 0; j < d; ++j) {
                const double inert = s.inertia * v[j];
                const double cog = s.cognitive * r1[j];
                const double own = b[j] - p[j];
                const double pull = cog * own;
                double nv = inert + pull;
                if (has_gbest) {
                    const double soc = s.social * r2[j];
                    const double toward = gbest[j] - p[j];
                    const double spull = soc * toward;
                    nv = nv + spull;
                }
                v[j] = nv;
            }
            for (std::size_t j = 0; j < d; ++j) {
                const double moved = p[j] + v[j];
                p[j] = np_minimum(np_maximum(moved, lower[j]), upper[j]);
            }
            if (tick(stop, 4 * d + 1)) return Status::interrupted;
        }
        double* row = out + it * P * d;
        for (std::size_t k = 0; k < P * d; ++k) row[k] = pos[k];
    }
    return Status::ok;
}

// ---------------------------------------------------------------------------

Status anneal(const Walk& w, const double* x0, bitgen_t* bg, double* out, std::size_t& failed_at,
              StopCheck* stop) {
    const std::size_t d = w.dims;
    const int judged = w.numpy_flags;
    std::vector<double> cur(x0, x0 + d), nb(d);
    for (std::size_t j = 0; j < d; ++j) out[j] = cur[j];
    const double low = -w.step_size;
    const double range = w.step_size - low;
    double T = w.temperature;
    bool frozen = false;
    for (std::size_t k = 0; k < w.steps; ++k) {
        if (d > 0 && !std::isfinite(range)) {
            failed_at = k;
            return Status::range_overflow;
        }
        for (std::size_t j = 0; j < d; ++j) {
            const double noise = rnd::legacy_uniform(bg, low, range);
            double moved = cur[j] + noise;
            settle(moved);
            nb[j] = moved;
        }
        if (judged && std::fetestexcept(judged)) {
            failed_at = k;
            return Status::numpy_flagged;
        }
        const double u = rnd::next_double(bg);
        if (T == 0.0) {
            failed_at = k;
            return Status::zero_temperature;
        }
        // From here on the interpreter's float arithmetic.  A temperature
        // this cold is skipped to its outcome (the exponential is 0), which
        // no flag marks: past some 71,000 steps of the default cooling every
        // step is such a step.
        double e = 0.0;
        if (!(T > 0.0 && T < kColdest)) {
            const double arg = -1.0 / T;
            e = std::exp(arg);
            settle(e);
            if (std::isinf(e) && std::isfinite(arg)) {
                std::feclearexcept(judged);
                failed_at = k;
                return Status::exp_overflow;
            }
        }
        if (u < e) cur.swap(nb);
        double* row = out + (k + 1) * d;
        for (std::size_t j = 0; j < d; ++j) row[j] = cur[j];
        // Cooled into the subnormals, T soon stops changing (the product
        // rounds back to T) and stays; the product, slow on subnormals, is
        // then no longer formed.
        if (!frozen) {
            double next = T * w.cooling;
            settle(next);
            frozen = next == T;
            T = next;
        }
        if (judged && std::fetestexcept(judged)) std::feclearexcept(judged);
        if (tick(stop, 4 * d + 9)) return Status::interrupted;
    }
    return Status::ok;
}

Status clip_rows(double* x, std::size_t rows, std::size_t cols, const double* lower, const double* upper,
                 StopCheck* stop) {
    for (std::size_t r = 0; r < rows; ++r) {
        double* row = x + r * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            if (row[j] < lower[j]) row[j] = lower[j];
            if (row[j] > upper[j]) row[j] = upper[j];
        }
        if (tick(stop, 2 * cols + 1)) return Status::interrupted;
    }
    return Status::ok;
}

}  // namespace resamplers
}  // namespace zv
