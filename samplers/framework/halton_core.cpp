#include "samplers/framework/halton_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zv_halton {

std::vector<std::int64_t> first_primes(std::int64_t count, zv::StopCheck* stop) {
    std::vector<std::int64_t> primes;
    if (count <= 0) return primes;
    primes.reserve(static_cast<std::size_t>(count));
    // Sieve the odd numbers below a bound, doubling it until enough primes
    // are found; the bound starts near the n-th prime estimate n(ln n + ln ln n).
    double est = count < 6 ? 15.0
                           : static_cast<double>(count) *
                                 (std::log(static_cast<double>(count)) + std::log(std::log(static_cast<double>(count))));
    std::int64_t bound = static_cast<std::int64_t>(est) + 16;
    for (;;) {
        primes.clear();
        primes.push_back(2);
        const std::int64_t half = bound / 2;  // entry j stands for 2j+1
        std::vector<std::uint8_t> composite(static_cast<std::size_t>(half + 1), 0);
        for (std::int64_t j = 1; j <= half && static_cast<std::int64_t>(primes.size()) < count; ++j) {
            if (zv::tick(stop)) return primes;
            if (composite[static_cast<std::size_t>(j)]) continue;
            const std::int64_t p = 2 * j + 1;
            if (zv::tick(stop, static_cast<std::uint64_t>(half / p))) return primes;
            primes.push_back(p);
            for (std::int64_t q = p * p; q / 2 <= half; q += 2 * p) composite[static_cast<std::size_t>(q / 2)] = 1;
        }
        if (static_cast<std::int64_t>(primes.size()) >= count) break;
        bound *= 2;
    }
    primes.resize(static_cast<std::size_t>(count));
    return primes;
}

std::vector<std::uint64_t> digits_of(std::uint64_t index, std::uint64_t base) {
    std::vector<std::uint64_t> d;
    if (index < base) {
        d.push_back(index);
        return d;
    }
    while (index > 0) {
        d.push_back(index % base);
        index /= base;
    }
    return d;
}

double divide_rounded(std::uint64_t d, std::uint64_t n) {
    if (d == 0) return 0.0;
    // Integer part first (it may hold up to 64 bits), then the fraction bit
    // by bit; 55 significant bits plus a sticky remainder decide the rounding.
    std::uint64_t q = d / n;
    std::uint64_t r = d % n;
    std::uint64_t mant = 0;  // significant bits gathered so far
    int nbits = 0;           // how many significant bits mant holds
    int exp2 = 0;            // value = mant * 2^exp2 (before rounding)
    if (q != 0) {
        int qb = 64;
        while (!(q >> (qb - 1))) --qb;
        if (qb > 55) {
            // Keep the top 55 bits of q; the rest joins the sticky part.
            const int drop = qb - 55;
            const std::uint64_t lost = q & ((std::uint64_t{1} << drop) - 1);
            mant = q >> drop;
            nbits = 55;
            exp2 = drop;
            if (lost) r = r ? r : 1;  // only whether something remains matters now
        } else {
            mant = q;
            nbits = qb;
            exp2 = 0;
        }
    }
    while (nbits < 55) {
        // r < n: double it without overflow.
        std::uint64_t bit;
        if (r >= n - r) {
            r = r - (n - r);
            bit = 1;
        } else {
            r = r + r;
            bit = 0;
        }
        --exp2;
        if (nbits == 0 && bit == 0) continue;  // leading zero of the fraction
        mant = (mant << 1) | bit;
        ++nbits;
    }
    // mant has 55 bits: 53 kept, a round bit and a guard bit; r is sticky.
    const bool sticky = (mant & 1u) || r != 0;
    const bool round_bit = (mant >> 1) & 1u;
    std::uint64_t kept = mant >> 2;
    exp2 += 2;
    if (round_bit && (sticky || (kept & 1u))) {
        ++kept;
        if (kept >> 53) {
            kept >>= 1;
            ++exp2;
        }
    }
    return std::ldexp(static_cast<double>(kept), exp2);
}

namespace {

constexpr double two53 = 9007199254740992.0;

// Per-position divisors of a base under one rule; positions beyond the
// 64-bit range of the exact power fall back to a computed-on-demand error.
struct Divisors {
    std::uint64_t base;
    TermRule rule;
    std::vector<double> dbl;           // the double divisor of position t (index t-1)
    std::vector<std::uint64_t> exact;  // exact power when it fits, else 0
    std::vector<bool> direct;          // true when d / dbl[t] is the right term

