#include "samplers/lhs/lhs_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zv {
namespace lhs {

// ---------------------------------------------------------------------------
// Random streams
// ---------------------------------------------------------------------------

void random_fill(bitgen_t* bg, double* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = bg->next_double(bg->state);
}

namespace {

// Lemire's bounded draw on 32 bits, rng = high - 1 < 0xFFFFFFFF.
uint32_t bounded_lemire_uint32(bitgen_t* bg, uint32_t rng) {
    const uint32_t rng_excl = rng + 1;
    uint64_t m = static_cast<uint64_t>(bg->next_uint32(bg->state)) * rng_excl;
    uint32_t leftover = static_cast<uint32_t>(m & 0xFFFFFFFFULL);
    if (leftover < rng_excl) {
        const uint32_t threshold = (UINT32_MAX - rng) % rng_excl;
        while (leftover < threshold) {
            m = static_cast<uint64_t>(bg->next_uint32(bg->state)) * rng_excl;
            leftover = static_cast<uint32_t>(m & 0xFFFFFFFFULL);
        }
    }
    return static_cast<uint32_t>(m >> 32);
}

// The same on 64 bits, rng < 0xFFFFFFFFFFFFFFFF.
uint64_t bounded_lemire_uint64(bitgen_t* bg, uint64_t rng) {
    const uint64_t rng_excl = rng + 1;
    __extension__ typedef unsigned __int128 u128;
    u128 m = static_cast<u128>(bg->next_uint64(bg->state)) * rng_excl;
    uint64_t leftover = static_cast<uint64_t>(m);
    if (leftover < rng_excl) {
        const uint64_t threshold = (UINT64_MAX - rng) % rng_excl;
        while (leftover < threshold) {
            m = static_cast<u128>(bg->next_uint64(bg->state)) * rng_excl;
            leftover = static_cast<uint64_t>(m);
        }
    }
    return static_cast<uint64_t>(m >> 64);
}

}  // namespace

uint64_t integers(bitgen_t* bg, uint64_t high) {
    const uint64_t rng = high - 1;
    if (rng == 0) return 0;
    if (rng <= 0xFFFFFFFFULL) {
        if (rng == 0xFFFFFFFFULL) return bg->next_uint32(bg->state);
        return bounded_lemire_uint32(bg, static_cast<uint32_t>(rng));
    }
    if (rng == 0xFFFFFFFFFFFFFFFFULL) return bg->next_uint64(bg->state);
    return bounded_lemire_uint64(bg, rng);
}

uint64_t random_interval(bitgen_t* bg, uint64_t max) {
    if (max == 0) return 0;
    uint64_t mask = max;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    uint64_t value;
    if (max <= 0xFFFFFFFFULL) {
        while ((value = (bg->next_uint32(bg->state) & mask)) > max) {
        }
    } else {
        while ((value = (bg->next_uint64(bg->state) & mask)) > max) {
        }
    }
    return value;
}

void shuffle(bitgen_t* bg, double* x, std::size_t count) {
    for (std::size_t i = count; i-- > 1;) {
        const std::size_t j = static_cast<std::size_t>(random_interval(bg, i));
        std::swap(x[i], x[j]);
    }
}

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

void Power::apply(const double* x, double e, double* out, std::size_t count) const {
    if (count == 0) return;
    if (loop) {
        // Same operand layout as `array ** scalar`: a contiguous base and a
        // broadcast exponent.
        char* args[3] = {reinterpret_cast<char*>(const_cast<double*>(x)), reinterpret_cast<char*>(&e),
                         reinterpret_cast<char*>(out)};
        const intptr_t dims[1] = {static_cast<intptr_t>(count)};
        const intptr_t steps[3] = {static_cast<intptr_t>(sizeof(double)), 0, static_cast<intptr_t>(sizeof(double))};
        loop(args, dims, steps, data);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = std::pow(x[i], e);
}

namespace {

// NumPy's pairwise summation of one inner loop.
double pairwise_block(const double* a, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i;
        for (i = 8; i < n - (n % 8); i += 8) {
            r[0] += a[i + 0];
            r[1] += a[i + 1];
            r[2] += a[i + 2];
            r[3] += a[i + 3];
            r[4] += a[i + 4];
            r[5] += a[i + 5];
            r[6] += a[i + 6];
            r[7] += a[i + 7];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_block(a, n2) + pairwise_block(a + n2, n - n2);
}

}  // namespace

double pairwise_sum(const double* a, std::size_t count) {
    // np.add.reduce starts from the identity and adds the pairwise sum of
    // the whole contiguous run.
    return 0.0 + pairwise_block(a, count);
}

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

void lhs_basic(bitgen_t* bg, std::size_t n, std::size_t samples, bool centered, double* H) {
    std::vector<double> col(samples);
    const double s = static_cast<double>(samples);
    for (std::size_t j = 0; j < n; ++j) {
        if (centered) {
            for (std::size_t k = 0; k < samples; ++k) col[k] = (static_cast<double>(k) + 0.5) / s;
        } else {
            random_fill(bg, col.data(), samples);
            for (std::size_t k = 0; k < samples; ++k) col[k] = (static_cast<double>(k) + col[k]) / s;
        }
        shuffle(bg, col.data(), samples);
        for (std::size_t k = 0; k < samples; ++k) H[k * n + j] = col[k];
    }
}

double min_pairwise_distance(const double* H, std::size_t rows, std::size_t cols) {
    double running = std::numeric_limits<double>::infinity();
    std::vector<double> sq(cols);
    for (std::size_t i = 0; i + 1 < rows; ++i) {
        // np.min over the distances of row i to the later rows: NaN wins.
        double m = std::numeric_limits<double>::infinity();
        bool nan = false;
        for (std::size_t r = i + 1; r < rows; ++r) {
            for (std::size_t j = 0; j < cols; ++j) {
                const double d = H[r * cols + j] - H[i * cols + j];
                sq[j] = d * d;
            }
            const double dist = std::sqrt(pairwise_sum(sq.data(), cols));
            if (std::isnan(dist)) nan = true;
            else if (dist < m) m = dist;
        }
        if (nan) m = std::numeric_limits<double>::quiet_NaN();
        if (m < running) running = m;
    }
    return running;
}

double correlation_score(const double* H, std::size_t rows, std::size_t cols) {
    if (cols <= 1) return 0.0;  // no pair of columns
    if (rows < 2) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> X(rows * cols);
    for (std::size_t j = 0; j < cols; ++j) {
        double s = 0.0;
        for (std::size_t r = 0; r < rows; ++r) s += H[r * cols + j];
        const double mean = s / static_cast<double>(rows);
        for (std::size_t r = 0; r < rows; ++r) X[j * rows + r] = H[r * cols + j] - mean;
    }
    const double fact = 1.0 / static_cast<double>(rows - 1);
    std::vector<double> C(cols * cols);
    for (std::size_t a = 0; a < cols; ++a) {
        for (std::size_t b = a; b < cols; ++b) {
            double s = 0.0;
            for (std::size_t r = 0; r < rows; ++r) s += X[a * rows + r] * X[b * rows + r];
            C[a * cols + b] = C[b * cols + a] = s * fact;
        }
    }
    std::vector<double> sd(cols);
    for (std::size_t a = 0; a < cols; ++a) sd[a] = std::sqrt(C[a * cols + a]);
    double score = 0.0;
    for (std::size_t a = 0; a < cols; ++a) {
        for (std::size_t b = 0; b < cols; ++b) {
            double v = C[a * cols + b] / sd[a];
            v /= sd[b];
            if (v < -1.0) v = -1.0;
            if (v > 1.0) v = 1.0;
            const double d = v - (a == b ? 1.0 : 0.0);
            score += d * d;
        }
    }
    return score;
}

double phi_p(const double* x, std::size_t n, std::size_t c, double p, double inv_p, const Power& pw) {
    const std::size_t pairs = n < 2 ? 0 : n * (n - 1) / 2;
    std::vector<double> d(pairs);
    std::size_t t = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t r = i + 1; r < n; ++r) d[t++] = euclidean(x + i * c, x + r * c, c);
    pw.apply(d.data(), -p, d.data(), pairs);
    return std::pow(pairwise_sum(d.data(), pairs), inv_p);
}

// ---------------------------------------------------------------------------
// Exchange and search
// ---------------------------------------------------------------------------

Exchange draw_exchange(bitgen_t* bg, std::size_t n, const unsigned char* fixed) {
    Exchange e;
    e.i1 = static_cast<std::size_t>(integers(bg, n));
    while (fixed && fixed[e.i1]) e.i1 = static_cast<std::size_t>(integers(bg, n));
    e.i2 = static_cast<std::size_t>(integers(bg, n));
    while (e.i2 == e.i1 || (fixed && fixed[e.i2])) e.i2 = static_cast<std::size_t>(integers(bg, n));
    return e;
}

namespace {

// Work space for the incremental update.  With `cached`, the distances of
// every pair of rows of the working design and their powers are kept, so a
// trial computes only the two moved distance rows and their powers; both
// caches hold exactly what cdist and `** -p` give for the working design.
struct Transfer {
    std::size_t n, c;
    double p, inv_p;
    const Power* pw;
    bool cached = false;
    std::vector<double> dist, dpow;                  // n x n, used when cached
    std::vector<double> dist1, dist2, p1, p2, q, t;  // length n - 2 (q: 2(n - 2))

    Transfer(std::size_t n_, std::size_t c_, double p_, double inv_p_, const Power& pw_, bool cache)
        : n(n_), c(c_), p(p_), inv_p(inv_p_), pw(&pw_), cached(cache) {
        const std::size_t m = n >= 2 ? n - 2 : 0;
        dist1.resize(m);
        dist2.resize(m);
        p1.resize(m);
        p2.resize(m);
        q.resize(2 * m);
        t.resize(m);
        if (cached) {
            dist.assign(n * n, 0.0);
            dpow.assign(n * n, 0.0);
        }
    }

    void refresh_row(const double* x, std::size_t i) {
        for (std::size_t r = 0; r < n; ++r) {
            if (r == i) continue;
            const double d = euclidean(x + i * c, x + r * c, c);
            dist[i * n + r] = d;
            dist[r * n + i] = d;
        }
        // The powers of row i, then copied into column i.
        double* row = &dpow[i * n];
        pw->apply(&dist[i * n], -p, row, n);
        for (std::size_t r = 0; r < n; ++r) dpow[r * n + i] = row[r];
    }

    void refresh_all(const double* x) {
        if (!cached) return;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t r = i + 1; r < n; ++r) {
                const double d = euclidean(x + i * c, x + r * c, c);
                dist[i * n + r] = d;
                dist[r * n + i] = d;
            }
        }
        pw->apply(dist.data(), -p, dpow.data(), n * n);
    }

    // phi_p after the exchange, from phi_pow = phi ** p.
    double value(const double* x, std::size_t k, Exchange e, double phi_pow) {
        const std::size_t m = n - 2;
        const double* x1 = x + e.i1 * c;
        const double* x2 = x + e.i2 * c;
        std::size_t t_i = 0;
        for (std::size_t r = 0; r < n; ++r) {
            if (r == e.i1 || r == e.i2) continue;
            const double* xr = x + r * c;
            double d1, d2;
            if (cached) {
                d1 = dist[e.i1 * n + r];
                d2 = dist[e.i2 * n + r];
                p1[t_i] = dpow[e.i1 * n + r];
                p2[t_i] = dpow[e.i2 * n + r];
            } else {
                d1 = euclidean(x1, xr, c);
                d2 = euclidean(x2, xr, c);
            }
            dist1[t_i] = d1;
            dist2[t_i] = d2;
            const double a = x1[k] - xr[k];
            const double b = x2[k] - xr[k];
            const double aa = a * a, bb = b * b;
            q[t_i] = std::sqrt((d1 * d1 + bb) - aa);
            q[m + t_i] = std::sqrt((d2 * d2 - bb) + aa);
            ++t_i;
        }
        if (!cached) {
            pw->apply(dist1.data(), -p, p1.data(), m);
            pw->apply(dist2.data(), -p, p2.data(), m);
        }
        pw->apply(q.data(), -p, q.data(), 2 * m);
        for (std::size_t i = 0; i < m; ++i) t[i] = ((q[i] - p1[i]) + q[m + i]) - p2[i];
        const double S = pairwise_sum(t.data(), m);
        return std::pow(phi_pow + S, inv_p);
    }
};

// Above this many rows the n x n caches would cost more memory than they save
// time; the distances are then recomputed per trial.
constexpr std::size_t kCacheRows = 3000;

}  // namespace

