// Native threads and the interpreter lock: the package's watch over threads
// inside native bodies (interpreter exit, fork), NoGil, and NumPy's bit
// generators held under their locks.  See "Native threads" in zv_glue.h.
#include "binding/zv_glue.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace zv {

namespace {

using Clock = std::chrono::steady_clock;

// How long the exit handler waits for threads inside native bodies, and a
// fork for the generator locks of other threads: each of them reaches a safe
// point within milliseconds unless it is stuck in a Python call of its own.
constexpr std::chrono::seconds kExitWait{5};
constexpr std::chrono::seconds kForkWait{2};
// How often a thread without the lock looks for signals.
constexpr std::chrono::milliseconds kPollInterval{20};

[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---------------------------------------------------------------------------
// The watch.  Every module of the package links this file; the first one to
// start in a process publishes its table of functions, and all of them call
// through it, so that the state below is one and the same for all (a thread
// inside a body of one module that calls a body of another is one thread).
// ---------------------------------------------------------------------------

// One interpreter's.  Records are made once and never freed: a parked thread
// may still read one as the process ends.
struct Watch {
    PyInterpreterState* interp = nullptr;
    std::atomic<bool> exiting{false};            // the exit handler has begun
    std::atomic<bool> abandoned{false};          // ... and stopped waiting
    std::atomic<unsigned long> exit_thread{0};   // the thread that runs it (and finalizes)
    std::atomic<long> in_bodies{0};              // threads inside a native body, not parked
    std::atomic<long> retaking{0};               // threads taking the lock back through NoGil
    std::atomic<bool> forking{false};            // a fork is being prepared ...
    std::atomic<unsigned long> fork_thread{0};   // ... by this thread
    std::atomic<long> held{0};                   // generator locks held through BitGen, all threads
};

struct Registry {
    std::mutex mu;
    std::vector<Watch*> all;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed, see Watch
    return *r;
}

// Watches that are exiting or forking: the one load every safe point makes.
std::atomic<int> attention{0};

struct ThreadRecord {
    PyInterpreterState* interp = nullptr;  // the watch last looked up, for this interpreter
    Watch* watch = nullptr;
    Watch* counted = nullptr;              // the watch this thread is counted in (while depth > 0)
    int depth = 0;                         // native bodies on this thread's stack
    long held = 0;                         // generator locks this thread holds
    std::vector<HeldLock*> locks;          // the objects holding them (or having let them go)
};

thread_local ThreadRecord record;

Watch* find_watch(PyInterpreterState* interp) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    for (Watch* w : r.all)
        if (w->interp == interp) return w;
    return nullptr;
}

// The current interpreter's watch.  With the lock held.
Watch* current() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (record.interp != interp) {
        record.watch = find_watch(interp);
        record.interp = interp;
    }
    return record.watch;
}

unsigned long me() { return PyThread_get_thread_ident(); }

[[noreturn]] void park_for_exit() {
    // Lock held.  Nothing of this thread runs again: let go of what others
    // will need, stop counting it, and give the lock up for good.
    for (auto it = record.locks.rbegin(); it != record.locks.rend(); ++it) (*it)->let_go();
    if (record.counted) record.counted->in_bodies.fetch_sub(1);
    record.counted = nullptr;
    PyEval_SaveThread();
    park();
}

int retake_impl(PyThreadState* state);

void yield_for_fork(Watch* w) {
    // Lock held.  Only a thread that holds a generator lock has anything to
    // do: let its locks go until the fork is over, then take them back.
    if (record.held == 0) return;
    std::vector<HeldLock*> let;
    for (auto it = record.locks.rbegin(); it != record.locks.rend(); ++it)
        if ((*it)->let_go()) let.push_back(*it);
    PyThreadState* state = PyEval_SaveThread();
    while (w->forking.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!retake_impl(state)) park();
    for (auto it = let.rbegin(); it != let.rend(); ++it) (*it)->take_back();
}

