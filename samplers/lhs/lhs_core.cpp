#include "samplers/lhs/lhs_core.h"

#include "samplers/framework/numpy_arith.h"
#include "samplers/framework/random_core.h"

// NumPy rounds every product and sum on its own; a fused multiply-add would
// change the last bit of distances and so the designs.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace zv {
namespace lhs {

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

double euclidean(const double* u, const double* v, std::size_t c) {
    double s = 0.0;
    for (std::size_t j = 0; j < c; ++j) {
        const double d = u[j] - v[j];
        s += d * d;
    }
    return std::sqrt(s);
}

// ---------------------------------------------------------------------------
// Designs and scores
// ---------------------------------------------------------------------------

void lhs_basic(bitgen_t* bg, std::size_t n, std::size_t samples, bool centered, double* H, StopCheck* stop) {
    std::vector<double> col(samples);
    const double s = static_cast<double>(samples);
    // A column of tens of millions of rows takes seconds: its draws, its
    // shuffle and its copy into the design each go a piece at a time,
    // counted per row.  Every step is per element, so the pieces draw and
    // give what the whole column does.
    constexpr std::size_t piece = std::size_t{1} << 16;
    for (std::size_t j = 0; j < n; ++j) {
        if (tick(stop, 1)) return;
        for (std::size_t k0 = 0; k0 < samples; k0 += piece) {
            const std::size_t k1 = std::min(samples, k0 + piece);
            if (tick(stop, 4 * (k1 - k0))) return;
            if (centered) {
                for (std::size_t k = k0; k < k1; ++k) col[k] = (static_cast<double>(k) + 0.5) / s;
            } else {
                rnd::random_fill(bg, col.data() + k0, k1 - k0);
                for (std::size_t k = k0; k < k1; ++k) col[k] = (static_cast<double>(k) + col[k]) / s;
            }
        }
        // rnd::shuffle's swaps (Generator.shuffle), from the top down; in a
        // long column each swap misses the cache.
        for (std::size_t i = samples; i > 1;) {
            const std::size_t low = i > piece ? i - piece : 1;
            if (tick(stop, 32 * (i - low))) return;
            for (; i > low;) {
                --i;
                const std::size_t r = static_cast<std::size_t>(rnd::random_interval(bg, i));
                std::swap(col[i], col[r]);
            }
        }
        for (std::size_t k0 = 0; k0 < samples; k0 += piece) {
            const std::size_t k1 = std::min(samples, k0 + piece);
            // A column is written with a stride of a row: a cache miss each.
            if (tick(stop, 8 * (k1 - k0))) return;
            for (std::size_t k = k0; k < k1; ++k) H[k * n + j] = col[k];
        }
    }
}

namespace {

// The powered distances of all row pairs in pdist's order ((0, 1), (0, 2),
// ..., (1, 2), ...), made on demand a buffer at a time.
class PairPowers : public nparith::TermSource {
public:
    PairPowers(const double* x, std::size_t n, std::size_t c, double p, const Power& pw, StopCheck* stop)
        : x_(x), n_(n), c_(c), p_(p), pw_(pw), stop_(stop) {}

