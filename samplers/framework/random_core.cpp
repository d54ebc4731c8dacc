/*
 * Reproduces NumPy's seeding, its MT19937 and PCG64 bit generators, and the Generator and
 * RandomState methods built on them. Entropy words go through seed_sequence into a four-word pool.
 * generate_state32 or generate_state64 expand that pool into the words seed() writes into a
 * generator, and next32, next64 and next_double then advance it. as_bitgen wraps either generator
 * in a bitgen_t whose function pointers lead back here, so integers, random_interval, shuffle and
 * random_fill draw from any bit generator the same way. A view holds a pointer to its generator,
 * so the generator must outlive it.
 */
#include "samplers/framework/random_core.h"

#include <cmath>
#include <type_traits>
#include <utility>

namespace zv {
namespace rnd {

namespace {

constexpr std::uint32_t kInitA = 0x43b0d7e5u;
constexpr std::uint32_t kMultA = 0x931e8875u;
constexpr std::uint32_t kInitB = 0x8b51f9ddu;
constexpr std::uint32_t kMultB = 0x58f38dedu;
constexpr std::uint32_t kMixMultL = 0xca01f9ddu;
constexpr std::uint32_t kMixMultR = 0x4973f715u;
constexpr int kXShift = 16;
constexpr std::size_t kPool = 4;

// All arithmetic is modulo 2**32, as NumPy's uint32 arrays compute it.
inline std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hash_const) {
    // hash_const is taken by reference and advanced by one multiplication per call, so the order
    // of calls in seed_sequence decides every pool word.
    value ^= hash_const;
    hash_const *= kMultA;
    value *= hash_const;
    value ^= value >> kXShift;
    return value;
}

inline std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
    // The subtraction wraps modulo 2**32 like the multiplications.
    std::uint32_t r = kMixMultL * x - kMixMultR * y;
    r ^= r >> kXShift;
    return r;
}

}  // namespace

std::vector<std::uint32_t> entropy_words(std::uint64_t value) {
    // The low 32 bits go first, and the loop runs while bits remain; the do-while always yields
    // one word, so 0 gives {0} and 2**32 gives {0, 1}.
    std::vector<std::uint32_t> w;
    do {
        w.push_back(static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
        value >>= 32;
    } while (value != 0);
    return w;
}

SeedSequence seed_sequence(const std::uint32_t* words, std::size_t count) {
    SeedSequence s{};
    std::uint32_t hash_const = kInitA;
    // Phase one hashes each of the four slots from words[i], or from 0 when fewer than four words
    // are given; one word of entropy still fills the whole pool.
    for (std::size_t i = 0; i < kPool; ++i) s.pool[i] = hashmix(i < count ? words[i] : 0u, hash_const);
    // Phase two mixes every slot into every other slot, twelve hashmix calls on one running
    // hash_const.
    for (std::size_t src = 0; src < kPool; ++src)
        for (std::size_t dst = 0; dst < kPool; ++dst)
            if (src != dst) s.pool[dst] = mix(s.pool[dst], hashmix(s.pool[src], hash_const));
    // Phase three folds each word past the fourth into all four slots; with four or fewer words it
    // does nothing.
    for (std::size_t src = kPool; src < count; ++src)
        for (std::size_t dst = 0; dst < kPool; ++dst) s.pool[dst] = mix(s.pool[dst], hashmix(words[src], hash_const));
    return s;
}

void generate_state32(const SeedSequence& s, std::uint32_t* out, std::size_t count) {
    // hash_const restarts at its initial value on each call, so a call for 8 words gives the same
    // first 4 words as a call for 4; output word i draws on pool[i % 4].
    std::uint32_t hash_const = kInitB;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t v = s.pool[i % kPool];
        v ^= hash_const;
        hash_const *= kMultB;
        v *= hash_const;
        v ^= v >> kXShift;
        out[i] = v;
    }
}

void generate_state64(const SeedSequence& s, std::uint64_t* out, std::size_t count) {
    // Packs 2*count 32-bit words in pairs, low word first: w[0] = 1 and w[1] = 2 give
    // 0x0000000200000001.
    std::vector<std::uint32_t> w(2 * count);
    generate_state32(s, w.data(), w.size());
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint64_t>(w[2 * i]) | (static_cast<std::uint64_t>(w[2 * i + 1]) << 32);
}

// ---------------------------------------------------------------------------

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfu;
constexpr std::uint32_t kUpper = 0x80000000u;
constexpr std::uint32_t kLower = 0x7fffffffu;

