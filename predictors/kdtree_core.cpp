#include "predictors/kdtree_core.h"

#include <algorithm>

namespace zv_kd {
namespace {

using Item = Scratch::Item;

bool by_dist(const Item& a, const Item& b) { return a.dist < b.dist; }

// Work units per item moved or compared, for the stop check.
constexpr std::uint64_t kItemUnits = 4;
// Items per block of the stop-checked sort, and per step of a plain pass.
constexpr std::size_t kBlock = std::size_t{1} << 14;

// Sorts [first, first + n) stably by distance, with `tmp` (room for n items)
// to merge through; false once `stop` said stop (the items are then in no
// useful order).  Without NaN the distances are strictly weakly ordered,
// so a stable order is unique: blocks sorted one by one and then merged
// pairwise (the earlier run first on ties) give what one stable sort of the
// whole gives, with the stop asked between blocks and merges.
bool stable_sort_items(Item* first, std::size_t n, Item* tmp, zv::StopCheck* stop) {
    if (n <= kBlock) {
        std::stable_sort(first, first + n, by_dist);
        return !zv::tick(stop, n * 16 * kItemUnits);
    }
    for (std::size_t lo = 0; lo < n; lo += kBlock) {
        const std::size_t hi = std::min(lo + kBlock, n);
        std::stable_sort(first + lo, first + hi, by_dist);
        if (zv::tick(stop, (hi - lo) * 16 * kItemUnits)) return false;
    }
    Item* src = first;
    Item* dst = tmp;
    for (std::size_t width = kBlock; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::merge(src + lo, src + mid, src + mid, src + hi, dst + lo, by_dist);
            if (zv::tick(stop, (hi - lo) * kItemUnits)) return false;
        }
        std::swap(src, dst);
    }
    if (src != first) std::copy(src, src + n, first);
    return true;
}

}  // namespace

void sorted_order(Scratch& s, zv::StopCheck* stop) {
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
        if ((i + 1) % kBlock == 0 && zv::tick(stop, kBlock * kItemUnits)) return;
    }
    auto& sorted = s.sorted;
    // Long results: distribute into about n/4 buckets by a monotone map of
    // the distance (a stable counting pass), then sort each small bucket by
    // insertion; both steps keep equal distances in heap order.  Crowded
    // buckets, and ranges the map cannot span, fall back to a stable sort.
    const double span = hi - lo;
    const std::size_t nb = n / 4;
    const double scale = nb > 1 && span > 0 ? static_cast<double>(nb - 1) / span : 0.0;
    if (n <= 64 || !(scale > 0) || !std::isfinite(scale) || !std::isfinite(span)) {
        sorted.resize(n);
        if (!stable_sort_items(items.data(), n, sorted.data(), stop)) return;
    } else {
        auto bucket_of = [lo, scale, nb](double d) {
            const double b = (d - lo) * scale;
            return b >= static_cast<double>(nb - 1) ? nb - 1 : static_cast<std::size_t>(b);
        };
        auto& start = s.start;
        start.assign(nb + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            ++start[bucket_of(items[i].dist) + 1];
            if ((i + 1) % kBlock == 0 && zv::tick(stop, kBlock * kItemUnits)) return;
        }
        for (std::size_t b = 0; b < nb; ++b) start[b + 1] += start[b];
        sorted.resize(n);
        s.fill.assign(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            const Item& it = items[i];
            sorted[s.fill[bucket_of(it.dist)]++] = it;
            if ((i + 1) % kBlock == 0 && zv::tick(stop, kBlock * kItemUnits)) return;
        }
        for (std::size_t b = 0; b < nb; ++b) {
            Item* first = sorted.data() + start[b];
            Item* last = sorted.data() + start[b + 1];
            const std::size_t len = static_cast<std::size_t>(last - first);
            if (len > 32) {
                // `items` is free once distributed: its same range is the
                // merge space.
                if (!stable_sort_items(first, len, items.data() + start[b], stop)) return;
                continue;
            }
            for (Item* p = first + 1; p < last; ++p) {
                const Item cur = *p;
                Item* q = p;
                while (q > first && (q - 1)->dist > cur.dist) {
                    *q = *(q - 1);
                    --q;
                }
                *q = cur;
            }
            if (zv::tick(stop, (len * len + 4) * kItemUnits)) return;
        }
        items.swap(sorted);
    }
    s.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        s.order[i] = items[i].pos;
        if ((i + 1) % kBlock == 0 && zv::tick(stop, kBlock * kItemUnits)) return;
    }
}

