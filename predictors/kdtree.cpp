// KDNode and KDTree.
//
// The nodes are ordinary KDNode objects, built as the class's own recursion
// would build them; `query` answers from a flat native copy of the tree
// (kdtree_core.h), made when the tree is built, and never from a stale one:
// every node the search visits is checked first (its class, its attribute
// storage, and the header of its point array).  A node that changed is read
// again and the search repeated (or, when its children or index changed,
// the whole tree is read anew), so that an edited tree goes on being
// searched natively.  The search step runs over the nodes themselves when
// the search step or a name it calls through has been replaced, or the
// copy cannot describe what that search would see.
//
// How a node's attributes are known to be unchanged: their storage is the
// node's instance dictionary, which the copy records.  Up to 3.11 every
// change of a dictionary gives it a new, never reused version number, read
// per visited node; from 3.12 on the interpreter tells watchers of a
// dictionary about every change, and a change marks the node for reading
// again before the next search.  The KDNode class itself is covered by the
// interpreter's type version tag (any change of the class or its bases
// gives it a new one).
#include "binding/zv_glue.h"
#include "predictors/common.h"
#include "predictors/kdtree_core.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

// NumPy's C API last, so that its macros cannot touch the headers above.
#include "binding/zv_numpy.h"

#if PY_VERSION_HEX >= 0x030C0000
#define ZV_KD_WATCH_DICTS 1
#endif

namespace zv_predictors {
namespace {

using zv::Call;

// ---------------------------------------------------------------------------
// NumPy

bool numpy_ready() { return zv::numpy_api(); }

bool is_plain_f64(PyObject* o, int nd) { return numpy_ready() && zv::is_plain_f64(o, nd); }

zv_kd::ArgSortFn numpy_double_argsort() {
    if (!numpy_ready()) return nullptr;
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (!descr) {
        PyErr_Clear();
        return nullptr;
    }
    const PyArray_ArrFuncs* funcs = PyDataType_GetArrFuncs(descr);
    zv_kd::ArgSortFn f = funcs ? reinterpret_cast<zv_kd::ArgSortFn>(funcs->argsort[NPY_QUICKSORT]) : nullptr;
    Py_DECREF(descr);
    return f;
}

// ---------------------------------------------------------------------------
// Distances: which inline form gives exactly what NumPy's dot product gives
// for vectors of a given length on this machine and NumPy build.

enum class DistKind { dot, seq, fma };

#if defined(__GNUC__)
#define ZV_KD_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define ZV_KD_INLINE __forceinline
#else
#define ZV_KD_INLINE inline
#endif

#if defined(ZV_KD_HAVE_FMA_FORM) && (defined(__x86_64__) || defined(__i386__))
#define ZV_KD_FMA_TARGET __attribute__((target("fma")))
bool cpu_has_fma() { return __builtin_cpu_supports("fma"); }
#elif defined(ZV_KD_HAVE_FMA_FORM) && defined(__aarch64__)
#define ZV_KD_FMA_TARGET
bool cpu_has_fma() { return true; }
#endif

#ifdef ZV_KD_FMA_TARGET
ZV_KD_FMA_TARGET double fma_sq(const double* v, std::ptrdiff_t n, const double* zeros) {
    return zv_kd::FmaDist{n, sizeof(double)}.sq(reinterpret_cast<const char*>(v), zeros);
}
#endif

// Up to this length the library's routine sums in plain order (longer
// vectors go through its blocked kernels, which we leave to it).
constexpr std::ptrdiff_t kMaxInlineDim = 15;

DistKind pick_dist(std::ptrdiff_t dim, zv_kd::DotFn dot) {
    static signed char known[kMaxInlineDim + 1] = {0};  // 0 unknown, else 1 + DistKind
    if (dim < 1 || dim > kMaxInlineDim) return DistKind::dot;
    if (known[dim]) return static_cast<DistKind>(known[dim] - 1);
    // Vectors of mixed signs and magnitudes, where the two orders of
    // rounding part often.
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(dim);
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    double v[kMaxInlineDim], zeros[kMaxInlineDim] = {0};
    bool seq_ok = true, fma_ok = false;
#ifdef ZV_KD_FMA_TARGET
    fma_ok = cpu_has_fma();
#endif
    const zv_kd::SeqDist seq{dim, sizeof(double)};
    for (int trial = 0; trial < 4000 && (seq_ok || fma_ok); ++trial) {
        for (std::ptrdiff_t j = 0; j < dim; ++j) {
            const std::uint64_t r = next();
            const double unit = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);
            v[j] = std::ldexp(unit - 0.5, static_cast<int>((r >> 3) % 41) - 20);
        }
        double want = 0.0;
        dot(v, sizeof(double), v, sizeof(double), &want, dim, nullptr);
        if (seq_ok && seq.sq(reinterpret_cast<const char*>(v), zeros) != want) seq_ok = false;
#ifdef ZV_KD_FMA_TARGET
        if (fma_ok && fma_sq(v, dim, zeros) != want) fma_ok = false;
#endif
    }
    const DistKind kind = seq_ok ? DistKind::seq : fma_ok ? DistKind::fma : DistKind::dot;
    known[dim] = static_cast<signed char>(1 + static_cast<int>(kind));
    return kind;
}

// ---------------------------------------------------------------------------
// The flat copy of a tree

// A node of the copy, with what its checks compare against.  The pointers
// are borrowed: a node is only looked at once its parent has passed (so the
// parent still holds it), its dictionary only while the node holds it, and
// so on down.
struct MNode : zv_kd::Node {
    PyObject* node = nullptr;       // the KDNode
    PyObject* dict = nullptr;       // its dictionary
    PyArrayObject* view = nullptr;  // node.point (owned, see Mirror::views)
#ifndef ZV_KD_WATCH_DICTS
    std::uint64_t version = 0;      // the dictionary's version when copied
#endif
};


struct Mirror {
    std::vector<MNode> nodes;         // preorder
    // Set when this tree below `root` cannot be copied: the search step
    // answers until the root or the node class changes.
    bool broken = false;
    // Owned: the views keep the memory the search reads valid whatever
    // happens to the nodes; the index and label objects go into results.
    std::vector<PyObject*> views, indices, labels;
    PyObject* root = nullptr;         // the root object (owned; identity only)
    PyTypeObject* node_type = nullptr;  // owned
    unsigned int type_tag = 0;        // its version tag when copied
    std::ptrdiff_t slot_offset = 0;   // where in a node its dictionary pointer lies
    bool have_slot = false;
    PyArray_Descr* descr = nullptr;   // every view's dtype when copied (owned)
    std::ptrdiff_t dim = 0;
    std::size_t depth = 0;            // levels of the tree
    std::ptrdiff_t stride = 0;        // bytes between coordinates of every point
    bool contiguous = false;          // every view was C-contiguous (stride = 8)
    DistKind dist = DistKind::dot;
    zv_kd::DotFn dot = nullptr;
    std::vector<double> diff;         // for DistKind::dot
    zv_kd::Scratch scratch;
#ifdef ZV_KD_WATCH_DICTS
    bool dirty = false;               // a watched dictionary changed
    bool lost = false;                // ... or went away: the copy is read anew
    bool watching = false;
    std::vector<unsigned char> touched;   // per node: its dictionary changed
    std::vector<std::int32_t> touched_list;
    void touch(std::int32_t i) {
        dirty = true;
        if (i < 0 || static_cast<std::size_t>(i) >= touched.size()) {
            lost = true;
            return;
        }
        if (!touched[static_cast<std::size_t>(i)]) {
            touched[static_cast<std::size_t>(i)] = 1;
            touched_list.push_back(i);
        }
    }
#endif
    bool busy = false;                // a query holds it (see Claim)

    Mirror() = default;
    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;
    ~Mirror();
};

// ---------------------------------------------------------------------------
// Dictionary watchers (3.12 and later)

#ifdef ZV_KD_WATCH_DICTS
// The dictionaries watched, process-wide, with the copy and node each
// belongs to.  Only raw pointers: a copy keeps its tree's root and so its
// nodes, the nodes keep their dictionaries, and a dictionary that goes away
// anyway is dropped here when it does.  The interpreter lock guards it (the
// module does not run under a per-interpreter lock).
struct Watcher {
    Mirror* mirror;
    std::int32_t node;
};
struct Watched {
    int id = -1;
    PyInterpreterState* interp = nullptr;
    std::unordered_map<PyObject*, Watcher> owner;
};
Watched* watched() {
    static Watched* w = new Watched();  // never freed: the callback may outlive the module
    return w;
}

// Called before the dictionary changes: the node is read again before the
// next search over its copy.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    Watched* w = watched();
    auto it = w->owner.find(dict);
    if (it != w->owner.end()) {
        Mirror* m = it->second.mirror;
        if (event == PyDict_EVENT_DEALLOCATED) {
            m->dirty = m->lost = true;
            w->owner.erase(it);
        } else {
            m->touch(it->second.node);
        }
    }
    return 0;
}

// The watcher id for this interpreter, or -1.
int watcher_id() {
    Watched* w = watched();
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (w->id >= 0) return w->interp == interp ? w->id : -1;
    const int id = PyDict_AddWatcher(on_dict_event);
    if (id < 0) {
        PyErr_Clear();
        return -1;
    }
    w->id = id;
    w->interp = interp;
    return id;
}