// Rebuilds all 624 words in place in three loops. The first 227 read k[i + 397], which is not yet
// rebuilt; the next ones read k[i - 227], which was rebuilt in this pass; the last word pairs with
// k[0]. The term -(y & 1) & kMatrixA adds the constant only when y is odd, without a branch.
void regenerate(MT19937& mt) {
    std::uint32_t* k = mt.key;
    int i = 0;
    for (; i < kN - kM; ++i) {
        const std::uint32_t y = (k[i] & kUpper) | (k[i + 1] & kLower);
        k[i] = k[i + kM] ^ (y >> 1) ^ (-(y & 1u) & kMatrixA);
    }
    for (; i < kN - 1; ++i) {
        const std::uint32_t y = (k[i] & kUpper) | (k[i + 1] & kLower);
        k[i] = k[i + (kM - kN)] ^ (y >> 1) ^ (-(y & 1u) & kMatrixA);
    }
    const std::uint32_t y = (k[kN - 1] & kUpper) | (k[0] & kLower);
    k[kN - 1] = k[kM - 1] ^ (y >> 1) ^ (-(y & 1u) & kMatrixA);
    mt.pos = 0;
}

}  // namespace

void seed(MT19937& mt, const SeedSequence& s) {
    // The whole key is drawn before key[0] is replaced, so hash_const still steps 624 times.
    generate_state32(s, mt.key, kN);
    // The top bit set guarantees a state that is not all zeros; the
    // position left at the last word is NumPy's own.
    mt.key[0] = 0x80000000u;
    mt.pos = kN - 1;
}

