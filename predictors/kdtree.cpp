// KDNode and KDTree.  Building and the reference search step stay ordinary
// methods over KDNode objects; `query` answers from a native mirror of the
// tree (see kdtree_core.h), made when the tree is built, and runs the
// reference search instead when the tree's root or search step has been
// replaced or the mirror cannot describe what that search would see.
#include <pybind11/numpy.h>

#include <memory>
#include <unordered_set>

#include "predictors/common.h"
#include "predictors/kdtree_core.h"

// NumPy's C API, last so that its macros cannot touch the headers above.
// This file holds the API table and imports it on first use (see
// numpy_double_dot); another file of the module wanting the table would
// define NO_IMPORT_ARRAY and the same symbol before including the header.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL zv_predictors_ARRAY_API
#include <numpy/arrayobject.h>

namespace zv_predictors {
namespace {

using zv::Call;

py::object nothing(const Call&) { return py::none(); }

py::object float_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)); }

// ---------------------------------------------------------------------------
// KDNode

py::object node_init(const Call& c) {
    static const char* names[] = {"point", "label", "axis", "index", "left", "right"};
    for (int i = 0; i < 6; ++i) set(c[0], names[i], c[i + 1]);
    return py::none();
}

// ---------------------------------------------------------------------------
// Native mirror of a constructed tree.

struct Mirror {
    std::vector<zv_kd::Node> nodes;
    std::vector<PyObject*> points;   // the row views; keep the memory alive
    std::vector<PyObject*> descrs;   // dtype of each view when mirrored
    std::vector<PyObject*> indices;  // the node's index object, for results
    std::vector<PyObject*> labels;   // the node's label object, for results
    PyObject* root = nullptr;        // the root node object the mirror was made from
    std::ptrdiff_t dim = 0;
    zv_kd::Scratch scratch;          // reused by every query of the tree
    zv_kd::DotFn dot = nullptr;      // NumPy's float64 dot routine
    std::vector<double> diff;        // one coordinate difference per column, for dot

    ~Mirror() {
        for (PyObject* o : points) Py_XDECREF(o);
        for (PyObject* o : descrs) Py_XDECREF(o);
        for (PyObject* o : indices) Py_XDECREF(o);
        for (PyObject* o : labels) Py_XDECREF(o);
        Py_XDECREF(root);
    }
};

const char* const kMirrorCapsule = "Zorvane.predictors.kdtree_mirror";
const char* const kRegistryKey = "kdtree_mirrors";

void mirror_capsule_free(PyObject* cap) {
    delete static_cast<Mirror*>(PyCapsule_GetPointer(cap, kMirrorCapsule));
}

// Deeper trees than this are left to the reference search (whose recursion
// limit then applies); trees built by the class have log2(n) + 1 levels.
constexpr std::ptrdiff_t kMaxMirrorDepth = 256;