void unwatch_dict(Mirror& m, PyObject* dict) {
    Watched* w = watched();
    auto it = w->owner.find(dict);
    if (it == w->owner.end() || it->second.mirror != &m) return;
    if (PyDict_Unwatch(w->id, dict) < 0) PyErr_Clear();
    w->owner.erase(it);
}

// With `poll`, signals are polled every so many nodes (a copy may watch
// millions of dictionaries); false when a handler raised (its error left
// set), the copy then still watching the rest.
bool unwatch_all(Mirror& m, bool poll = false) {
    if (!m.watching) return true;
    std::size_t count = 0;
    for (const MNode& n : m.nodes) {
        if (n.dict) unwatch_dict(m, n.dict);
        if (poll && ++count % 16384 == 0 && zv::signalled()) return false;
    }
    m.watching = false;
    return true;
}

// Watches node i's dictionary for m (from the moment the node is recorded,
// so that no change after that goes unseen); false when the dictionary is
// already watched for another copy or watching fails.
bool watch_node(Mirror& m, PyObject* dict, std::int32_t i) {
    const int id = watcher_id();
    if (id < 0) return false;
    Watched* w = watched();
    m.watching = true;
    if (m.touched.size() <= static_cast<std::size_t>(i)) m.touched.resize(static_cast<std::size_t>(i) + 1, 0);
    auto placed = w->owner.emplace(dict, Watcher{&m, i});
    if (!placed.second) return placed.first->second.mirror == &m && placed.first->second.node == i;
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        w->owner.erase(placed.first);
        return false;
    }
    return true;
}
#endif

Mirror::~Mirror() {
#ifdef ZV_KD_WATCH_DICTS
    unwatch_all(*this);
#endif
    for (PyObject* o : views) Py_XDECREF(o);
    for (PyObject* o : indices) Py_XDECREF(o);
    for (PyObject* o : labels) Py_XDECREF(o);
    Py_XDECREF(root);
    Py_XDECREF(reinterpret_cast<PyObject*>(node_type));
    Py_XDECREF(reinterpret_cast<PyObject*>(descr));
}

const char* const kMirrorCapsule = "Zorvane.predictors.kdtree_mirror";

void mirror_capsule_free(PyObject* cap) { delete static_cast<Mirror*>(PyCapsule_GetPointer(cap, kMirrorCapsule)); }

py::object mirror_capsule(std::unique_ptr<Mirror> m) {
    PyObject* cap = PyCapsule_New(m.get(), kMirrorCapsule, mirror_capsule_free);
    if (!cap) throw py::error_already_set();
    m.release();
    return py::reinterpret_steal<py::object>(cap);
}

Mirror* mirror_of(py::handle capsule) {
    return static_cast<Mirror*>(PyCapsule_GetPointer(capsule.ptr(), kMirrorCapsule));
}

// The node class's version tag, or 0 when it has none (then no copy is
// made: a change of the class could not be seen).
unsigned int valid_tag(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 on a tag of 0 is the invalid one.
    return PyUnstable_Type_AssignVersionTag(t) ? t->tp_version_tag : 0;
#else
    return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#endif
}

const char* const kFields[] = {"point", "label", "axis", "index", "left", "right"};

// True when instances of t read the six fields from their dictionary alone:
// plain attribute lookup and no class attribute of those names (and setting
// an attribute runs no code of the class's own).
bool plain_fields(PyTypeObject* t) {
    if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr) return false;
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    for (const char* name : kFields) {
        PyObject* found = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), name);
        if (found) {
            Py_DECREF(found);
            return false;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return true;
}

// Records the dictionary of node i (made first where the interpreter keeps
// attributes without one) and what the checks compare against.  False when
// the node has no dictionary of its own.
bool record_storage(Mirror& m, std::int32_t i, PyObject* node) {
    MNode& n = m.nodes[static_cast<std::size_t>(i)];
    PyObject* d = PyObject_GenericGetDict(node, nullptr);
    if (!d) {
        PyErr_Clear();
        return false;
    }
#ifdef ZV_KD_WATCH_DICTS
    // 3.13 may go on writing attributes into the object's own storage, which
    // the dictionary merely shares, without telling the dictionary's
    // watchers; giving the node its dictionary back as `__dict__` makes the
    // dictionary the one storage, written through the dictionary (nothing
    // else changes).
    if (PyObject_SetAttrString(node, "__dict__", d) < 0) {
        PyErr_Clear();
        Py_DECREF(d);
        return false;
    }
#endif
    Py_DECREF(d);  // the node keeps it
    PyObject** slot = _PyObject_GetDictPtr(node);
    if (!slot || *slot != d || !PyDict_CheckExact(d)) return false;
    const std::ptrdiff_t offset = reinterpret_cast<char*>(slot) - reinterpret_cast<char*>(node);
    if (!m.have_slot) {
        m.slot_offset = offset;
        m.have_slot = true;
    } else if (offset != m.slot_offset) {
        return false;
    }
    n.node = node;
    n.dict = d;
#ifdef ZV_KD_WATCH_DICTS
    return watch_node(m, d, i);
#else
    n.version = reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
    return true;
#endif
}

