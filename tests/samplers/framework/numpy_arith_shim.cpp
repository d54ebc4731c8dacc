// Test-only C entry points over NumPy's own arithmetic as the native cores
// repeat it, loaded with ctypes by test_numpy_arith.py (compiled there on
// the fly; not part of the package).
#include "samplers/framework/numpy_arith.h"

#include <algorithm>

using namespace zv::nparith;

namespace {

// The terms of an array, handed out as the sum asks for them; notes how it
// was asked.
class ArrayTerms : public TermSource {
public:
    ArrayTerms(const double* a, std::size_t n) : a_(a), n_(n) {}
    void fill(double* out, std::size_t count) override {
        if (count > n_ - pos_) {
            past_end_ = true;
            count = n_ - pos_;
        }
        std::copy(a_ + pos_, a_ + pos_ + count, out);
        pos_ += count;
        largest_ = std::max(largest_, count);
    }
    const double* a_;
    std::size_t n_, pos_ = 0, largest_ = 0;
    bool past_end_ = false;
};

}  // namespace

extern "C" {

double shim_pairwise_sum(const double* a, int64_t count) { return pairwise_sum(a, static_cast<std::size_t>(count)); }

// The same sum with the terms streamed through a buffer of `buffer` terms
// (0: the default).  info: the terms produced, the largest single fill, 1
// when asked for terms past the end.
double shim_pairwise_sum_streamed(const double* a, int64_t count, int64_t buffer, int64_t* info) {
    ArrayTerms terms(a, static_cast<std::size_t>(count));
    const double s = buffer > 0 ? pairwise_sum(terms, static_cast<std::size_t>(count), nullptr,
                                               static_cast<std::size_t>(buffer))
                                : pairwise_sum(terms, static_cast<std::size_t>(count));
    info[0] = static_cast<int64_t>(terms.pos_);
    info[1] = static_cast<int64_t>(terms.largest_);
    info[2] = terms.past_end_ ? 1 : 0;
    return s;
}

}  // extern "C"
