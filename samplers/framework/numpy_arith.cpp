#include "samplers/framework/numpy_arith.h"

// NumPy rounds every product and sum on its own; a fused multiply-add would
// change the last bit.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zv {
namespace nparith {

namespace {

// The longest run NumPy adds straight, with 8 partial sums.
constexpr std::size_t kLeaf = 128;

// Where NumPy cuts a longer run: half of it, down to a multiple of 8.
inline std::size_t cut(std::size_t n) {
    const std::size_t n2 = n / 2;
    return n2 - n2 % 8;
}

// A run of at most kLeaf terms.
double leaf(const double* a, std::size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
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

double held(const double* a, std::size_t n, StopCheck* stop) {
    if (n <= kLeaf) return tick(stop, n) ? 0.0 : leaf(a, n);
    const std::size_t n2 = cut(n);
    const double left = held(a, n2, stop);
    if (stop && stop->stopped()) return 0.0;
    return left + held(a + n2, n - n2, stop);
}

// Hands out the terms of a source in order, a leaf's run at a time, each
// run contiguous: the unread tail of the buffer moves to its front before
// the source refills the rest.
class Reader {
public:
    Reader(TermSource& terms, std::size_t count, std::size_t size)
        : terms_(terms), left_(count), buf_(std::min(std::max(size, kLeaf), std::max(count, kLeaf))) {}

    const double* take(std::size_t k) {
        if (end_ - pos_ < k) {
            const std::size_t kept = end_ - pos_;
            std::memmove(buf_.data(), buf_.data() + pos_, kept * sizeof(double));
            const std::size_t more = std::min(buf_.size() - kept, left_);
            terms_.fill(buf_.data() + kept, more);
            left_ -= more;
            pos_ = 0;
            end_ = kept + more;
        }
        const double* p = buf_.data() + pos_;
        pos_ += k;
        return p;
    }

private:
    TermSource& terms_;
    std::size_t left_;  // terms the source has still to produce
    std::vector<double> buf_;
    std::size_t pos_ = 0, end_ = 0;
};

// The recursion of `held` over the same index ranges; the left half is read
// (and added up) before the right one.
double streamed(Reader& in, std::size_t n, StopCheck* stop) {
    if (n <= kLeaf) return tick(stop, n) ? 0.0 : leaf(in.take(n), n);
    const std::size_t n2 = cut(n);
    const double left = streamed(in, n2, stop);
    // Once stopped, the right half is never read: reading it would make the
    // source produce (and the check be asked about) terms nobody adds.
    if (stop && stop->stopped()) return 0.0;
    return left + streamed(in, n - n2, stop);
}

}  // namespace

double pairwise_sum(const double* a, std::size_t count, StopCheck* stop) {
    // np.add.reduce starts from the identity and adds the pairwise sum of
    // the whole contiguous run.
    return 0.0 + held(a, count, stop);
}

double pairwise_sum(TermSource& terms, std::size_t count, StopCheck* stop, std::size_t buffer) {
    Reader in(terms, count, buffer);
    return 0.0 + streamed(in, count, stop);
}

void Power::apply(const double* x, double e, double* out, std::size_t count) const {
    if (count == 0) return;
    // `array ** e` takes these exponents through other ufuncs.
    if (e == 1.0 || e == 0.0 || e == -1.0 || e == 0.5 || e == 2.0) {
        for (std::size_t i = 0; i < count; ++i) {
            const double v = x[i];
            out[i] = e == 1.0 ? v : e == 0.0 ? 1.0 : e == -1.0 ? 1.0 / v : e == 0.5 ? std::sqrt(v) : v * v;
        }
        return;
    }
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

}  // namespace nparith
}  // namespace zv
