// NumPy's random-stream algorithms, the one home for every sampler that
// draws natively: seeding and bit generators, for code that makes many
// short-lived generators (one per row or per candidate: building them
// through NumPy costs tens of microseconds each, the arithmetic itself well
// under one), and the Generator and RandomState methods the samplers call,
// over any bitgen_t (NumPy's own, through the glue's BitGen, or a view of a
// generator here).
//
// Plain C++; no Python here.  Each piece follows NumPy's own algorithm, so
// the words and doubles drawn equal those of
//   numpy.random.SeedSequence(entropy).generate_state(...)
//   numpy.random.MT19937(SeedSequence(entropy))   (then RandomState on it)
//   numpy.random.PCG64(SeedSequence(entropy))     (then Generator on it)
// for a non-negative integer entropy and no spawn key, and each method
// consumes the bit generator exactly as the named NumPy method does.
#pragma once

#include <numpy/random/bitgen.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv {
namespace rnd {

// A non-negative integer as NumPy splits it into entropy: little-endian
// 32-bit words, at least one (0 gives {0}).
std::vector<std::uint32_t> entropy_words(std::uint64_t value);

// SeedSequence's entropy pool (pool size 4) after mixing `words`.
struct SeedSequence {
    std::uint32_t pool[4];
};
SeedSequence seed_sequence(const std::uint32_t* words, std::size_t count);
inline SeedSequence seed_sequence(const std::vector<std::uint32_t>& words) {
    return seed_sequence(words.data(), words.size());
}

// SeedSequence.generate_state(count, uint32) into out.
void generate_state32(const SeedSequence& s, std::uint32_t* out, std::size_t count);
// SeedSequence.generate_state(count, uint64): pairs of 32-bit words, low
// word first.
void generate_state64(const SeedSequence& s, std::uint64_t* out, std::size_t count);

// ---------------------------------------------------------------------------

struct MT19937 {
    std::uint32_t key[624];
    int pos;
};
// The state MT19937(seed_sequence) starts from.
void seed(MT19937& mt, const SeedSequence& s);
std::uint32_t next32(MT19937& mt);
// One double in [0, 1) with 53 random bits: RandomState.random_sample() and
// Generator.random() on this bit generator.
double next_double(MT19937& mt);

// ---------------------------------------------------------------------------

struct PCG64 {
    std::uint64_t state_hi, state_lo;
    std::uint64_t inc_hi, inc_lo;
    bool has_uint32;
    std::uint32_t uinteger;
};
// The state PCG64(seed_sequence) starts from.
void seed(PCG64& g, const SeedSequence& s);
std::uint64_t next64(PCG64& g);
std::uint32_t next32(PCG64& g);
double next_double(PCG64& g);

// ---------------------------------------------------------------------------

// A bitgen_t view of a generator above (valid while the generator lives).
bitgen_t as_bitgen(MT19937& mt);
bitgen_t as_bitgen(PCG64& g);

// RandomState(MT19937(SeedSequence(entropy))).rand(): the first double of a
// fresh generator, the common case of one draw per seed.
double first_legacy_double(const std::vector<std::uint32_t>& entropy);
// About how many arithmetic steps that costs, for loops that count their
// work (binding/zv_stop.h): each of the 624 state words is drawn from the
// seed's pool (some six steps), and the whole state is regenerated once
// before its first word is read (some nine steps a word); the draw itself
// and the pool's mixing are a few dozen more.  Over a microsecond in all.
constexpr std::uint64_t kFirstLegacyDoubleSteps = 624 * 15 + 64;
// default_rng(entropy).random(): the same for a fresh Generator.
double first_generator_double(const std::vector<std::uint32_t>& entropy);

// ---------------------------------------------------------------------------
// Methods over a bit generator
// ---------------------------------------------------------------------------

// Generator.random() and RandomState.random_sample(): one double.
inline double next_double(bitgen_t* bg) { return bg->next_double(bg->state); }

// Generator.random(count) into out.
void random_fill(bitgen_t* bg, double* out, std::size_t count);

// One element of RandomState.uniform(low, high): low + (high - low) * u, the
// range formed by the caller.
inline double legacy_uniform(bitgen_t* bg, double low, double range) { return low + range * next_double(bg); }

// Generator.integers(0, high) for an int64 scalar, high >= 1.
std::uint64_t integers(bitgen_t* bg, std::uint64_t high);

// The masked rejection draw of [0, max] behind Generator.shuffle.
std::uint64_t random_interval(bitgen_t* bg, std::uint64_t max);

// Generator.shuffle of a one-dimensional contiguous float64 array.
void shuffle(bitgen_t* bg, double* x, std::size_t count);

// ---------------------------------------------------------------------------
// Generator.choice with probabilities, and the searches behind it
// ---------------------------------------------------------------------------

// The checks Generator.choice makes on p before drawing, in its order.
enum class ProbCheck { ok, nan, negative, not_normalised };
ProbCheck check_probabilities(const double* p, std::size_t n, double atol);

// cdf = p.cumsum(); cdf /= cdf[-1]  (n >= 1).
void choice_cdf(const double* p, std::size_t n, double* cdf);

// Whether `count` entries are sorted in NumPy's float order (NaN last), the
// only input on which every NumPy's search gives the same answer.
bool is_sorted_for_search(const double* c, std::size_t count);

// numpy.searchsorted(c, key) for one key over sorted `count` entries, in
// NumPy's float order (NaN last, -0.0 equal to 0.0): side "left" and side
// "right". Generator.choice picks searchsorted_right(cdf, n, u).
std::size_t searchsorted_left(const double* c, std::size_t count, double key);
std::size_t searchsorted_right(const double* c, std::size_t count, double key);

}  // namespace rnd
}  // namespace zv