std::uint32_t next32(MT19937& mt) {
    // Regenerates only after every key word has been read; the four shift-and-mask steps that
    // follow temper the raw word.
    if (mt.pos >= kN) regenerate(mt);
    std::uint32_t y = mt.key[mt.pos++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

double next_double(MT19937& mt) {
    // The first draw keeps its top 27 bits and the second its top 26. Both fit in int32 without
    // changing sign, and a * 2**26 + b forms a 53-bit integer, so the quotient lies in [0, 1).
    const std::int32_t a = static_cast<std::int32_t>(next32(mt) >> 5);
    const std::int32_t b = static_cast<std::int32_t>(next32(mt) >> 6);
    return (a * 67108864.0 + b) / 9007199254740992.0;
}

// ---------------------------------------------------------------------------

namespace {

// The full 128-bit product a * b: the high word returned, the low in lo.
inline std::uint64_t mul_hi(std::uint64_t a, std::uint64_t b, std::uint64_t& lo) {
#if defined(__SIZEOF_INT128__)
    // Uses the compiler's 128-bit integer where one exists.
    __extension__ typedef unsigned __int128 u128;
    const u128 m = static_cast<u128>(a) * b;
    lo = static_cast<std::uint64_t>(m);
    return static_cast<std::uint64_t>(m >> 64);
#else
    const std::uint64_t a_lo = a & 0xFFFFFFFFULL, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xFFFFFFFFULL, b_hi = b >> 32;
    const std::uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    // Schoolbook product from four 32-bit partial products. mid collects the carries into bit 32
    // and stays below 3 * 2**32, so it cannot overflow.
    const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFULL) + (hl & 0xFFFFFFFFULL);
    lo = (mid << 32) | (ll & 0xFFFFFFFFULL);
    return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
#endif
}

constexpr std::uint64_t kMulHi = 2549297995355413924ULL;
constexpr std::uint64_t kMulLo = 4865540595714422341ULL;

// (hi, lo) += (bhi, blo) modulo 2**128
inline void add128(std::uint64_t& hi, std::uint64_t& lo, std::uint64_t bhi, std::uint64_t blo) {
    const std::uint64_t l = lo + blo;
    // A carry is detected when the wrapped low sum is smaller than lo.
    hi += bhi + (l < lo ? 1u : 0u);
    lo = l;
}

// (hi, lo) *= (bhi, blo) modulo 2**128
inline void mul128(std::uint64_t& hi, std::uint64_t& lo, std::uint64_t bhi, std::uint64_t blo) {
    std::uint64_t low;
    // Modulo 2**128, only the full lo * blo product and the low halves of the two cross terms
    // matter; hi * bhi lies wholly above bit 128 and is dropped.
    const std::uint64_t high = mul_hi(lo, blo, low);
    hi = high + hi * blo + lo * bhi;
    lo = low;
}

inline void step(PCG64& g) {
    // One step: state = state * multiplier + inc, modulo 2**128.
    mul128(g.state_hi, g.state_lo, kMulHi, kMulLo);
    add128(g.state_hi, g.state_lo, g.inc_hi, g.inc_lo);
}

}  // namespace

void seed(PCG64& g, const SeedSequence& s) {
    std::uint64_t v[4];
    // v[0]:v[1] becomes the initial state and v[2]:v[3] the increment.
    generate_state64(s, v, 4);
    // pcg_setseq_128_srandom_r(initstate = v0:v1, initseq = v2:v3)
    g.state_hi = 0;
    g.state_lo = 0;
    // The increment is v[2]:v[3] shifted left one bit across both halves, with the low bit forced
    // to 1 so it is odd.
    g.inc_hi = (v[2] << 1) | (v[3] >> 63);
    g.inc_lo = (v[3] << 1) | 1u;
    // Stepping from zero, adding the initial state and stepping again is the order the named
    // routine uses; the buffered 32-bit half is then cleared.
    step(g);
    add128(g.state_hi, g.state_lo, v[0], v[1]);
    step(g);
    g.has_uint32 = false;
    g.uinteger = 0;
}

std::uint64_t next64(PCG64& g) {
    // Advances first and then outputs from the new state: the XOR of both halves, rotated right by
    // the top six bits of state_hi (0 to 63). The & 63 makes a rotation by 0 shift left by 0
    // rather than by 64.
    step(g);
    const std::uint64_t x = g.state_hi ^ g.state_lo;
    const unsigned rot = static_cast<unsigned>(g.state_hi >> 58);
    return (x >> rot) | (x << ((64u - rot) & 63u));
}

std::uint32_t next32(PCG64& g) {
    // Each 64-bit draw serves two 32-bit calls, the low half now and the high half on the next
    // call. next64 neither reads nor clears this buffer.
    if (g.has_uint32) {
        g.has_uint32 = false;
        return g.uinteger;
    }
    const std::uint64_t v = next64(g);
    g.has_uint32 = true;
    g.uinteger = static_cast<std::uint32_t>(v >> 32);
    return static_cast<std::uint32_t>(v & 0xFFFFFFFFu);
}

// Keeps the top 53 bits of one 64-bit draw.
double next_double(PCG64& g) { return static_cast<double>(next64(g) >> 11) * (1.0 / 9007199254740992.0); }

// ---------------------------------------------------------------------------

namespace {

template <class G>
std::uint64_t bg_next64(void* st) {
    G& g = *static_cast<G*>(st);
    if constexpr (std::is_same_v<G, PCG64>) {
        return next64(g);
    } else {
        // From MT19937, one 64-bit word joins two 32-bit draws with the first as its high half;
        // bg_raw returns one native-width word.
        const std::uint64_t hi = next32(g);
        return (hi << 32) | next32(g);
    }
}
template <class G>
std::uint32_t bg_next32(void* st) {
    return next32(*static_cast<G*>(st));
}
template <class G>
double bg_next_double(void* st) {
    return next_double(*static_cast<G*>(st));
}
template <class G>
std::uint64_t bg_raw(void* st) {
    if constexpr (std::is_same_v<G, PCG64>) return next64(*static_cast<G*>(st));
    else return next32(*static_cast<G*>(st));
}

template <class G>
bitgen_t view(G& g) {
    // The view stores &g, so it is invalid once g is destroyed.
    bitgen_t b{};
    b.state = &g;
    b.next_uint64 = &bg_next64<G>;
    b.next_uint32 = &bg_next32<G>;
    b.next_double = &bg_next_double<G>;
    b.next_raw = &bg_raw<G>;
    return b;
}

}  // namespace

bitgen_t as_bitgen(MT19937& mt) { return view(mt); }
bitgen_t as_bitgen(PCG64& g) { return view(g); }

double first_legacy_double(const std::vector<std::uint32_t>& entropy) {
    MT19937 mt;
    seed(mt, seed_sequence(entropy));
    return next_double(mt);
}

double first_generator_double(const std::vector<std::uint32_t>& entropy) {
    PCG64 g;
    seed(g, seed_sequence(entropy));
    return next_double(g);
}

// ---------------------------------------------------------------------------

void random_fill(bitgen_t* bg, double* out, std::size_t count) {
    // One next_double per element, in index order.
    for (std::size_t i = 0; i < count; ++i) out[i] = next_double(bg);
}

namespace {

// Lemire's bounded draw on 32 bits, rng = high - 1 < 0xFFFFFFFF.
std::uint32_t bounded_lemire_uint32(bitgen_t* bg, std::uint32_t rng) {
    // The result is the high 32 bits of draw * rng_excl. Only when the low part falls below
    // rng_excl is the threshold, 2**32 mod rng_excl, computed; lower values are redrawn. For high
    // = 3, the threshold is (4294967295 - 2) % 3 = 1, so only a low part of 0 is rejected.
    const std::uint32_t rng_excl = rng + 1;
    std::uint64_t m = static_cast<std::uint64_t>(bg->next_uint32(bg->state)) * rng_excl;
    std::uint32_t leftover = static_cast<std::uint32_t>(m & 0xFFFFFFFFULL);
    if (leftover < rng_excl) {
        const std::uint32_t threshold = (UINT32_MAX - rng) % rng_excl;
        while (leftover < threshold) {
            m = static_cast<std::uint64_t>(bg->next_uint32(bg->state)) * rng_excl;
            leftover = static_cast<std::uint32_t>(m & 0xFFFFFFFFULL);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

// The same on 64 bits, rng < 0xFFFFFFFFFFFFFFFF.
std::uint64_t bounded_lemire_uint64(bitgen_t* bg, std::uint64_t rng) {
    const std::uint64_t rng_excl = rng + 1;
    std::uint64_t leftover;
    std::uint64_t hi = mul_hi(bg->next_uint64(bg->state), rng_excl, leftover);
    if (leftover < rng_excl) {
        const std::uint64_t threshold = (UINT64_MAX - rng) % rng_excl;
        while (leftover < threshold) hi = mul_hi(bg->next_uint64(bg->state), rng_excl, leftover);
    }
    return hi;
}

}  // namespace

std::uint64_t integers(bitgen_t* bg, std::uint64_t high) {
    // high = 1 gives 0 without a draw. The full 32- and 64-bit ranges return a raw word, because
    // rng + 1 would wrap to 0.
    const std::uint64_t rng = high - 1;
    if (rng == 0) return 0;
    if (rng <= 0xFFFFFFFFULL) {
        if (rng == 0xFFFFFFFFULL) return bg->next_uint32(bg->state);
        return bounded_lemire_uint32(bg, static_cast<std::uint32_t>(rng));
    }
    if (rng == 0xFFFFFFFFFFFFFFFFULL) return bg->next_uint64(bg->state);
    return bounded_lemire_uint64(bg, rng);
}

std::uint64_t random_interval(bitgen_t* bg, std::uint64_t max) {
    if (max == 0) return 0;
    // The mask fills every bit below the top set bit of max. For max = 5 the mask is 7, so draws
    // of 6 or 7 are redrawn; max up to 2**32 - 1 uses 32-bit draws.
    std::uint64_t mask = max;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    std::uint64_t value;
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
    // Fisher-Yates from the last index down to 1, drawing j in [0, i]; counts 0 and 1 draw
    // nothing.
    for (std::size_t i = count; i-- > 1;) {
        const std::size_t j = static_cast<std::size_t>(random_interval(bg, i));
        std::swap(x[i], x[j]);
    }
}

// ---------------------------------------------------------------------------

ProbCheck check_probabilities(const double* p, std::size_t n, double atol) {
    // Kahan summation, as Generator.choice sums p for its checks.
    double sum = 0.0;
    // Kahan summation from p[0]; comp carries the low bits each addition loses. With n = 0 the sum
    // is 0, which fails normalisation whenever atol < 1.
    if (n > 0) {
        sum = p[0];
        double comp = 0.0;
        for (std::size_t i = 1; i < n; ++i) {
            const double y = p[i] - comp;
            const double t = sum + y;
            comp = (t - sum) - y;
            sum = t;
        }
    }
    // A NaN anywhere makes the sum NaN, so nan is reported before a negative entry.
    if (std::isnan(sum)) return ProbCheck::nan;
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] < 0.0) return ProbCheck::negative;
    if (std::fabs(sum - 1.0) > atol) return ProbCheck::not_normalised;
    return ProbCheck::ok;
}

// Requires n >= 1, because cdf[n - 1] is read. Dividing by the last running sum makes cdf[n - 1]
// exactly 1 when that sum is finite and nonzero.
void choice_cdf(const double* p, std::size_t n, double* cdf) {
    double run = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        run = i == 0 ? p[0] : run + p[i];
        cdf[i] = run;
    }
    const double last = cdf[n - 1];
    for (std::size_t i = 0; i < n; ++i) cdf[i] = cdf[i] / last;
}

namespace {

// NumPy's float order for sorting and searching: NaN after every number.
inline bool sort_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

}  // namespace

bool is_sorted_for_search(const double* c, std::size_t count) {
    // NaNs at the end pass; a number after a NaN fails.
    for (std::size_t i = 1; i < count; ++i)
        if (sort_less(c[i], c[i - 1])) return false;
    return true;
}

std::size_t searchsorted_left(const double* c, std::size_t count, double key) {
    // Binary search for the first entry not less than key; mid is computed without forming lo +
    // hi. For c = {0.2, 0.5, 0.5, 1} and key 0.5, the left search gives 1 and the right search
    // gives 3.
    std::size_t lo = 0, hi = count;
    while (lo < hi) {
        const std::size_t mid = lo + ((hi - lo) >> 1);
        if (sort_less(c[mid], key)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

std::size_t searchsorted_right(const double* c, std::size_t count, double key) {
    std::size_t lo = 0, hi = count;
    while (lo < hi) {
        const std::size_t mid = lo + ((hi - lo) >> 1);
        // Finds the first entry greater than key. Since neither -0.0 nor 0.0 is less than the
        // other, they compare equal here.
        if (!sort_less(key, c[mid])) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

}  // namespace rnd
}  // namespace zv