bool has_ties(const Scratch& s, zv::StopCheck* stop) {
    for (std::size_t i = 1; i < s.order.size(); ++i) {
        if (s.heap[s.order[i]].negdist == s.heap[s.order[i - 1]].negdist) return true;
        if (i % kBlock == 0 && zv::tick(stop, kBlock * kItemUnits)) return true;
    }
    return false;
}

bool has_nan(const Scratch& s) {
    for (const Entry& e : s.heap)
        if (e.negdist != e.negdist) return true;
    return false;
}

namespace {

constexpr std::ptrdiff_t kSmall = 16;

// Sorts pos[0..m) by keys[pos[i]] (m <= kSmall) and returns true when no two
// keys are equal and none is NaN; otherwise leaves pos as it was (0..m-1)
// and returns false.
bool sort_if_distinct(const double* keys, std::ptrdiff_t* pos, std::ptrdiff_t m) {
    for (std::ptrdiff_t i = 0; i < m; ++i)
        if (keys[i] != keys[i]) return false;
    for (std::ptrdiff_t i = 1; i < m; ++i) {
        const std::ptrdiff_t p = pos[i];
        std::ptrdiff_t j = i;
        while (j > 0 && keys[pos[j - 1]] > keys[p]) {
            pos[j] = pos[j - 1];
            --j;
        }
        pos[j] = p;
    }
    for (std::ptrdiff_t i = 1; i < m; ++i) {
        if (keys[pos[i - 1]] == keys[pos[i]]) {
            for (std::ptrdiff_t j = 0; j < m; ++j) pos[j] = j;
            return false;
        }
    }
    return true;
}

}  // namespace

bool build(const BuildInput& in, std::vector<BuiltNode>& out, bool (*poll)(void*), void* ctx) {
    const std::ptrdiff_t n = in.rows;
    std::vector<std::int64_t> rows(static_cast<std::size_t>(n)), tmp(static_cast<std::size_t>(n));
    std::vector<std::ptrdiff_t> perm(static_cast<std::size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = i;
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    struct Task {
        std::ptrdiff_t lo, hi;
        std::int32_t level, parent;
        bool right;
    };
    std::vector<Task> todo;
    todo.push_back(Task{0, n, 0, -1, false});
    // Sorting m keys costs about m log m steps; poll once enough are spent.
    std::uint64_t work = 0;
    while (!todo.empty()) {
        const Task t = todo.back();
        todo.pop_back();
        const std::ptrdiff_t m = t.hi - t.lo;
        long long a = (in.depth0 + t.level) % in.dim;  // the interpreter's modulo: never negative here
        if (a < 0) a += in.dim;
        const std::ptrdiff_t axis = static_cast<std::ptrdiff_t>(a);
        std::int64_t* r = rows.data() + t.lo;
        if (m > 1) {
            const char* col = in.data + axis * in.col_stride;
            for (std::ptrdiff_t i = 0; i < m; ++i) in.keys[i] = load(col + r[i] * in.row_stride);
            for (std::ptrdiff_t i = 0; i < m; ++i) perm[static_cast<std::size_t>(i)] = i;
            // Few keys, all different: their order is the one any sort finds,
            // found here by insertion; equal keys (or NaN) leave the order of
            // the ties to the caller's argsort.
            if (m > kSmall || !sort_if_distinct(in.keys, perm.data(), m))
                if (in.argsort(in.keys, perm.data(), m, in.keys_owner) != 0) return false;
            for (std::ptrdiff_t i = 0; i < m; ++i) tmp[static_cast<std::size_t>(i)] = r[perm[static_cast<std::size_t>(i)]];
            std::memcpy(r, tmp.data(), static_cast<std::size_t>(m) * sizeof(std::int64_t));
        }
        const std::ptrdiff_t med = m / 2;
        const std::int32_t me = static_cast<std::int32_t>(out.size());
        out.push_back(BuiltNode{r[med], static_cast<std::int32_t>(axis), -1, 0, t.level});
        if (t.parent >= 0) {
            if (t.right)
                out[static_cast<std::size_t>(t.parent)].right = me;
            else
                out[static_cast<std::size_t>(t.parent)].has_left = 1;
        }
        if (med + 1 < m) todo.push_back(Task{t.lo + med + 1, t.hi, t.level + 1, me, true});
        if (med > 0) todo.push_back(Task{t.lo, t.lo + med, t.level + 1, me, false});
        work += static_cast<std::uint64_t>(m) * 8 + 64;
        if (work > (std::uint64_t{1} << 22)) {
            work = 0;
            if (poll && poll(ctx)) return false;
        }
    }
    return true;
}

}  // namespace zv_kd