    // Once the stop check says stop, the sum is abandoned: the rest of the
    // terms are left as they are.
    void fill(double* out, std::size_t count) override {
        // The check is asked every so many pairs: fewer, the wider the rows.
        const std::size_t per_pair = 3 * c_ + 2;
        const std::size_t run = std::max<std::size_t>(1, (std::size_t{1} << 16) / per_pair);
        std::size_t t = 0;
        while (t < count) {
            // The rest of row i's pairs, or as many as fit.
            const double* xi = x_ + i_ * c_;
            const std::size_t stop_r = std::min(n_, r_ + (count - t));
            for (std::size_t r = r_; r < stop_r;) {
                const std::size_t end = std::min(stop_r, r + run);
                if (tick(stop_, (end - r) * per_pair)) return;
                for (; r < end; ++r) out[t++] = euclidean(xi, x_ + r * c_, c_);
            }
            r_ = stop_r;
            if (r_ == n_) {
                ++i_;
                r_ = i_ + 1;
            }
        }
        // The power loop is elementwise: applied piece by piece it gives the
        // values it gives over the whole run.
        if (tick(stop_, 64 * count)) return;
        pw_.apply(out, -p_, out, count);
    }

private:
    const double* x_;
    std::size_t n_, c_;
    double p_;
    const Power& pw_;
    StopCheck* stop_;
    std::size_t i_ = 0, r_ = 1;  // the next pair
};

}  // namespace

double phi_p(const double* x, std::size_t n, std::size_t c, double p, double inv_p, const Power& pw,
             StopCheck* stop) {
    const std::size_t pairs = n < 2 ? 0 : n * (n - 1) / 2;
    PairPowers terms(x, n, c, p, pw, stop);
    const double sum = nparith::pairwise_sum(terms, pairs, stop);
    if (stop && stop->stopped()) return 0.0;
    return std::pow(sum, inv_p);
}

// ---------------------------------------------------------------------------
// Exchange and search
// ---------------------------------------------------------------------------

double round_to(Offsets kind, double v) {
    if (kind == Offsets::Double) return v;
    // Rounding a double to the narrower type directly gives what NumPy's
    // single or half arithmetic gives: double holds twice their precision
    // plus two bits, so the exact result rounded twice rounds the same.
    if (kind == Offsets::Single) return static_cast<double>(static_cast<float>(v));
    if (!std::isfinite(v) || v == 0.0) return v;
    const double av = std::fabs(v);
    // At 65520 and above even the largest half (65504) is nearer than the
    // next step would be: the value overflows.
    if (av >= 65520.0) return std::copysign(std::numeric_limits<double>::infinity(), v);
    int ex = 0;
    std::frexp(av, &ex);  // av = m * 2^ex, m in [0.5, 1)
    // 11 significant bits; below 2^-14 the fixed step of the subnormals.
    const int step_exp = std::max(ex - 11, -24);
    const double r = std::ldexp(std::nearbyint(std::ldexp(av, -step_exp)), step_exp);
    return std::copysign(r, v);
}

Exchange draw_exchange(bitgen_t* bg, std::size_t n, const unsigned char* fixed, StopCheck* stop) {
    // With nearly every row fixed, the redraws are most of the work: each
    // is counted.
    Exchange e;
    e.i1 = static_cast<std::size_t>(rnd::integers(bg, n));
    while (fixed && fixed[e.i1]) {
        if (tick(stop, kDrawUnits)) return e;
        e.i1 = static_cast<std::size_t>(rnd::integers(bg, n));
    }
    e.i2 = static_cast<std::size_t>(rnd::integers(bg, n));
    while (e.i2 == e.i1 || (fixed && fixed[e.i2])) {
        if (tick(stop, kDrawUnits)) return e;
        e.i2 = static_cast<std::size_t>(rnd::integers(bg, n));
    }
    return e;
}

namespace {

struct EstimateSums {
    double sum = 0.0;
    double mag = 0.0;
    bool ok = true;
};

inline double ipow(double s, unsigned h) {
    double r = 1.0;
    for (unsigned i = 0; i < h; ++i) r *= s;
    return r;
}

// Adds the estimated terms of rows lo .. hi - 1 (see Transfer::estimate).
// The loop is plain arithmetic on several rows at once; with GCC and Clang it
// is written with vector extensions and, on x86-64, also compiled for AVX2
// and AVX-512, chosen at run time.  The bound in `estimate` covers any order
// of the additions.
#if defined(__GNUC__) && !defined(ZV_LHS_SCALAR)
#define ZV_LHS_VECTOR 1
// One block of W rows for p = 10 (h = 5): V is a vector of W doubles, VI the
// matching integer vector.
// The terms of one vector of rows; `keep` selects the rows that take part
// (all but rows i1 and i2, whose cache entries are finite placeholders, and
// the padding past the last row).  Rows that are not kept add nothing and
// leave the smallest squared distance and the products' range alone.
#define ZV_LHS_ESTIMATE_STEP(V, VI, KEEP)                                                        \
    {                                                                                            \
        V xr, a1, a2, b1, b2;                                                                    \
        std::memcpy(&xr, colk + r, sizeof xr);                                                   \
        std::memcpy(&a1, d1 + r, sizeof a1);                                                     \
        std::memcpy(&a2, d2 + r, sizeof a2);                                                     \
        std::memcpy(&b1, p1 + r, sizeof b1);                                                     \
        std::memcpy(&b2, p2 + r, sizeof b2);                                                     \
        const V a = x1k - xr, b = x2k - xr;                                                      \
        const V aa = a * a, bb = b * b;                                                          \
        const V s1 = (a1 * a1 + bb) - aa;                                                        \
        const V s2 = (a2 * a2 - bb) + aa;                                                        \
        V h1 = s1 * s1, h2 = s2 * s2;                                                            \
        h1 = h1 * h1 * s1;                                                                       \
        h2 = h2 * h2 * s2;                                                                       \
        const V prod = h1 * h2;                                                                  \
        const V inv = ZV_LHS_RECIPROCAL(prod);                                                   \
        const V q1 = h2 * inv, q2 = h1 * inv;                                                    \
        const VI keep = (KEEP);                                                                  \
        const V s12 = s1 < s2 ? s1 : s2;                                                         \
        smin = (V)(((VI)(s12 < smin ? s12 : smin) & keep) | ((VI)smin & ~keep));                 \
        pmin = (V)(((VI)(prod < pmin ? prod : pmin) & keep) | ((VI)pmin & ~keep));               \
        pmax = (V)(((VI)(prod > pmax ? prod : pmax) & keep) | ((VI)pmax & ~keep));               \
        vs += (V)((VI)(((q1 - b1) + q2) - b2) & keep);                                           \
        vm += (V)((VI)(((q1 + b1) + q2) + b2) & keep);                                           \
    }

// Whole vectors of rows from r to hi.  Only the vectors that hold row i1,
// row i2 or padding need the selection; the others take every row.
// Afterwards: every kept squared distance must be positive and every kept
// product within the range where it keeps its precision (a NaN anywhere
// makes the sums NaN, which the caller sees).
#define ZV_LHS_ESTIMATE_BLOCK(V, VI, W)                                                          \
    V vs = {}, vm = {}, smin, pmin, pmax = {};                                                   \
    VI idx, skip1, skip2, rows, all;                                                             \
    for (int l = 0; l < (W); ++l) {                                                              \
        idx[l] = static_cast<long long>(r) + l;                                                  \
        skip1[l] = static_cast<long long>(i1);                                                   \
        skip2[l] = static_cast<long long>(i2);                                                   \
        rows[l] = static_cast<long long>(n);                                                     \
        all[l] = -1;                                                                             \
        smin[l] = std::numeric_limits<double>::infinity();                                       \
        pmin[l] = std::numeric_limits<double>::infinity();                                       \
    }                                                                                            \
    const std::size_t plain_end = n / (W) * (W);                                                 \
    for (; r + (W) <= hi; r += (W), idx += (W)) {                                                \
        const bool special = r >= plain_end || (i1 >= r && i1 < r + (W)) || (i2 >= r && i2 < r + (W)); \
        if (special) {                                                                           \
            ZV_LHS_ESTIMATE_STEP(V, VI, (idx != skip1) & (idx != skip2) & (idx < rows))          \
        } else {                                                                                 \
            ZV_LHS_ESTIMATE_STEP(V, VI, all)                                                     \
        }                                                                                        \
    }                                                                                            \
    for (int l = 0; l < (W); ++l) {                                                              \
        acc.sum += vs[l];                                                                        \
        acc.mag += vm[l];                                                                        \
        if (!(smin[l] > 0.0) || pmin[l] < 1e-300 || pmax[l] > 1e300) acc.ok = false;             \
    }

#define ZV_LHS_ESTIMATE_SIGNATURE                                                                          \
    (const double* colk, double x1k, double x2k, const double* d1, const double* d2, const double* p1,    \
     const double* p2, std::size_t i1, std::size_t i2, std::size_t n, std::size_t r, std::size_t hi,      \
     EstimateSums& acc)

#define ZV_LHS_RECIPROCAL(x) (1.0 / (x))
std::size_t estimate_block2 ZV_LHS_ESTIMATE_SIGNATURE {
    typedef double V __attribute__((vector_size(16)));
    typedef long long VI __attribute__((vector_size(16)));
    ZV_LHS_ESTIMATE_BLOCK(V, VI, 2)
    return r;
}

#if defined(__x86_64__)
#define ZV_LHS_X86_DISPATCH 1
__attribute__((target("avx2"))) std::size_t estimate_block4 ZV_LHS_ESTIMATE_SIGNATURE {
    typedef double V __attribute__((vector_size(32)));
    typedef long long VI __attribute__((vector_size(32)));
    ZV_LHS_ESTIMATE_BLOCK(V, VI, 4)
    return r;
}

// 1 / x from the processor's 14-bit reciprocal and two Newton steps: a few
// units in the last place, far inside the estimate's bound, and much cheaper
// than a division of eight lanes.
__attribute__((target("avx512f"))) inline __m512d reciprocal8(__m512d x) {
    const __m512d one = _mm512_set1_pd(1.0);
    // The masked forms: the plain ones start from an undefined register,
    // which GCC 12 reports as uninitialized.
    __m512d y = _mm512_maskz_rcp14_pd(0xFF, x);
    y = _mm512_fmadd_pd(y, _mm512_fnmadd_pd(x, y, one), y);
    y = _mm512_fmadd_pd(y, _mm512_fnmadd_pd(x, y, one), y);
    return y;
}

#undef ZV_LHS_RECIPROCAL
#define ZV_LHS_RECIPROCAL(x) ((V)reciprocal8((__m512d)(x)))
__attribute__((target("avx512f"))) std::size_t estimate_block8 ZV_LHS_ESTIMATE_SIGNATURE {
    typedef double V __attribute__((vector_size(64)));
    typedef long long VI __attribute__((vector_size(64)));
    ZV_LHS_ESTIMATE_BLOCK(V, VI, 8)
    return r;
}
#undef ZV_LHS_RECIPROCAL
#define ZV_LHS_RECIPROCAL(x) (1.0 / (x))

int vector_level() {
    static const int level = __builtin_cpu_supports("avx512f") ? 8 : __builtin_cpu_supports("avx2") ? 4 : 2;
    return level;
}
#endif
#endif

// Distances of the point xi (c coordinates) to the points 0 .. count - 1
// of a design kept column by column (column j at col + j * stride), as
// euclidean computes each: squared differences added in column order from
// 0.0, each product rounded on its own, then the square root.  Several
// points at a time; count is a multiple of 8.
#if defined(ZV_LHS_VECTOR)
#if defined(__x86_64__) || defined(__i386__)
#define ZV_LHS_UNFUSED(v) __asm__("" : "+v"(v))
#elif defined(__aarch64__)
#define ZV_LHS_UNFUSED(v) __asm__("" : "+w"(v))
#else
#define ZV_LHS_UNFUSED(v) ((void)0)
#endif
// Four vectors of points at a time, so that their sums run side by side.
#define ZV_LHS_DISTANCE_STEP(V, W, S, R)                                             \
    {                                                                                \
        V v;                                                                         \
        std::memcpy(&v, col + j * stride + (R), sizeof v);                           \
        const V d = x - v;                                                           \
        V sq = d * d;                                                                \
        ZV_LHS_UNFUSED(sq);                                                          \
        S = S + sq;                                                                  \
    }
#define ZV_LHS_DISTANCE_BLOCK(V, W, SQRT)                                            \
    std::size_t r = 0;                                                               \
    for (; r + 4 * (W) <= count; r += 4 * (W)) {                                     \
        V s0 = {}, s1 = {}, s2 = {}, s3 = {};                                        \
        for (std::size_t j = 0; j < c; ++j) {                                        \
            const double x = xi[j];                                                  \
            ZV_LHS_DISTANCE_STEP(V, W, s0, r)                                        \
            ZV_LHS_DISTANCE_STEP(V, W, s1, r + (W))                                  \
            ZV_LHS_DISTANCE_STEP(V, W, s2, r + 2 * (W))                              \
            ZV_LHS_DISTANCE_STEP(V, W, s3, r + 3 * (W))                              \
        }                                                                            \
        s0 = SQRT(s0);                                                               \
        s1 = SQRT(s1);                                                               \
        s2 = SQRT(s2);                                                               \
        s3 = SQRT(s3);                                                               \
        std::memcpy(out + r, &s0, sizeof s0);                                        \
        std::memcpy(out + r + (W), &s1, sizeof s1);                                  \
        std::memcpy(out + r + 2 * (W), &s2, sizeof s2);                              \
        std::memcpy(out + r + 3 * (W), &s3, sizeof s3);                              \
    }                                                                                \
    for (; r < count; r += (W)) {                                                    \
        V s0 = {};                                                                   \
        for (std::size_t j = 0; j < c; ++j) {                                        \
            const double x = xi[j];                                                  \
            ZV_LHS_DISTANCE_STEP(V, W, s0, r)                                        \
        }                                                                            \
        s0 = SQRT(s0);                                                               \
        std::memcpy(out + r, &s0, sizeof s0);                                        \
    }

#define ZV_LHS_DISTANCE_SIGNATURE \
    (const double* xi, const double* col, std::size_t stride, std::size_t c, std::size_t count, double* out)

// The square root of each lane (correctly rounded, as std::sqrt).
#if defined(__x86_64__) || defined(__i386__)
#define ZV_LHS_SQRT2(v) ((V)_mm_sqrt_pd((__m128d)(v)))
#else
#define ZV_LHS_SQRT2(v) zv_lhs_sqrt_lanes(v)
template <class V>
inline V zv_lhs_sqrt_lanes(V v) {
    for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) v[l] = std::sqrt(v[l]);
    return v;
}
#endif
void distance_block2 ZV_LHS_DISTANCE_SIGNATURE {
    typedef double V __attribute__((vector_size(16)));
    ZV_LHS_DISTANCE_BLOCK(V, 2, ZV_LHS_SQRT2)
}
#if defined(ZV_LHS_X86_DISPATCH)
#define ZV_LHS_SQRT4(v) ((V)_mm256_sqrt_pd((__m256d)(v)))
__attribute__((target("avx2"))) void distance_block4 ZV_LHS_DISTANCE_SIGNATURE {
    typedef double V __attribute__((vector_size(32)));
    ZV_LHS_DISTANCE_BLOCK(V, 4, ZV_LHS_SQRT4)
}
#define ZV_LHS_SQRT8(v) ((V)_mm512_maskz_sqrt_pd(0xFF, (__m512d)(v)))  // masked: see reciprocal8
__attribute__((target("avx512f"))) void distance_block8 ZV_LHS_DISTANCE_SIGNATURE {
    typedef double V __attribute__((vector_size(64)));
    ZV_LHS_DISTANCE_BLOCK(V, 8, ZV_LHS_SQRT8)
}
#endif
#endif

void distances(const double* xi, const double* col, std::size_t stride, std::size_t c, std::size_t count,
               double* out) {
#if defined(ZV_LHS_VECTOR)
#if defined(ZV_LHS_X86_DISPATCH)
    const int level = vector_level();
    if (level == 8) return distance_block8(xi, col, stride, c, count, out);
    if (level == 4) return distance_block4(xi, col, stride, c, count, out);
#endif
    distance_block2(xi, col, stride, c, count, out);
#else
    for (std::size_t r = 0; r < count; ++r) {
        double s = 0.0;
        for (std::size_t j = 0; j < c; ++j) {
            const double d = xi[j] - col[j * stride + r];
            s += d * d;
        }
        out[r] = std::sqrt(s);
    }
#endif
}

// The distances after an exchange, as the exact update forms them: with
// a = x1k - xk[t] and b = x2k - xk[t], q1[t] = sqrt((d1[t]^2 + b^2) - a^2)
// and q2[t] = sqrt((d2[t]^2 - b^2) + a^2), every product rounded on its own.
// Whole vectors first, the rest one by one (the same operations).
#if defined(ZV_LHS_VECTOR)
#define ZV_LHS_MOVED_BLOCK(V, W, SQRT)                                                   \
    for (; t + (W) <= m; t += (W)) {                                                     \
        V a, b, e1, e2;                                                                  \
        std::memcpy(&a, xk + t, sizeof a);                                               \
        std::memcpy(&e1, d1 + t, sizeof e1);                                             \
        std::memcpy(&e2, d2 + t, sizeof e2);                                             \
        b = x2k - a;                                                                     \
        a = x1k - a;                                                                     \
        V aa = a * a, bb = b * b, s1 = e1 * e1, s2 = e2 * e2;                            \
        ZV_LHS_UNFUSED(aa);                                                              \
        ZV_LHS_UNFUSED(bb);                                                              \
        ZV_LHS_UNFUSED(s1);                                                              \
        ZV_LHS_UNFUSED(s2);                                                              \
        V r1 = SQRT((s1 + bb) - aa), r2 = SQRT((s2 - bb) + aa);                          \
        std::memcpy(q1 + t, &r1, sizeof r1);                                             \
        std::memcpy(q2 + t, &r2, sizeof r2);                                             \
    }
#define ZV_LHS_MOVED_SIGNATURE                                                                      \
    (const double* d1, const double* d2, const double* xk, double x1k, double x2k, std::size_t t,   \
     std::size_t m, double* q1, double* q2)
std::size_t moved_block2 ZV_LHS_MOVED_SIGNATURE {
    typedef double V __attribute__((vector_size(16)));
    ZV_LHS_MOVED_BLOCK(V, 2, ZV_LHS_SQRT2)
    return t;
}
#if defined(ZV_LHS_X86_DISPATCH)
__attribute__((target("avx2"))) std::size_t moved_block4 ZV_LHS_MOVED_SIGNATURE {
    typedef double V __attribute__((vector_size(32)));
    ZV_LHS_MOVED_BLOCK(V, 4, ZV_LHS_SQRT4)
    return t;
}
__attribute__((target("avx512f"))) std::size_t moved_block8 ZV_LHS_MOVED_SIGNATURE {
    typedef double V __attribute__((vector_size(64)));
    ZV_LHS_MOVED_BLOCK(V, 8, ZV_LHS_SQRT8)
    return t;
}
#endif
#endif

void moved_distances(const double* d1, const double* d2, const double* xk, double x1k, double x2k, std::size_t m,
                     double* q1, double* q2) {
    std::size_t t = 0;
#if defined(ZV_LHS_VECTOR)
#if defined(ZV_LHS_X86_DISPATCH)
    const int level = vector_level();
    if (level == 8) t = moved_block8(d1, d2, xk, x1k, x2k, t, m, q1, q2);
    else if (level == 4) t = moved_block4(d1, d2, xk, x1k, x2k, t, m, q1, q2);
#endif
    t = moved_block2(d1, d2, xk, x1k, x2k, t, m, q1, q2);
#endif
    for (; t < m; ++t) {
        const double a = x1k - xk[t], b = x2k - xk[t];
        const double aa = a * a, bb = b * b;
        q1[t] = std::sqrt((d1[t] * d1[t] + bb) - aa);
        q2[t] = std::sqrt((d2[t] * d2[t] - bb) + aa);
    }
}

// Rows 0 .. n - 1 except i1 and i2.  The arrays run on to `padded` entries
// (a multiple of the widest vector), finite past n, so that whole vectors
// cover every row.
void estimate_rows(const double* colk, double x1k, double x2k, const double* d1, const double* d2, const double* p1,
                   const double* p2, std::size_t i1, std::size_t i2, std::size_t n, std::size_t padded, unsigned h,
                   EstimateSums& acc) {
    std::size_t r = 0;
    std::size_t hi = n;
#if defined(ZV_LHS_VECTOR)
    if (h == 5) {
        hi = padded;
#if defined(ZV_LHS_X86_DISPATCH)
        const int level = vector_level();
        if (level == 8) r = estimate_block8(colk, x1k, x2k, d1, d2, p1, p2, i1, i2, n, r, hi, acc);
        else if (level == 4) r = estimate_block4(colk, x1k, x2k, d1, d2, p1, p2, i1, i2, n, r, hi, acc);
#endif
        r = estimate_block2(colk, x1k, x2k, d1, d2, p1, p2, i1, i2, n, r, hi, acc);
        hi = n;
    }
#else
    (void)padded;
#endif
    for (; r < hi; ++r) {
        if (r == i1 || r == i2) continue;
        const double a = x1k - colk[r], b = x2k - colk[r];
        const double aa = a * a, bb = b * b;
        const double s1 = (d1[r] * d1[r] + bb) - aa;
        const double s2 = (d2[r] * d2[r] - bb) + aa;
        if (!(s1 > 0.0 && s2 > 0.0)) acc.ok = false;
        const double h1 = ipow(s1, h), h2 = ipow(s2, h);
        const double prod = h1 * h2;
        if (!(prod >= 1e-300 && prod <= 1e300)) acc.ok = false;
        const double inv = 1.0 / prod;
        const double q1 = h2 * inv, q2 = h1 * inv;
        acc.sum += ((q1 - p1[r]) + q2) - p2[r];
        acc.mag += ((q1 + p1[r]) + q2) + p2[r];
    }
}

// What the search's loops count per item (see binding/zv_stop.h): a power
// from NumPy's loop, a squared distance's estimate.
constexpr std::uint64_t kPowUnits = 64;
constexpr std::uint64_t kEstimateUnits = 16;

// Work space for the incremental update.  With `cached`, the distances of
// every pair of rows of the working design and their powers are kept, so a
// trial computes only the two moved distance rows and their powers; both
// caches hold exactly what cdist and `** -p` give for the working design.
// Their rows (and the column-by-column copy of the design the search keeps)
// run on to `padded` entries, a multiple of the widest vector, with finite
// values past the last row.  Every method counts its work on `stop` (may be
// null) and returns at once when it says stop, its results then
// meaningless.
struct Transfer {
    std::size_t n, c, padded;
    double p, inv_p;
    const Power* pw;
    bool cached = false;
    Offsets off = Offsets::Double;
    StopCheck* stop = nullptr;
    std::vector<double> dist, dpow;                  // n x padded, used when cached
    std::vector<double> dist1, dist2, p1, p2, q, t;  // length n - 2 (q: 2(n - 2))
    std::vector<double> fresh;                       // two rows of distances, then their powers
    std::vector<double> wide;                        // two rows of moved distances, then their powers

