// Exact k-nearest-neighbour search over a k-d tree held as flat arrays.
//
// The search mirrors the tree's reference recursion step by step, and its
// bounded max-heap is kept in exactly the list order that the standard
// library's heapq would produce for entries (-distance, index), so that ties
// are broken the same way and results agree entry for entry.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zv_kd {

struct Node {
    const char* data = nullptr;  // first coordinate of the node's point
    std::ptrdiff_t stride = 0;   // bytes between coordinates
    std::ptrdiff_t axis = 0;     // split dimension, 0 <= axis < dim
    std::ptrdiff_t left = -1;    // child node numbers, -1 for none
    std::ptrdiff_t right = -1;
    std::int64_t index = 0;      // row number of the point; distinct within a tree
};

struct Entry {
    double negdist;       // minus the distance: the heap is a min-heap over it
    std::int64_t index;
    std::ptrdiff_t node;  // which node the entry came from
};

// heapq's tuple order on (negdist, index): NaN compares neither less nor equal.
inline bool entry_less(const Entry& a, const Entry& b) {
    if (a.negdist == b.negdist) return a.index < b.index;
    return a.negdist < b.negdist;
}

// heapq.heappush / heapq.heappop, with the same sift order.
void heap_push(std::vector<Entry>& heap, const Entry& e);
Entry heap_pop(std::vector<Entry>& heap);

enum class Status { ok, empty_heap_read, stale, fp_event };

// Euclidean distance of the node's point from target.  Sets `fp_event` when
// a coordinate difference overflows or is invalid (inf - inf): there NumPy's
// subtraction would warn, so the caller leaves such queries to code that
// goes through NumPy.
double distance(const Node& n, const double* target, std::ptrdiff_t dim, bool& fp_event);

// Search from `root` (-1: empty tree) for the k nearest nodes of `target`
// (dim coordinates); the heap is left in heapq's list order.  `still_valid`
// is asked once per visited node before its point is read; when it says no,
// the search stops with Status::stale.  A distance with a floating-point
// event (see distance) stops it with Status::fp_event.  k below 1 on a non-empty tree gives
// Status::empty_heap_read, where the reference search reads an empty heap.
template <class Check>
Status knn(const std::vector<Node>& nodes, std::ptrdiff_t root, const double* target, std::ptrdiff_t dim,
           std::ptrdiff_t k, std::vector<Entry>& heap, Check&& still_valid);

// When k is at least the number of nodes, the reference search visits every
// node and never drops an entry, so its result is every node ordered by
// distance, and only ties depend on the heap's list order.  This fills
// `out` with one entry per node in node order (no heap), for the caller to
// sort; it stops with Status::stale like knn.
template <class Check>
Status all_entries(const std::vector<Node>& nodes, const double* target, std::ptrdiff_t dim,
                   std::vector<Entry>& out, Check&& still_valid) {
    out.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!still_valid(static_cast<std::ptrdiff_t>(i))) return Status::stale;
        bool fp_event = false;
        out[i] = Entry{-distance(nodes[i], target, dim, fp_event), nodes[i].index, static_cast<std::ptrdiff_t>(i)};
        if (fp_event) return Status::fp_event;
    }
    return Status::ok;
}

// True when two entries in `order` (a sorted order of `entries`) have equal
// distances, or when a distance is NaN.
bool has_ties_or_nan(const std::vector<Entry>& entries, const std::vector<std::size_t>& order);

// Working memory of a search, kept between queries so that long results do
// not allocate (and fault in) fresh buffers every time.
struct Scratch {
    struct Item {
        double dist;
        std::size_t pos;
    };
    std::vector<Entry> heap;
    std::vector<std::size_t> order;
    std::vector<Item> items, sorted;
    std::vector<std::size_t> start, fill;
};

// Fills s.order with the indices of s.heap's entries ordered by ascending
// distance, ties kept in heap order (a stable sort on the distance alone).
// Requires no NaN distances.
void sorted_order(Scratch& s);

// ---------------------------------------------------------------------------

template <class Check>
Status knn(const std::vector<Node>& nodes, std::ptrdiff_t root, const double* target, std::ptrdiff_t dim,
           std::ptrdiff_t k, std::vector<Entry>& heap, Check&& still_valid) {
    if (root < 0) return Status::ok;
    // Explicit stack of pending "far side" decisions, so that a deep tree
    // cannot exhaust the C stack.  Each frame is a visited node whose near
    // side has been searched (or is being searched) and whose far side may
    // still need a look.
    struct Frame {
        std::ptrdiff_t far;
        double absdiff;
    };
    std::vector<Frame> stack;
    std::ptrdiff_t cur = root;
    for (;;) {
        // Descend along near sides, recording what each level still owes.
        while (cur >= 0) {
            const Node& n = nodes[static_cast<std::size_t>(cur)];
            if (!still_valid(cur)) return Status::stale;
            bool fp_event = false;
            const double d = distance(n, target, dim, fp_event);
            if (fp_event) return Status::fp_event;
            heap_push(heap, Entry{-d, n.index, cur});
            if (static_cast<std::ptrdiff_t>(heap.size()) > k) heap_pop(heap);
            double coord;
            std::memcpy(&coord, n.data + n.axis * n.stride, sizeof(double));
            const double diff = target[n.axis] - coord;
            std::ptrdiff_t near, far;
            if (diff < 0) {
                near = n.left;
                far = n.right;
            } else {
                near = n.right;
                far = n.left;
            }
            stack.push_back(Frame{far, std::fabs(diff)});
            cur = near;
        }
        // Unwind: the near side of the top frame is done; decide its far side.
        for (;;) {
            if (stack.empty()) return Status::ok;
            Frame f = stack.back();
            stack.pop_back();
            bool search_far;
            if (static_cast<std::ptrdiff_t>(heap.size()) < k) {
                search_far = true;
            } else {
                if (heap.empty()) return Status::empty_heap_read;
                search_far = f.absdiff < -heap[0].negdist;
            }
            if (search_far && f.far >= 0) {
                cur = f.far;
                break;
            }
        }
    }
}

}  // namespace zv_kd