// True when `point` is a one-dimensional native-order float64 array with
// the layout of the copy's points.
bool view_fits(const Mirror& m, PyObject* point) {
    if (!is_plain_f64(point, 1)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(point);
    const std::ptrdiff_t dim = PyArray_DIM(a, 0);
    const bool contiguous = dim == 1 || (PyArray_FLAGS(a) & NPY_ARRAY_C_CONTIGUOUS);
    return dim == m.dim && (dim == 1 || PyArray_STRIDE(a, 0) == m.stride) && contiguous == m.contiguous &&
           PyArray_DESCR(a) == m.descr;
}

// Records the view that a node's `point` is; false when it is not a
// one-dimensional native-order float64 array with the tree's layout.
bool record_view(Mirror& m, MNode& n, PyObject* point) {
    if (!is_plain_f64(point, 1)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(point);
    const std::ptrdiff_t dim = PyArray_DIM(a, 0);
    const std::ptrdiff_t stride = PyArray_STRIDE(a, 0);
    const bool contiguous = dim == 1 || (PyArray_FLAGS(a) & NPY_ARRAY_C_CONTIGUOUS);
    if (dim < 1) return false;
    if (m.dim == 0) {
        m.dim = dim;
        m.stride = dim == 1 ? static_cast<std::ptrdiff_t>(sizeof(double)) : stride;
        m.contiguous = contiguous;
        m.descr = PyArray_DESCR(a);
        Py_INCREF(m.descr);
    } else if (dim != m.dim || (dim > 1 && stride != m.stride) || contiguous != m.contiguous ||
               PyArray_DESCR(a) != m.descr) {
        return false;
    }
    Py_INCREF(point);
    m.views.push_back(point);
    n.view = a;
    n.data = PyArray_BYTES(a);
    return true;
}

// True when the nodes a search read are still what the copy says: the
// same class, the same dictionary, unchanged since it was copied, and a
// point array of the same memory, dtype and layout.  Checked in the order
// the search read them, parents before children, so that every node looked
// at is still held by the tree.
ZV_KD_INLINE PyObject* const* dict_slot(const Mirror& m, PyObject* node) {
    return reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(node) + m.slot_offset);
}

// Fetches what checking node c reads.
ZV_KD_INLINE void fetch_for_check(const Mirror& m, const MNode& c) {
    ZV_KD_PREFETCH(&c.node->ob_type);
    ZV_KD_PREFETCH(dict_slot(m, c.node));
#ifndef ZV_KD_WATCH_DICTS
    ZV_KD_PREFETCH(&reinterpret_cast<PyDictObject*>(c.dict)->ma_version_tag);
#endif
    ZV_KD_PREFETCH(&reinterpret_cast<PyArrayObject_fields*>(c.view)->nd);
    ZV_KD_PREFETCH(&reinterpret_cast<PyArrayObject_fields*>(c.view)->flags);
}

// True when node c is still what the copy says as far as its object shows:
// the same class, the same dictionary (up to 3.11: unchanged since it was
// read), and a point array of the same memory, dtype and layout.
ZV_KD_INLINE bool node_same(const Mirror& m, const MNode& c) {
    if (Py_TYPE(c.node) != m.node_type || *dict_slot(m, c.node) != c.dict) return false;
#ifndef ZV_KD_WATCH_DICTS
    if (reinterpret_cast<PyDictObject*>(c.dict)->ma_version_tag != c.version) return false;
#endif
    PyArrayObject* v = c.view;
    if (PyArray_NDIM(v) != 1 || PyArray_DESCR(v) != m.descr || PyArray_BYTES(v) != c.data)
        return false;
    return m.contiguous ? (PyArray_FLAGS(v) & NPY_ARRAY_C_CONTIGUOUS) != 0 : PyArray_STRIDE(v, 0) == m.stride;
}

// True when node i is still what the copy says, for a search.
ZV_KD_INLINE bool node_unchanged(const Mirror& m, std::int32_t i) {
#ifdef ZV_KD_WATCH_DICTS
    if (m.dirty) return false;  // some node's attributes changed: its children may be gone
#endif
    return node_same(m, m.nodes[static_cast<std::size_t>(i)]);
}

// True when node i is still what the copy says, for bringing the copy up to
// date (where watched changes are known node by node).
bool node_current(const Mirror& m, std::int32_t i) {
#ifdef ZV_KD_WATCH_DICTS
    if (m.touched[static_cast<std::size_t>(i)]) return false;
#endif
    return node_same(m, m.nodes[static_cast<std::size_t>(i)]);
}

// True when the nodes visited[from, n) are still what the copy says.
bool unchanged(const Mirror& m, const std::int32_t* visited, std::size_t from, std::size_t n) {
    constexpr std::size_t kAhead = 12;  // objects fetched this many nodes early
    for (std::size_t j = from; j < from + kAhead && j < n; ++j) fetch_for_check(m, m.nodes[static_cast<std::size_t>(visited[j])]);
    for (std::size_t j = from; j < n; ++j) {
        if (j + kAhead < n) fetch_for_check(m, m.nodes[static_cast<std::size_t>(visited[j + kAhead])]);
        if (!node_unchanged(m, visited[j])) return false;
    }
    return true;
}

// The nodes from the root down to node i, both included.
void path_to(const Mirror& m, std::int32_t i, std::vector<std::int32_t>& path) {
    path.clear();
    std::int32_t cur = 0;
    while (cur >= 0) {
        path.push_back(cur);
        if (cur == i) return;
        const MNode& n = m.nodes[static_cast<std::size_t>(cur)];
        cur = n.has_left && i < m.nodes[static_cast<std::size_t>(cur) + 1].end ? cur + 1 : n.right;
    }
}

// The check after a search, of the nodes visited[from, n): as `unchanged`,
// with signals polled every so many nodes (a search that returns every node
// has millions to check).  A handler may change the tree and free nodes, so
// after a poll the nodes from the root down to the next one are checked
// again first: the check then goes on below nodes checked since the poll
// (nodes are checked in visiting order, which is depth first).  A change
// that a handler makes to a node checked before counts as made after the
// search, as it would for a handler run just after it.
zv_kd::Status check_visited(const Mirror& m, const std::int32_t* visited, std::size_t from, std::size_t n,
                            std::vector<std::int32_t>& path) {
    constexpr std::size_t kBetweenPolls = std::size_t{1} << 16;
    for (std::size_t lo = from; lo < n;) {
        const std::size_t hi = n - lo > kBetweenPolls ? lo + kBetweenPolls : n;
        if (!unchanged(m, visited, lo, hi)) return zv_kd::Status::stale;
        lo = hi;
        if (lo == n) break;
        if (zv::signalled()) return zv_kd::Status::stopped;
        path_to(m, visited[lo], path);
        for (std::int32_t a : path)
            if (!node_unchanged(m, a)) return zv_kd::Status::stale;
    }
    return zv_kd::Status::ok;
}

// What the search tells the copy as it goes.  The objects a visited node's
// checks read are fetched as it is visited, and the node is checked kLag visits
// later, so that the memory system works on both along with the search.
// Every node is checked before its parent's check could go stale unseen:
// checks run in visiting order, parents first, and a node's objects are only
// read once its parent has passed (the parent then still holds it).
struct Hooks {
    static constexpr std::size_t kLag = 8;
    const Mirror* m;
    bool lagged;               // checks go along with the search (else the caller makes them all after it)
    std::size_t checked = 0;   // visited[0, checked) have been checked
    bool polled = false;       // Python code may have run since the first check
    std::vector<std::int32_t>* path;
    ZV_KD_INLINE void soon(std::int32_t) const {}
    ZV_KD_INLINE bool visit(const std::int32_t* visited, std::size_t count) {
        fetch_for_check(*m, m->nodes[static_cast<std::size_t>(visited[count - 1])]);
        return count - checked <= kLag || node_unchanged(*m, visited[checked++]);
    }
    // A long search polls for signals now and then, and a handler may run
    // Python code that changes the tree and frees nodes.  So the nodes read
    // so far are all checked before it, and after it every node from the
    // root down to the current one is checked again: the search goes on
    // below those alone, so every node it reads later hangs below nodes
    // checked since.  (Whether nodes read before changed meanwhile is told by
    // checking them all again after the search.)  The memory the search
    // reads is kept valid by the copy, and so are the objects results hold.
    zv_kd::Status poll(const std::int32_t* visited, std::size_t count) {
        if (lagged) {
            for (; checked < count; ++checked)
                if (!node_unchanged(*m, visited[checked])) return zv_kd::Status::stale;
        }
        polled = true;
        if (zv::signalled()) return zv_kd::Status::stopped;
        if (lagged) {
            path_to(*m, visited[count - 1], *path);
            for (std::int32_t a : *path)
                if (!node_unchanged(*m, a)) return zv_kd::Status::stale;
        }
        return zv_kd::Status::ok;
    }
};

// Everything the copy needs beyond its nodes; false when the tree cannot be
// copied.
bool finish_mirror(Mirror& m) {
    if (m.nodes.empty()) return true;
    zv_kd::refresh_splits(m.nodes.data(), m.nodes.size(), m.stride);
    m.depth = zv_kd::depth_of(m.nodes.data(), m.nodes.size());
    // Subtree ends, children last to first (a subtree ends where its
    // right subtree ends, else its left one, else after itself).
    for (std::size_t i = m.nodes.size(); i-- > 0;) {
        MNode& n = m.nodes[i];
        if (n.right >= 0) {
            n.right_data = m.nodes[static_cast<std::size_t>(n.right)].data;
            n.end = m.nodes[static_cast<std::size_t>(n.right)].end;
        } else {
            n.end = n.has_left ? m.nodes[i + 1].end : static_cast<std::int32_t>(i + 1);
        }
    }
    m.dot = zv::f64_dot();
    if (!m.dot) return false;
    m.dist = pick_dist(m.dim, m.dot);
    m.diff.assign(static_cast<std::size_t>(m.dim), 0.0);
#ifdef ZV_KD_WATCH_DICTS
    m.touched.resize(m.nodes.size(), 0);
#endif
    m.type_tag = valid_tag(m.node_type);
    return m.type_tag != 0;
}

// True when every key of `dict` is an exact str.  Looking a str up in such a
// dictionary runs no Python code; a key of any other type with the hash of a
// field's name would have its __eq__ called by the lookup, and that code
// could change the node while it is being read.
bool str_keys_only(PyObject* dict) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// The six field names, interned.
struct FieldNames {
    py::object names[6];
    FieldNames() {
        for (int f = 0; f < 6; ++f) names[f] = zv::steal(PyUnicode_InternFromString(kFields[f]));
    }
    // The six fields of a node's dictionary; false when one is missing or
    // the dictionary has keys that are not plain strings (the lookups could
    // run code).  Held strongly: whatever runs before the copy has taken
    // them over cannot free them.
    bool read(PyObject* dict, py::object out[6]) const {
        if (!str_keys_only(dict)) return false;
        for (int f = 0; f < 6; ++f) {
            PyObject* v = PyDict_GetItemWithError(dict, names[f].ptr());
            if (!v) {
                PyErr_Clear();
                return false;
            }
            out[f] = py::reinterpret_borrow<py::object>(v);
        }
        return true;
    }
};

// A set of 64-bit keys held in one array (open addressing).  Reading a tree
// of millions of nodes records every node and index in one: a set made of
// one allocation per key would take tenths of a second to free, where
// nothing can poll for signals.
class KeySet {
public:
    // False when `key` was in the set already.
    bool insert(std::uint64_t key) {
        if (key == 0) {
            const bool fresh = !has_zero_;
            has_zero_ = true;
            return fresh;
        }
        if (2 * (used_ + 1) > slots_.size()) grow();
        if (!place(slots_, key)) return false;
        ++used_;
        return true;
    }

private:
    // Puts `key` (not 0, which marks a free slot) into `slots`; false when
    // it is there already.
    static bool place(std::vector<std::uint64_t>& slots, std::uint64_t key) {
        const std::size_t mask = slots.size() - 1;
        const std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
        for (std::size_t i = static_cast<std::size_t>(h ^ (h >> 32)) & mask;; i = (i + 1) & mask) {
            if (slots[i] == key) return false;
            if (slots[i] == 0) {
                slots[i] = key;
                return true;
            }
        }
    }
    void grow() {
        std::vector<std::uint64_t> bigger(slots_.empty() ? 64 : 2 * slots_.size(), 0);
        for (std::uint64_t k : slots_)
            if (k != 0) place(bigger, k);
        slots_.swap(bigger);
    }
    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
    bool has_zero_ = false;
};

// Axis and index must be integers, so that comparisons and item reads mean
// what they mean on the search step: exactly int or one of NumPy's own
// integer types (static types), whose conversion runs no Python code; a
// subclass's __index__ could change the node while it is being read.
bool is_integer(PyObject* o) {
    return PyLong_CheckExact(o) || (PyArray_IsScalar(o, Integer) && !(Py_TYPE(o)->tp_flags & Py_TPFLAGS_HEAPTYPE));
}

bool integer_value(PyObject* o, long long& out) {
    if (!is_integer(o)) return false;
    try {
        out = zv::to_ll(o);
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Reads the tree below `root` into a copy, or returns nullptr when some
// node is not what a tree built by this class holds (then `query` keeps to
// the search step).  A long walk polls for signals: when a handler raises,
// *stopped is set and nullptr returned with the error left set.  (A handler
// may change the tree meanwhile: the walk holds the nodes still to read, and
// what it has read is checked by every search, as after any change.)
std::unique_ptr<Mirror> mirror_by_walking(py::handle node_cls, py::handle root, bool* stopped) {
    auto m = std::make_unique<Mirror>();
    Py_INCREF(root.ptr());
    m->root = root.ptr();
    if (root.is_none()) return m;
    if (!numpy_ready() || !PyType_Check(node_cls.ptr())) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(node_cls.ptr());
    if (!plain_fields(type)) return nullptr;
    Py_INCREF(type);
    m->node_type = type;
    const FieldNames names;

    struct Todo {
        py::object node;
        std::int32_t parent;
        bool left;
        std::ptrdiff_t depth;
    };
    // Deeper trees than this are left to the search step (whose recursion
    // limit then applies); trees built by the class have log2(n) + 1 levels.
    constexpr std::ptrdiff_t kMaxDepth = 256;
    std::vector<Todo> todo;
    todo.push_back({py::reinterpret_borrow<py::object>(root), -1, false, 0});
    KeySet seen, seen_index;
    std::size_t steps = 0;
    while (!todo.empty()) {
        const Todo t = std::move(todo.back());
        todo.pop_back();
        if ((++steps & 0xFFF) == 0 && zv::signalled()) {
            *stopped = true;
            return nullptr;
        }
        PyObject* n = t.node.ptr();
        if (Py_TYPE(n) != type || t.depth >= kMaxDepth) return nullptr;
        if (!seen.insert(reinterpret_cast<std::uintptr_t>(n))) return nullptr;  // shared or cyclic structure
        if (m->nodes.size() >= static_cast<std::size_t>(INT32_MAX)) return nullptr;
        const std::int32_t me = static_cast<std::int32_t>(m->nodes.size());
        m->nodes.emplace_back();
        if (!record_storage(*m, me, n)) return nullptr;
        MNode& rec = m->nodes.back();
        py::object f[6];
        if (!names.read(rec.dict, f)) return nullptr;
        PyObject *point = f[0].ptr(), *label = f[1].ptr(), *axis = f[2].ptr(), *index = f[3].ptr(),
                 *left = f[4].ptr(), *right = f[5].ptr();
        if (!record_view(*m, rec, point)) return nullptr;
        long long ax = 0, ix = 0;
        if (!integer_value(axis, ax) || !integer_value(index, ix)) return nullptr;
        if (ax < 0 || ax >= m->dim) return nullptr;
        if (!seen_index.insert(static_cast<std::uint64_t>(ix))) return nullptr;  // equal indices would compare labels
        rec.axis = static_cast<std::int32_t>(ax);
        rec.index = ix;
        Py_INCREF(index);
        m->indices.push_back(index);
        Py_INCREF(label);
        m->labels.push_back(label);
        if (t.parent >= 0) {
            MNode& parent = m->nodes[static_cast<std::size_t>(t.parent)];
            if (t.left) {
                if (me != t.parent + 1) return nullptr;
                parent.has_left = 1;
            } else {
                parent.right = me;
            }
        }
        if (right != Py_None) todo.push_back({py::reinterpret_borrow<py::object>(right), me, false, t.depth + 1});
        if (left != Py_None) todo.push_back({py::reinterpret_borrow<py::object>(left), me, true, t.depth + 1});
    }
    if (!finish_mirror(*m)) return nullptr;
    return m;
}

// The record of a tree below `root` that cannot be copied: the search step
// answers until the root or the node class changes.
std::unique_ptr<Mirror> broken_mirror(py::handle root, PyObject* node_cls) {
    auto m = std::make_unique<Mirror>();
    m->broken = true;
    Py_INCREF(root.ptr());
    m->root = root.ptr();
    if (node_cls && PyType_Check(node_cls)) {
        Py_INCREF(node_cls);
        m->node_type = reinterpret_cast<PyTypeObject*>(node_cls);
        m->type_tag = valid_tag(m->node_type);
    }
    return m;
}

// ---------------------------------------------------------------------------
// Bringing a copy up to date after the tree's nodes have changed

// Objects the copy lets go of once it is consistent again: letting go of an
// object may run Python code, which must not run while the copy is half
// updated.
using Releases = std::vector<py::object>;

void replace_owned(PyObject*& slot, PyObject* now, Releases& drop) {
    if (slot == now) return;
    Py_INCREF(now);
    drop.push_back(py::reinterpret_steal<py::object>(slot));
    slot = now;
}

// Reads node i again from its object, which is known to be alive (its
// parent is what the copy says, or it is the root).  False when the node now
// differs in what the copy cannot take over in place: its class, its
// dictionary's identity, its children, its index's value, a point of
// another layout, or an axis that is not a column.
bool reread_fields(Mirror& m, std::int32_t i, const FieldNames& names, Releases& drop) {
    MNode& n = m.nodes[static_cast<std::size_t>(i)];
    if (Py_TYPE(n.node) != m.node_type || *dict_slot(m, n.node) != n.dict) return false;
#ifndef ZV_KD_WATCH_DICTS
    // Taken before the fields are read: a change made meanwhile leaves the
    // node to be read again.
    const std::uint64_t version = reinterpret_cast<PyDictObject*>(n.dict)->ma_version_tag;
#endif
    py::object f[6];
    if (!names.read(n.dict, f)) return false;
    PyObject *point = f[0].ptr(), *label = f[1].ptr(), *axis = f[2].ptr(), *index = f[3].ptr(), *left = f[4].ptr(),
             *right = f[5].ptr();
    const PyObject* was_left = n.has_left ? m.nodes[static_cast<std::size_t>(i) + 1].node : Py_None;
    const PyObject* was_right = n.right >= 0 ? m.nodes[static_cast<std::size_t>(n.right)].node : Py_None;
    if (left != was_left || right != was_right) return false;
    long long ax = 0, ix = 0;
    if (!integer_value(axis, ax) || !integer_value(index, ix)) return false;
    if (ax < 0 || ax >= m.dim || ix != n.index) return false;
    if (!view_fits(m, point)) return false;
#ifndef ZV_KD_WATCH_DICTS
    n.version = version;
#endif
    const std::size_t u = static_cast<std::size_t>(i);
    replace_owned(m.views[u], point, drop);
    replace_owned(m.indices[u], index, drop);
    replace_owned(m.labels[u], label, drop);
    n.view = reinterpret_cast<PyArrayObject*>(point);
    n.data = PyArray_BYTES(n.view);
    n.axis = static_cast<std::int32_t>(ax);
    n.split = zv_kd::load(n.data + n.axis * m.stride);
    if (i > 0) {  // the parent prefetches a right child's point
        std::vector<std::int32_t> path;
        path_to(m, i, path);
        MNode& parent = m.nodes[static_cast<std::size_t>(path[path.size() - 2])];
        if (parent.right == i) parent.right_data = n.data;
    }
    return true;
}

bool reread_node(Mirror& m, std::int32_t i, const FieldNames& names, Releases& drop) {
#ifdef ZV_KD_WATCH_DICTS
    // Unmarked before the fields are read: a change made meanwhile marks the
    // node again, to be read again.
    m.touched[static_cast<std::size_t>(i)] = 0;
    if (reread_fields(m, i, names, drop)) return true;
    m.touch(i);
    return false;
#else
    return reread_fields(m, i, names, drop);
#endif
}

// Brings the copy up to date where the nodes' objects show changes.
// Watched changes are taken node by node, each node's ancestors first (a
// node is only read once its parent is what the copy says); with
// `visited`, the nodes the last search read are looked at too, in the order
// it read them, parents first.  False when the tree must be read anew.
//
// Millions of nodes may have changed, so signals are polled as it goes; a
// handler that raises stops it with its exception (what was not taken over
// stays listed).  A handler may change the tree and free nodes: after a
// poll, the next node is reached from the root again, every node on the way
// taken over or found unchanged first.
bool bring_up_to_date(Mirror& m, bool visited, Releases& drop) {
    const FieldNames names;
    std::vector<std::int32_t> path;
    // Node i and the nodes above it, the root first.
    auto take_over = [&](std::int32_t i) {
        path_to(m, i, path);
        for (std::int32_t a : path)
            if (!node_current(m, a) && !reread_node(m, a, names, drop)) return false;
        return true;
    };
#ifdef ZV_KD_WATCH_DICTS
    if (m.lost) return false;
    if (m.dirty) {
        std::vector<std::int32_t> list;
        list.swap(m.touched_list);
        std::sort(list.begin(), list.end());
        // What was not taken over stays listed, and the copy dirty: no later
        // search may answer from it as it is.
        auto keep_listed_from = [&](std::size_t j) {
            for (std::size_t r = j; r < list.size(); ++r)
                if (m.touched[static_cast<std::size_t>(list[r])]) m.touched_list.push_back(list[r]);
        };
        for (std::size_t j = 0; j < list.size(); ++j) {
            if (j % 4096 == 4095) {
                if (zv::signalled()) {
                    keep_listed_from(j);
                    throw py::error_already_set();
                }
                if (m.lost) return false;
            }
            const std::int32_t t = list[j];
            if (!m.touched[static_cast<std::size_t>(t)]) continue;
            if (!take_over(t)) {
                keep_listed_from(j);
                return false;
            }
        }
        // Nodes that a signal handler changed meanwhile are listed afresh.
        m.dirty = !m.touched_list.empty();
    }
#endif
    if (!visited) return true;
    const zv_kd::Scratch& s = m.scratch;
    bool from_root = false;
    for (std::size_t j = 0; j < s.nvisited; ++j) {
        if (j % 65536 == 65535) {
            if (zv::signalled()) throw py::error_already_set();
#ifdef ZV_KD_WATCH_DICTS
            if (m.lost) return false;
#endif
            from_root = true;
        }
        const std::int32_t i = s.visited[j];
        if (from_root) {
            from_root = false;
            if (!take_over(i)) return false;
        } else if (!node_current(m, i) && !reread_node(m, i, names, drop)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Where the copies live: the module's private dictionary maps id(tree) to
// (weak reference to the tree, capsule); the weak reference's callback
// removes the entry when the tree goes away.

const char* const kRegistryKey = "kdtree_mirrors";

PyObject* registry(py::handle priv, bool create) {
    PyObject* r = PyDict_GetItemString(priv.ptr(), kRegistryKey);
    if (r || !create) return r;
    py::object reg = zv::steal(PyDict_New());
    if (PyDict_SetItemString(priv.ptr(), kRegistryKey, reg.ptr()) < 0) throw py::error_already_set();
    return reg.ptr();
}

void forget_mirror(py::handle priv, py::handle tree) {
    PyObject* reg = registry(priv, false);
    if (!reg) return;
    py::object key = zv::steal(PyLong_FromVoidPtr(tree.ptr()));
    if (PyDict_DelItem(reg, key.ptr()) < 0) PyErr_Clear();
}

void remember_mirror(py::handle priv, py::handle tree, std::unique_ptr<Mirror> m) {
    PyObject* reg = registry(priv, true);
    py::object key = zv::steal(PyLong_FromVoidPtr(tree.ptr()));
    py::object drop = zv::attr_of(py::handle(reg), "pop");
    py::object callback = zv::steal(PyImport_ImportModule("functools")).attr("partial")(drop, key);
    py::object ref = zv::steal(PyWeakref_NewRef(tree.ptr(), callback.ptr()));
    py::object entry = py::make_tuple(ref, mirror_capsule(std::move(m)));
    if (PyDict_SetItem(reg, key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}

// The tree's copy, or nullptr.  The capsule stays referenced by the
// registry; callers run no Python code while they use the copy.
Mirror* find_mirror(py::handle priv, py::handle tree, py::object& capsule) {
    PyObject* reg = registry(priv, false);
    if (!reg || PyDict_GET_SIZE(reg) == 0) return nullptr;
    py::object key = zv::steal(PyLong_FromVoidPtr(tree.ptr()));
    PyObject* entry = PyDict_GetItemWithError(reg, key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    Mirror* m = PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2 ? mirror_of(PyTuple_GET_ITEM(entry, 1)) : nullptr;
    if (!m) {
        PyErr_Clear();
        return nullptr;
    }
    capsule = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 1));
    return m;
}

// ---------------------------------------------------------------------------
// KDNode

py::object node_init(const Call& c) {
    py::handle self = c[0];
    for (int i = 0; i < 6; ++i) zv::set_attr(self, kFields[i], c[i + 1]);
    return py::none();
}

const char* const kNodeClassKey = "kdtree_node_class";
const char* const kNumpyKey = "kdtree_numpy";

// ---------------------------------------------------------------------------
// Building

py::object build_tree_body(const Call& c);

// What the module's names were when it started, so that a build can tell
// whether the caller has put other objects in their place.
struct Originals {
    PyObject* node_cls = nullptr;
    PyObject* np = nullptr;
    PyObject* arange = nullptr;
    PyObject* argsort = nullptr;
    PyObject* asarray = nullptr;
};

Originals originals(py::handle priv) {
    Originals o;
    if (priv.is_none()) return o;
    o.node_cls = PyDict_GetItemString(priv.ptr(), kNodeClassKey);
    PyObject* t = PyDict_GetItemString(priv.ptr(), kNumpyKey);
    if (t && PyTuple_Check(t) && PyTuple_GET_SIZE(t) == 4) {
        o.np = PyTuple_GET_ITEM(t, 0);
        o.arange = PyTuple_GET_ITEM(t, 1);
        o.argsort = PyTuple_GET_ITEM(t, 2);
        o.asarray = PyTuple_GET_ITEM(t, 3);
    }
    return o;
}

// `name` in the module namespace, borrowed, or nullptr.
PyObject* global(const Call& c, const char* name) {
    PyObject* v = PyDict_GetItemString(c.globals, name);
    return v;
}

// True when calling `cls(point=..., ...)` would do nothing but allocate an
// instance and run this module's own KDNode.__init__ on it.
bool plain_construction(PyObject* cls) {
    if (!PyType_Check(cls)) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    if (Py_TYPE(cls)->tp_call != PyType_Type.tp_call || t->tp_new != PyBaseObject_Type.tp_new) return false;
    PyObject* init = PyObject_GetAttrString(cls, "__init__");
    if (!init) {
        PyErr_Clear();
        return false;
    }
    const bool own = zv::is_native_function(init, node_init);
    Py_DECREF(init);
    return own;
}

// The result of a native build that the constructor adopts as the tree's
// copy, kept here between build_tree's return and the constructor.
const char* const kPendingKey = "kdtree_pending";

// Builds natively when the arguments and the module's names allow it:
// X a native float64 matrix, y an array, list or tuple, the default
// indices, an integer depth, and KDNode, np.arange and np.argsort what the
// module started with.  Returns false (nothing built) otherwise.
bool native_build(const Call& c, py::handle X, py::handle y, py::handle indices, py::handle depth,
                  py::object& result, std::unique_ptr<Mirror>* mirror_out) {
    if (!indices.is_none() || !PyLong_CheckExact(depth.ptr())) return false;
    if (!is_plain_f64(X.ptr(), 2)) return false;
    if (!(PyArray_CheckExact(y.ptr()) || PyList_CheckExact(y.ptr()) || PyTuple_CheckExact(y.ptr()))) return false;
    auto* xa = reinterpret_cast<PyArrayObject*>(X.ptr());
    const std::ptrdiff_t rows = PyArray_DIM(xa, 0), dim = PyArray_DIM(xa, 1);
    if (dim < 1 || rows >= INT32_MAX) return false;
    int overflow = 0;
    const long long depth0 = PyLong_AsLongLongAndOverflow(depth.ptr(), &overflow);
    if (overflow || (depth0 == -1 && PyErr_Occurred()) || depth0 > (1LL << 40) || depth0 < -(1LL << 40)) {
        PyErr_Clear();
        return false;
    }
    py::object priv = zv::module_private(c.globals);
    const Originals o = originals(priv);
    PyObject* cls = global(c, "KDNode");
    PyObject* np = global(c, "np");
    if (!cls || cls != o.node_cls || !plain_construction(cls)) return false;
    if (!np || np != o.np || !zv::attr_is(np, "arange", o.arange) || !zv::attr_is(np, "argsort", o.argsort))
        return false;
    const zv_kd::ArgSortFn argsort = numpy_double_argsort();
    if (!argsort) return false;

    if (rows == 0) {  // no rows: no node (the matrix is read no further)
        result = py::none();
        if (mirror_out) {
            *mirror_out = std::make_unique<Mirror>();
            Py_INCREF(Py_None);
            (*mirror_out)->root = Py_None;
        }
        return true;
    }

    // The shape of the tree first: which row each node holds.
    zv::F64 keys = zv::new_f64({rows});
    zv_kd::BuildInput in{PyArray_BYTES(xa), rows, dim, PyArray_STRIDE(xa, 0), PyArray_STRIDE(xa, 1), depth0,
                         argsort, keys.data, keys.owner.ptr()};
    std::vector<zv_kd::BuiltNode> shape;
    auto poll = [](void*) { return zv::signalled(); };
    if (!zv_kd::build(in, shape, poll, nullptr)) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        throw py::error_already_set();
    }
    keys = zv::F64();

    // Then the objects, in the order the class's recursion makes them: a
    // node's index, row and label before its subtrees (preorder), the node
    // itself after them.
    const std::size_t n = shape.size();
    zv::GcPause no_collections;
    py::object names[6];
    for (int f = 0; f < 6; ++f) names[f] = zv::steal(PyUnicode_InternFromString(kFields[f]));
    std::vector<py::object> index_obj(n), point_obj(n), label_obj(n), node_obj(n);
    PyArray_Descr* intp = PyArray_DescrFromType(NPY_INTP);
    if (!intp) throw py::error_already_set();
    py::object intp_holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(intp));
    zv::Interrupts interrupts;
    // For these types, item i (the sequence protocol) is what indexing with
    // the integer scalar gives, errors included.
    const bool y_by_position = !PyArray_CheckExact(y.ptr()) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(y.ptr())) > 0;
    for (std::size_t i = 0; i < n; ++i) {
        npy_intp row = static_cast<npy_intp>(shape[i].row);
        index_obj[i] = zv::steal(PyArray_Scalar(&row, intp, nullptr));
        point_obj[i] = zv::item(X, static_cast<Py_ssize_t>(row));
        label_obj[i] = y_by_position ? zv::item(y, static_cast<Py_ssize_t>(row)) : zv::item(y, index_obj[i]);
        interrupts.tick(256);
    }
    PyObject* fields[6];
    py::tuple no_args;
    for (std::size_t j = n; j-- > 0;) {  // children (later in preorder) before parents
        const zv_kd::BuiltNode& b = shape[j];
        py::object axis = zv::steal(PyLong_FromLong(b.axis));
        py::object obj = zv::steal(reinterpret_cast<PyTypeObject*>(cls)->tp_new(reinterpret_cast<PyTypeObject*>(cls),
                                                                                   no_args.ptr(), nullptr));
        fields[0] = point_obj[j].ptr();
        fields[1] = label_obj[j].ptr();
        fields[2] = axis.ptr();
        fields[3] = index_obj[j].ptr();
        fields[4] = b.has_left ? node_obj[j + 1].ptr() : Py_None;
        fields[5] = b.right >= 0 ? node_obj[static_cast<std::size_t>(b.right)].ptr() : Py_None;
        for (int f = 0; f < 6; ++f)
            if (PyObject_SetAttr(obj.ptr(), names[f].ptr(), fields[f]) < 0) throw py::error_already_set();
        node_obj[j] = std::move(obj);
        interrupts.tick(256);
    }
    result = node_obj[0];

    if (!mirror_out) return true;
    // The copy, from what was just made.
    auto m = std::make_unique<Mirror>();
    Py_INCREF(result.ptr());
    m->root = result.ptr();
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!plain_fields(type)) return true;
    Py_INCREF(type);
    m->node_type = type;
    m->nodes.resize(n);
    m->views.reserve(n);
    m->indices.reserve(n);
    m->labels.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        MNode& rec = m->nodes[i];
        const zv_kd::BuiltNode& b = shape[i];
        m->indices.push_back(index_obj[i].inc_ref().ptr());
        m->labels.push_back(label_obj[i].inc_ref().ptr());
        if (!record_storage(*m, static_cast<std::int32_t>(i), node_obj[i].ptr())) return true;
        if (!record_view(*m, rec, point_obj[i].ptr())) return true;
        rec.index = b.row;
        rec.axis = b.axis;
        rec.right = b.right;
        rec.has_left = b.has_left;
        interrupts.tick(64);
    }
    if (finish_mirror(*m)) *mirror_out = std::move(m);
    return true;
}

py::object build_tree_body(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2], indices_arg = c[3], depth = c[4];
    py::object result;
    std::unique_ptr<Mirror> mirror;
    py::object priv = zv::module_private(c.globals);
    const bool want_mirror = !priv.is_none() && PyDict_GetItemString(priv.ptr(), kPendingKey) == Py_None;
    if (native_build(c, X, y, indices_arg, depth, result, want_mirror ? &mirror : nullptr)) {
        if (mirror) zv::set_item(priv, py::str(kPendingKey), mirror_capsule(std::move(mirror)));
        return result;
    }
    // The class's recursion, step by step.
    py::object np = c.g("np");
    py::object indices = py::reinterpret_borrow<py::object>(indices_arg);
    if (indices.is_none()) indices = np.attr("arange")(zv::item(zv::attr_of(X, "shape"), 0));
    if (zv::length(indices) == 0) return py::none();
    py::object axis = zv::mod(depth, zv::item(zv::attr_of(X, "shape"), 1));
    py::object coords = zv::item(X, py::make_tuple(indices, axis));
    py::object sorted_idx = zv::item(indices, np.attr("argsort")(coords));
    py::object median = zv::floordiv(py::int_(zv::length(sorted_idx)), py::int_(2));
    py::object ci = zv::item(sorted_idx, median);
    py::object point = zv::item(X, ci);
    py::object label = zv::item(y, ci);
    py::object next_depth = zv::add(depth, py::int_(1));
    py::object before = zv::slice(Py_None, median);
    py::object after_start = zv::add(median, py::int_(1));
    py::object after = zv::slice(after_start, Py_None);
    py::object left = zv::attr_of(self, "build_tree")(X, y, zv::item(sorted_idx, before), next_depth);
    py::object right = zv::attr_of(self, "build_tree")(X, y, zv::item(sorted_idx, after), next_depth);
    return c.g("KDNode")(py::arg("point") = point, py::arg("label") = label, py::arg("axis") = axis,
                         py::arg("index") = ci, py::arg("left") = left, py::arg("right") = right);
}

// ---------------------------------------------------------------------------
// KDTree

py::object knn_body(const Call& c);

// The tree's copy, read anew from `root` in place of `old` (which may be
// null; else the caller's Claim holds it); returns the copy to search, or
// null when the tree cannot be copied (the search step answers).  Python
// code may run meanwhile, so the copy returned may be held by another query
// by then: the caller claims it before use.  A signal handler that raises
// while the tree is read stops it with its exception.
Mirror* copy_anew(py::handle priv, py::handle tree, py::handle root, Mirror* old, py::object& capsule) {
    if (old) {
        // A query made while the tree is read (by a signal handler) keeps to
        // the search step.
        old->broken = true;
#ifdef ZV_KD_WATCH_DICTS
        // The new copy watches the same dictionaries.
        if (!unwatch_all(*old, true)) {
            // A signal handler raised: the next query reads the tree anew.
            py::error_already_set raised;
            forget_mirror(priv, tree);
            throw raised;
        }
#endif
    }
    PyObject* cls = PyDict_GetItemString(priv.ptr(), kNodeClassKey);
    bool stopped = false;
    std::unique_ptr<Mirror> m;
    try {
        if (cls) m = mirror_by_walking(cls, root, &stopped);
        if (stopped) throw py::error_already_set();
        if (!m) m = broken_mirror(root, cls);
        remember_mirror(priv, tree, std::move(m));
    } catch (py::error_already_set&) {
        // An old copy no longer watched must not answer again.
        forget_mirror(priv, tree);
        if (stopped) throw;
        return nullptr;
    }
    Mirror* now = find_mirror(priv, tree, capsule);  // capsule now holds the new copy, the old one let go
    return now && !now->broken ? now : nullptr;
}

py::object tree_init(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2];
    py::object priv = zv::module_private(c.globals);
    if (!priv.is_none()) {
        forget_mirror(priv, self);
        zv::set_item(priv, py::str(kPendingKey), py::none());  // asks a native build for its copy
    }
    py::object root;
    try {
        root = zv::attr_of(self, "build_tree")(X, y);
    } catch (...) {
        if (!priv.is_none() && PyDict_DelItemString(priv.ptr(), kPendingKey) < 0) PyErr_Clear();
        throw;
    }
    py::object pending;
    if (!priv.is_none()) {
        PyObject* p = PyDict_GetItemString(priv.ptr(), kPendingKey);
        if (p) pending = py::reinterpret_borrow<py::object>(p);
        if (PyDict_DelItemString(priv.ptr(), kPendingKey) < 0) PyErr_Clear();
    }
    zv::set_attr(self, "root", root);
    if (priv.is_none()) return py::none();
    // Keep a copy of self.root out of sight of the tree's attributes.  A tree
    // that cannot be copied answers through the search step.
    py::object current = zv::attr_of(self, "root");
    Mirror* built = pending && PyCapsule_IsValid(pending.ptr(), kMirrorCapsule) ? mirror_of(pending) : nullptr;
    if (built && built->root == current.ptr()) {
        try {
            // Adopt the copy: the capsule gives it up.
            if (PyCapsule_SetDestructor(pending.ptr(), nullptr) < 0) throw py::error_already_set();
            remember_mirror(priv, self, std::unique_ptr<Mirror>(built));
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    } else {
        py::object capsule;
        copy_anew(priv, self, current, nullptr, capsule);
    }
    return py::none();
}

// How many more calls may nest on this thread before the interpreter raises
// RecursionError for its own code.
long long recursion_headroom() {
    PyThreadState* ts = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return ts->py_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return ts->recursion_remaining;
#else
    return static_cast<long long>(Py_GetRecursionLimit()) - ts->recursion_depth;
#endif
}

// The search step.  Its recursive calls `self._knn(...)` are made as written,
// the method looked up for every call, except that a call that would run
// this very body for the same tree becomes the next level of an explicit
// stack instead of a call nested on the C stack.  The levels count against
// the interpreter's recursion limit as nested calls of its own would: a
// tree too deep for the interpreter's search raises RecursionError here too,
// and any tree it can search is searched.
py::object knn_body(const Call& c) {
    py::handle self = c[0], target = c[2], k = c[3], heap = c[4];
    struct Level {
        py::object near, far, diff;
        int stage;  // 0: the near side is owed, 1: the far side may be, 2: done
    };
    std::vector<Level> levels;
    const long long headroom = recursion_headroom();
    zv::Interrupts interrupts;
    // The body from its start to the near side's call; nothing is left
    // owed for no node.
    auto start = [&](py::handle node) {
        if (node.is_none()) return;
        py::object np = c.g("np");
        py::object point = zv::attr_of(node, "point");
        py::object norm = np.attr("linalg").attr("norm")(zv::sub(point, target));
        py::object dist = zv::steal(PyNumber_Float(norm.ptr()));
        py::object entry = py::make_tuple(zv::neg(dist), zv::attr_of(node, "index"), zv::attr_of(node, "label"));
        py::object heapq = c.g("heapq");
        heapq.attr("heappush")(heap, entry);
        if (zv::gt(py::int_(zv::length(heap)), k)) heapq.attr("heappop")(heap);
        py::object axis = zv::attr_of(node, "axis");
        py::object diff = zv::sub(zv::item(target, axis), zv::item(zv::attr_of(node, "point"), axis));
        py::object near, far;
        if (zv::lt(diff, py::int_(0))) {
            near = zv::attr_of(node, "left");
            far = zv::attr_of(node, "right");
        } else {
            near = zv::attr_of(node, "right");
            far = zv::attr_of(node, "left");
        }
        levels.push_back(Level{std::move(near), std::move(far), std::move(diff), 0});
        interrupts.tick(1 << 12);
    };
    // self._knn(node, target, k, heap)
    auto call = [&](py::handle node) {
        py::object method = zv::attr_of(self, "_knn");
        PyObject* mp = method.ptr();
        const bool same_body = PyMethod_Check(mp) && PyMethod_GET_SELF(mp) == self.ptr() &&
                               zv::is_native_function(PyMethod_GET_FUNCTION(mp), knn_body);
        if (!same_body) {
            method(node, target, k, heap);
            return;
        }
        if (static_cast<long long>(levels.size()) >= headroom)
            zv::raise(PyExc_RecursionError, "maximum recursion depth exceeded");
        start(node);
    };
    start(c[1]);
    while (!levels.empty()) {
        Level& top = levels.back();  // not used once a call may have added a level
        if (top.stage == 0) {
            top.stage = 1;
            py::object near = top.near;
            call(near);
        } else if (top.stage == 1) {
            top.stage = 2;
            bool go_far = zv::lt(py::int_(zv::length(heap)), k);
            if (!go_far) go_far = zv::lt(zv::abs(top.diff), zv::neg(zv::item(zv::item(heap, 0), 0)));
            if (go_far) {
                py::object far = top.far;
                call(far);
            }
        } else {
            levels.pop_back();
        }
    }
    return py::none();
}

py::object by_first_item() { return zv::steal(PyImport_ImportModule("operator")).attr("itemgetter")(0); }

// sorted([(-d, i, l) for d, i, l in heap], key=<first item>)
py::object reference_result(const Call& c, py::handle heap) {
    py::list out;
    zv::for_each(heap, [&](py::object e) {
        py::object it = zv::steal(PyObject_GetIter(e.ptr()));
        py::object parts[3];
        int got = 0;
        for (;; ++got) {
            PyObject* v = PyIter_Next(it.ptr());
            if (!v) break;
            if (got == 3) {
                Py_DECREF(v);
                zv::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
            }
            parts[got] = py::reinterpret_steal<py::object>(v);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        if (got < 3) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", got);
            throw py::error_already_set();
        }
        out.append(py::make_tuple(zv::neg(parts[0]), parts[1], parts[2]));
    });
    return c.g("sorted")(out, py::arg("key") = by_first_item());
}

// The k argument as a count, when it is an integer (compared with the heap
// length exactly as an int would be).
bool count_of(py::handle k, std::ptrdiff_t& out) {
    if (!PyLong_Check(k.ptr()) && !(numpy_ready() && PyArray_IsScalar(k.ptr(), Integer))) return false;
    py::object as_int = zv::index(k);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0 || v > PY_SSIZE_T_MAX) v = PY_SSIZE_T_MAX;
    if (overflow < 0 || v < -PY_SSIZE_T_MAX) v = -PY_SSIZE_T_MAX;
    out = static_cast<std::ptrdiff_t>(v);
    return true;
}