void safe_point_impl() {
    if (attention.load(std::memory_order_relaxed) == 0) return;
    Watch* w = current();
    if (!w) return;
    const unsigned long self = me();
    if (w->exiting.load() && w->exit_thread.load() != self) park_for_exit();
    if (w->forking.load() && w->fork_thread.load() != self) yield_for_fork(w);
}

void enter_impl() {
    if (record.depth++ == 0) {
        Watch* w = current();
        record.counted = w;
        // Counted first, then the flag read (the exit handler sets the flag,
        // then reads the count): one of the two sees the other.
        if (w) w->in_bodies.fetch_add(1);
    }
    if (attention.load()) safe_point_impl();
}

void leave_impl() {
    if (--record.depth == 0 && record.counted) {
        record.counted->in_bodies.fetch_sub(1);
        record.counted = nullptr;
    }
}

// 1 with the lock taken back, 0 when it must not be (the thread is then
// parked by the caller, holding no Python object in use).
int retake_impl(PyThreadState* state) {
    Watch* w = record.watch;  // looked up while the lock was last held
    const bool exit_thread = w && w->exiting.load() && w->exit_thread.load() == me();
    // CPython ends any other thread that takes the lock once finalization
    // has begun.
    if (finalizing() && !exit_thread) return 0;
    if (w) {
        w->retaking.fetch_add(1);
        if (w->abandoned.load() && !exit_thread) {
            w->retaking.fetch_sub(1);
            return 0;
        }
    }
    PyEval_RestoreThread(state);
    if (w) w->retaking.fetch_sub(1);
    safe_point_impl();
    return 1;
}

bool must_stop_impl() {
    // Without the lock: only the cached record is read.
    Watch* w = record.watch;
    return w && w->exiting.load() && w->exit_thread.load() != me();
}

bool fork_elsewhere_impl() {
    Watch* w = record.watch;
    return w && w->forking.load() && w->fork_thread.load() != me();
}

void hold_impl(HeldLock* h) {
    record.locks.push_back(h);
}

void unhold_impl(HeldLock* h) {
    auto it = std::find(record.locks.begin(), record.locks.end(), h);
    if (it != record.locks.end()) record.locks.erase(it);
}

void count_impl(int delta) {
    record.held += delta;
    if (Watch* w = record.watch) w->held.fetch_add(delta);
}