    Transfer(std::size_t n_, std::size_t c_, double p_, double inv_p_, const Power& pw_, bool cache,
             Offsets off_ = Offsets::Double)
        : n(n_), c(c_), padded((n_ + 7) / 8 * 8), p(p_), inv_p(inv_p_), pw(&pw_), cached(cache), off(off_) {
        const std::size_t m = n >= 2 ? n - 2 : 0;
        dist1.resize(m);
        dist2.resize(m);
        p1.resize(m);
        p2.resize(m);
        q.resize(2 * m);
        t.resize(m);
        if (cached) {
            dist.assign(n * padded, 1.0);
            dpow.assign(n * padded, 1.0);
            fresh.assign(2 * padded, 1.0);
            wide.assign(2 * padded, 1.0);
        }
    }

    // Rows i1 and i2 of both caches (and their columns) after the design
    // changed in those rows; `colx` is the design column by column (stride
    // `padded`).  Both rows' distances are computed several points at a
    // time, and their powers in one pass.
    void refresh_rows(const double* x, const double* colx, std::size_t i1, std::size_t i2) {
        double* f1 = fresh.data();
        double* f2 = f1 + padded;
        if (!distance_row(x + i1 * c, colx, f1) || !distance_row(x + i2 * c, colx, f2)) return;
        // Finite placeholders on the diagonals and past the last row: the
        // estimates read them and mask them out; nothing else reads them.
        f1[i1] = 1.0;
        f2[i2] = 1.0;
        for (std::size_t r = n; r < padded; ++r) f1[r] = f2[r] = 1.0;
        for (std::size_t r = 0; r < n; ++r) {
            dist[r * padded + i1] = f1[r];
            dist[r * padded + i2] = f2[r];
        }
        std::memcpy(&dist[i1 * padded], f1, padded * sizeof(double));
        std::memcpy(&dist[i2 * padded], f2, padded * sizeof(double));
        // The pair (i1, i2) itself: both rows moved, so both rows of the
        // caches hold it, computed from the same coordinates.
        if (tick(stop, kPowUnits * 2 * padded)) return;
        pw->apply(f1, -p, f1, 2 * padded);
        f1[i1] = 1.0;
        f2[i2] = 1.0;
        for (std::size_t r = 0; r < n; ++r) {
            dpow[r * padded + i1] = f1[r];
            dpow[r * padded + i2] = f2[r];
        }
        std::memcpy(&dpow[i1 * padded], f1, padded * sizeof(double));
        std::memcpy(&dpow[i2 * padded], f2, padded * sizeof(double));
    }