// The search over the copy with one form of distance.
enum class Mode { every, fast, exact };

template <class Dist>
ZV_KD_INLINE zv_kd::Status search(Mirror& m, const double* t, std::ptrdiff_t k, Mode mode, Hooks& hooks,
                                  const Dist& dist) {
    if (mode == Mode::every) return zv_kd::all_entries(m.nodes.data(), m.nodes.size(), t, m.scratch, dist, hooks);
    if (mode == Mode::fast)
        return zv_kd::knn<false>(m.nodes.data(), m.nodes.size(), m.depth, m.stride, t, k, m.scratch, dist, hooks);
    return zv_kd::knn<true>(m.nodes.data(), m.nodes.size(), m.depth, m.stride, t, k, m.scratch, dist, hooks);
}

#ifdef ZV_KD_FMA_TARGET
ZV_KD_FMA_TARGET zv_kd::Status search_fma(Mirror& m, const double* t, std::ptrdiff_t k, Mode mode, Hooks& hooks) {
    return search(m, t, k, mode, hooks, zv_kd::FmaDist{m.dim, m.stride});
}
#endif

zv_kd::Status run_search_once(Mirror& m, const double* t, std::ptrdiff_t k, Mode mode, Hooks& hooks) {
    switch (m.dist) {
        case DistKind::seq:
            return search(m, t, k, mode, hooks, zv_kd::SeqDist{m.dim, m.stride});
#ifdef ZV_KD_FMA_TARGET
        case DistKind::fma:
            return search_fma(m, t, k, mode, hooks);
#endif
        default:
            return search(m, t, k, mode, hooks, zv_kd::DotDist{m.dim, m.stride, m.dot, m.diff.data()});
    }
}

