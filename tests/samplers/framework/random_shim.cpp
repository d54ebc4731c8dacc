// Test-only C entry points over NumPy's random-stream algorithms, loaded with
// ctypes by test_random_core.py (compiled there on the fly; not part of the
// package).
#include "samplers/framework/random_core.h"

using namespace zv::rnd;

extern "C" {

// Copies the four pool words of the seed sequence built from the n entropy words in w, so out must
// have room for four.
void shim_pool(const uint32_t* w, int64_t n, uint32_t* out) {
    const SeedSequence s = seed_sequence(w, static_cast<std::size_t>(n));
    for (int i = 0; i < 4; ++i) out[i] = s.pool[i];
}

// Each call builds a new seed sequence from w, so equal inputs give equal state words; out must
// hold k entries.
void shim_state32(const uint32_t* w, int64_t n, int64_t k, uint32_t* out) {
    generate_state32(seed_sequence(w, static_cast<std::size_t>(n)), out, static_cast<std::size_t>(k));
}

void shim_state64(const uint32_t* w, int64_t n, int64_t k, uint64_t* out) {
    generate_state64(seed_sequence(w, static_cast<std::size_t>(n)), out, static_cast<std::size_t>(k));
}

// The generator is seeded from the seed sequence before the first draw, and the k doubles then
// follow one another from that single state.
void shim_mt_doubles(const uint32_t* w, int64_t n, int64_t k, double* out) {
    MT19937 mt;
    seed(mt, seed_sequence(w, static_cast<std::size_t>(n)));
    for (int64_t i = 0; i < k; ++i) out[i] = next_double(mt);
}

// Through the bitgen_t view, as NumPy-interface code would draw.
void shim_pcg(const uint32_t* w, int64_t n, int64_t k, uint64_t* raw, uint32_t* u32, double* dbl) {
    // The three loops share one state and run in order, so the 32-bit values continue after the k
    // raw words and the doubles after those; reordering the loops changes every later value.
    PCG64 g;
    seed(g, seed_sequence(w, static_cast<std::size_t>(n)));
    bitgen_t b = as_bitgen(g);
    for (int64_t i = 0; i < k; ++i) raw[i] = b.next_uint64(b.state);
    for (int64_t i = 0; i < k; ++i) u32[i] = b.next_uint32(b.state);
    for (int64_t i = 0; i < k; ++i) dbl[i] = b.next_double(b.state);
}

// The n words are copied into a vector because first_legacy_double takes a vector, not a pointer
// and length.
double shim_first_legacy(const uint32_t* w, int64_t n) {
    return first_legacy_double(std::vector<uint32_t>(w, w + n));
}

// bg must point to a bitgen_t owned by the caller; its state advances with each of the count
// draws, so later calls continue the stream.
void shim_integers(void* bg, uint64_t high, int64_t count, uint64_t* out) {
    for (int64_t i = 0; i < count; ++i) out[i] = integers(static_cast<bitgen_t*>(bg), high);
}

void shim_random(void* bg, int64_t count, double* out) {
    random_fill(static_cast<bitgen_t*>(bg), out, static_cast<std::size_t>(count));
}

void shim_shuffle(void* bg, int64_t count, double* x) {
    shuffle(static_cast<bitgen_t*>(bg), x, static_cast<std::size_t>(count));
}

uint64_t shim_random_interval(void* bg, uint64_t max) { return random_interval(static_cast<bitgen_t*>(bg), max); }

// legacy_uniform takes a width rather than an upper bound, so high - low is passed: low 2 and high
// 5 give a width of 3.
void shim_legacy_uniform(void* bg, double low, double high, int64_t count, double* out) {
    for (int64_t i = 0; i < count; ++i) out[i] = legacy_uniform(static_cast<bitgen_t*>(bg), low, high - low);
}

// A nonzero right selects searchsorted_right, otherwise searchsorted_left; each key is looked up
// on its own in the n entries of c.
void shim_searchsorted(const double* c, int64_t n, const double* keys, int64_t count, int right, int64_t* out) {
    for (int64_t i = 0; i < count; ++i)
        out[i] = static_cast<int64_t>(right ? searchsorted_right(c, static_cast<std::size_t>(n), keys[i])
                                            : searchsorted_left(c, static_cast<std::size_t>(n), keys[i]));
}

int shim_is_sorted(const double* c, int64_t n) { return is_sorted_for_search(c, static_cast<std::size_t>(n)); }

// entropy_words returns a vector whose length depends on v, so that length goes to *n and out must
// be large enough for the longest case.
void shim_entropy_words(uint64_t v, uint32_t* out, int64_t* n) {
    const std::vector<uint32_t> words = entropy_words(v);
    *n = static_cast<int64_t>(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) out[i] = words[i];
}

}  // extern "C"
