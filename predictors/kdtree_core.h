// Exact k-nearest-neighbour search and median-split building over a k-d
// tree held as flat arrays.  Plain C++ over caller-owned buffers; nothing
// here touches the interpreter (long passes ask a zv::StopCheck whether to
// stop).
//
// Contract of the search: it reproduces a recursive reference search step
// by step (near side first, far side only while the heap holds fewer than k
// entries or the splitting plane lies strictly closer than the largest
// distance held), and keeps its bounded max-heap in exactly the list order
// that the standard library's heapq gives for entries (-distance, index).
// Ties are therefore broken the same way and results agree entry for entry.
//
// Contract of the build: rows are split at the median of their order along
// the axis (depth mod dim), that order being the one the caller's argsort
// gives; the tree comes out in preorder (a node, its left subtree, its
// right subtree).
#pragma once

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "binding/zv_stop.h"

namespace zv_kd {

// One node of a tree in preorder: node 0 is the root and a node's left
// child, when it has one, is the node right after it.  The searches take
// arrays of any type derived from it (a caller's own per-node data then
// travels with the node).
struct Node {
    const char* data = nullptr;        // first coordinate of the node's point
    const char* right_data = nullptr;  // the right child's, for prefetching
    double split = 0.0;                // the point's coordinate on the axis, when last seen
    std::int64_t index = 0;            // row number; distinct within a tree
    std::int32_t axis = 0;             // split dimension, 0 <= axis < dim
    std::int32_t right = -1;           // node number of the right child, -1 for none
    std::int32_t has_left = 0;         // 1 when node + 1 is the left child
    std::int32_t end = 0;              // one past the last node of its subtree
};

#if defined(__GNUC__)
#define ZV_KD_PREFETCH(p) __builtin_prefetch(p)
#else
#define ZV_KD_PREFETCH(p) ((void)(p))
#endif

struct Entry {
    double negdist;       // minus the distance: the heap is a min-heap over it
    std::int64_t index;
    std::int32_t node;    // which node the entry came from
};

// heapq's tuple order on (negdist, index): NaN compares neither less nor equal.
inline bool entry_less(const Entry& a, const Entry& b) {
    if (a.negdist == b.negdist) return a.index < b.index;
    return a.negdist < b.negdist;
}

// heapq._siftdown: move the entry at pos towards the root while it is
// smaller than its parent.
inline void sift_down(std::vector<Entry>& heap, std::size_t start, std::size_t pos) {
    const Entry item = heap[pos];
    while (pos > start) {
        const std::size_t parent = (pos - 1) >> 1;
        if (!entry_less(item, heap[parent])) break;
        heap[pos] = heap[parent];
        pos = parent;
    }
    heap[pos] = item;
}

// heapq._siftup: bubble the smaller child up until a leaf place is free, put
// the entry there, then sift it down again.
inline void sift_up(std::vector<Entry>& heap, std::size_t pos) {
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

// heapq.heappush / heapq.heappop, with the same sift order.
inline void heap_push(std::vector<Entry>& heap, const Entry& e) {
    heap.push_back(e);
    sift_down(heap, 0, heap.size() - 1);
}

inline Entry heap_pop(std::vector<Entry>& heap) {
    const Entry last = heap.back();
    heap.pop_back();
    if (heap.empty()) return last;
    const Entry top = heap[0];
    heap[0] = last;
    sift_up(heap, 0);
    return top;
}

// irregular: a NaN distance, with which only the exact list order decides.
// moved: a point's coordinate on its node's axis is no longer its split.
// stale: the caller's hook refused a node.
enum class Status { ok, empty_heap_read, stopped, fp_event, irregular, moved, stale };

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// ---------------------------------------------------------------------------
// Distances.  The reference measures a point with the array library's
// vector norm: the square root of the dot product of the coordinate
// differences with themselves.  That dot product is the library's own
// routine; for short vectors it sums left to right, with or without a fused
// multiply-add, and the caller finds out which (see dot_matches) before it
// picks one of the inline forms below.  Otherwise it hands the routine in.

// The array library's dot product routine (first vector, its stride in
// bytes, second vector, its stride, output, count, unused).
using DotFn = void (*)(void*, std::ptrdiff_t, void*, std::ptrdiff_t, void*, std::ptrdiff_t, void*);

// Keeps the compiler from fusing a rounded product into a following sum
// (it has no run-time cost: the value merely has to sit in a register).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ZV_KD_OPAQUE(v) __asm__("" : "+x"(v))
#elif defined(__GNUC__) && defined(__aarch64__)
#define ZV_KD_OPAQUE(v) __asm__("" : "+w"(v))
#else
#define ZV_KD_OPAQUE(v) ((void)(v))
#endif

inline double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof(double));
    return v;
}