// One search over the copy, then the checks its hooks have not made yet:
// the last few nodes read, or all of them when the checks all come after it
// or a poll let Python code run meanwhile (parents first either way).
// Status::stale when a node is no longer what the copy says.
zv_kd::Status run_search(Mirror& m, const double* t, std::ptrdiff_t k, Mode mode) {
    std::vector<std::int32_t> path;
    for (int pass = 0;; ++pass) {
        Hooks hooks{&m, mode != Mode::every, 0, false, &path};
        zv_kd::Status st = run_search_once(m, t, k, mode, hooks);
        if (st == zv_kd::Status::stopped || st == zv_kd::Status::stale) return st;
        const zv_kd::Scratch& s = m.scratch;
        const zv_kd::Status checked =
            check_visited(m, s.visited.data(), hooks.polled ? 0 : hooks.checked, s.nvisited, path);
        if (checked != zv_kd::Status::ok) return checked;
        if (st != zv_kd::Status::moved || pass == 1) return st;
        // The matrix was written to since the splits were read.
        zv_kd::refresh_splits(m.nodes.data(), m.nodes.size(), m.stride);
    }
}

enum class Outcome { answered, stale, step };

// The search of `query` over an up-to-date copy.  Returns step (and leaves
// `result` alone) when the search step has to run instead, and stale when a
// node changed under the search.
Outcome search_copy(const Call& c, Mirror& m, const double* t, std::ptrdiff_t kk, py::object& result) {
    zv_kd::Scratch& s = m.scratch;
    bool sorted = false, nan = false;
    zv_kd::Status st = zv_kd::Status::ok;
    // Sorting and listing millions of entries poll for signals too.  What a
    // handler changes in the tree meanwhile counts as changed after the
    // search (as when it runs while the search step sorts its heap).
    zv::StopCheck stop = zv::signal_stop();
    // Without ties among the entries found, their order in the heap's list
    // cannot matter: first without it, then, where there are ties, with it.
    // When k reaches the number of nodes every node is returned.
    const bool every_node = kk >= static_cast<std::ptrdiff_t>(m.nodes.size());
    st = run_search(m, t, kk, every_node ? Mode::every : Mode::fast);
    if (st == zv_kd::Status::ok && !zv_kd::has_nan(s)) {
        zv_kd::sorted_order(s, &stop);
        if (!stop.stopped()) sorted = !zv_kd::has_ties(s, &stop);
        zv::raise_if_stopped(stop);
    }
    if ((st == zv_kd::Status::ok || st == zv_kd::Status::irregular) && !sorted) {
        st = run_search(m, t, kk, Mode::exact);
        if (st == zv_kd::Status::ok) {
            nan = zv_kd::has_nan(s);
            if (!nan) zv_kd::sorted_order(s, &stop);
            zv::raise_if_stopped(stop);
        }
    }
    if (st == zv_kd::Status::stopped) throw py::error_already_set();  // a signal handler raised
    if (st == zv_kd::Status::stale) return Outcome::stale;
    // fp_event: NumPy warns there; moved: the matrix keeps changing.
    if (st != zv_kd::Status::ok && st != zv_kd::Status::empty_heap_read) return Outcome::step;
    if (st == zv_kd::Status::empty_heap_read) zv::raise(PyExc_IndexError, "list index out of range");

    const std::vector<zv_kd::Entry>& heap = s.heap;
    const std::size_t n = heap.size();
    py::object out_list;
    {
        // No collection while the list and its tuples are made: it could run
        // finalizers, and it would find no garbage among them anyway.
        zv::GcPause no_collections;
        zv::Interrupts interrupts;
        out_list = zv::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t i = 0; i < n; ++i) {
            interrupts.tick(64);
            const zv_kd::Entry& e = heap[nan ? i : s.order[i]];
            const std::size_t u = static_cast<std::size_t>(e.node);
            py::object d = zv::steal(PyFloat_FromDouble(-e.negdist));
            PyObject* tup = PyTuple_New(3);
            if (!tup) throw py::error_already_set();
            Py_INCREF(m.indices[u]);
            Py_INCREF(m.labels[u]);
            PyTuple_SET_ITEM(tup, 0, d.release().ptr());
            PyTuple_SET_ITEM(tup, 1, m.indices[u]);
            PyTuple_SET_ITEM(tup, 2, m.labels[u]);
            PyList_SET_ITEM(out_list.ptr(), static_cast<Py_ssize_t>(i), tup);
        }
    }
    if (nan) {
        // Unordered distances: leave the order to the interpreter's sort.
        result = c.g("sorted")(out_list, py::arg("key") = by_first_item());
    } else {
        result = std::move(out_list);
    }
    return Outcome::answered;
}

