// NumPy's seeding and bit generators, for code that makes many short-lived
// generators (one per row or per candidate): building them through NumPy
// costs tens of microseconds each, the arithmetic itself well under one.
//
// Plain C++; no Python here.  Each piece follows NumPy's own algorithm, so
// the words and doubles drawn equal those of
//   numpy.random.SeedSequence(entropy).generate_state(...)
//   numpy.random.MT19937(SeedSequence(entropy))   (then RandomState on it)
//   numpy.random.PCG64(SeedSequence(entropy))     (then Generator on it)
// for a non-negative integer entropy and no spawn key.  A generator can also
// be driven through a bitgen_t view, so functions written against NumPy's
// bit-generator interface run on it unchanged.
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

}  // namespace rnd
}  // namespace zv