    Divisors(std::uint64_t b, TermRule r) : base(b), rule(r) {}

    void extend_to(std::size_t positions) {
        while (dbl.size() < positions) {
            const std::size_t t = dbl.size();  // position t+1
            if (rule == TermRule::float_product) {
                const double prev = t == 0 ? 1.0 : dbl[t - 1];
                dbl.push_back(prev * static_cast<double>(base));
                exact.push_back(0);
                direct.push_back(true);
                continue;
            }
            const std::uint64_t prev = t == 0 ? 1 : exact[t - 1];
            std::uint64_t p = 0;
            bool fits = (t == 0 || prev != 0);
            if (fits) {
                if (prev > std::numeric_limits<std::uint64_t>::max() / base) fits = false;
                else p = prev * base;
            }
            if (rule == TermRule::int64_power) {
                // A 64-bit signed power: past 2^63-1 the product no longer
                // describes the value; such indices cannot be reached by an
                // allocatable design.
                if (!fits || p > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    throw std::overflow_error("index too large for a 64-bit power of the base");
                exact.push_back(p);
                dbl.push_back(static_cast<double>(p));
                direct.push_back(true);
                continue;
            }
            if (!fits) throw std::overflow_error("index too large for the exact power of the base");
            exact.push_back(p);
            dbl.push_back(static_cast<double>(p));
            direct.push_back(static_cast<double>(p) <= two53 && p <= (std::uint64_t{1} << 53));
        }
    }

    double term(std::uint64_t d, std::size_t t) const {
        if (direct[t]) return static_cast<double>(d) / dbl[t];
        return divide_rounded(d, exact[t]);
    }
};

}  // namespace

double radical_inverse(std::uint64_t index, std::uint64_t base, TermRule rule) {
    if (base < 2) throw std::invalid_argument("base must be at least 2");
    const std::vector<std::uint64_t> d = digits_of(index, base);
    Divisors div(base, rule);
    div.extend_to(d.size());
    double total = 0.0;
    for (std::size_t t = 0; t < d.size(); ++t) total += div.term(d[t], t);
    return total;
}

// The sum runs lowest digit first, so its first L terms form a partial sum
// that depends on the lowest L digits alone: a table of those partial sums
// (each added in the same order, so rounded alike) replaces them by one
// look-up, and as the index counts up the table is read in order.  The
// digits above them are kept in a carrying counter.  A digit beyond the
// index's own adds the term 0.0, which changes no sum, so the lowest L
// positions are always taken whole.
struct RadicalInverseStream::State {
    std::uint64_t base;
    std::uint64_t left = 0;              // values still to hand out
    std::size_t L = 0;                   // positions the table covers
    std::uint64_t span = 1;              // base^L
    std::uint64_t low = 0;               // index mod base^L
    std::vector<double> partial;         // partial[low]: the sum of the lowest L terms
    std::vector<std::uint64_t> high;     // digits at positions L, L+1, ..., least significant first
    std::size_t mh = 0;                  // of those, the ones the index has
    Divisors div;
    bool use_table = false;              // terms of the high positions from `terms`
    std::vector<double> terms;           // terms[(t - L) * base + d]
    State(std::uint64_t b, TermRule r) : base(b), div(b, r) {}
    double term(std::size_t t, std::uint64_t d) const {
        return use_table ? terms[(t - L) * base + d] : div.term(d, t);
    }
};

RadicalInverseStream::RadicalInverseStream(std::uint64_t base, std::uint64_t first, std::uint64_t count,
                                           TermRule rule) {
    if (base < 2) throw std::invalid_argument("base must be at least 2");
    s_ = std::make_unique<State>(base, rule);
    State& s = *s_;
    s.left = count;
    if (count == 0) return;
    const std::uint64_t last = first + (count - 1);
    const std::size_t max_positions = digits_of(last, base).size();
    // About 4096 partial sums at most.
    constexpr std::uint64_t kTable = 4096;
    while (s.L < max_positions && s.span <= kTable / base) {
        s.span *= base;
        ++s.L;
    }
    s.div.extend_to(std::max(max_positions, s.L));
    s.partial.assign(static_cast<std::size_t>(s.span), 0.0);
    for (std::uint64_t v = 0; v < s.span; ++v) {
        double total = 0.0;
        std::uint64_t rest = v;
        for (std::size_t t = 0; t < s.L; ++t, rest /= base) total += s.div.term(rest % base, t);
        s.partial[static_cast<std::size_t>(v)] = total;
    }
    const std::size_t high_positions = max_positions > s.L ? max_positions - s.L : 0;
    s.use_table = base <= 4096 && base * high_positions <= (1u << 16);
    if (s.use_table) {
        s.terms.resize(base * high_positions);
        for (std::size_t t = 0; t < high_positions; ++t)
            for (std::uint64_t v = 0; v < base; ++v) s.terms[t * base + v] = s.div.term(v, s.L + t);
    }
    s.low = first % s.span;
    const std::uint64_t top = first / s.span;
    s.high.assign(high_positions + 1, 0);
    if (top > 0) {
        const std::vector<std::uint64_t> d = digits_of(top, base);
        for (std::size_t t = 0; t < d.size(); ++t) s.high[t] = d[t];
        s.mh = d.size();
    }
}

RadicalInverseStream::~RadicalInverseStream() = default;
RadicalInverseStream::RadicalInverseStream(RadicalInverseStream&&) noexcept = default;
RadicalInverseStream& RadicalInverseStream::operator=(RadicalInverseStream&&) noexcept = default;

void RadicalInverseStream::next(double* out, std::ptrdiff_t stride, std::uint64_t count) {
    State& s = *s_;
    if (count > s.left) count = s.left;
    const std::uint64_t base = s.base;
    const double* partial = s.partial.data();
    std::uint64_t* high = s.high.data();
    for (std::uint64_t k = 0; k < count; ++k) {
        double total = partial[s.low];
        for (std::size_t t = 0; t < s.mh; ++t) total += s.term(s.L + t, high[t]);
        out[static_cast<std::ptrdiff_t>(k) * stride] = total;
        if (--s.left == 0) break;
        if (++s.low < s.span) continue;
        s.low = 0;
        std::size_t t = 0;
        while (++high[t] == base) {
            high[t] = 0;
            ++t;
        }
        if (t + 1 > s.mh) s.mh = t + 1;
    }
}

void radical_inverse_column(std::uint64_t base, std::uint64_t first, std::uint64_t count, TermRule rule,
                            double* out, std::ptrdiff_t stride, zv::StopCheck* stop) {
    if (count == 0) return;
    RadicalInverseStream stream(base, first, count, rule);
    // Runs of indices between stop checks (a few steps of work per index).
    constexpr std::uint64_t kRun = std::uint64_t{1} << 14;
    for (std::uint64_t done = 0; done < count; done += kRun) {
        if (zv::tick(stop, 8 * kRun)) return;
        stream.next(out + static_cast<std::ptrdiff_t>(done) * stride, stride, std::min(kRun, count - done));
    }
}

void sieve_6m(std::uint8_t* sieve, std::int64_t len, std::int64_t limit, zv::StopCheck* stop) {
    for (std::int64_t i = 1; i <= limit && i < len; ++i) {
        if (!sieve[i]) continue;
        const std::int64_t k = (3 * i + 1) | 1;
        if (zv::tick(stop, static_cast<std::uint64_t>(len / k + 1))) return;
        for (std::int64_t j = k * k / 3; j < len; j += 2 * k) sieve[j] = 0;
        for (std::int64_t j = k * (k - 2 * (i & 1) + 4) / 3; j < len; j += 2 * k) sieve[j] = 0;
    }
}

// Passes over the sieve are counted in blocks for the stop check.
constexpr std::int64_t kBlock = 1 << 16;

std::int64_t sieve_result_size(const std::uint8_t* sieve, std::int64_t len, zv::StopCheck* stop) {
    std::int64_t trues = 0;
    for (std::int64_t j = 0; j < len; ++j) {
        if (j % kBlock == 0 && zv::tick(stop, kBlock)) return 2;
        trues += sieve[j] ? 1 : 0;
    }
    return 2 + (trues > 0 ? trues - 1 : 0);
}

void sieve_collect(const std::uint8_t* sieve, std::int64_t len, std::int64_t* out, zv::StopCheck* stop) {
    out[0] = 2;
    out[1] = 3;
    std::int64_t w = 2;
    bool first = true;
    for (std::int64_t j = 0; j < len; ++j) {
        if (j % kBlock == 0 && zv::tick(stop, kBlock)) return;
        if (!sieve[j]) continue;
        if (first) {
            first = false;
            continue;
        }
        out[w++] = (3 * j + 1) | 1;
    }
}

}  // namespace zv_halton