    // The distances of the point xi to every point (to `padded`), a run of
    // points at a time: each point's sum is its own, so the runs give what
    // one pass gives.  False when stopped.
    bool distance_row(const double* xi, const double* colx, double* out) const {
        const std::uint64_t per_point = 3 * c + 1;
        const std::size_t run = std::max<std::size_t>(8, (std::size_t{1} << 16) / per_point / 8 * 8);
        for (std::size_t r = 0; r < padded; r += run) {
            const std::size_t len = std::min(run, padded - r);
            if (tick(stop, len * per_point)) return false;
            distances(xi, colx + r, padded, c, len, out + r);
        }
        return true;
    }

    // n^2/2 distances over c columns: seconds for wide designs, so counted
    // by runs of pairs.  False when stopped.
    bool refresh_all(const double* x) {
        if (!cached) return true;
        const std::uint64_t per_pair = 3 * c + 2;
        const std::size_t run = std::max<std::size_t>(1, (std::size_t{1} << 16) / per_pair);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t r = i + 1; r < n;) {
                const std::size_t end = std::min(n, r + run);
                if (tick(stop, (end - r) * per_pair)) return false;
                for (; r < end; ++r) {
                    const double d = euclidean(x + i * c, x + r * c, c);
                    dist[i * padded + r] = d;
                    dist[r * padded + i] = d;
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) dist[i * padded + i] = 1.0;
        // Row by row: the power loop is elementwise, so the rows get what
        // one pass over the whole cache gives.
        for (std::size_t i = 0; i < n; ++i) {
            if (tick(stop, kPowUnits * padded)) return false;
            pw->apply(&dist[i * padded], -p, &dpow[i * padded], padded);
        }
        for (std::size_t i = 0; i < n; ++i) dpow[i * padded + i] = 1.0;
        return true;
    }

    // out = xs ** -p a piece at a time (elementwise, so the pieces give what
    // one pass gives).  False when stopped.
    bool powers(const double* xs, double* out, std::size_t count) const {
        constexpr std::size_t piece = std::size_t{1} << 14;
        for (std::size_t i = 0; i < count; i += piece) {
            const std::size_t len = std::min(piece, count - i);
            if (tick(stop, kPowUnits * len)) return false;
            pw->apply(xs + i, -p, out + i, len);
        }
        return true;
    }

