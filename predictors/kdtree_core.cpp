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

double distance(const Node& n, const double* target, std::ptrdiff_t dim, bool& fp_event) {
    double sum = 0.0;
    const char* p = n.data;
    for (std::ptrdiff_t j = 0; j < dim; ++j, p += n.stride) {
        double v;
        std::memcpy(&v, p, sizeof(double));
        const double d = v - target[j];
        if (!std::isfinite(d) && !std::isnan(v) && !std::isnan(target[j]) &&
            (std::isnan(d) || (std::isfinite(v) && std::isfinite(target[j]))))
            fp_event = true;
        sum += d * d;
    }
    return std::sqrt(sum);
}

void sorted_order(Scratch& s) {
    const std::vector<Entry>& heap = s.heap;
    const std::size_t n = heap.size();
    auto& items = s.items;
    items.resize(n);
    double lo = 0.0, hi = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = -heap[i].negdist;
        items[i] = Scratch::Item{d, i};
        if (i == 0 || d < lo) lo = d;
        if (i == 0 || d > hi) hi = d;
    }
    auto by_dist = [](const Scratch::Item& a, const Scratch::Item& b) { return a.dist < b.dist; };
    // Long results: distribute into about n/4 buckets by a monotone map of
    // the distance (a stable counting pass), then sort each small bucket by
    // insertion; both steps keep equal distances in heap order.  Crowded
    // buckets, and ranges the map cannot span, fall back to a stable sort.
    const double span = hi - lo;
    const std::size_t nb = n / 4;
    const double scale = nb > 1 && span > 0 ? static_cast<double>(nb - 1) / span : 0.0;
    if (n <= 64 || !(scale > 0) || !std::isfinite(scale) || !std::isfinite(span)) {
        std::stable_sort(items.begin(), items.end(), by_dist);
    } else {
        auto bucket_of = [lo, scale, nb](double d) {
            const double b = (d - lo) * scale;
            return b >= static_cast<double>(nb - 1) ? nb - 1 : static_cast<std::size_t>(b);
        };
        auto& start = s.start;
        start.assign(nb + 1, 0);
        for (const auto& it : items) ++start[bucket_of(it.dist) + 1];
        for (std::size_t b = 0; b < nb; ++b) start[b + 1] += start[b];
        auto& sorted = s.sorted;
        sorted.resize(n);
        s.fill.assign(start.begin(), start.end() - 1);
        for (const auto& it : items) sorted[s.fill[bucket_of(it.dist)]++] = it;
        for (std::size_t b = 0; b < nb; ++b) {
            Scratch::Item* first = sorted.data() + start[b];
            Scratch::Item* last = sorted.data() + start[b + 1];
            if (last - first > 32) {
                std::stable_sort(first, last, by_dist);
                continue;
            }
            for (Scratch::Item* p = first + 1; p < last; ++p) {
                const Scratch::Item cur = *p;
                Scratch::Item* q = p;
                while (q > first && (q - 1)->dist > cur.dist) {
                    *q = *(q - 1);
                    --q;
                }
                *q = cur;
            }
        }
        items.swap(sorted);
    }
    s.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.order[i] = items[i].pos;
}

bool has_ties_or_nan(const std::vector<Entry>& entries, const std::vector<std::size_t>& order) {
    for (const Entry& e : entries)
        if (e.negdist != e.negdist) return true;
    for (std::size_t i = 1; i < order.size(); ++i)
        if (entries[order[i]].negdist == entries[order[i - 1]].negdist) return true;
    return false;
}

}  // namespace zv_kd
