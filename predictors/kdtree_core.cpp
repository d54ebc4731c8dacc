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
    std::vector<std::size_t> order(heap.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&heap](std::size_t a, std::size_t b) { return -heap[a].negdist < -heap[b].negdist; });
    return order;
}

}  // namespace zv_kd