// Sum of squares left to right, each product rounded before it is added.
struct SeqDist {
    std::ptrdiff_t dim, stride;
    double operator()(const char* p, const double* t) const { return std::sqrt(sq(p, t)); }
    double sq(const char* p, const double* t) const {
        double s = 0.0;
        for (std::ptrdiff_t j = 0; j < dim; ++j, p += stride) {
            const double d = load(p) - t[j];
            double sq = d * d;
            ZV_KD_OPAQUE(sq);
            s = s + sq;
        }
        return s;
    }
};

#if defined(__GNUC__)
#define ZV_KD_HAVE_FMA_FORM 1
// Sum of squares left to right, each step one fused multiply-add.  Only
// instantiated inside code compiled for a processor that has the
// instruction (see kdtree.cpp).
struct FmaDist {
    std::ptrdiff_t dim, stride;
    double operator()(const char* p, const double* t) const { return std::sqrt(sq(p, t)); }
    double sq(const char* p, const double* t) const {
        double s = 0.0;
        for (std::ptrdiff_t j = 0; j < dim; ++j, p += stride) {
            const double d = load(p) - t[j];
            s = __builtin_fma(d, d, s);
        }
        return s;
    }
};
#endif

// Through the library's routine, over a buffer of differences.
struct DotDist {
    std::ptrdiff_t dim, stride;
    DotFn dot;
    double* diff;  // room for dim doubles
    double operator()(const char* p, const double* t) const {
        for (std::ptrdiff_t j = 0; j < dim; ++j, p += stride) diff[j] = load(p) - t[j];
        double s = 0.0;
        dot(diff, sizeof(double), diff, sizeof(double), &s, dim, nullptr);
        return std::sqrt(s);
    }
};

// ---------------------------------------------------------------------------
// Searching

// Working memory of a search, kept between queries so that they do not
// allocate.
struct Scratch {
    struct Item {
        double dist;
        std::size_t pos;
    };
    std::vector<Entry> heap;
    // The far sides still owed, one per level on the way down (a node's
    // far side and the distance to its splitting plane); sized to the
    // tree's depth by the search.
    std::vector<std::int32_t> far;
    std::vector<double> plane;
    // The nodes read by the last search, in order: visited[0, nvisited).
    std::vector<std::int32_t> visited;
    std::size_t nvisited = 0;
    std::vector<std::size_t> order;
    std::vector<Item> items, sorted;
    std::vector<std::size_t> start, fill;
};

// The reference search from the root (count 0: empty tree, `depth` the
// number of levels) for the k
// nearest nodes of `target`.  s.visited lists the nodes read, in order: the
// caller checks that they are still what the copy says before it uses the
// result, and keeps the memory the points lie in valid meanwhile.
//
// With kListOrder, s.heap is left in heapq's list order.  Without it, s.heap
// holds the same entries in some other order (enough when no two of them
// have equal distances), and a NaN distance stops the search with
// Status::irregular.
//
// Hooks: soon(i) announces a node that may be visited soon;
// visit(visited, count) is told of each visit (the nodes read so far), and
// when it returns false the search stops with Status::stale;
// poll(visited, count) is called every 2^16 visits, and when it returns
// anything but Status::ok the search stops with that status.  An
// overflowing or invalid floating-point operation anywhere in the search
// (where the array library would warn) stops it with Status::fp_event.  k below 1 on a non-empty tree gives
// Status::empty_heap_read, where the reference reads an empty heap.
//
// The way down is chosen with each node's `split` (at hand in the node
// entry, while its point may still be on its way from memory); the point's
// coordinate, once read, must be the same value, else the search stops with
// Status::moved (refresh the splits with refresh_splits and search again).
template <bool kListOrder, class NodeT, class Dist, class Hooks>
Status knn(const NodeT* nodes, std::size_t count, std::size_t depth, std::ptrdiff_t axis_stride,
           const double* target, std::ptrdiff_t k, Scratch& s, const Dist& dist, Hooks& hooks);