    // phi_p after the exchange, from phi_pow = phi ** p.  With the caches,
    // `colk` is column k of the working design (to `padded` entries).
    double value(const double* x, std::size_t k, Exchange e, double phi_pow, const double* colk = nullptr) {
        const std::size_t m = n - 2;
        const double* x1 = x + e.i1 * c;
        const double* x2 = x + e.i2 * c;
        if (cached && off == Offsets::Double && colk) {
            // The moved distances and their powers straight from the cache
            // rows, whole vectors at a time (rows i1 and i2 and the padding
            // give values that are then left out); the terms in row order.
            double* q1 = wide.data();
            double* q2 = q1 + padded;
            // At most kCacheRows rows: one count for the whole trial.
            if (tick(stop, (kPowUnits + 8) * 2 * padded)) return 0.0;
            moved_distances(&dist[e.i1 * padded], &dist[e.i2 * padded], colk, colk[e.i1], colk[e.i2], padded, q1,
                            q2);
            pw->apply(q1, -p, q1, 2 * padded);
            const double* w1 = &dpow[e.i1 * padded];
            const double* w2 = &dpow[e.i2 * padded];
            std::size_t t_i = 0;
            for (std::size_t r = 0; r < n; ++r) {
                if (r == e.i1 || r == e.i2) continue;
                t[t_i++] = ((q1[r] - w1[r]) + q2[r]) - w2[r];
            }
            const double S = nparith::pairwise_sum(t.data(), m);
            return std::pow(phi_pow + S, inv_p);
        }
        // Without the caches a trial measures 2n distances over c columns:
        // counted by runs of rows, as one trial of a large design is long.
        const std::uint64_t per_row = cached ? 16 : 6 * c + 16;
        const std::size_t run = std::max<std::size_t>(1, (std::size_t{1} << 16) / per_row);
        std::size_t t_i = 0;
        for (std::size_t r0 = 0; r0 < n; r0 += run) {
            const std::size_t r1 = std::min(n, r0 + run);
            if (tick(stop, (r1 - r0) * per_row)) return 0.0;
            for (std::size_t r = r0; r < r1; ++r) {
                if (r == e.i1 || r == e.i2) continue;
                const double* xr = x + r * c;
                double d1, d2;
                if (cached) {
                    d1 = dist[e.i1 * padded + r];
                    d2 = dist[e.i2 * padded + r];
                    p1[t_i] = dpow[e.i1 * padded + r];
                    p2[t_i] = dpow[e.i2 * padded + r];
                } else {
                    d1 = euclidean(x1, xr, c);
                    d2 = euclidean(x2, xr, c);
                }
                dist1[t_i] = d1;
                dist2[t_i] = d2;
                double a = x1[k] - xr[k];
                double b = x2[k] - xr[k];
                double aa, bb;
                if (off == Offsets::Double) {
                    aa = a * a;
                    bb = b * b;
                } else {
                    a = round_to(off, a);
                    b = round_to(off, b);
                    aa = round_to(off, a * a);
                    bb = round_to(off, b * b);
                }
                q[t_i] = std::sqrt((d1 * d1 + bb) - aa);
                q[m + t_i] = std::sqrt((d2 * d2 - bb) + aa);
                ++t_i;
            }
        }
        if (!cached && (!powers(dist1.data(), p1.data(), m) || !powers(dist2.data(), p2.data(), m))) return 0.0;
        return finish(m, phi_pow);
    }

    // The powers of the moved distances q, the terms and their sum.
    double finish(std::size_t m, double phi_pow) {
        if (!powers(q.data(), q.data(), 2 * m) || tick(stop, 4 * m)) return 0.0;
        for (std::size_t i = 0; i < m; ++i) t[i] = ((q[i] - p1[i]) + q[m + i]) - p2[i];
        const double S = nparith::pairwise_sum(t.data(), m, stop);
        return std::pow(phi_pow + S, inv_p);
    }

    // A cheap estimate of the sum S of `value` for an even integer p (only
    // with the caches), and a bound on how far the exact S can lie from it.
    // d^-p is taken as s^-(p/2) from the squared distance s by products and
    // one division shared by both rows.  `colk` is column k of the working
    // design, stored contiguously (to `padded` entries).  Returns false when
    // the estimate is unusable (a squared distance that is not positive, an
    // overflow); the caller then evaluates every trial exactly.
    bool estimate(const double* colk, Exchange e, double& S, double& bound) const {
        const std::size_t m = n - 2;
        const unsigned h = static_cast<unsigned>(p) / 2;
        const double x1k = colk[e.i1], x2k = colk[e.i2];
        const double* d1 = &dist[e.i1 * padded];
        const double* d2 = &dist[e.i2 * padded];
        const double* p1 = &dpow[e.i1 * padded];
        const double* p2 = &dpow[e.i2 * padded];
        EstimateSums acc;
        estimate_rows(colk, x1k, x2k, d1, d2, p1, p2, e.i1, e.i2, n, padded, h, acc);
        S = acc.sum;
        // Per term: the power loop and sqrt against the products (a few ulp
        // each, 1e-14 is ample); the roundings of both summations grow with
        // the number of terms.
        bound = (1.6e-14 + static_cast<double>(m + 8) * 4.5e-16) * acc.mag * 1.01;
        return acc.ok && std::isfinite(acc.sum) && std::isfinite(acc.mag);
    }
};

// Above this many rows the n x n caches would cost more memory than they save
// time; the distances are then recomputed per trial.
constexpr std::size_t kCacheRows = 2000;

// Trials per count of the check in a step's loops (an estimate of kCacheRows
// rows each: a few milliseconds a run).
constexpr std::size_t kTrialRun = 256;

}  // namespace

double transfer_value(const double* x, std::size_t n, std::size_t c, std::size_t k, Exchange e, double phi,
                      double p, double inv_p, const Power& pw, Offsets offsets, StopCheck* stop) {
    Transfer tr(n, c, p, inv_p, pw, false, offsets);
    tr.stop = stop;
    return tr.value(x, k, e, std::pow(phi, p));
}

