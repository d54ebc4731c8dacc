// Test-only C entry points over the Parzen samplers' numeric core, loaded
// with ctypes by test_core.py (compiled there on the fly; not part of the
// package).
#include <cstdint>
#include <vector>

#include "samplers/framework/random_core.h"
#include "samplers/parzen/parzen_core.h"

using namespace zv::parzen;

extern "C" {

// rank_probabilities writes n values into out.
void shim_rank_probabilities(int64_t n, double* out) { rank_probabilities(static_cast<std::size_t>(n), out); }

// The result of check_probabilities against tolerance atol is handed back to the caller as an int.
int shim_check(const double* p, int64_t n, double atol) {
    return static_cast<int>(zv::rnd::check_probabilities(p, static_cast<std::size_t>(n), atol));
}

// The row Generator.choice(a, p=p, size=1) picks on default_rng(seed), for
// each seed in turn, as the base-point draw picks it.
void shim_choice(const double* p, int64_t n, const uint64_t* seeds, int64_t count, int64_t* out) {
    // The cumulative table is built once from p and shared by all seeds; only the uniform value
    // changes from one seed to the next.
    std::vector<double> cdf(static_cast<std::size_t>(n));
    zv::rnd::choice_cdf(p, cdf.size(), cdf.data());
    for (int64_t i = 0; i < count; ++i) {
        // u is the first double of a generator seeded from the seed's entropy words, the same
        // value shim_first_uniform returns for that seed.
        const double u = zv::rnd::first_generator_double(zv::rnd::entropy_words(seeds[i]));
        // With the right-side search, a u exactly equal to a cumulative entry selects the row
        // after that entry.
        out[i] = static_cast<int64_t>(zv::rnd::searchsorted_right(cdf.data(), cdf.size(), u));
    }
}

double shim_first_uniform(uint64_t seed) { return zv::rnd::first_generator_double(zv::rnd::entropy_words(seed)); }

// m is scratch space of n doubles that is dropped afterwards; only the mean written into *out
// reaches the caller, and the call returns 1 when mixture_mean reports true.
int shim_mixture_mean(const double* K, int64_t L, int64_t n, double* out) {
    std::vector<double> m(static_cast<std::size_t>(n));
    return mixture_mean(K, static_cast<std::size_t>(L), static_cast<std::size_t>(n), m.data(), *out) ? 1 : 0;
}

// The means are written straight into the caller's m, and the call returns 1 when kernel_means
// reports true.
int shim_kernel_means(const double* K, int64_t L, int64_t n, double* m) {
    return kernel_means(K, static_cast<std::size_t>(L), static_cast<std::size_t>(n), m) ? 1 : 0;
}

void shim_fit_values(const double* v, int64_t len, int64_t n, double* row) {
    fit_values(v, static_cast<std::size_t>(len), static_cast<std::size_t>(n), row);
}

// Each element is clipped against its own bounds lo[i] and hi[i], not against one shared pair.
void shim_clip(const double* x, const double* lo, const double* hi, int64_t n, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = clip_value(x[i], lo[i], hi[i]);
}

// noise: kernels x d rows already fitted.
int shim_mixture_draw(const double* base, int64_t d, const double* noise, const double* w, int64_t kernels,
                      const double* scale, int64_t scale_len, const double* lo, const double* hi, int64_t lim_len,
                      double* out) {
    // noise is one flat kernels x d array, and rows[k] points to row k: with d = 3, row 2 starts
    // at noise + 6.
    std::vector<const double*> rows(static_cast<std::size_t>(kernels));
    for (int64_t k = 0; k < kernels; ++k) rows[static_cast<std::size_t>(k)] = noise + k * d;
    // acc is scratch space of d doubles that mixture_draw needs; it is freed when the call
    // returns.
    std::vector<double> acc(static_cast<std::size_t>(d));
    return mixture_draw(base, static_cast<std::size_t>(d), rows.data(), w, static_cast<std::size_t>(kernels), scale,
                        static_cast<std::size_t>(scale_len), lo, hi, static_cast<std::size_t>(lim_len), acc.data(), out)
               ? 1
               : 0;
}

// Only whiten and norm are set here, and every other Geometry field keeps its default value.
static zv_kernels::Geometry geometry(const double* whiten, double norm) {
    zv_kernels::Geometry g;
    g.whiten = whiten;
    g.norm = norm;
    return g;
}

// The bounded row gets the same geometry as shim_gaussian_exact, so a test can compare its row
// with the exact kernel_row result and check the double it returns.
double shim_gaussian_bounded(const double* whiten, double norm, const double* V, int64_t n, int64_t d,
                             const double* c, double* row) {
    return gaussian_row_bounded(geometry(whiten, norm), V, static_cast<std::size_t>(n), static_cast<std::size_t>(d), c,
                                row);
}

void shim_gaussian_exact(const double* whiten, double norm, const double* V, int64_t n, int64_t d, const double* c,
                         double* row) {
    kernel_row(zv_kernels::GAUSSIAN, geometry(whiten, norm), V, static_cast<std::size_t>(n),
               static_cast<std::size_t>(d), c, row);
}

// The two bounds go into *lo and *hi, and the call returns 1 when density_bounds reports true.
int shim_density_bounds(double approx, double rho, int64_t L, int64_t n, double* lo, double* hi) {
    return density_bounds(approx, rho, static_cast<std::size_t>(L), static_cast<std::size_t>(n), *lo, *hi) ? 1 : 0;
}

// score_bounds takes the bounds of g and b and writes the resulting interval into *lo and *hi.
void shim_score_bounds(double g_lo, double g_hi, double b_lo, double b_hi, double* lo, double* hi) {
    score_bounds(g_lo, g_hi, b_lo, b_hi, *lo, *hi);
}

double shim_ratio(double g, double b) { return ratio_score(g, b); }

}  // extern "C"