double transfer_value(const double* x, std::size_t n, std::size_t c, std::size_t k, Exchange e, double phi,
                      double p, double inv_p, const Power& pw) {
    Transfer tr(n, c, p, inv_p, pw, false);
    return tr.value(x, k, e, std::pow(phi, p));
}

void optimize_exact_se(const double* x0, std::size_t n, std::size_t c, const unsigned char* fixed, bitgen_t* bg,
                       const Power& pw, const SearchSettings& s, double phi0, SearchResult& out) {
    out.improved = false;
    out.phip.assign(1, phi0);
    out.threshold.clear();
    out.accept.clear();
    out.rule.clear();
    if (s.outer_loop <= 0) return;

    std::vector<double> X(x0, x0 + n * c);
    Transfer tr(n, c, s.p, s.inv_p, pw, n <= kCacheRows);
    tr.refresh_all(X.data());

    double T = s.t0;
    double working = phi0;
    double best = phi0;
    std::vector<Exchange> trials(static_cast<std::size_t>(s.jj));

    for (int64_t o = 0; o < s.outer_loop; ++o) {
        const double old_best = best;
        int64_t accepted = 0, improved = 0;
        for (int64_t i = 0; i < s.inner_loop; ++i) {
            const std::size_t k = static_cast<std::size_t>((i + 1) % static_cast<int64_t>(c));
            // Every trial starts from the working design, so its value comes
            // from the incremental formula without copying the design.
            const double phi_pow = std::pow(working, s.p);
            std::size_t idx = 0;
            double trial_value = 0.0;
            bool have_nan = false;
            for (int64_t j = 0; j < s.jj; ++j) {
                const Exchange e = draw_exchange(bg, n, fixed);
                trials[static_cast<std::size_t>(j)] = e;
                const double v = tr.value(X.data(), k, e, phi_pow);
                // numpy.argmin: the first smallest value, or the first NaN.
                if (have_nan) continue;
                if (j == 0 || std::isnan(v) || v < trial_value) {
                    idx = static_cast<std::size_t>(j);
                    trial_value = v;
                    have_nan = std::isnan(v);
                }
            }
            // The acceptance draw comes from the same generator as the
            // exchanges: one generator is derived per run and serves both, so
            // the stream interleaves jj exchanges and one uniform per step.
            const double u = next_double(bg);
            if (trial_value - working <= T * u) {
                working = trial_value;
                ++accepted;
                const Exchange e = trials[idx];
                std::swap(X[e.i1 * c + k], X[e.i2 * c + k]);
                if (tr.cached) {
                    tr.refresh_row(X.data(), e.i1);
                    tr.refresh_row(X.data(), e.i2);
                }
                if (working < best) {
                    out.best = X;
                    out.improved = true;
                    best = working;
                    ++improved;
                }
            }
            out.phip.push_back(best);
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
    }
}

}  // namespace lhs
}  // namespace zv