void optimize_exact_se(const double* x0, std::size_t n, std::size_t c, const unsigned char* fixed, bitgen_t* bg,
                       const Power& pw, const SearchSettings& s, double phi0, SearchResult& out) {
    out.improved = false;
    out.interrupted = false;
    out.phip.assign(1, phi0);
    out.threshold.clear();
    out.accept.clear();
    out.rule.clear();
    if (s.outer_loop <= 0) return;
    // Every part of the search counts its work on one check, which asks the
    // caller once a budget of it is spent: the start-up (copies, the n^2/2
    // cached distances), each step's draws, estimates and exact values, and
    // the work inside one long trial.  Whatever returns early, the result
    // says whether the check stopped it.
    StopCheck stop(s.interrupted, s.context);
    struct Report {
        SearchResult& out;
        const StopCheck& stop;
        ~Report() { out.interrupted = stop.stopped(); }
    } report{out, stop};

    Transfer tr(n, c, s.p, s.inv_p, pw, n <= kCacheRows, s.offsets);
    tr.stop = &stop;
    // The working design row by row, and again column by column (each
    // column padded) for the estimates and the distance rows.
    const std::size_t stride = tr.padded;
    std::vector<double> X;
    X.reserve(n * c);
    std::vector<double> colX(stride * c, 0.0);
    const std::size_t row_run = std::max<std::size_t>(1, (std::size_t{1} << 16) / (c + 1));
    for (std::size_t r0 = 0; r0 < n; r0 += row_run) {
        const std::size_t r1 = std::min(n, r0 + row_run);
        if (stop.tick((r1 - r0) * (4 * c + 1))) return;
        X.insert(X.end(), x0 + r0 * c, x0 + r1 * c);
        for (std::size_t r = r0; r < r1; ++r)
            for (std::size_t j = 0; j < c; ++j) colX[j * stride + r] = X[r * c + j];
    }
    if (!tr.refresh_all(X.data())) return;

    double T = s.t0;
    double working = phi0;
    double best = phi0;
    // The trials of one step and their estimates, each written before it is
    // read (no step runs without inner steps, whatever jj is).
    const std::size_t jj = s.inner_loop > 0 ? static_cast<std::size_t>(s.jj) : 0;
    std::unique_ptr<Exchange[]> trials(new Exchange[jj]);
    std::unique_ptr<double[]> est(new double[jj]), bnd(new double[jj]);
    // The estimates serve even integer exponents with p/2 products on float64
    // offsets; other exponents, narrower offsets (whose rounding the bound
    // does not cover) and designs too large for the caches take every trial
    // exactly.
    const bool screen = tr.cached && s.offsets == Offsets::Double && s.p >= 2.0 && s.p <= 64.0 && s.p == std::floor(s.p) &&
                        static_cast<int64_t>(s.p) % 2 == 0 && n >= 3;

    for (int64_t o = 0; o < s.outer_loop; ++o) {
        // An iteration without inner steps (inner_loop not positive) still
        // updates the threshold with the interpreter lock taken back.
        if (stop.tick(1024)) return;
        const double old_best = best;
        int64_t accepted = 0, improved = 0;
        for (int64_t i = 0; i < s.inner_loop; ++i) {
            const std::size_t k = static_cast<std::size_t>((i + 1) % static_cast<int64_t>(c));
            const double* colk = &colX[k * stride];
            // Every trial starts from the working design, so its value comes
            // from the incremental formula without copying the design.
            const double phi_pow = std::pow(working, s.p);
            // The step's loops over its trials count their work a run of
            // trials at a time (a step may hold millions of trials).
            for (std::size_t j0 = 0; j0 < jj; j0 += kTrialRun) {
                const std::size_t j1 = std::min(jj, j0 + kTrialRun);
                if (stop.tick(2 * kDrawUnits * (j1 - j0))) return;
                for (std::size_t j = j0; j < j1; ++j) trials[j] = draw_exchange(bg, n, fixed, &stop);
            }
            if (stop.stopped()) return;

            // Which trials need their exact value: all of them, unless the
            // estimates show that some cannot be (or tie with) the smallest
            // (the earliest smallest estimate, jmin).
            bool screened = screen && std::isfinite(phi_pow);
            std::size_t jmin = 0;
            for (std::size_t j0 = 0; j0 < jj && screened; j0 += kTrialRun) {
                const std::size_t j1 = std::min(jj, j0 + kTrialRun);
                if (stop.tick(kEstimateUnits * n * (j1 - j0))) return;
                for (std::size_t j = j0; j < j1 && screened; ++j) {
                    screened = tr.estimate(colk, trials[j], est[j], bnd[j]);
                    if (est[j] < est[jmin]) jmin = j;
                }
            }
            double limit = 0.0;
            if (screened) {
                // Values within a few ulp of each other after phi_pow + S and
                // the root may tie; keep those too, so the earliest wins as
                // numpy.argmin would pick it.
                const double tie = 1e-15 * (std::fabs(s.p) + 4.0) * (std::fabs(phi_pow) + std::fabs(est[jmin]));
                limit = est[jmin] + bnd[jmin] + tie;
            }

            std::size_t idx = 0;
            double trial_value = 0.0;
            bool have_value = false, have_nan = false;
            for (std::size_t j = 0; j < jj && !have_nan; ++j) {
                // Each exact value counts its own work; the trials passed
                // over count a run at a time.
                if (j % kTrialRun == 0 && stop.tick(kTrialRun)) return;
                if (screened && !(est[j] - bnd[j] <= limit)) continue;
                const double v = tr.value(X.data(), k, trials[j], phi_pow, colk);
                if (stop.stopped()) return;
                // numpy.argmin: the first smallest value, or the first NaN.
                if (!have_value || std::isnan(v) || v < trial_value) {
                    idx = j;
                    trial_value = v;
                    have_value = true;
                    have_nan = std::isnan(v);
                }
            }
            // The acceptance draw comes from the same generator as the
            // exchanges: one generator is derived per run and serves both, so
            // the stream interleaves jj exchanges and one uniform per step.
            const double u = rnd::next_double(bg);
            if (trial_value - working <= T * u) {
                working = trial_value;
                ++accepted;
                const Exchange e = trials[idx];
                std::swap(X[e.i1 * c + k], X[e.i2 * c + k]);
                std::swap(colX[k * stride + e.i1], colX[k * stride + e.i2]);
                if (tr.cached) tr.refresh_rows(X.data(), colX.data(), e.i1, e.i2);
                if (stop.stopped()) return;
                if (working < best) {
                    if (stop.tick(n * c)) return;
                    out.best = X;
                    out.improved = true;
                    best = working;
                    ++improved;
                }
            }
            out.phip.push_back(best);
            if (stop.ask()) return;
        }
        const double pa = static_cast<double>(accepted) / static_cast<double>(s.inner_loop);
        const double pi = static_cast<double>(improved) / static_cast<double>(s.inner_loop);
        out.threshold.push_back(T);
        out.accept.push_back(pa);
        // 0: T kept; 1: 0.8 T; 2: T / 0.8; 3: T / 0.7; 4: 0.9 T.
        int rule;
        if (best - old_best < s.tol) {
            if (pa >= 0.1 && pi < pa) {
                T = 0.8 * T;
                rule = 1;
            } else if (pa >= 0.1 && pi == pa) {
                rule = 0;
            } else {
                T = T / 0.8;
                rule = 2;
            }
        } else {
            if (pa <= 0.1) {
                T = T / 0.7;
                rule = 3;
            } else {
                T = 0.9 * T;
                rule = 4;
            }
        }
        out.rule.push_back(rule);
        if (s.next_threshold) T = s.next_threshold(s.threshold_context, rule, T);
    }
}

// ---------------------------------------------------------------------------
// Smallest pairwise distance
// ---------------------------------------------------------------------------
//
// np.sum(D**2, axis=1) adds each row of squares as nparith::pairwise_sum adds
// a run: fewer than 8 terms one after another; up to 128 terms (a leaf) in 8
// partial sums (terms k, k + 8, k + 16, ... in the k-th) joined as a tree,
// then the terms past the last multiple of 8 one after another; longer runs
// in halves cut at a multiple of 8.  Each pair's sum below takes exactly that
// order; the speed comes from working on many pairs at once, side by side in
// the lanes of vectors.  The square root is correctly rounded and never
// decreasing, so the smallest distance is the root of the smallest sum: one
// root in all.
//
// Rows of at most 128 columns: one pair per lane.  The later rows are copied
// a tile at a time into panels of kPanel rows kept column by column (lane l
// of column j is coordinate j of the panel's l-th row), and each row of a
// block of earlier rows is compared with the whole tile while it is in the
// first-level cache.
//
// Longer rows: no copy.  A leaf's 8 partial sums are 8 adjacent columns, so
// one pair's partial sums sit side by side in 8 lanes, and a few pairs (one
// row against the next few rows) run side by side.

namespace {

constexpr std::size_t kPanel = 16;
constexpr std::size_t kSumLeaf = 128;                      // NumPy's longest run added straight
constexpr std::size_t kTileValues = std::size_t{1} << 11;  // a tile of panels: 16 KiB
constexpr std::size_t kBlockRows = 512;                    // earlier rows per pass over the tiles
constexpr std::size_t kLongBlockValues = std::size_t{1} << 14;  // longer rows: 128 KiB blocks (4 rows or more)

#if defined(__GNUC__)
#define ZV_LHS_INLINE inline __attribute__((always_inline))
// Loops over partial sums or vectors, written out whole so that every sum
// stays in a register.
#define ZV_LHS_UNROLL _Pragma("GCC unroll 16")
#else
#define ZV_LHS_INLINE inline
#define ZV_LHS_UNROLL
#endif

// Vectors are passed by reference only: by value, their calling convention
// would depend on the instruction set the caller is compiled for.

template <class V>
ZV_LHS_INLINE void load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}

// s = d^2 lane by lane, a square that no addition after it absorbs (see
// ZV_LHS_UNFUSED).
template <class V>
ZV_LHS_INLINE void square(V& s, const V& d) {
    s = d * d;
#if defined(ZV_LHS_UNFUSED)
    ZV_LHS_UNFUSED(s);
#endif
}

// s = (lanes - x)^2 with x the same in every lane.
template <class V>
ZV_LHS_INLINE void square_diff(V& s, const double* lanes, double x) {
    V v;
    load(v, lanes);
    square(s, V(v - x));
}

// acc += (lanes - x)^2.
template <class V>
ZV_LHS_INLINE void add_square(V& acc, const double* lanes, double x) {
    V s;
    square_diff(s, lanes, x);
    acc = acc + s;
}

// NumPy's 8 partial sums joined as a tree (lane by lane).
template <class T>
ZV_LHS_INLINE void join8(T& out, const T* r) {
    out = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
}

// One pair per lane: the sum of the squared differences of columns [0, c)
// (c at most kSumLeaf) of the lanes at p against the coordinates x, column j
// of the lanes at p + j * kPanel.
template <class V>
ZV_LHS_INLINE void leaf_sum(V& res, const double* p, const double* x, std::size_t c) {
    // NumPy's leaf starts from -0.0, and -0.0 + s is s for every square s.
    if (c < 8) {
        square_diff(res, p, x[0]);
        for (std::size_t j = 1; j < c; ++j) add_square(res, p + j * kPanel, x[j]);
        return;
    }
    V r[8];
    ZV_LHS_UNROLL
    for (std::size_t k = 0; k < 8; ++k) square_diff(r[k], p + k * kPanel, x[k]);
    std::size_t j = 8;
    for (; j + 8 <= c; j += 8) {
        ZV_LHS_UNROLL
        for (std::size_t k = 0; k < 8; ++k) add_square(r[k], p + (j + k) * kPanel, x[j + k]);
    }
    join8(res, r);
    for (; j < c; ++j) add_square(res, p + j * kPanel, x[j]);
}

