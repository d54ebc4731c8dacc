import builtins
import gc
import heapq
import signal
import sys
import warnings
import weakref

import numpy as np
import pytest

import Zorvane.predictors as P
from oracles.kdtree import KDTree as StepByStepTree
from oracles.kdtree import shape_of as full_shape_of
from isolated import crashed, run


def reference_query(tree, x, k):
    """The query as the Python-level search step computes it."""
    heap = []
    tree._knn(tree.root, np.asarray(x, dtype=float), k, heap)
    return sorted([(-d, i, l) for d, i, l in heap], key=lambda e: e[0])


def same_result(got, want):
    """Same entries in the same order, with bit-for-bit equal distances."""
    assert [(int(i), l) for _, i, l in got] == [(int(i), l) for _, i, l in want]
    assert np.array_equal([d for d, _, _ in got], [d for d, _, _ in want], equal_nan=True)
    assert all(type(d) is float for d, _, _ in got)
    return True


def shape_of(node):
    if node is None:
        return None
    return (int(node.index), shape_of(node.left), shape_of(node.right))


# --- building -----------------------------------------------------------------

def test_build_one_dimensional_example():
    X = np.array([[0.0], [1.0], [2.0], [3.0]])
    t = P.KDTree(X, np.array([10.0, 11.0, 12.0, 13.0]))
    assert shape_of(t.root) == (2, (1, (0, None, None), None), (3, None, None))
    r = t.query([2.6], k=2)
    assert [e[1] for e in r] == [3, 2]
    assert [e[0] for e in r] == pytest.approx([0.4, 0.6])


def test_build_two_dimensional_example():
    X = np.array([[2, 3], [5, 4], [9, 6], [4, 7], [8, 1], [7, 2]], dtype=float)
    t = P.KDTree(X, np.arange(6) * 1.5)
    assert shape_of(t.root) == (5, (1, (0, None, None), (3, None, None)), (2, (4, None, None), None))
    assert (t.root.axis, t.root.left.axis, t.root.right.axis, t.root.left.left.axis) == (0, 1, 1, 0)
    assert [(e[0], int(e[1])) for e in t.query([9, 2], 1)] == [(np.sqrt(2), 4)]
    r = t.query([9, 2], 3)
    assert [int(e[1]) for e in r] == [4, 5, 2]
    assert [e[0] for e in r] == [np.sqrt(2), 2.0, 4.0]


def test_nodes_hold_row_views_and_numpy_scalars():
    X = np.random.default_rng(1).random((9, 3))
    y = np.arange(9) * 2.0
    t = P.KDTree(X, y)
    seen = []
    stack = [t.root]
    while stack:
        n = stack.pop()
        if n is None:
            continue
        seen.append(int(n.index))
        assert type(n) is P.KDNode
        assert np.shares_memory(n.point, X) and np.array_equal(n.point, X[n.index])
        assert type(n.index) is np.int64 and type(n.label) is np.float64 and type(n.axis) is int
        assert n.label == y[n.index]
        stack += [n.left, n.right]
    assert sorted(seen) == list(range(9))