// The names the search step and `query` call through (np, heapq's heappush
// and heappop, np.linalg.norm, sorted), as the module found them at
// start-up: kSearched objects, then the kSearched names (interned) under
// which the search finds them.
const char* const kSearchNamesKey = "kdtree_search_names";
enum Searched { kNp, kHeapq, kHeappush, kHeappop, kLinalg, kNorm, kSorted, kSearched };
const char* const kSearchedNames[kSearched] = {"np", "heapq", "heappush", "heappop", "linalg", "norm", "sorted"};

// `name` in the module's namespace, else among the builtins, as the search
// step looks it up (borrowed, or null).
PyObject* global_named(const Call& c, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(c.globals, name);
    if (!v && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
    }
    if (!v) PyErr_Clear();
    return v;
}

// True when every name the search relies on is still what the module
// started with; otherwise the search step runs, through the names as they
// are now.
bool search_names_original(const Call& c, py::handle priv) {
    PyObject* t = PyDict_GetItemString(priv.ptr(), kSearchNamesKey);
    if (!t || !PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 2 * kSearched) return false;
    auto obj = [t](int i) { return PyTuple_GET_ITEM(t, i); };
    auto name = [t](int i) { return PyTuple_GET_ITEM(t, kSearched + i); };
    for (int g : {kNp, kHeapq, kSorted})
        if (global_named(c, name(g)) != obj(g)) return false;
    return zv::attr_is(obj(kHeapq), name(kHeappush), obj(kHeappush)) &&
           zv::attr_is(obj(kHeapq), name(kHeappop), obj(kHeappop)) &&
           zv::attr_is(obj(kNp), name(kLinalg), obj(kLinalg)) && zv::attr_is(obj(kLinalg), name(kNorm), obj(kNorm));
}

