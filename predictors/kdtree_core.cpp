#include "predictors/kdtree_core.h"

#include <algorithm>

namespace zv_kd {
namespace {

// heapq._siftdown: move the entry at pos towards the root while it is
// smaller than its parent.
void sift_down(std::vector<Entry>& heap, std::size_t start, std::size_t pos) {
    const Entry item = heap[pos];
    while (pos > start) {
        const std::size_t parent = (pos - 1) >> 1;
        if (entry_less(item, heap[parent])) {
            heap[pos] = heap[parent];
            pos = parent;
            continue;
        }
        break;
    }
    heap[pos] = item;
}

// heapq._siftup: bubble the smaller child up until a leaf place is free, put
// the entry there, then sift it down again.
void sift_up(std::vector<Entry>& heap, std::size_t pos) {
    const std::size_t end = heap.size();
    const std::size_t start = pos;
    const Entry item = heap[pos];
    std::size_t child = 2 * pos + 1;
    while (child < end) {
        const std::size_t right = child + 1;
        if (right < end && !entry_less(heap[child], heap[right])) child = right;
        heap[pos] = heap[child];
        pos = child;
        child = 2 * pos + 1;
    }
    heap[pos] = item;
    sift_down(heap, start, pos);
}

}  // namespace

void heap_push(std::vector<Entry>& heap, const Entry& e) {
    heap.push_back(e);
    sift_down(heap, 0, heap.size() - 1);
}

Entry heap_pop(std::vector<Entry>& heap) {
    const Entry last = heap.back();
    heap.pop_back();
    if (heap.empty()) return last;
    const Entry top = heap[0];
    heap[0] = last;
    sift_up(heap, 0);
    return top;
}

double distance(const Node& n, const double* target, std::ptrdiff_t dim) {
    double sum = 0.0;
    const char* p = n.data;
    for (std::ptrdiff_t j = 0; j < dim; ++j, p += n.stride) {
        double v;
        std::memcpy(&v, p, sizeof(double));
        const double d = v - target[j];
        sum += d * d;
    }
    return std::sqrt(sum);
}

std::vector<std::size_t> sorted_order(const std::vector<Entry>& heap) {
    const std::size_t n = heap.size();
    std::vector<std::size_t> order(n);
    if (n <= 64) {
        // Sorting on (distance, position) gives exactly the stable order by
        // distance.
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&heap](std::size_t a, std::size_t b) {
            const double da = -heap[a].negdist, db = -heap[b].negdist;
            return da < db || (da == db && a < b);
        });
        return order;
    }
    // Long results: an LSD radix sort on the bit patterns, which order like
    // the values for non-negative doubles (-0.0 is mapped to +0.0 first) and
    // is stable, so equal distances keep their heap order.
    std::vector<std::uint64_t> keys(n), keys2(n);
    std::vector<std::size_t> order2(n);
    for (std::size_t i = 0; i < n; ++i) {
        double d = -heap[i].negdist;
        if (d == 0.0) d = 0.0;
        std::memcpy(&keys[i], &d, sizeof d);
        order[i] = i;
    }
    for (int shift = 0; shift < 64; shift += 8) {
        std::size_t count[257] = {0};
        for (std::size_t i = 0; i < n; ++i) ++count[((keys[i] >> shift) & 0xFF) + 1];
        if (count[((keys[0] >> shift) & 0xFF) + 1] == n) continue;  // one digit value: nothing moves
        for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t dst = count[(keys[i] >> shift) & 0xFF]++;
            keys2[dst] = keys[i];
            order2[dst] = order[i];
        }
        keys.swap(keys2);
        order.swap(order2);
    }
    return order;
}

bool has_ties_or_nan(const std::vector<Entry>& entries, const std::vector<std::size_t>& order) {
    for (const Entry& e : entries)
        if (e.negdist != e.negdist) return true;
    for (std::size_t i = 1; i < order.size(); ++i)
        if (entries[order[i]].negdist == entries[order[i - 1]].negdist) return true;
    return false;
}

}  // namespace zv_kd