// The sums of one panel's lanes against the row x.  C is the column count
// when it is below 8 (each lane's terms one after another, the panel's
// vectors side by side), or 0.
template <class V, std::size_t C>
ZV_LHS_INLINE void panel_sums(const double* panel, const double* x, std::size_t c, V* out) {
    constexpr std::size_t W = sizeof(V) / sizeof(double), U = kPanel / W;
    if (C > 0) {
        ZV_LHS_UNROLL
        for (std::size_t u = 0; u < U; ++u) square_diff(out[u], panel + u * W, x[0]);
        ZV_LHS_UNROLL
        for (std::size_t j = 1; j < C; ++j) {
            ZV_LHS_UNROLL
            for (std::size_t u = 0; u < U; ++u) add_square(out[u], panel + j * kPanel + u * W, x[j]);
        }
    } else {
        for (std::size_t u = 0; u < U; ++u) leaf_sum(out[u], panel + u * W, x, c);
    }
}

// The design and how its pairs are cut up (see PairTiling).
struct Scan {
    const double* H;
    std::size_t n, c;
    std::size_t tile_rows, block_rows;
    std::vector<double>* panels;  // one tile (rows of at most kSumLeaf)
    const std::vector<std::size_t>* leaves;  // longer rows: NumPy's halving (see plan_halves)
    StopCheck* stop;
};

// The smallest sum of rows i0 .. i1 - 1 against the later ones among the
// `rows` rows from r0 on, held in `count` panels (+inf past the last row);
// +inf without any.  Once the check says stop, meaningless.
template <class V, std::size_t C>
ZV_LHS_INLINE double tile_min(const Scan& s, const double* panels, std::size_t r0, std::size_t rows,
                              std::size_t count, std::size_t i0, std::size_t i1) {
    constexpr std::size_t W = sizeof(V) / sizeof(double), U = kPanel / W;
    const std::size_t c = C > 0 ? C : s.c;
    const double inf = std::numeric_limits<double>::infinity();
    // One running minimum per vector of a panel: independent of each other.
    V best[U];
    ZV_LHS_UNROLL
    for (std::size_t u = 0; u < U; ++u) best[u] = V{} + inf;
    double low = inf;
    const std::uint64_t per_pair = 2 * c + 1;
    for (std::size_t i = i0; i < i1 && i + 1 < r0 + rows; ++i) {
        const double* x = s.H + i * c;
        const std::size_t first = i + 1 > r0 ? i + 1 - r0 : 0;  // its first later row in the tile
        if (tick(s.stop, (rows - first) * per_pair)) return inf;
        std::size_t p = first / kPanel;
        if (first % kPanel != 0) {
            // The panel that holds row i itself or earlier rows: only its
            // lanes from `first` on.
            V sum[U];
            panel_sums<V, C>(panels + p * c * kPanel, x, c, sum);
            double v[kPanel];
            std::memcpy(v, sum, sizeof v);
            for (std::size_t l = first % kPanel; l < kPanel; ++l) low = v[l] < low ? v[l] : low;
            ++p;
        }
        for (; p < count; ++p) {
            V sum[U];
            panel_sums<V, C>(panels + p * c * kPanel, x, c, sum);
            ZV_LHS_UNROLL
            for (std::size_t u = 0; u < U; ++u) best[u] = sum[u] < best[u] ? sum[u] : best[u];
        }
    }
    for (std::size_t u = 0; u < U; ++u) {
        double v[W];
        std::memcpy(v, &best[u], sizeof v);
        for (std::size_t l = 0; l < W; ++l) low = v[l] < low ? v[l] : low;
    }
    return low;
}

// Rows of at most kSumLeaf columns, tile by tile.  Few columns get a loop of
// their own each, unrolled by the compiler.
template <class V, std::size_t C>
ZV_LHS_INLINE double tiled_min(const Scan& s) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::size_t n = s.n, c = s.c;
    double* panels = s.panels->data();
    double low = inf;
    for (std::size_t b0 = 0; b0 + 1 < n; b0 += s.block_rows) {
        const std::size_t b1 = std::min(n, b0 + s.block_rows);
        // The tiles from the block's second row on: every row of the block
        // meets its later rows.
        for (std::size_t r0 = b0 + 1; r0 < n; r0 += s.tile_rows) {
            const std::size_t r1 = std::min(n, r0 + s.tile_rows);
            const std::size_t count = (r1 - r0 + kPanel - 1) / kPanel;
            if (tick(s.stop, 2 * count * kPanel * c)) return inf;
            for (std::size_t r = r0; r < r0 + count * kPanel; ++r) {
                double* lane = panels + (r - r0) / kPanel * c * kPanel + (r - r0) % kPanel;
                for (std::size_t j = 0; j < c; ++j) lane[j * kPanel] = r < r1 ? s.H[r * c + j] : inf;
            }
            const double m = tile_min<V, C>(s, panels, r0, r1 - r0, count, b0, b1);
            if (s.stop && s.stop->stopped()) return inf;
            if (m < low) low = m;
        }
    }
    return low;
}