// The exit handler: runs before finalization begins, on the thread that
// will finalize.
PyObject* on_exit(PyObject*, PyObject*) {
    Watch* w = current();
    if (!w) Py_RETURN_NONE;
    const long own = record.depth > 0 && record.counted == w ? 1 : 0;
    w->exit_thread.store(me());
    if (!w->exiting.exchange(true)) attention.fetch_add(1);
    Py_BEGIN_ALLOW_THREADS
    const auto deadline = Clock::now() + kExitWait;
    while (w->in_bodies.load() > own) {
        if (Clock::now() >= deadline) {
            w->abandoned.store(true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Threads already taking the lock back get it and park.
    while (w->retaking.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* before_fork(PyObject*, PyObject*) {
    Watch* w = current();
    if (!w) Py_RETURN_NONE;
    w->fork_thread.store(me());
    if (!w->forking.exchange(true)) attention.fetch_add(1);
    const long own = record.held;
    Py_BEGIN_ALLOW_THREADS
    const auto deadline = Clock::now() + kForkWait;
    while (w->held.load() > own && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) {
    Watch* w = current();
    if (w && w->forking.exchange(false)) attention.fetch_sub(1);
    Py_RETURN_NONE;
}

PyObject* after_fork_in_child(PyObject*, PyObject*) {
    // Only this thread came along: the watch counts it alone.
    Registry& r = registry();
    new (&r.mu) std::mutex;  // another thread may have held it at the fork
    Watch* here = current();
    for (Watch* w : r.all) {
        w->exiting.store(false);
        w->abandoned.store(false);
        w->retaking.store(0);
        w->forking.store(false);
        w->in_bodies.store(w == here && record.depth > 0 ? 1 : 0);
        w->held.store(w == here ? record.held : 0);
    }
    attention.store(0);
    Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_native_threads_stop", on_exit, METH_NOARGS, nullptr};
PyMethodDef before_fork_def = {"_native_threads_before_fork", before_fork, METH_NOARGS, nullptr};
PyMethodDef parent_def = {"_native_threads_after_fork", after_fork_in_parent, METH_NOARGS, nullptr};
PyMethodDef child_def = {"_native_threads_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

struct Table {
    std::size_t size;  // sizeof(Table), so a module of another build does not join
    void (*enter)();
    void (*leave)();
    void (*safe_point)();
    int (*retake)(PyThreadState*);
    bool (*must_stop)();
    bool (*fork_elsewhere)();
    void (*hold)(HeldLock*);
    void (*unhold)(HeldLock*);
    void (*count)(int);
    void (*start)();
};

void start_watch();

const Table own_table = {sizeof(Table), enter_impl,     leave_impl,          safe_point_impl,
                         retake_impl,   must_stop_impl, fork_elsewhere_impl, hold_impl,
                         unhold_impl,   count_impl,     start_watch};

// The table this module calls through.
const Table* table = nullptr;

constexpr const char* kCapsule = "Zorvane.native_threads";

// Starts this interpreter's watch: its record, the exit handler and the fork
// hooks.
void start_watch() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lk(r.mu);
        Watch* found = nullptr;
        for (Watch* w : r.all)
            if (w->interp == interp) found = w;
        if (found) {
            // A new interpreter at the address of one that has ended.
            if (found->exiting.exchange(false)) attention.fetch_sub(1);
            found->abandoned.store(false);
            found->in_bodies.store(0);
            found->retaking.store(0);
            found->held.store(0);
        } else {
            auto* w = new Watch;
            w->interp = interp;
            r.all.push_back(w);
        }
    }
    record.interp = nullptr;  // looked up afresh
    py::object atexit = steal(PyImport_ImportModule("atexit"));
    py::object fn = steal(PyCFunction_New(&on_exit_def, nullptr));
    steal(PyObject_CallMethod(atexit.ptr(), "register", "O", fn.ptr()));
    py::object os = steal(PyImport_ImportModule("os"));
    if (PyObject_HasAttrString(os.ptr(), "register_at_fork")) {
        py::dict kw;
        kw["before"] = steal(PyCFunction_New(&before_fork_def, nullptr));
        kw["after_in_parent"] = steal(PyCFunction_New(&parent_def, nullptr));
        kw["after_in_child"] = steal(PyCFunction_New(&child_def, nullptr));
        py::object reg = attr_of(os, "register_at_fork");
        steal(PyObject_Call(reg.ptr(), py::tuple().ptr(), kw.ptr()));
    }
}

}  // namespace

void watch_interpreter_exit() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) raise(PyExc_RuntimeError, "the interpreter has no state dict");
    PyObject* cap = PyDict_GetItemString(dict, kCapsule);  // borrowed
    if (cap) {
        auto* t = static_cast<const Table*>(PyCapsule_GetPointer(cap, kCapsule));
        if (!t) throw py::error_already_set();
        if (t->size != sizeof(Table)) raise(PyExc_ImportError, "modules of different builds of the package are loaded");
        table = t;
        return;
    }
    // First in this interpreter: the table this module already calls
    // through (another interpreter's), else its own.
    if (!table) table = &own_table;
    py::object c = steal(PyCapsule_New(const_cast<Table*>(table), kCapsule, nullptr));
    if (PyDict_SetItemString(dict, kCapsule, c.ptr()) < 0) throw py::error_already_set();
    table->start();
}

void enter_native() {
    if (table) table->enter();
}

void leave_native() {
    if (table) table->leave();
}

void safe_point() {
    if (table) table->safe_point();
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// ---------------------------------------------------------------------------
// NoGil
// ---------------------------------------------------------------------------

NoGil::NoGil(BitGen* draws) : draws_(draws) {
    next_poll_ = Clock::now() + kPollInterval;
    state_ = PyEval_SaveThread();
}

NoGil::~NoGil() {
    if (!state_) return;
    if (!retake()) park();
}

bool NoGil::retake() {
    const bool ok = table ? table->retake(state_) != 0 : (PyEval_RestoreThread(state_), true);
    if (ok) state_ = nullptr;
    return ok;
}

void NoGil::release() { state_ = PyEval_SaveThread(); }

bool NoGil::interrupted() {
    if (stopped_) return true;
    if (table && table->must_stop()) return stopped_ = true;
    const auto now = Clock::now();
    if (now < next_poll_) return false;
    next_poll_ = now + kPollInterval;
    std::fexcept_t flags;
    std::fegetexceptflag(&flags, FE_ALL_EXCEPT);
    bool hit = true;  // stays so once the lock cannot be taken back
    with_gil([&] { hit = draws_ ? BitGen::poll(draws_) : PyErr_CheckSignals() != 0; });
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetexceptflag(&flags, FE_ALL_EXCEPT);
    return stopped_ = hit;
}

// ---------------------------------------------------------------------------
// Bit generators
// ---------------------------------------------------------------------------

namespace {

py::object numpy_random(const char* name) {
    py::object mod = steal(PyImport_ImportModule("numpy.random"));
    return attr_of(mod, name);
}

// `obj.<name>` as NumPy's BitGenerator class defines it, whatever a subclass
// puts in its place.
py::object base_attribute(py::handle base, py::handle obj, const char* name) {
    py::object descr = attr_of(base, name);
    descrgetfunc get = Py_TYPE(descr.ptr())->tp_descr_get;
    if (!get) return descr;
    return steal(get(descr.ptr(), obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
}

// Two bit generator states (mappings of numbers and arrays) hold the same
// values.
bool same_state(py::handle a, py::handle b) {
    if (PyDict_Check(a.ptr()) && PyDict_Check(b.ptr())) {
        if (PyDict_Size(a.ptr()) != PyDict_Size(b.ptr())) return false;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(a.ptr(), &pos, &key, &value)) {
            PyObject* other = PyDict_GetItemWithError(b.ptr(), key);
            if (!other) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            if (!same_state(value, other)) return false;
        }
        return true;
    }
    py::object eq = steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (PyBool_Check(eq.ptr())) return eq.ptr() == Py_True;
    return truth(steal(PyObject_CallMethod(eq.ptr(), "all", nullptr)));  // arrays
}

}  // namespace

bool is_numpy_generator(py::handle rng) {
    py::object gen_type = numpy_random("Generator");
    return reinterpret_cast<PyObject*>(Py_TYPE(rng.ptr())) == gen_type.ptr();
}

BitGen::BitGen(py::handle generator, Source source) {
    bitgen_obj_ = source == Source::generator ? attr_of(generator, "bit_generator")
                                              : py::reinterpret_borrow<py::object>(generator);
    py::object base = numpy_random("BitGenerator");
    if (!is_instance(bitgen_obj_, base))
        raise_format(PyExc_TypeError, "the generator's bit_generator must be a NumPy BitGenerator, not %.200s",
                     Py_TYPE(bitgen_obj_.ptr())->tp_name);
    py::object cap = base_attribute(base, bitgen_obj_, "capsule");
    void* p = PyCapsule_GetPointer(cap.ptr(), "BitGenerator");
    if (!p) throw py::error_already_set();
    bg_ = static_cast<bitgen_t*>(p);
    lock_ = base_attribute(base, bitgen_obj_, "lock");
    if (!take(true)) throw py::error_already_set();
    if (table) table->hold(this);
}

BitGen::~BitGen() {
    if (table) table->unhold(this);
    if (!held_) return;
    // Runs while an error may be propagating: keep it.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    release();
    PyErr_Restore(t, v, tb);
}

bool BitGen::take(bool interruptible) {
    // Never a blocking acquire: it would let CPython release and re-take the
    // interpreter lock here, outside NoGil (at exit, CPython would end the
    // thread inside this frame).  While the lock is busy, or a fork is being
    // prepared, wait without the interpreter lock, a little longer each time.
    // Another thread may hold the lock for the whole of a long run: an
    // interruptible wait looks for signals between tries (cheap unless one
    // is pending).
    for (int round = 0; !try_take(); ++round) {
        if (interruptible && signalled()) return false;
        NoGil wait;
        if (round < 16) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(round < 64 ? 50 : 500));
    }
    return true;
}

bool BitGen::try_take() {
    if (table && table->fork_elsewhere()) return false;
    PyObject* got = PyObject_CallMethod(lock_.ptr(), "acquire", "O", Py_False);
    const int yes = got ? PyObject_IsTrue(got) : -1;
    Py_XDECREF(got);
    if (yes < 0) PyErr_Clear();  // tried again, as a busy lock is
    if (yes <= 0) return false;
    held_ = true;
    if (table) table->count(1);
    return true;
}

void BitGen::release() {
    if (!held_) return;
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
    held_ = false;
    if (table) table->count(-1);
}

bool BitGen::let_go() {
    // Let go for a fork, or for good: other threads may draw meanwhile.
    if (!held_) return false;
    release();
    if (watching_) others_drew_ = true;
    return true;
}

void BitGen::take_back() {
    // Drawing without the lock would race other threads: wait until it is had.
    if (!held_) take(false);
}

void BitGen::watch_other_draws() { watching_ = true; }

py::object BitGen::state_now() {
    PyObject* s = PyObject_GetAttrString(bitgen_obj_.ptr(), "state");
    if (!s) others_drew_ = true;  // cannot tell: assume the worst (the error is left set)
    return py::reinterpret_steal<py::object>(s);
}

bool BitGen::poll(void* ctx) {
    auto* self = static_cast<BitGen*>(ctx);
    // No Python code runs while the lock is held here: the state getters may
    // run signal handlers (CPython looks for signals inside long integer
    // arithmetic), and a handler that draws would wait for the lock for
    // ever.  So the state is read after the lock is let go and before it is
    // taken back; with the interpreter lock held throughout, only what runs
    // on this thread in between (signal handlers, a fork's wait) can draw.
    self->release();
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    py::object before;
    if (self->watching_) before = self->state_now();
    bool stop = PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
    PyErr_Fetch(&t, &v, &tb);
    safe_point();
    if (before) {
        py::object after = self->state_now();
        try {
            if (after && !same_state(before, after)) self->others_drew_ = true;
        } catch (py::error_already_set& e) {
            // The comparison runs NumPy's Python code, where a handler may
            // raise too: kept, as below.
            self->others_drew_ = true;
            e.restore();
        }
        if (PyErr_Occurred()) {
            // A handler raised inside the getter or the comparison: that is
            // what stops the run, unless something already did.
            if (t) PyErr_Clear();
            else {
                PyErr_Fetch(&t, &v, &tb);
                stop = true;
            }
        }
    }
    if (stop) {
        // The run ends at this poll and draws no more: the lock is taken back
        // only if it is free, never waited for (another thread may hold it
        // for the whole of its own run).
        self->try_take();
    } else if (!self->take(true)) {
        // A handler raised while the lock was waited for: the run stops
        // without it.
        PyErr_Fetch(&t, &v, &tb);
        stop = true;
    }
    PyErr_Restore(t, v, tb);
    return stop;
}

}  // namespace zv
