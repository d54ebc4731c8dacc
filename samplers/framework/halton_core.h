// Arithmetic of the Halton designs: primes, radical inverses and the 6m±1
// sieve, over plain buffers.  No interpreter calls in here.  The long loops
// take an optional stop check (see binding/zv_stop.h); once it says stop,
// they return at once with their output incomplete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "binding/zv_stop.h"

namespace zv_halton {

// The first `count` primes, ascending.
std::vector<std::int64_t> first_primes(std::int64_t count, zv::StopCheck* stop = nullptr);

// How a digit d at position t (counted from 1, least significant first) turns
// into its term of the radical inverse.
enum class TermRule {
    // d divided by the exact integer b^t, correctly rounded.
    exact_power,
    // d divided by the double nearest to the 64-bit integer b^t (what a
    // 64-bit integer power converted to double gives).
    int64_power,
    // d divided by the floating-point product b·b·…·b (t factors), each
    // product rounded as it is formed.
    float_product,
};

// Digits of a non-negative index in base b, least significant first.
std::vector<std::uint64_t> digits_of(std::uint64_t index, std::uint64_t base);

// Radical inverse of `index` in `base` (base >= 2): the terms added lowest
// digit first, starting from 0.
double radical_inverse(std::uint64_t index, std::uint64_t base, TermRule rule);

// Writes the radical inverses of first, first+1, ..., first+count-1 to
// out[0], out[stride], ... (stride in elements).  Base must be >= 2.
void radical_inverse_column(std::uint64_t base, std::uint64_t first, std::uint64_t count, TermRule rule,
                            double* out, std::ptrdiff_t stride, zv::StopCheck* stop = nullptr);

// The same values handed out a run at a time, so that a design can be made
// a block of rows at a time (each block filled column by column while it is
// in cache): the stream covers first .. first+count-1 and `next` continues
// where the last run stopped.
class RadicalInverseStream {
public:
    RadicalInverseStream(std::uint64_t base, std::uint64_t first, std::uint64_t count, TermRule rule);
    ~RadicalInverseStream();
    RadicalInverseStream(RadicalInverseStream&&) noexcept;
    RadicalInverseStream& operator=(RadicalInverseStream&&) noexcept;
    // The next `count` values (no more than are left) to out[0], out[stride], ...
    void next(double* out, std::ptrdiff_t stride, std::uint64_t count);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// d / n correctly rounded to the nearest double (ties to even), 0 <= d and
// 0 < n.  Exact for every pair of 64-bit integers.
double divide_rounded(std::uint64_t d, std::uint64_t n);

// The 6m±1 sieve: entry j of `sieve` (length len) stands for (3j+1)|1.
// Clears the composites for i = 1 .. limit, where limit is floor(sqrt(n))/3.
void sieve_6m(std::uint8_t* sieve, std::int64_t len, std::int64_t limit, zv::StopCheck* stop = nullptr);

// Number of values the sieve yields: 2, 3 and one per true entry after the
// first true one.
std::int64_t sieve_result_size(const std::uint8_t* sieve, std::int64_t len, zv::StopCheck* stop = nullptr);
// Writes those values, ascending, to out (sieve_result_size entries).
void sieve_collect(const std::uint8_t* sieve, std::int64_t len, std::int64_t* out, zv::StopCheck* stop = nullptr);

}  // namespace zv_halton