// Longer rows: the sums of row a against the G rows b[0 .. G - 1] over one
// leaf of `len` columns (8 to kSumLeaf), into res[0 .. G - 1].  K vectors hold
// a pair's 8 partial sums.
template <class V, std::size_t G>
ZV_LHS_INLINE void long_leaf(double* res, const double* a, const double* const* b, std::size_t len) {
    constexpr std::size_t W = sizeof(V) / sizeof(double), K = 8 / W;
    V acc[G][K];
    ZV_LHS_UNROLL
    for (std::size_t k = 0; k < K; ++k) {
        V va;
        load(va, a + k * W);
        ZV_LHS_UNROLL
        for (std::size_t g = 0; g < G; ++g) {
            V vb;
            load(vb, b[g] + k * W);
            square(acc[g][k], V(vb - va));
        }
    }
    std::size_t j = 8;
    for (; j + 8 <= len; j += 8) {
        ZV_LHS_UNROLL
        for (std::size_t k = 0; k < K; ++k) {
            V va;
            load(va, a + j + k * W);
            ZV_LHS_UNROLL
            for (std::size_t g = 0; g < G; ++g) {
                V vb, sq;
                load(vb, b[g] + j + k * W);
                square(sq, V(vb - va));
                acc[g][k] = acc[g][k] + sq;
            }
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        double r[8], sum;
        std::memcpy(r, acc[g], sizeof r);
        join8(sum, r);
        for (std::size_t t = j; t < len; ++t) {
            const double d = b[g][t] - a[t];
            sum += d * d;
        }
        res[g] = sum;
    }
}

// The whole sums of row a against the rows b[0 .. G - 1], leaf by leaf in
// NumPy's halving; the check is ticked per leaf, so that even one pair of
// very long rows answers in time.  Once it says stop, meaningless.
template <class V, std::size_t G>
ZV_LHS_INLINE void long_sums(double* out, const Scan& s, const double* a, const double* const* b) {
    double part[66][G];  // per pair, one partial sum per level of halving and the leaf
    std::size_t top = 0;
    const std::vector<std::size_t>& leaves = *s.leaves;
    for (std::size_t t = 0; t + 1 < leaves.size(); t += 2) {
        const std::size_t start = leaves[t], len = leaves[t + 1];
        if (len == 0) {
            --top;
            for (std::size_t g = 0; g < G; ++g) part[top - 1][g] = part[top - 1][g] + part[top][g];
            continue;
        }
        if (tick(s.stop, 2 * G * len)) break;
        const double* bs[G];
        for (std::size_t g = 0; g < G; ++g) bs[g] = b[g] + start;
        long_leaf<V, G>(part[top++], a + start, bs, len);
    }
    for (std::size_t g = 0; g < G; ++g) out[g] = top > 0 ? part[0][g] : 0.0;
}

template <class V>
ZV_LHS_INLINE double long_min(const Scan& s) {
    // Pairs side by side: enough independent sums to keep the adders busy.
    constexpr std::size_t W = sizeof(V) / sizeof(double), G = W >= 2 ? W / 2 : 1;
    const double inf = std::numeric_limits<double>::infinity();
    const std::size_t n = s.n, c = s.c, block = s.block_rows;
    double low = inf;
    // A block of earlier rows against a block of later ones, both held in
    // the cache while all their pairs are added.
    for (std::size_t b0 = 0; b0 + 1 < n; b0 += block) {
        const std::size_t b1 = std::min(n, b0 + block);
        for (std::size_t r0 = b0; r0 < n; r0 += block) {
            const std::size_t r1 = std::min(n, r0 + block);
            for (std::size_t i = b0; i < b1; ++i) {
                const double* a = s.H + i * c;
                std::size_t r = std::max(r0, i + 1);
                for (; r + G <= r1; r += G) {
                    const double* b[G];
                    for (std::size_t g = 0; g < G; ++g) b[g] = s.H + (r + g) * c;
                    double sum[G];
                    long_sums<V, G>(sum, s, a, b);
                    for (std::size_t g = 0; g < G; ++g) low = sum[g] < low ? sum[g] : low;
                }
                for (; r < r1; ++r) {
                    const double* b = s.H + r * c;
                    double sum;
                    long_sums<V, 1>(&sum, s, a, &b);
                    low = sum < low ? sum : low;
                }
                if (s.stop && s.stop->stopped()) return inf;
            }
        }
    }
    return low;
}

// The smallest sum over all pairs.
template <class V>
ZV_LHS_INLINE double smallest_sum(const Scan& s) {
    switch (s.c) {
    case 1: return tiled_min<V, 1>(s);
    case 2: return tiled_min<V, 2>(s);
    case 3: return tiled_min<V, 3>(s);
    case 4: return tiled_min<V, 4>(s);
    case 5: return tiled_min<V, 5>(s);
    case 6: return tiled_min<V, 6>(s);
    case 7: return tiled_min<V, 7>(s);
    default: return s.c <= kSumLeaf ? tiled_min<V, 0>(s) : long_min<V>(s);
    }
}

double smallest_sum1(const Scan& s) { return smallest_sum<double>(s); }
#if defined(ZV_LHS_VECTOR)
double smallest_sum2(const Scan& s) {
    typedef double V __attribute__((vector_size(16)));
    return smallest_sum<V>(s);
}
#if defined(ZV_LHS_X86_DISPATCH)
__attribute__((target("avx2"))) double smallest_sum4(const Scan& s) {
    typedef double V __attribute__((vector_size(32)));
    return smallest_sum<V>(s);
}
__attribute__((target("avx512f"))) double smallest_sum8(const Scan& s) {
    typedef double V __attribute__((vector_size(64)));
    return smallest_sum<V>(s);
}
#endif
#endif

// With the widest vectors the processor has, at most `lanes` doubles wide
// (0: no limit).
double smallest_sum_with(const Scan& s, int lanes) {
#if defined(ZV_LHS_VECTOR)
    const int widest = lanes > 0 ? lanes : 8;
#if defined(ZV_LHS_X86_DISPATCH)
    const int level = vector_level();
    if (widest >= 8 && level >= 8) return smallest_sum8(s);
    if (widest >= 4 && level >= 4) return smallest_sum4(s);
#endif
    if (widest >= 2) return smallest_sum2(s);
#else
    (void)lanes;
#endif
    return smallest_sum1(s);
}

// NumPy's halving of a run longer than kSumLeaf, written out once per column
// count: the leaves (start, length) in the order they are added, and
// (length 0) the addition of the last two partial sums.
void plan_halves(std::size_t start, std::size_t n, std::vector<std::size_t>& out) {
    if (n <= kSumLeaf) {
        out.insert(out.end(), {start, n});
        return;
    }
    const std::size_t half = n / 2 - (n / 2) % 8;
    plan_halves(start, half, out);
    plan_halves(start + half, n - half, out);
    out.insert(out.end(), {0, 0});
}

// Whether every value is finite; false too once the check says stop.
bool all_finite(const double* a, std::size_t count, StopCheck* stop) {
    constexpr std::size_t piece = std::size_t{1} << 16;
    for (std::size_t k0 = 0; k0 < count; k0 += piece) {
        const std::size_t k1 = std::min(count, k0 + piece);
        if (tick(stop, k1 - k0)) return false;
        for (std::size_t k = k0; k < k1; ++k)
            if (!std::isfinite(a[k])) return false;
    }
    return true;
}

// The spelled-out per-row form, for designs with infinities or NaNs: there a
// NaN distance makes np.min of its row NaN, and a NaN never replaces the
// running minimum, so every pair of that row drops out.  Slow, but no
// sensible design takes it.
double min_by_rows(const double* H, std::size_t rows, std::size_t cols, StopCheck* stop) {
    double running = std::numeric_limits<double>::infinity();
    std::vector<double> sq(cols);
    // The check is asked every so many pairs (fewer, the wider the rows),
    // and within a pair of very wide rows between pieces of its columns.
    const std::size_t per_pair = 2 * cols + 1;
    const std::size_t run = std::max<std::size_t>(1, (std::size_t{1} << 16) / per_pair);
    constexpr std::size_t col_piece = std::size_t{1} << 16;
    for (std::size_t i = 0; i + 1 < rows; ++i) {
        double m = std::numeric_limits<double>::infinity();
        bool nan = false;
        for (std::size_t r = i + 1; r < rows;) {
            const std::size_t end = std::min(rows, r + run);
            if (tick(stop, (end - r) * per_pair)) return running;
            for (; r < end; ++r) {
                for (std::size_t j0 = 0; j0 < cols; j0 += col_piece) {
                    const std::size_t j1 = std::min(cols, j0 + col_piece);
                    if (cols > col_piece && tick(stop, 2 * (j1 - j0))) return running;
                    for (std::size_t j = j0; j < j1; ++j) {
                        const double d = H[r * cols + j] - H[i * cols + j];
                        sq[j] = d * d;
                    }
                }
                const double dist =
                    std::sqrt(nparith::pairwise_sum(sq.data(), cols, cols > col_piece ? stop : nullptr));
                if (stop && stop->stopped()) return running;
                if (std::isnan(dist)) nan = true;
                else if (dist < m) m = dist;
            }
        }
        if (nan) m = std::numeric_limits<double>::quiet_NaN();
        if (m < running) running = m;
    }
    return running;
}

}  // namespace

double min_pairwise_distance(const double* H, std::size_t rows, std::size_t cols, StopCheck* stop,
                             const PairTiling& tiling) {
    if (rows < 2) return std::numeric_limits<double>::infinity();
    if (!all_finite(H, rows * cols, stop)) return stop && stop->stopped() ? 0.0 : min_by_rows(H, rows, cols, stop);
    // Finite coordinates give no NaN: every pair takes part.
    if (cols == 0) return 0.0;
    std::vector<double> panels;
    std::vector<std::size_t> leaves;
    Scan s{H, rows, cols, 0, 0, &panels, &leaves, stop};
    if (cols <= kSumLeaf) {
        // Whole panels per tile, as many as fit kTileValues (at least one).
        const std::size_t per_tile = tiling.tile_rows > 0 ? tiling.tile_rows : kTileValues / cols;
        s.tile_rows = std::max(kPanel, per_tile / kPanel * kPanel);
        s.block_rows = tiling.block_rows > 0 ? tiling.block_rows : std::max(s.tile_rows, kBlockRows);
        panels.resize(s.tile_rows * cols);
    } else {
        plan_halves(0, cols, leaves);
        s.block_rows = tiling.block_rows > 0 ? tiling.block_rows : std::max<std::size_t>(4, kLongBlockValues / cols);
    }
    const double low = smallest_sum_with(s, tiling.lanes);
    if (stop && stop->stopped()) return 0.0;
    return std::sqrt(low);
}

}  // namespace lhs
}  // namespace zv