// When k is at least the number of nodes, the reference visits every node
// and drops nothing, so its result is every node ordered by distance and
// only ties depend on the heap's list order.  This fills s.heap with one
// entry per node in node order, for sorted_order; every node is visited.
template <class NodeT, class Dist, class Hooks>
Status all_entries(const NodeT* nodes, std::size_t count, const double* target, Scratch& s, const Dist& dist,
                   Hooks& hooks) {
    s.heap.resize(count);
    if (s.visited.size() < count) s.visited.resize(count);
    s.nvisited = count;
    std::feclearexcept(FE_OVERFLOW | FE_INVALID);
    for (std::size_t i = 0; i < count; ++i) {
        s.visited[i] = static_cast<std::int32_t>(i);
        if ((i & 0xFFFF) == 0xFFFF) {
            const Status st = hooks.poll(s.visited.data(), i + 1);
            if (st != Status::ok) {
                s.nvisited = i + 1;
                return st;
            }
        }
        s.heap[i] = Entry{-dist(nodes[i].data, target), nodes[i].index, static_cast<std::int32_t>(i)};
    }
    return std::fetestexcept(FE_OVERFLOW | FE_INVALID) ? Status::fp_event : Status::ok;
}

// The number of levels of a tree in preorder (0 for none).
template <class NodeT>
std::size_t depth_of(const NodeT* nodes, std::size_t count) {
    std::vector<std::int32_t> level(count, 0);
    std::int32_t deepest = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t l = level[i];
        if (l > deepest) deepest = l;
        if (nodes[i].has_left) level[i + 1] = l + 1;
        if (nodes[i].right >= 0) level[static_cast<std::size_t>(nodes[i].right)] = l + 1;
    }
    return static_cast<std::size_t>(deepest + 1);
}

// Reads every node's split from its point again.
template <class NodeT>
void refresh_splits(NodeT* nodes, std::size_t count, std::ptrdiff_t axis_stride) {
    for (std::size_t i = 0; i < count; ++i) nodes[i].split = load(nodes[i].data + nodes[i].axis * axis_stride);
}

// Fills s.order with the positions of s.heap's entries by ascending
// distance, ties kept in heap order (a stable sort on the distance alone).
// Requires no NaN distances.  Returns early, s.order then unusable, once
// `stop` says stop.
void sorted_order(Scratch& s, zv::StopCheck* stop = nullptr);

// True when two entries next to each other in s.order have equal distances
// (and when `stop` says stop: check it before using the answer).
bool has_ties(const Scratch& s, zv::StopCheck* stop = nullptr);

// True when some entry of s.heap has a NaN distance.
bool has_nan(const Scratch& s);

// ---------------------------------------------------------------------------
// Building

// The array library's argsort for one element type (data, positions to
// permute, which start as 0..n-1, count, the array the data belongs to);
// nonzero on failure.
using ArgSortFn = int (*)(void*, std::ptrdiff_t*, std::ptrdiff_t, void*);

// Where the rows are and how the caller sorts them.
struct BuildInput {
    const char* data;          // X[0, 0]
    std::ptrdiff_t rows, dim;  // rows >= 1, dim >= 1
    std::ptrdiff_t row_stride, col_stride;  // in bytes
    long long depth0;          // depth of the root; axis = (depth0 + level) mod dim
    ArgSortFn argsort;
    double* keys;              // room for `rows` doubles, sorted by argsort
    void* keys_owner;          // handed to argsort as the array of `keys`
};

// One built node, in preorder.
struct BuiltNode {
    std::int64_t row;
    std::int32_t axis;
    std::int32_t right;     // preorder number of the right child, -1 for none
    std::int32_t has_left;  // 1 when the next node is the left child
    std::int32_t level;     // depth below the root
};

// Builds the tree over rows 0..rows-1 into `out` (preorder).  `poll` is
// called now and then with `ctx`; when it returns true the build stops and
// false is returned.  False is also returned when argsort fails.  (A few
// keys that are all different are put in order here: any sort orders them
// alike.)
bool build(const BuildInput& in, std::vector<BuiltNode>& out, bool (*poll)(void*), void* ctx);

// ---------------------------------------------------------------------------