enum class Native { done, not_applicable };

// A query's hold on a copy.  While one query holds it, every other query of
// the tree (another thread's, or one that a signal handler or a finalizer
// makes) runs the search step instead, so that the copy's working memory and
// its record of what changed serve one query at a time.  The hold is taken
// where the copy is found, before the first point where Python code can run
// (a finalizer of what the copy lets go of, reading the tree anew, a signal
// handler at a poll), and kept until the query is done with the copy:
// Python code may let another thread run at any of those points.
class Claim {
public:
    Claim() = default;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { let_go(); }

    // Holds `m` (kept alive by `capsule`) in place of what was held; false,
    // holding nothing, when another query holds it.
    bool take(Mirror* m, py::handle capsule) {
        if (m == held_) return true;
        if (m->busy) {
            let_go();
            return false;
        }
        m->busy = true;
        Mirror* was = held_;
        py::object was_capsule = std::move(capsule_);
        held_ = m;
        capsule_ = py::reinterpret_borrow<py::object>(capsule);
        if (was) was->busy = false;
        return true;  // letting go of the old capsule may run Python code: the new copy is held by then
    }

    void let_go() {
        if (!held_) return;
        held_->busy = false;
        held_ = nullptr;
        capsule_ = py::object();  // may free the copy, and run Python code
    }

private:
    Mirror* held_ = nullptr;
    py::object capsule_;
};