def test_subtree_sizes_and_axes():
    X = np.random.default_rng(2).random((37, 4))
    t = P.KDTree(X, np.zeros(37))

    def check(node, depth):
        if node is None:
            return 0
        assert node.axis == depth % 4
        nl, nr = check(node.left, depth + 1), check(node.right, depth + 1)
        m = nl + nr + 1
        assert (nl, nr) == (m // 2, m - m // 2 - 1)
        return m

    assert check(t.root, 0) == 37


def test_nodes_made_by_keyword_children_first(monkeypatch):
    made = []
    real = P.KDNode

    def recording(*args, **kwargs):
        node = real(*args, **kwargs)
        made.append((args, sorted(kwargs), node))
        return node

    monkeypatch.setattr(P, "KDNode", recording)
    t = P.KDTree(np.array([[0.0], [1.0], [2.0]]), np.zeros(3))
    assert all(a == () and k == sorted(["point", "label", "axis", "index", "left", "right"]) for a, k, _ in made)
    assert [int(n.index) for _, _, n in made] == [0, 2, 1]
    assert made[-1][2] is t.root


def matrix(kind, rng):
    n = int(rng.integers(2, 1500))
    if kind == "random":
        return rng.random((n, 4))
    if kind == "few values":  # many equal coordinates: argsort's order of ties decides
        return rng.integers(0, 3, (n, 3)).astype(float)
    if kind == "rounded":
        return np.round(rng.normal(size=(n, 5)), 1)
    if kind == "nan":
        X = rng.integers(0, 2, (n, 2)).astype(float)
        X[rng.random(X.shape) < 0.1] = np.nan
        return X
    if kind == "fortran":
        return np.asfortranarray(rng.integers(0, 4, (n, 3)).astype(float))
    if kind == "reversed":
        return rng.random((n, 6))[::-1, ::-2]
    if kind == "one column":
        return rng.integers(0, 5, (n, 1)).astype(float)
    return rng.random((n, 17))  # wide


@pytest.mark.parametrize("labels", ["array", "list", "tuple"])
@pytest.mark.parametrize("kind", ["random", "few values", "rounded", "nan", "fortran", "reversed", "one column",
                                  "wide"])
def test_built_as_the_step_by_step_build_builds(kind, labels):
    rng = np.random.default_rng(len(kind) * 7 + len(labels))
    for _ in range(3):
        X = matrix(kind, rng)
        y = rng.random(len(X))
        y = {"array": y, "list": list(y), "tuple": tuple(y)}[labels]
        t = P.KDTree(X, y)
        want = full_shape_of(StepByStepTree(X, y).root)
        assert full_shape_of(t.root) == want
        assert full_shape_of(t.build_tree(X, y)) == want
        for n in nodes_of(t):
            assert n.label is y[int(n.index)] or n.label == y[int(n.index)]
            assert type(n.label) is type(y[int(n.index)])


@pytest.mark.parametrize("name", ["argsort", "arange"])
def test_build_goes_through_numpy_functions_put_in_their_place(monkeypatch, name):
    calls = []
    real = getattr(np, name)

    def counting(*args, **kwargs):
        calls.append(1)
        return real(*args, **kwargs)

    monkeypatch.setattr(np, name, counting)
    X = np.random.default_rng(23).random((40, 2))
    t = P.KDTree(X, np.zeros(40))
    assert len(calls) == (40 if name == "argsort" else 1)
    assert full_shape_of(t.root) == full_shape_of(StepByStepTree(X, np.zeros(40)).root)


@pytest.mark.parametrize("enabled", [True, False])
def test_building_and_querying_leave_the_collector_as_it_was(enabled):
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        t = P.KDTree(np.random.default_rng(24).random((500, 2)), np.zeros(500))
        t.query([0.5, 0.5], 50)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_build_tree_callable_with_indices_and_depth():
    X = np.array([[0.0, 5.0], [1.0, 4.0], [2.0, 3.0]])
    t = P.KDTree(X, np.zeros(3))
    sub = t.build_tree(X, np.zeros(3), np.array([0, 1]), 1)
    assert sub.axis == 1 and int(sub.index) == 0 and int(sub.left.index) == 1
    assert t.build_tree(X, np.zeros(3), np.array([], dtype=int)) is None


# --- queries ------------------------------------------------------------------

def test_tie_keeps_larger_index():
    t = P.KDTree(np.array([[0.0], [2.0]]), np.array([5.0, 6.0]))
    assert [int(e[1]) for e in t.query([1.0], 1)] == [1]
    assert [int(e[1]) for e in t.query([1.0], 2)] == [0, 1]


@pytest.mark.parametrize("k", [0, -1, -10**30])
def test_k_below_one_is_index_error(k):
    t = P.KDTree(np.array([[0.0], [2.0], [3.0]]), np.zeros(3))
    with pytest.raises(IndexError):
        t.query([1.0], k)


@pytest.mark.parametrize("k", [1, 3, 0, -2])
def test_empty_tree(k):
    for X in (np.zeros((0, 3)), np.zeros((0, 0))):
        t = P.KDTree(X, np.zeros(0))
        assert t.root is None
        assert t.query([1.0, 2.0, 3.0], k) == []


def test_one_point_and_more_than_n():
    t = P.KDTree(np.array([[3.0, 4.0]]), np.array([7.0]))
    assert t.root.left is None and t.root.right is None
    assert t.query([0.0, 0.0], 5) == [(5.0, 0, 7.0)]
    t = P.KDTree(np.eye(3), np.arange(3.0))
    r = t.query([1.0, 0.0, 0.0], 10)
    # Points 1 and 2 tie; equal distances keep the order of the heap's list.
    assert [int(e[1]) for e in r] == [0, 1, 2]
    assert same_result(r, reference_query(t, [1.0, 0.0, 0.0], 10))


def test_result_holds_node_objects_and_python_floats():
    X = np.random.default_rng(3).random((50, 2))
    y = np.random.default_rng(4).random(50)
    t = P.KDTree(X, y)
    nodes = {}
    stack = [t.root]
    while stack:
        n = stack.pop()
        if n is not None:
            nodes[int(n.index)] = n
            stack += [n.left, n.right]
    for d, i, l in t.query([0.5, 0.5], 7):
        assert type(d) is float
        assert i is nodes[int(i)].index and l is nodes[int(i)].label
        assert d == float(np.sqrt(np.sum((X[i] - 0.5) ** 2)))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("kind, k", [(kind, k) for kind in ["random", "grid", "duplicates", "clustered", "infinite"]
                                     for k in [1, 2, 10, 99, 400, 10**9]]
                         # Tens of thousands of entries at a few distances: sorted a block at a time and merged.
                         + [("ties, long result", 20_000)])
def test_query_agrees_with_search_step(kind, k):
    rng = np.random.default_rng(k % 1000)
    if kind == "ties, long result":
        X = (rng.random((21_000, 2)) < 0.1).astype(float)
        Q = [[0.5, 0.5], [0.0, 0.25]]  # one distance for all; most at one of four
    elif kind == "random":
        X = rng.random((400, 5))
        Q = rng.random((15, 5))
    elif kind in ("clustered", "infinite"):
        X = 1.0 + 1e-9 * rng.random((300, 2))
        X[7] = [1e6, -1e6] if kind == "clustered" else [np.inf, 0.0]
        Q = np.vstack([rng.random((10, 2)), [[1.0, 1.0], [np.inf, 0.0]]])
    elif kind == "grid":
        g = np.arange(7.0)
        X = np.array(np.meshgrid(g, g, g)).reshape(3, -1).T.copy()
        Q = rng.integers(0, 7, (15, 3)).astype(float) + rng.choice([0.0, 0.5], (15, 3))
    else:
        X = rng.integers(0, 3, (200, 2)).astype(float)
        Q = rng.integers(-1, 4, (15, 2)).astype(float)
    y = rng.random(len(X))
    t = P.KDTree(X, y)
    for q in Q:
        assert same_result(t.query(q, k), reference_query(t, q, k))


@pytest.mark.parametrize("scale", ["even", "mixed magnitudes"])
@pytest.mark.parametrize("d", [1, 2, 3, 5, 8, 12, 15, 16, 17, 40])
def test_distances_are_those_of_numpy_norm(d, scale):
    rng = np.random.default_rng(d)
    X = rng.random((300, d)) * 1e3 - 400
    if scale != "even":  # where the rounding of each step shows
        X *= 10.0 ** rng.integers(-12, 12, d)
    t = P.KDTree(X, np.zeros(300))
    for q in rng.random((20, d)) * 1e3 - 400:
        for k in (1, 7, 300):
            got = t.query(q, k)
            assert [e[0] for e in got] == [float(np.linalg.norm(X[int(i)] - q)) for _, i, _ in got]
            assert same_result(got, reference_query(t, q, k))


def test_query_sees_many_in_place_changes_of_the_matrix():
    rng = np.random.default_rng(25)
    X = rng.random((400, 3))
    t = P.KDTree(X, np.arange(400.0))
    queries = rng.random((10, 3))
    for q in queries:
        t.query(q, 5)
    for _ in range(3):
        X[rng.integers(0, 400, 50)] = rng.random((50, 3))  # nodes now split where their points no longer are
        for q in queries:
            for k in (1, 5, 400):
                assert same_result(t.query(q, k), reference_query(t, q, k))


def test_query_sees_in_place_changes_of_the_matrix():
    X = np.array([[0.0, 0.0], [1.0, 1.0], [5.0, 5.0]])
    t = P.KDTree(X, np.arange(3.0))
    assert int(t.query([4.0, 4.0])[0][1]) == 2
    X[2] = [-10.0, -10.0]
    r = t.query([4.0, 4.0])
    assert int(r[0][1]) == 1
    assert same_result(r, reference_query(t, [4.0, 4.0], 1))


# --- queries never answer from a tree that has changed since it was built ----

def nodes_of(tree):
    out, stack = [], [tree.root]
    while stack:
        n = stack.pop()
        if n is not None:
            out.append(n)
            stack += [n.left, n.right]
    return out


def node_with_index(tree, i):
    return next(n for n in nodes_of(tree) if int(n.index) == int(i))


class Relabelled(P.KDNode):
    @property
    def label(self):
        return "from the class"


def with_strides(point, strides):
    point.strides = strides  # deprecated since NumPy 2.4, but it works


# Each change is made to the nodes (or the class, or a point array) of a tree
# that has answered queries already; `near` is the node nearest the query.
STALE_CHANGES = {
    "left subtree cut off": lambda t, near, mp: setattr(t.root, "left", None),
    "right subtree cut off": lambda t, near, mp: setattr(t.root, "right", None),
    "point rebound": lambda t, near, mp: setattr(near, "point", near.point + 5.0),
    "index rebound": lambda t, near, mp: setattr(near, "index", np.int64(10**6)),
    "label rebound": lambda t, near, mp: setattr(near, "label", "new label"),
    "axis rebound": lambda t, near, mp: setattr(t.root, "axis", (t.root.axis + 1) % 3),
    "children swapped": lambda t, near, mp: setattr(t.root, "left", t.root.right),
    "edited through vars()": lambda t, near, mp: vars(near).__setitem__("label", "edited"),
    "attribute deleted": lambda t, near, mp: delattr(near, "label"),
    "dictionary replaced": lambda t, near, mp: mp.setattr(near, "__dict__", dict(vars(near), label="replaced")),
    "class changed": lambda t, near, mp: setattr(near, "__class__", Relabelled),
    "class gains a property": lambda t, near, mp: mp.setattr(P.KDNode, "label", property(lambda s: "cls"),
                                                              raising=False),
    "point strides changed": lambda t, near, mp: with_strides(near.point, (0,)),
    "point reshaped in place": lambda t, near, mp: setattr(near.point, "shape", (3, 1)),  # deprecated in NumPy 2.5
    "rebound in a hot loop": lambda t, near, mp: [setattr(near, "label", float(i)) for i in range(500)],
}


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("change", list(STALE_CHANGES), ids=list(STALE_CHANGES))
def test_query_sees_changes_of_the_nodes(change, monkeypatch):
    rng = np.random.default_rng(21)
    X = rng.random((300, 3))
    t = P.KDTree(X, np.arange(300.0))
    queries = [rng.random(3) for _ in range(4)]
    for q in queries:  # the tree has answered before it changes
        t.query(q, 3)
    near = node_with_index(t, t.query(queries[0], 1)[0][1])
    old_dict = vars(near)  # kept alive, as a caller holding it would
    STALE_CHANGES[change](t, near, monkeypatch)
    for q in queries:
        for k in (1, 3, 300):
            try:
                want = reference_query(t, q, k)
            except Exception as e:
                with pytest.raises(type(e)):
                    t.query(q, k)
            else:
                assert same_result(t.query(q, k), want)
    assert old_dict is not None


def test_query_sees_a_node_restored_after_a_change():
    X = np.random.default_rng(22).random((100, 2))
    t = P.KDTree(X, np.arange(100.0))
    q = [0.5, 0.5]
    before = t.query(q, 5)
    near = node_with_index(t, before[0][1])
    label = near.label
    near.label = "changed"
    assert t.query(q, 5)[0][2] == "changed"
    near.label = label
    assert same_result(t.query(q, 5), before)


def temporary_tree_root(rng, first_index=0):
    """The root of a tree that is gone by the time the caller uses it, its
    indices counted from `first_index`."""
    root = P.KDTree(rng.random((50, 3)), np.arange(50.0)).root
    stack = [root]
    while stack:
        n = stack.pop()
        if n is not None:
            n.index += first_index
            stack += [n.left, n.right]
    return root


# Edits after which the tree is still one the native search can copy.
EDITS = {
    "label rebound": lambda t, near, rng: setattr(near, "label", "new label"),
    "same value stored again": lambda t, near, rng: setattr(near, "label", near.label),
    "point rebound": lambda t, near, rng: setattr(near, "point", near.point + 0.25),
    "axis rebound": lambda t, near, rng: setattr(t.root, "axis", (t.root.axis + 1) % 3),
    "index replaced by an equal int": lambda t, near, rng: setattr(near, "index", int(near.index)),
    "edited through vars()": lambda t, near, rng: vars(near).__setitem__("label", "edited"),
    "every label rebound": lambda t, near, rng: [setattr(n, "label", -float(n.label)) for n in nodes_of(t)],
    "left subtree cut off": lambda t, near, rng: setattr(t.root, "left", None),
    "subtree grafted from another tree": lambda t, near, rng: setattr(t.root, "right", temporary_tree_root(rng, 1000)),
    "root replaced": lambda t, near, rng: setattr(t, "root", temporary_tree_root(rng)),
}


@pytest.mark.parametrize("edit", list(EDITS), ids=list(EDITS))
def test_queries_after_an_edit_run_natively_on_the_edited_tree(edit):
    """An edit is taken over by the native search at the next query: every
    query after it answers as the search step does over the edited tree,
    and none runs the search step."""
    rng = np.random.default_rng(26)
    t = P.KDTree(rng.random((300, 3)), np.arange(300.0))
    queries = [rng.random(3) for _ in range(4)]
    for q in queries:
        t.query(q, 3)
    near = node_with_index(t, t.query(queries[0], 1)[0][1])
    EDITS[edit](t, near, rng)
    for _ in range(2):
        for q in queries:
            for k in (1, 3, 300):
                got, calls = norm_calls(lambda: t.query(q, k))
                assert same_result(got, reference_query(t, q, k))
                assert calls == 0


def test_alternating_edits_and_queries_stay_current():
    rng = np.random.default_rng(27)
    t = P.KDTree(rng.random((200, 2)), np.arange(200.0))
    nodes = nodes_of(t)
    for step in range(60):
        node = nodes[int(rng.integers(len(nodes)))]
        if step % 3 == 0:
            node.label = f"label {step}"
        elif step % 3 == 1:
            node.point = node.point + rng.normal(0.0, 0.05, 2)
        else:
            node.axis = 1 - node.axis
        q = rng.random(2)
        for k in (1, 7):
            assert same_result(t.query(q, k), reference_query(t, q, k))


# --- Python code that runs while the copy reads a node ----------------------

# Run in a child: before the copy held what it read, the first case read a
# freed array.
READ_TIME_SETUP = """
import numpy as np
import Zorvane.predictors as P

class CollidingKey:
    # A key with the hash of the attribute name `name`: looking `name` up
    # meets it first and calls its __eq__, which runs `action` once (from the
    # first lookup after it is armed).
    def __init__(self, name):
        self.name, self.action = name, None
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        action, self.action = self.action, None
        if action:
            action()
        return False

def collide_on(node, name, action):
    d = vars(node)
    value = d.pop(name)
    key = CollidingKey(name)
    d[key] = None
    d[name] = value  # meets the key too
    key.action = action

class LoudIndex(np.int64):
    # An index whose conversion to an integer runs `action` (once).
    action = None
    def __index__(self):
        action, type(self).action = type(self).action, None
        if action:
            action()
        return np.int64.__index__(self)

def loud_index(node, action):
    LoudIndex.action = action
    node.index = LoudIndex(int(node.index))

def reference_query(tree, x, k):
    heap = []
    tree._knn(tree.root, np.asarray(x, dtype=float), k, heap)
    return sorted([(-d, i, l) for d, i, l in heap], key=lambda e: e[0])

def plain(result):
    return [(d, int(i), l) for d, i, l in result]

# What runs while a node of an edited tree is read again: every change it
# makes must reach the answers.  `node` is the root's left child.
CHANGES = {
    "point": lambda node: (
        setattr(node, "point", node.point.copy()),  # only the node's dictionary holds this one
        collide_on(node, "right", lambda: setattr(node, "point", node.point + 5.0))),
    "label": lambda node: collide_on(node, "right", lambda: setattr(node, "label", "NEW")),
    "left": lambda node: collide_on(node, "right", lambda: setattr(node, "left", None)),
    "index": lambda node: loud_index(node, lambda: setattr(node, "label", "NEW")),
}

def case(name):
    rng = np.random.default_rng(33)
    t = P.KDTree(rng.random((100, 2)), np.arange(100.0))
    stack, kept = [t.root], []  # a subtree cut off stays alive, as a caller's references keep it
    while stack:
        n = stack.pop()
        if n is not None:
            kept.append(n)
            stack += [n.left, n.right]
    q = np.array([0.3, 0.6])
    t.query(q, 100)
    CHANGES[name](t.root.left)
    t.query(q, 100)  # the code runs here, or in the search step below
    return all(plain(t.query(q, k)) == plain(reference_query(t, q, k)) for k in (100, 5, 100))
"""


def test_python_code_run_while_a_node_is_read_again_reaches_the_answers():
    """A node's dictionary holds a key whose __eq__ runs when the node's
    fields are looked up, or the node's index runs code when it is read as an
    integer; that code edits the node being read.  No crash, and every later
    query answers as the search step does over the live nodes."""
    proc = run(READ_TIME_SETUP + """
for name in CHANGES:
    print(name, case(name), flush=True)
""")
    assert not crashed(proc), proc.stdout + proc.stderr[-2000:]
    assert proc.stdout.split() == ["point", "True", "label", "True", "left", "True", "index", "True"], \
        proc.stdout + proc.stderr[-2000:]


class Counting:
    """Stands in for a module, counting the calls of its functions."""
    def __init__(self, module, **replaced):
        self.module, self.replaced, self.calls = module, replaced, 0

    def __getattr__(self, name):
        value = self.replaced.get(name, getattr(self.module, name))
        if not callable(value) or isinstance(value, type):
            return value

        def counted(*args, **kwargs):
            self.calls += 1
            return value(*args, **kwargs)
        return counted


def rebind(monkeypatch, where, name, value):
    monkeypatch.setattr(where, name, value, raising=False)
    return value


def reversed_sorted(it, key=None, _sorted=sorted):
    return _sorted(it, key=key, reverse=True)


def doubled_norm(v):
    return 2.0 * np.sqrt(np.dot(v, v))


# Each rebinds a name the search relies on, to something that changes the
# answer or counts its calls (then it is returned).
REBOUND = {
    "sorted": lambda mp: rebind(mp, P, "sorted", reversed_sorted) and None,
    "builtins.sorted": lambda mp: rebind(mp, builtins, "sorted", reversed_sorted) and None,
    "heapq": lambda mp: rebind(mp, P, "heapq", Counting(heapq)),
    "heapq.heappush": lambda mp: rebind(mp, heapq, "heappush", lambda h, e: h.append(e)) and None,
    "np": lambda mp: rebind(mp, P, "np", Counting(np, linalg=Counting(np.linalg, norm=doubled_norm))),
    "np.linalg": lambda mp: rebind(mp, np, "linalg", Counting(np.linalg, norm=doubled_norm)),
    "np.linalg.norm": lambda mp: rebind(mp, np.linalg, "norm", lambda v: np.float64(-1.0)) and None,
}


def module_query(tree, x, k):
    """The query's own steps, with every name looked up in the module (then
    the builtins) when it runs."""
    heap = []
    tree._knn(tree.root, P.np.asarray(x, dtype=float), k, heap)
    ordering = vars(P).get("sorted", builtins.sorted)
    return ordering([(-d, i, l) for d, i, l in heap], key=lambda e: e[0])


@pytest.mark.parametrize("name", list(REBOUND), ids=list(REBOUND))
def test_query_follows_rebound_search_names(name, monkeypatch):
    rng = np.random.default_rng(28)
    X = rng.random((60, 2))
    t = P.KDTree(X, np.arange(60.0))
    q = rng.random(2)
    t.query(q, 5)
    counter = REBOUND[name](monkeypatch)
    got = t.query(q, 5)
    if counter is not None:
        assert counter.calls > 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = module_query(t, q, 5)
    assert [(d, int(i), l) for d, i, l in got] == [(d, int(i), l) for d, i, l in want]


REINTERPRETED = {
    "dtype": lambda node: setattr(node, "point", node.point.view(np.int64)),  # same bytes read as integers
    "shape": lambda node: setattr(node, "point", node.point.reshape(1, 2)),   # no longer one-dimensional
}
if np.lib.NumpyVersion(np.__version__) < "2.5.0":
    # The very row view reinterpreted in place (NumPy 2.5 deprecates that).
    REINTERPRETED["dtype in place"] = lambda node: setattr(node.point, "dtype", np.int64)
    REINTERPRETED["shape in place"] = lambda node: setattr(node.point, "shape", (1, 2))


@pytest.mark.parametrize("change", list(REINTERPRETED.values()), ids=list(REINTERPRETED))
def test_query_follows_row_views_reinterpreted(change):
    X = np.array([[0.0, 0.0], [1.0, 1.0], [5.0, 5.0]])
    t = P.KDTree(X, np.arange(3.0))
    t.query([4.0, 4.0], 3)
    change(t.root)
    try:
        want = reference_query(t, [4.0, 4.0], 3)
    except ValueError:
        with pytest.raises(ValueError):
            t.query([4.0, 4.0], 3)
    else:
        assert same_result(t.query([4.0, 4.0], 3), want)


def test_nan_query_agrees_with_search_step():
    X = np.random.default_rng(5).random((30, 2))
    t = P.KDTree(X, np.arange(30.0))
    for q, k in [([np.nan, 0.5], 3), ([0.5, np.nan], 30), ([np.nan, np.nan], 5)]:
        got, want = t.query(q, k), reference_query(t, q, k)
        assert [int(e[1]) for e in got] == [int(e[1]) for e in want]


@pytest.mark.parametrize("X", [
    np.arange(12).reshape(6, 2),                       # integer points
    np.arange(12.0).reshape(6, 2).astype(">f8"),       # foreign byte order
    np.asfortranarray(np.arange(12.0).reshape(6, 2)),  # strided rows
    np.arange(12.0).reshape(6, 2).astype(np.float32),
    np.arange(24.0).reshape(6, 4)[::-1, ::-2],         # negative strides
], ids=["int", "big-endian", "fortran", "float32", "reversed"])
def test_other_point_layouts_answer_like_the_search_step(X):
    t = P.KDTree(X, np.arange(6.0))
    for q, k in [([3.0, 4.5], 2), ([0.0, 0.0], 6), ([11.0, 0.0], 1)]:
        assert same_result(t.query(q, k), reference_query(t, q, k))


def test_replaced_root_and_overridden_search_step_are_honoured():
    t = P.KDTree(np.array([[0.0], [1.0]]), np.array([1.0, 2.0]))
    other = P.KDTree(np.array([[10.0], [11.0], [12.0]]), np.array([3.0, 4.0, 5.0]))
    t.root = other.root
    assert [int(e[1]) for e in t.query([0.0], 2)] == [0, 1]
    assert [e[2] for e in t.query([0.0], 2)] == [3.0, 4.0]

    calls = []

    class Counting(P.KDTree):
        def _knn(self, node, target, k, heap):
            calls.append(node)
            return super()._knn(node, target, k, heap)

    c = Counting(np.array([[0.0], [1.0], [2.0]]), np.zeros(3))
    assert len(c.query([0.2], 1)) == 1
    assert calls and calls[0] is c.root


def test_float_k_and_broadcast_target_follow_the_search_step():
    X = np.random.default_rng(6).random((20, 2))
    t = P.KDTree(X, np.arange(20.0))
    assert same_result(t.query([0.3, 0.3], 2.5), reference_query(t, [0.3, 0.3], 2.5))
    for short in (0.3, [0.3]):  # broadcasts in the distance, then has no coordinate on axis 1
        with pytest.raises(IndexError):
            t.query(short, 3)
    assert same_result(t.query([0.3, 0.3], np.int64(4)), reference_query(t, [0.3, 0.3], 4))


def test_search_step_on_a_given_heap():
    X = np.array([[0.0], [1.0], [2.0]])
    t = P.KDTree(X, np.array([5.0, 6.0, 7.0]))
    heap = []
    assert t._knn(t.root, np.array([0.9]), 2, heap) is None
    assert sorted((-d, int(i)) for d, i, _ in heap) == [(pytest.approx(0.1), 1), (pytest.approx(0.9), 0)]
    assert all(type(d) is float for d, _, _ in heap)
    assert t._knn(None, np.array([0.9]), 2, heap) is None


def test_fit_predict_uncertainty_do_nothing():
    X = np.array([[0.0], [1.0]])
    t = P.KDTree(X, np.zeros(2))
    root = t.root
    assert t.fit(np.array([[5.0]]), np.zeros(1)) is None
    assert t.predict(1) is None and t.uncertainty(1) is None
    assert t.root is root and int(t.query([0.9])[0][1]) == 1
    n = P.KDNode(np.zeros(1), 1.0, 0)
    assert (n.index, n.left, n.right) == (None, None, None)
    assert n.fit(1, 2) is None and n.predict(1) is None and n.uncertainty(1) is None
    assert list(vars(n)) == ["point", "label", "axis", "index", "left", "right"]


def test_tree_surface_stays_plain_and_collectable():
    X = np.random.default_rng(7).random((100, 3))
    t = P.KDTree(X, np.zeros(100))
    t.query([0.5, 0.5, 0.5], 3)
    assert list(vars(t)) == ["root"]
    assert [n for n in dir(t) if not n.startswith("__")] == ["_abc_impl", "_knn", "build_tree", "fit", "predict", "query",
                                                                "root", "uncertainty"]
    ref = weakref.ref(t)
    del t
    gc.collect()
    assert ref() is None


def test_reinitialising_rebuilds():
    t = P.KDTree(np.array([[0.0], [1.0]]), np.zeros(2))
    t.__init__(np.array([[5.0], [6.0], [7.0]]), np.zeros(3))
    assert [int(e[1]) for e in t.query([6.9], 3)] == [2, 1, 0]


# --- failures -----------------------------------------------------------------

@pytest.mark.parametrize("X,exc", [
    (np.zeros((3, 0)), ZeroDivisionError),
    (np.array([1.0, 2.0]), IndexError),
    ([[1.0, 2.0]], AttributeError),
    (None, AttributeError),
])
def test_bad_matrices(X, exc):
    with pytest.raises(exc):
        P.KDTree(X, [1.0])


@pytest.mark.parametrize("x,exc", [([1.0, 2.0, 3.0], ValueError), ([], ValueError), ("ab", ValueError),
                                   (None, IndexError), ([[1.0, 2.0], [3.0]], ValueError)])
def test_bad_query_points(x, exc):
    t = P.KDTree(np.random.default_rng(8).random((10, 2)), np.zeros(10))
    with pytest.raises(exc):
        t.query(x, 2)


def test_cyclic_hand_made_tree_raises_recursion_error():
    t = P.KDTree(np.array([[0.0]]), np.zeros(1))
    node = P.KDNode(np.array([0.0]), 0.0, 0, 0)
    node.left = node.right = node
    t.root = node
    with pytest.raises(RecursionError):
        t.query([0.0], 3)


@pytest.mark.parametrize("limit,answers", [(10000, True), (3000, False)])
def test_deep_hand_grown_tree_searches_as_deep_as_the_interpreter(limit, answers):
    """A one-node tree grown by hand into a chain of 8000 nodes: where the
    interpreter's own recursive search answers, so does query; where it
    raises RecursionError, so does query; it never overflows the C stack."""
    proc = run(f"""
        import sys
        import numpy as np
        import Zorvane.predictors as P
        from oracles.kdtree import KDTree as StepByStep
        t = P.KDTree(np.array([[0.0]]), np.zeros(1))
        node = t.root
        for i in range(1, 8000):
            node.right = P.KDNode(np.array([float(i)]), float(i), 0, i)
            node = node.right
        oracle = StepByStep.__new__(StepByStep)
        oracle.root = t.root
        sys.setrecursionlimit({limit})
        def outcome(query):
            try:
                return [(d, int(i), l) for d, i, l in query([0.5], 8000)]
            except RecursionError:
                return "RecursionError"
        got, want = outcome(t.query), outcome(oracle.query)
        print(len(got) if got != "RecursionError" else got, got == want)
    """)
    assert not crashed(proc), proc.stderr[-2000:]
    assert proc.stdout.split() == (["8000", "True"] if answers else ["RecursionError", "True"]), proc.stderr[-2000:]


# Changes a signal handler makes while a long query runs.
HANDLER_CHANGES = {
    "left subtree dropped": "tree.root.left = None",
    "root relabelled": "tree.root.label = 'relabelled'",  # read before the first poll
}


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
@pytest.mark.parametrize("k", ["n - 1", "n"])
@pytest.mark.parametrize("change", list(HANDLER_CHANGES), ids=list(HANDLER_CHANGES))
def test_signal_handler_changing_the_tree_during_a_long_query(change, k):
    """A handler that runs at one of the search's signal polls changes the
    tree (freeing half its nodes, or relabelling one read already): the query
    neither reads freed nodes nor answers from the tree as it was."""
    proc = run(f"""
        import signal
        import numpy as np
        import Zorvane.predictors as P
        n = 400_000
        rng = np.random.default_rng(29)
        tree = P.KDTree(rng.random((n, 2)), rng.random(n))
        q = np.array([-1.0, 0.5])
        tree.query(q, {k})
        ran = []
        def handler(signum, frame):
            ran.append(1)
            {HANDLER_CHANGES[change]}
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.002)
        got = tree.query(q, {k})
        signal.setitimer(signal.ITIMER_REAL, 0)
        # The k nodes nearest among those still in the tree, nearest first,
        # with the labels they hold now.
        stack, now = [tree.root], {{}}
        while stack:
            m = stack.pop()
            if m is not None:
                now[int(m.index)] = (float(np.linalg.norm(m.point - q)), m.label)
                stack += [m.left, m.right]
        want = sorted((d, i, l) for i, (d, l) in now.items())[:{k}]
        print(len(ran), [(d, int(i), l) for d, i, l in got] == want)
    """, timeout=300)
    assert not crashed(proc), proc.stderr[-2000:]
    assert proc.stdout.split() == ["1", "True"], (proc.stdout, proc.stderr[-2000:])


# --- queries that Python code interleaves --------------------------------------

def test_a_finalizer_querying_while_an_update_stops_part_way_sees_the_tree_as_it_is():
    """The copy takes edits over node by node; an edit it cannot take over
    in place (children changed) stops that part-way, after it has let go of
    an earlier node's old label.  The label's finalizer runs then and
    queries the tree: it gets the answer of the tree as it is, not of the
    copy left half updated."""
    rng = np.random.default_rng(31)
    t = P.KDTree(rng.random((200, 2)), np.arange(200.0))
    kept = nodes_of(t)  # the subtree cut off below stays alive, as a caller's references keep it
    cut = t.root.right.left
    q = cut.point.copy()
    seen = []

    class QueriesWhenFreed:
        def __del__(self):
            seen.append((t.query(q, 1), reference_query(t, q, 1)))

    t.root.label = QueriesWhenFreed()
    t.query(q, 1)  # the copy now holds the label
    t.root.label = "plain"  # taken over first: the copy lets go of the old label
    t.root.right.left = None  # then this one stops the update
    got = t.query(q, 1)
    assert len(seen) == 1 and same_result(*seen[0])
    assert int(seen[0][0][0][1]) != int(cut.index)
    assert same_result(got, reference_query(t, q, 1))
    assert kept


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
def test_queries_of_two_threads_paused_where_python_code_runs_keep_their_own_answers():
    """Another thread's query has found the tree's copy and waits in a
    label's finalizer when the main thread's long query starts; a signal
    handler during that query lets the other thread run to its end.  Each
    query keeps its own answer (the other's one entry never becomes the
    main thread's)."""
    proc = run("""
        import signal, threading, time
        import numpy as np
        import Zorvane.predictors as P
        n = 70_000  # more nodes than the search reads between two signal polls
        rng = np.random.default_rng(32)
        tree = P.KDTree(rng.random((n, 2)), np.arange(n, dtype=float))
        x, y = np.array([0.5, 0.5]), np.array([0.1, 0.9])
        state = {"querying": False, "fired": False, "go": threading.Event()}

        class Pauses:
            # Freed where the copy lets go of it: waits there until the
            # main thread's query is under way.
            def __init__(self, started, go):
                self.started, self.go = started, go
            def __del__(self):
                self.started.set()
                self.go.wait(10)

        def handler(signum, frame):
            if state["querying"] and not state["fired"]:
                # Once only: a handler run again inside Event.set would wait
                # for the lock that the outer one holds.
                state["fired"] = True
                signal.setitimer(signal.ITIMER_REAL, 0)
                state["go"].set()
                time.sleep(0.05)  # the other thread runs meanwhile

        signal.signal(signal.SIGALRM, handler)
        wrong = 0
        for _ in range(4):
            started, go = threading.Event(), threading.Event()
            state["go"], state["fired"] = go, False
            tree.root.label = Pauses(started, go)
            tree.query(y, 1)  # the copy holds the label now
            other = []
            def edit_and_query():
                tree.root.label = 0.5  # the next query lets go of the old one
                other.append(tree.query(y, 1))
            thread = threading.Thread(target=edit_and_query)
            thread.start()
            started.wait(10)
            signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
            state["querying"] = True
            got = tree.query(x, n)
            state["querying"] = False
            signal.setitimer(signal.ITIMER_REAL, 0)
            go.set()
            thread.join()
            plain = lambda r: [(d, int(i), l) for d, i, l in r]
            wrong += plain(got) != plain(tree.query(x, n)) or plain(other[0]) != plain(tree.query(y, 1))
        print(wrong)
    """, timeout=300)
    assert not crashed(proc), proc.stderr[-2000:]
    assert proc.stdout.split() == ["0"], (proc.stdout, proc.stderr[-2000:])


def test_nan_and_object_matrices():
    X = np.array([[np.nan, 1.0], [0.0, 2.0], [1.0, np.nan]])
    t = P.KDTree(X, np.arange(3.0))
    assert same_result(t.query([0.0, 2.0], 3), reference_query(t, [0.0, 2.0], 3))
    obj = np.array([[1, "a"], [2, "b"]], dtype=object)
    with pytest.raises(TypeError):
        P.KDTree(obj, [0, 1]).query([1, 1], 1)


def norm_calls(fn):
    """fn()'s result and how many times the distance function of the search
    step (numpy.linalg.norm, a Python function) ran meanwhile: none when the
    search ran natively."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "norm":
            calls.append(1)

    sys.setprofile(profile)
    try:
        result = fn()
    finally:
        sys.setprofile(None)
    return result, len(calls)


def test_query_search_runs_natively():
    """The per-node search of query makes no Python calls, while the search
    step itself (called directly) does."""
    X = np.random.default_rng(9).random((500, 3))
    t = P.KDTree(X, np.arange(500.0))
    expected = t.query([0.5, 0.5, 0.5], 10)
    got, calls = norm_calls(lambda: t.query([0.5, 0.5, 0.5], 10))
    assert got == expected and calls == 0
    assert norm_calls(lambda: t._knn(t.root, np.array([0.5, 0.5, 0.5]), 10, []))[1] > 0


def test_queries_leave_reference_counts_alone():
    X = np.random.default_rng(10).random((200, 2))
    y = np.random.default_rng(11).random(200)
    t = P.KDTree(X, y)
    node = t.query([0.5, 0.5], 1)[0]
    before = (sys.getrefcount(node[1]), sys.getrefcount(node[2]), sys.getrefcount(X))
    for k in (1, 7, 200, 0):
        for _ in range(50):
            try:
                t.query([0.5, 0.5], k)
            except IndexError:
                pass
    assert (sys.getrefcount(node[1]), sys.getrefcount(node[2]), sys.getrefcount(X)) == before


@pytest.mark.parametrize("point,query", [
    ([np.inf, 0.0], [np.inf, 0.0]),      # inf - inf: invalid value
    ([1e308, 0.0], [-1e308, 0.0]),       # finite - finite overflows
    ([np.inf, 0.0], [1.0, 0.0]),         # inf - finite: no warning
    ([1e308, 1e308], [0.5, 0.5]),        # the squared length overflows
    ([1e200, 0.0], [0.5, 0.5]),          # one squared coordinate overflows
])
def test_floating_point_warnings_match_the_search_step(point, query):
    X = np.vstack([np.random.default_rng(12).random((20, 2)), [point]])
    t = P.KDTree(X, np.arange(21.0))

    def run(fn):
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            res = fn()
        return res, [(i.category, str(i.message)) for i in w]

    for k in (1, 5, 21):
        got, got_w = run(lambda: t.query(query, k))
        want, want_w = run(lambda: reference_query(t, query, k))
        assert same_result(got, want)
        assert got_w == want_w