bool little_endian() {
    const std::uint16_t one = 1;
    unsigned char b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

bool is_plain_integer(PyObject* o, py::handle np_integer) {
    if (PyLong_CheckExact(o)) return true;
    int r = PyObject_IsInstance(o, np_integer.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The integer value of o, false when it has none that fits.
bool as_long_long(PyObject* o, long long& out) {
    PyObject* as_int = PyNumber_Index(o);
    if (!as_int) {
        PyErr_Clear();
        return false;
    }
    out = PyLong_AsLongLong(as_int);
    Py_DECREF(as_int);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// NumPy's dot product routine for doubles, the one behind
// numpy.linalg.norm of a float vector (sqrt of x.dot(x)); nullptr when it
// cannot be had (NumPy older than 2.0, or its API table not importable),
// and then queries keep to the reference search.
zv_kd::DotFn numpy_double_dot() {
    static zv_kd::DotFn cached = nullptr;
    static bool looked = false;
    if (looked) return cached;
    looked = true;
    if (_import_array() < 0) {
        PyErr_Clear();
        return nullptr;
    }
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (!descr) {
        PyErr_Clear();
        return nullptr;
    }
    const PyArray_ArrFuncs* funcs = PyDataType_GetArrFuncs(descr);
    if (funcs) cached = funcs->dotfunc;
    Py_DECREF(descr);
    return cached;
}

// Reads the tree below `root` into a Mirror, or returns nullptr when some
// node is not what a tree built by this class holds (then `query` keeps to
// the reference search).  Attribute reads are plain instance lookups on the
// module's own KDNode.
std::unique_ptr<Mirror> make_mirror(py::handle g, py::handle root) {
    auto m = std::make_unique<Mirror>();
    Py_INCREF(root.ptr());
    m->root = root.ptr();
    if (root.is_none()) return m;
    m->dot = numpy_double_dot();
    if (!m->dot) return nullptr;
    const zv::Call lookup{g.ptr(), nullptr, 0, nullptr};
    py::object node_cls = lookup.g("KDNode");
    py::object np_integer = lookup.g("np").attr("integer");
    auto& api = py::detail::npy_api::get();
    const char native_order = little_endian() ? '<' : '>';

    struct Todo {
        py::object node;
        std::ptrdiff_t slot;  // index of the parent's child field to fill, -1 for root
        bool left;
        std::ptrdiff_t depth;
    };
    std::vector<Todo> todo;
    todo.push_back({py::reinterpret_borrow<py::object>(root), -1, false, 0});
    std::unordered_set<PyObject*> seen;
    std::unordered_set<std::int64_t> seen_index;
    std::vector<py::object> keep;  // node objects, alive while reading
    while (!todo.empty()) {
        Todo t = std::move(todo.back());
        todo.pop_back();
        PyObject* n = t.node.ptr();
        if (Py_TYPE(n) != reinterpret_cast<PyTypeObject*>(node_cls.ptr())) return nullptr;
        if (t.depth >= kMaxMirrorDepth) return nullptr;
        if (!seen.insert(n).second) return nullptr;  // shared or cyclic structure
        keep.push_back(t.node);
        py::object point = get(n, "point"), label = get(n, "label"), axis = get(n, "axis"),
                   index = get(n, "index"), left = get(n, "left"), right = get(n, "right");
        // The point: a one-dimensional float64 array in native byte order.
        if (Py_TYPE(point.ptr()) != api.PyArray_Type_) return nullptr;
        auto* pa = py::detail::array_proxy(point.ptr());
        if (pa->nd != 1) return nullptr;
        auto* pd = py::detail::array_descriptor_proxy(pa->descr);
        if (pd->type_num != py::detail::npy_api::NPY_DOUBLE_) return nullptr;
        if (pd->byteorder != '=' && pd->byteorder != native_order) return nullptr;
        const std::ptrdiff_t dim = pa->dimensions[0];
        if (m->nodes.empty()) {
            m->dim = dim;
        } else if (dim != m->dim) {
            return nullptr;
        }
        // Axis and index: integers, so that comparisons and item reads mean
        // what they mean on the reference path.
        if (!is_plain_integer(axis.ptr(), np_integer) || !is_plain_integer(index.ptr(), np_integer)) return nullptr;
        long long ax = 0, ix = 0;
        if (!as_long_long(axis.ptr(), ax) || !as_long_long(index.ptr(), ix)) return nullptr;
        if (ax < 0 || ax >= dim) return nullptr;
        if (!seen_index.insert(ix).second) return nullptr;  // equal indices would compare labels

        zv_kd::Node node;
        node.data = pa->data;
        node.stride = pa->strides[0];
        node.axis = static_cast<std::ptrdiff_t>(ax);
        node.index = ix;
        const std::ptrdiff_t me = static_cast<std::ptrdiff_t>(m->nodes.size());
        m->nodes.push_back(node);
        m->points.push_back(point.release().ptr());
        Py_INCREF(pa->descr);
        m->descrs.push_back(pa->descr);
        m->indices.push_back(index.release().ptr());
        m->labels.push_back(label.release().ptr());
        if (t.slot >= 0) {
            auto& parent = m->nodes[static_cast<std::size_t>(t.slot)];
            (t.left ? parent.left : parent.right) = me;
        }
        if (!right.is_none()) todo.push_back({right, me, false, t.depth + 1});
        if (!left.is_none()) todo.push_back({left, me, true, t.depth + 1});
    }
    m->diff.assign(static_cast<std::size_t>(m->dim), 0.0);
    return m;
}

py::object registry(py::handle g, bool create) {
    py::object priv = zv::module_private(g);
    if (priv.is_none()) return py::none();
    PyObject* r = PyDict_GetItemString(priv.ptr(), kRegistryKey);
    if (r) return py::reinterpret_borrow<py::object>(r);
    if (!create) return py::none();
    py::object reg = py::module_::import("weakref").attr("WeakKeyDictionary")();
    if (PyDict_SetItemString(priv.ptr(), kRegistryKey, reg.ptr()) < 0) throw py::error_already_set();
    return reg;
}

void forget_mirror(py::handle g, py::handle tree) {
    py::object reg = registry(g, false);
    if (!reg.is_none()) reg.attr("pop")(tree, py::none());
}

// Keeps a mirror of tree.root out of sight of the tree's attributes.  A tree
// that cannot be mirrored (or registered) simply answers through the
// reference search.
void remember_mirror(py::handle g, py::handle tree, py::handle root) {
    try {
        forget_mirror(g, tree);
        std::unique_ptr<Mirror> m = make_mirror(g, root);
        if (!m) return;
        py::object reg = registry(g, true);
        if (reg.is_none()) return;
        PyObject* cap = PyCapsule_New(m.get(), kMirrorCapsule, mirror_capsule_free);
        if (!cap) throw py::error_already_set();
        m.release();
        py::object capsule = py::reinterpret_steal<py::object>(cap);
        reg[tree] = capsule;
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

// The capsule holding the tree's mirror (None when there is none); callers
// keep it referenced while they use the mirror.
py::object find_mirror(py::handle g, py::handle tree) {
    py::object reg = registry(g, false);
    if (reg.is_none()) return py::none();
    try {
        py::object cap = reg.attr("get")(tree);
        if (PyCapsule_IsValid(cap.ptr(), kMirrorCapsule)) return cap;
    } catch (py::error_already_set&) {
    }
    return py::none();
}

Mirror* mirror_of(py::handle capsule) {
    return static_cast<Mirror*>(PyCapsule_GetPointer(capsule.ptr(), kMirrorCapsule));
}

// ---------------------------------------------------------------------------
// KDTree

py::object knn_body(const Call& c);

py::object tree_init(const Call& c) {
    py::handle self = c[0];
    py::object root = get(self, "build_tree")(c[1], c[2]);
    set(self, "root", root);
    remember_mirror(c.globals, self, root);
    return py::none();
}

py::object build_tree(const Call& c) {
    py::handle self = c[0], X = c[1], y = c[2];
    py::object indices = py::reinterpret_borrow<py::object>(c[3]);
    py::handle depth = c[4];
    py::object np = c.g("np");
    if (indices.is_none()) indices = np.attr("arange")(item(get(X, "shape"), 0));
    if (PyObject_Length(indices.ptr()) == 0) return py::none();
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object axis = mod(depth, item(get(X, "shape"), 1));
    py::object coords = item(X, py::make_tuple(indices, axis));
    py::object sorted_idx = item(indices, np.attr("argsort")(coords));
    py::object median = floordiv(length(sorted_idx), py::int_(2));
    py::object ci = item(sorted_idx, median);
    py::object point = item(X, ci);
    py::object label = item(y, ci);
    py::object next_depth = py::reinterpret_borrow<py::object>(depth) + py::int_(1);
    py::object before = steal_or_throw(PySlice_New(Py_None, median.ptr(), Py_None));
    py::object after_start = median + py::int_(1);
    py::object after = steal_or_throw(PySlice_New(after_start.ptr(), Py_None, Py_None));
    py::object left = get(self, "build_tree")(X, y, item(sorted_idx, before), next_depth);
    py::object right = get(self, "build_tree")(X, y, item(sorted_idx, after), next_depth);
    return c.g("KDNode")(py::arg("point") = point, py::arg("label") = label, py::arg("axis") = axis,
                         py::arg("index") = ci, py::arg("left") = left, py::arg("right") = right);
}

py::object knn_body(const Call& c) {
    py::handle self = c[0], node = c[1], target = c[2], k = c[3], heap = c[4];
    if (node.is_none()) return py::none();
    py::object np = c.g("np");
    py::object point = get(node, "point");
    py::object dist = steal_or_throw(PyNumber_Float(np.attr("linalg").attr("norm")(point - py::reinterpret_borrow<py::object>(target)).ptr()));
    py::object entry = py::make_tuple(negate(dist), get(node, "index"), get(node, "label"));
    py::object heapq = c.g("heapq");
    heapq.attr("heappush")(heap, entry);
    if (greater(length(heap), k)) heapq.attr("heappop")(heap);
    py::object axis = get(node, "axis");
    py::object diff = item(target, axis) - item(get(node, "point"), axis);
    py::object near, far;
    if (less(diff, py::int_(0))) {
        near = get(node, "left");
        far = get(node, "right");
    } else {
        near = get(node, "right");
        far = get(node, "left");
    }
    get(self, "_knn")(near, target, k, heap);
    bool go_far = less(length(heap), k);
    if (!go_far) {
        py::object ad = absolute(diff);
        go_far = less(ad, negate(item(item(heap, 0), 0)));
    }
    if (go_far) get(self, "_knn")(far, target, k, heap);
    return py::none();
}

py::object by_first_item() { return py::module_::import("operator").attr("itemgetter")(0); }

// sorted([(-d, i, l) for d, i, l in heap], key=<first item>)
py::object reference_result(const Call& c, py::handle heap) {
    py::list out;
    for (py::handle e : heap) {
        py::object it = steal_or_throw(PyObject_GetIter(e.ptr()));
        PyObject* parts[3] = {nullptr, nullptr, nullptr};
        int got = 0;
        for (; got < 4; ++got) {
            PyObject* v = PyIter_Next(it.ptr());
            if (!v) break;
            if (got == 3) {
                Py_DECREF(v);
                for (PyObject* p : parts) Py_XDECREF(p);
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
                throw py::error_already_set();
            }
            parts[got] = v;
        }
        if (PyErr_Occurred()) {
            for (PyObject* p : parts) Py_XDECREF(p);
            throw py::error_already_set();
        }
        py::object d = py::reinterpret_steal<py::object>(parts[0]);
        py::object i = py::reinterpret_steal<py::object>(parts[1]);
        py::object l = py::reinterpret_steal<py::object>(parts[2]);
        if (got < 3) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", got);
            throw py::error_already_set();
        }
        out.append(py::make_tuple(negate(d), i, l));
    }
    return c.g("sorted")(out, py::arg("key") = by_first_item());
}

// The k argument as a count, when it is an integer (compared with the heap
// length exactly as an int would be).
bool count_of(py::handle k, py::handle np, std::ptrdiff_t& out) {
    if (!PyLong_Check(k.ptr())) {
        int r = PyObject_IsInstance(k.ptr(), np.attr("integer").ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 0) return false;
    }
    py::object as_int = steal_or_throw(PyNumber_Index(k.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0 || v > PY_SSIZE_T_MAX) v = PY_SSIZE_T_MAX;
    if (overflow < 0 || v < -PY_SSIZE_T_MAX) v = -PY_SSIZE_T_MAX;
    out = static_cast<std::ptrdiff_t>(v);
    return true;
}

enum class Native { done, not_applicable };

// The search of `query` in native code.  Returns not_applicable (and leaves
// `result` alone) when the reference search has to run instead.
Native native_query(const Call& c, py::handle self, py::handle target, py::handle k, py::object& result) {
    py::object capsule = find_mirror(c.globals, self);
    if (capsule.is_none()) return Native::not_applicable;
    Mirror* m = mirror_of(capsule);
    if (!m) {
        PyErr_Clear();
        return Native::not_applicable;
    }
    py::object np = c.g("np");
    std::ptrdiff_t kk = 0;
    if (!count_of(k, np, kk)) return Native::not_applicable;
    // The search step must be this class's own, and the root the mirrored
    // one.  From here on no Python code runs until the search is done.
    py::object knn = get(self, "_knn");
    if (!PyMethod_Check(knn.ptr()) || PyMethod_GET_SELF(knn.ptr()) != self.ptr() ||
        !zv::is_native_function(PyMethod_GET_FUNCTION(knn.ptr()), knn_body))
        return Native::not_applicable;
    py::object root = get(self, "root");
    if (root.ptr() != m->root) return Native::not_applicable;
    if (m->nodes.empty()) {
        result = py::list();
        return Native::done;
    }
    // The target: exactly one coordinate per column, else broadcasting and
    // indexing rules of the reference path decide.
    auto& api = py::detail::npy_api::get();
    if (Py_TYPE(target.ptr()) != api.PyArray_Type_) return Native::not_applicable;
    auto* ta = py::detail::array_proxy(target.ptr());
    if (ta->nd != 1 || ta->dimensions[0] != m->dim) return Native::not_applicable;
    auto* td = py::detail::array_descriptor_proxy(ta->descr);
    if (td->type_num != py::detail::npy_api::NPY_DOUBLE_) return Native::not_applicable;
    const char native_order = little_endian() ? '<' : '>';
    if (td->byteorder != '=' && td->byteorder != native_order) return Native::not_applicable;
    std::vector<double> t(static_cast<std::size_t>(m->dim));
    for (std::ptrdiff_t j = 0; j < m->dim; ++j)
        std::memcpy(&t[static_cast<std::size_t>(j)], ta->data + j * ta->strides[0], sizeof(double));

    // Each visited point must still be a one-dimensional float64 view of
    // the same memory.  (With one dimension its length cannot change; the
    // fields read here share the array object's first cache line.)
    auto unchanged = [m](std::ptrdiff_t i) {
        const std::size_t u = static_cast<std::size_t>(i);
        auto* pa = py::detail::array_proxy(m->points[u]);
        return pa->data == m->nodes[u].data && pa->nd == 1 && pa->descr == m->descrs[u];
    };
    const zv_kd::Metric metric{m->dot, m->diff.data()};
    // Nothing between here and the end of the result list runs Python code,
    // so the tree's scratch space cannot be reused under us.
    std::vector<zv_kd::Entry>& heap = m->scratch.heap;
    std::vector<std::size_t>& order = m->scratch.order;
    heap.clear();
    order.clear();
    bool has_nan = false;
    bool done = false;
    if (kk >= static_cast<std::ptrdiff_t>(m->nodes.size())) {
        // Every node is returned; without ties the heap order cannot matter.
        const zv_kd::Status st = zv_kd::all_entries(m->nodes, t.data(), m->dim, metric, heap, unchanged);
        if (st == zv_kd::Status::stale) {
            forget_mirror(c.globals, self);
            return Native::not_applicable;
        }
        if (st == zv_kd::Status::fp_event) return Native::not_applicable;  // NumPy warns there
        bool nan_seen = false;
        for (const auto& e : heap) nan_seen = nan_seen || e.negdist != e.negdist;
        if (!nan_seen) {
            zv_kd::sorted_order(m->scratch);
            done = !zv_kd::has_ties_or_nan(heap, order);
        }
        if (!done) heap.clear();
    }
    if (!done) {
        zv_kd::Status st = zv_kd::knn(m->nodes, 0, t.data(), m->dim, metric, kk, heap, unchanged);
        if (st == zv_kd::Status::stale) {
            forget_mirror(c.globals, self);
            return Native::not_applicable;
        }
        if (st == zv_kd::Status::fp_event) return Native::not_applicable;  // NumPy warns there
        if (st == zv_kd::Status::empty_heap_read) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw py::error_already_set();
        }
        for (const auto& e : heap) has_nan = has_nan || e.negdist != e.negdist;
        if (!has_nan) zv_kd::sorted_order(m->scratch);
    }
    const std::size_t n = heap.size();
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(n));
    if (!out) throw py::error_already_set();
    py::object out_list = py::reinterpret_steal<py::object>(out);
    {
        // Thousands of small tuples: no collection can find garbage among
        // them, so keep the collector from walking them while they are made.
        const int gc_was_enabled = PyGC_Disable();
        bool failed = false;
        for (std::size_t i = 0; i < n; ++i) {
            const zv_kd::Entry& e = heap[has_nan ? i : order[i]];
            const std::size_t u = static_cast<std::size_t>(e.node);
            PyObject* d = PyFloat_FromDouble(-e.negdist);
            PyObject* tup = d ? PyTuple_New(3) : nullptr;
            if (!tup) {
                Py_XDECREF(d);
                failed = true;
                break;
            }
            Py_INCREF(m->indices[u]);
            Py_INCREF(m->labels[u]);
            PyTuple_SET_ITEM(tup, 0, d);
            PyTuple_SET_ITEM(tup, 1, m->indices[u]);
            PyTuple_SET_ITEM(tup, 2, m->labels[u]);
            PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), tup);
        }
        if (gc_was_enabled) PyGC_Enable();
        if (failed) throw py::error_already_set();
    }
    if (has_nan) {
        // Unordered distances: leave the order to the interpreter's sort.
        result = c.g("sorted")(out_list, py::arg("key") = by_first_item());
    } else {
        result = std::move(out_list);
    }
    return Native::done;
}

py::object query(const Call& c) {
    py::handle self = c[0], x = c[1], k = c[2];
    py::list heap;
    py::object np = c.g("np");
    py::object target = np.attr("asarray")(x, py::arg("dtype") = float_type());
    py::object result;
    if (native_query(c, self, target, k, result) == Native::done) return result;
    get(self, "_knn")(get(self, "root"), target, k, heap);
    return reference_result(c, heap);
}

}  // namespace

void add_KDNode(py::handle g) {
    zv::ClassBuilder b(g, "KDNode");
    b.method("__init__", {"self", "point", "label", "axis", "index", "left", "right"}, node_init,
             py::make_tuple(py::none(), py::none(), py::none()));
    b.method("fit", {"self", "X", "y"}, nothing);
    b.method("predict", {"self", "x"}, nothing);
    b.method("uncertainty", {"self", "x"}, nothing);
    b.create_and_bind(zv::bases_from(g, {"Predictor"}));
}

void add_KDTree(py::handle g) {
    zv::ClassBuilder b(g, "KDTree");
    b.method("__init__", {"self", "X", "y"}, tree_init);
    b.method("fit", {"self", "X", "y"}, nothing);
    b.method("predict", {"self", "x"}, nothing);
    b.method("uncertainty", {"self", "x"}, nothing);
    b.method("build_tree", {"self", "X", "y", "indices", "depth"}, build_tree, py::make_tuple(py::none(), 0));
    b.method("_knn", {"self", "node", "target", "k", "heap"}, knn_body);
    b.method("query", {"self", "x", "k"}, query, py::make_tuple(1));
    b.create_and_bind(zv::bases_from(g, {"Predictor"}));
}

}  // namespace zv_predictors