// The search of `query` over the tree's copy, brought up to date first
// where the tree has changed since it was copied.  Returns not_applicable
// (and leaves `result` alone) when the search step has to run instead.
Native native_query(const Call& c, py::handle priv, py::handle self, py::handle target, py::handle k,
                    py::object& result) {
    if (priv.is_none()) return Native::not_applicable;
    std::ptrdiff_t kk = 0;
    if (!count_of(k, kk)) return Native::not_applicable;
    // The search step must be this class's own, calling what the module
    // started with.
    if (!zv::own_method(self, "_knn", knn_body) || !search_names_original(c, priv)) return Native::not_applicable;
    // The target: exactly one coordinate per column (checked below), else
    // broadcasting and indexing rules of the search step decide.
    if (!is_plain_f64(target.ptr(), 1)) return Native::not_applicable;
    py::object root = zv::attr_of(self, "root");
    py::object capsule;  // keeps the copy alive whatever Python code runs meanwhile
    Mirror* m = find_mirror(priv, self, capsule);
    Claim claim;
    if (m && !claim.take(m, capsule)) return Native::not_applicable;  // another query holds it
    // No copy yet, another root, or the node class changed: read the tree anew.
    if (!m || m->root != root.ptr() || (m->node_type && valid_tag(m->node_type) != m->type_tag)) {
        m = copy_anew(priv, self, root, m, capsule);
        if (m && !claim.take(m, capsule)) return Native::not_applicable;
    } else if (m->broken) {
        m = nullptr;
    }
    if (!m) return Native::not_applicable;
    if (m->nodes.empty()) {
        result = py::list();
        return Native::done;
    }
    auto* ta = reinterpret_cast<PyArrayObject*>(target.ptr());
    if (PyArray_DIM(ta, 0) != m->dim) return Native::not_applicable;
    double t_small[16];
    std::vector<double> t_big;
    double* t = t_small;
    if (m->dim > 16) {
        t_big.resize(static_cast<std::size_t>(m->dim));
        t = t_big.data();
    }
    const char* tp = PyArray_BYTES(ta);
    for (std::ptrdiff_t j = 0; j < m->dim; ++j) t[j] = zv_kd::load(tp + j * PyArray_STRIDE(ta, 0));

    // A node that changed since the copy was made (or brought up to date)
    // stops the search; the copy then takes the change over and searches
    // again.  A tree that keeps changing under its searches is left to the
    // search step.
    bool after_stale = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        bool current = true;
#ifdef ZV_KD_WATCH_DICTS
        const bool needed = after_stale || m->dirty;
#else
        const bool needed = after_stale;
#endif
        if (needed) {
            Releases drop;
            current = bring_up_to_date(*m, after_stale, drop);
        }  // what the copy let go of is released here; the search checks anything it did
        if (!current) {
            m = copy_anew(priv, self, root, m, capsule);
            if (!m || !claim.take(m, capsule) || m->dim != PyArray_DIM(ta, 0)) return Native::not_applicable;
        }
        const Outcome o = search_copy(c, *m, t, kk, result);
        if (o == Outcome::answered) return Native::done;
        if (o == Outcome::step) return Native::not_applicable;
        after_stale = true;
    }
    return Native::not_applicable;
}

// np.asarray(x, dtype=float), skipping the call where it would hand back
// x itself: x a native float64 array and np.asarray NumPy's own.
py::object as_target(const Call& c, py::handle priv, py::handle x) {
    PyObject* np = global(c, "np");
    if (np && is_plain_f64(x.ptr(), 1)) {
        const Originals o = originals(priv);
        if (np == o.np && zv::attr_is(np, "asarray", o.asarray)) return py::reinterpret_borrow<py::object>(x);
    }
    py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
    return c.g("np").attr("asarray")(x, py::arg("dtype") = float_type);
}

py::object query(const Call& c) {
    py::handle self = c[0], x = c[1], k = c[2];
    py::list heap;
    py::object priv = zv::module_private(c.globals);
    py::object target = as_target(c, priv, x);
    py::object result;
    if (native_query(c, priv, self, target, k, result) == Native::done) return result;
    zv::attr_of(self, "_knn")(zv::attr_of(self, "root"), target, k, heap);
    return reference_result(c, heap);
}

}  // namespace

void add_KDNode(py::handle g) {
    zv::ClassBuilder b(g, "KDNode");
    b.method("__init__", {"self", "point", "label", "axis", "index", "left", "right"}, node_init,
             py::make_tuple(py::none(), py::none(), py::none()));
    b.method("fit", {"self", "X", "y"}, zv::nothing);
    b.method("predict", {"self", "x"}, zv::nothing);
    b.method("uncertainty", {"self", "x"}, zv::nothing);
    py::object cls = b.create_and_bind(zv::bases_from(g, {"Predictor"}));
    py::object priv = zv::module_private(g);
    if (!priv.is_none()) zv::set_item(priv, py::str(kNodeClassKey), cls);
}

void add_KDTree(py::handle g) {
    zv::ClassBuilder b(g, "KDTree");
    b.method("__init__", {"self", "X", "y"}, tree_init);
    b.method("fit", {"self", "X", "y"}, zv::nothing);
    b.method("predict", {"self", "x"}, zv::nothing);
    b.method("uncertainty", {"self", "x"}, zv::nothing);
    b.method("build_tree", {"self", "X", "y", "indices", "depth"}, build_tree_body, py::make_tuple(py::none(), 0));
    b.method("_knn", {"self", "node", "target", "k", "heap"}, knn_body);
    b.method("query", {"self", "x", "k"}, query, py::make_tuple(1));
    b.create_and_bind(zv::bases_from(g, {"Predictor"}));
    // NumPy's functions as the module found them, so that later builds and
    // queries can tell whether a caller has put others in their place.
    py::object priv = zv::module_private(g);
    PyObject* np = PyDict_GetItemString(g.ptr(), "np");
    if (!priv.is_none() && np) {
        py::handle h(np);
        zv::set_item(priv, py::str(kNumpyKey),
                     py::make_tuple(h, zv::attr_of(h, "arange"), zv::attr_of(h, "argsort"), zv::attr_of(h, "asarray")));
        PyObject* heapq = PyDict_GetItemString(g.ptr(), "heapq");
        if (heapq) {
            py::handle q(heapq);
            py::object linalg = zv::attr_of(h, "linalg");
            py::object builtins = zv::steal(PyImport_ImportModule("builtins"));
            py::object found[kSearched] = {py::reinterpret_borrow<py::object>(h),
                                           py::reinterpret_borrow<py::object>(q),
                                           zv::attr_of(q, "heappush"),
                                           zv::attr_of(q, "heappop"),
                                           linalg,
                                           zv::attr_of(linalg, "norm"),
                                           zv::attr_of(builtins, "sorted")};
            py::tuple names(2 * kSearched);
            for (int i = 0; i < kSearched; ++i) {
                names[static_cast<std::size_t>(i)] = found[i];
                names[static_cast<std::size_t>(kSearched + i)] =
                    zv::steal(PyUnicode_InternFromString(kSearchedNames[i]));
            }
            zv::set_item(priv, py::str(kSearchNamesKey), names);
        }
    }
}

}  // namespace zv_predictors