template <bool kListOrder, class NodeT, class Dist, class Hooks>
Status knn(const NodeT* nodes, std::size_t count, std::size_t depth, std::ptrdiff_t axis_stride,
           const double* target, std::ptrdiff_t k, Scratch& s, const Dist& dist, Hooks& hooks) {
    std::vector<Entry>& heap = s.heap;
    heap.clear();
    s.nvisited = 0;
    if (count == 0) return Status::ok;
    // Plain arrays indexed by hand: a node is visited once, and the way down
    // is at most `depth` levels.
    if (s.visited.size() < count) s.visited.resize(count);
    if (s.far.size() < depth) {
        s.far.resize(depth);
        s.plane.resize(depth);
    }
    std::int32_t* const visited = s.visited.data();
    std::int32_t* const far_of = s.far.data();
    double* const plane_of = s.plane.data();
    std::size_t nvisited = 0, sp = 0;
    // The recursion of the reference as a loop: descend along near sides,
    // recording at each level the far side it still owes; then unwind.
    std::int32_t cur = 0;
    // Subtrees of at most this many nodes are announced whole when the
    // search enters them (their entries lie together), so that the memory
    // system works on many at a time; [fetched, fetched_end) is the last.
    constexpr std::int32_t kFetchAll = 48;
    std::int32_t fetched = 0, fetched_end = 0;
    std::feclearexcept(FE_OVERFLOW | FE_INVALID);
    for (;;) {
        while (cur >= 0) {
            const NodeT& n = nodes[cur];
            if (cur >= fetched_end || cur < fetched) {
                if (n.end - cur <= kFetchAll) {
                    fetched = cur;
                    fetched_end = n.end;
                    for (std::int32_t i = cur + 1; i < n.end; ++i) {
                        ZV_KD_PREFETCH(nodes[i].data);
                        hooks.soon(i);
                    }
                } else {
                    // Both children, while this node is measured.
                    if (n.has_left) {
                        ZV_KD_PREFETCH(nodes[cur + 1].data);
                        hooks.soon(cur + 1);
                    }
                    if (n.right >= 0) {
                        ZV_KD_PREFETCH(n.right_data);
                        ZV_KD_PREFETCH(nodes + n.right);
                        hooks.soon(n.right);
                    }
                }
            }
            visited[nvisited++] = cur;
            if (!hooks.visit(visited, nvisited)) {
                s.nvisited = nvisited;
                return Status::stale;
            }
            if ((nvisited & 0xFFFF) == 0) {
                const Status st = hooks.poll(visited, nvisited);
                if (st != Status::ok) {
                    s.nvisited = nvisited;
                    return st;
                }
            }
            const double d = dist(n.data, target);
            const Entry e{-d, n.index, cur};
            if (kListOrder) {
                heap_push(heap, e);
                if (static_cast<std::ptrdiff_t>(heap.size()) > k) heap_pop(heap);
            } else {
                // The same entries as heappush followed by heappop, without
                // their order in the list: an entry that would be popped
                // again at once is never pushed, and one that displaces the
                // root replaces it.  Without NaN the entries are totally
                // ordered (indices differ), so which entry leaves never
                // depends on the list's order.
                if (d != d) {
                    s.nvisited = nvisited;
                    return Status::irregular;
                }
                if (static_cast<std::ptrdiff_t>(heap.size()) < k) {
                    heap_push(heap, e);
                } else if (!heap.empty() && !entry_less(e, heap[0])) {
                    heap[0] = e;
                    sift_up(heap, 0);
                }
            }
            if (!same_bits(load(n.data + n.axis * axis_stride), n.split)) {
                s.nvisited = nvisited;
                return Status::moved;
            }
            const double diff = target[n.axis] - n.split;
            const std::int32_t left = n.has_left ? cur + 1 : -1;
            std::int32_t near, far;
            if (diff < 0) {
                near = left;
                far = n.right;
            } else {
                near = n.right;
                far = left;
            }
            far_of[sp] = far;
            plane_of[sp] = std::fabs(diff);
            ++sp;
            cur = near;
        }
        for (;;) {
            if (sp == 0) {
                s.nvisited = nvisited;
                return std::fetestexcept(FE_OVERFLOW | FE_INVALID) ? Status::fp_event : Status::ok;
            }
            --sp;
            bool search_far;
            if (static_cast<std::ptrdiff_t>(heap.size()) < k) {
                search_far = true;
            } else {
                if (heap.empty()) {
                    s.nvisited = nvisited;
                    return std::fetestexcept(FE_OVERFLOW | FE_INVALID) ? Status::fp_event : Status::empty_heap_read;
                }
                search_far = plane_of[sp] < -heap[0].negdist;
            }
            if (search_far && far_of[sp] >= 0) {
                cur = far_of[sp];
                break;
            }
        }
    }
}

}  // namespace zv_kd
