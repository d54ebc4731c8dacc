#include "samplers/framework/factorial_core.h"

#include <cmath>
#include <cstddef>
#include <memory>

namespace zv_factorial {

std::int64_t level_product(const std::vector<std::int64_t>& levels) {
    std::int64_t p = 1;
    for (std::int64_t l : levels) p *= l;
    return p;
}

std::vector<std::int64_t> allocate_levels(const std::vector<double>& w, bool integer_target, std::int64_t target_int,
                                          double target_real, zv::StopCheck* stop) {
    const std::size_t nx = w.size();
    std::vector<std::int64_t> lev(nx, 1);
    auto short_of_target = [&](std::int64_t prod) {
        return integer_target ? prod < target_int : static_cast<double>(prod) < target_real;
    };
    if (nx == 0) return lev;
    if (nx == 1) {
        // One variable: every step goes to it.
        std::int64_t l = 1;
        if (integer_target) {
            if (target_int > 1) l = target_int;
        } else if (target_real > 1.0) {
            l = static_cast<std::int64_t>(std::ceil(target_real));
        }
        lev[0] = l;
        return lev;
    }
    std::int64_t prod = 1;
    std::int64_t total = static_cast<std::int64_t>(nx);
    while (short_of_target(prod)) {
        if (zv::tick(stop, nx)) break;
        const double sum = static_cast<double>(total);
        std::size_t best = 0;
        double best_v = 0.0;
        bool best_nan = false;
        for (std::size_t i = 0; i < nx; ++i) {
            const double v = w[i] - static_cast<double>(lev[i]) / sum;
            if (std::isnan(v)) {
                best = i;
                best_nan = true;
                break;
            }
            if (i == 0 || v > best_v) {
                best = i;
                best_v = v;
            }
        }
        (void)best_nan;
        prod = prod / lev[best] * (lev[best] + 1);
        ++lev[best];
        ++total;
    }
    return lev;
}

double level_value(std::int64_t j, std::int64_t count) {
    if (count <= 1) return 0.0;
    if (j == count - 1) return 1.0;
    const double step = 1.0 / static_cast<double>(count - 1);
    return static_cast<double>(j) * step + 0.0;
}

void fill_grid(const std::vector<std::int64_t>& levels, std::int64_t rows, double* out, zv::StopCheck* stop) {
    const std::size_t nx = levels.size();
    if (nx == 0 || rows <= 0) return;
    // A variable may have hundreds of millions of levels, and its table of
    // values is then gigabytes long: it is written once, by a loop that counts
    // its work (not zeroed before, which would be as long and uncounted).
    std::vector<std::unique_ptr<double[]>> values(nx);
    for (std::size_t i = 0; i < nx; ++i) {
        values[i].reset(new double[static_cast<std::size_t>(levels[i])]);
        double* v = values[i].get();
        for (std::int64_t j = 0; j < levels[i]; ++j) {
            if (zv::tick(stop, 4)) return;
            v[j] = level_value(j, levels[i]);
        }
    }
    std::vector<std::int64_t> idx(nx, 0);
    for (std::int64_t r = 0; r < rows; ++r) {
        // Each value is copied into a page of the design first touched here
        // (the system zeroes it then), and its index stepped.
        if (zv::tick(stop, 4 * nx)) return;
        double* row = out + static_cast<std::ptrdiff_t>(r) * static_cast<std::ptrdiff_t>(nx);
        for (std::size_t i = 0; i < nx; ++i) row[i] = values[i][static_cast<std::size_t>(idx[i])];
        // Odometer step, last variable fastest.
        for (std::size_t i = nx; i-- > 0;) {
            if (++idx[i] < levels[i]) break;
            idx[i] = 0;
        }
    }
}

}  // namespace zv_factorial
