// NumPy's own float64 arithmetic where its last bit decides a result: the
// order in which np.add.reduce adds a contiguous run, and NumPy's power
// loop.  The one home for every core that must agree with NumPy bit for bit.
//
// Plain C++; no Python here.  Sums take an optional stop check (see
// binding/zv_stop.h); once it says stop they return at once, their value
// meaningless.
#pragma once

#include "binding/zv_stop.h"

#include <cstddef>
#include <cstdint>

namespace zv {
namespace nparith {

// ---------------------------------------------------------------------------
// Summation
// ---------------------------------------------------------------------------

// np.add.reduce of a contiguous float64 run as NumPy adds one run: from the
// identity, pairwise halves (cut at a multiple of 8) down to runs of at most
// 128 terms, each added with 8 partial sums.  NumPy 2.3 and later add a run
// of any length so; earlier releases add a run longer than their buffer
// (8192 terms) buffer by buffer, so there the two agree up to that length
// (and on sums exact in any order, such as integers below 2**53).
double pairwise_sum(const double* a, std::size_t count, StopCheck* stop = nullptr);

// The terms of a sum made on demand, in order: a sum over a run too long to
// hold (all pairs of a large design).
class TermSource {
public:
    virtual ~TermSource() = default;
    // Writes the next `count` terms to out.
    virtual void fill(double* out, std::size_t count) = 0;
};

// pairwise_sum of the `count` terms that `terms` produces, bit for bit the
// same as over the whole run held at once, holding only `buffer` terms (at
// least 128, the longest run added straight) and O(log count) partial sums.
constexpr std::size_t kStreamBuffer = std::size_t{1} << 14;
double pairwise_sum(TermSource& terms, std::size_t count, StopCheck* stop = nullptr,
                    std::size_t buffer = kStreamBuffer);

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------

// NumPy's float64 inner loop signature (PyUFuncGenericFunction).
using Float64Loop = void (*)(char** args, const intptr_t* dimensions, const intptr_t* steps, void* data);

// x ** e over a contiguous buffer.  NumPy's array power may use a vector
// loop whose last bit differs from the C library's pow; when the glue hands
// NumPy's own loop in, the values agree with `array ** e` exactly.  Without
// one, std::pow is used.  Elementwise: applied piece by piece it gives the
// values it gives over the whole buffer.
struct Power {
    Float64Loop loop = nullptr;
    void* data = nullptr;
    void apply(const double* x, double e, double* out, std::size_t count) const;
};

}  // namespace nparith
}  // namespace zv
