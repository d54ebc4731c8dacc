// Shared binding layer: C++ bodies behind objects that behave like Python
// functions, and helpers that create modules and classes at import time.
//
// Why not pybind11's own function objects: they have no __dict__ (so
// abc.abstractmethod cannot mark them), a read-only "PyCapsule" qualname, no
// __defaults__ and no inspect.signature.  Bodies may still use pybind11's
// public API freely; the helpers they share are in binding/zv_glue.h.
//
// Invariants:
// - Arguments are borrowed.  `Call::args` points at the caller's own
//   references (or at the function's defaults, kept alive for the call); a
//   body that keeps an argument beyond the call takes a reference
//   (py::reinterpret_borrow).  Extra positionals of a *args function arrive
//   as a tuple owned by the call.
// - A function finds its module through the namespace it was made with:
//   `Call::g` looks names up in that dict when the body runs (then in the
//   builtins), so callers may rebind module names and bodies see it.  The
//   function type itself lives in the module's state (found through the
//   namespace's __name__ while the module executes), never in a static.
// - Every call is guarded against unbounded recursion (RecursionError, not a
//   C-stack overflow), and no C++ exception crosses the function boundary:
//   it becomes the Python error set_error_from_current_exception maps it to.
//   Only a forced unwind (a thread ended by the runtime) passes.
// - Classes are made by calling the metaclass of their first base with the
//   finished namespace, as a class statement does.
// - Every module's execution step (run_exec) makes the function type, primes
//   pybind11's shared state and joins the package's watch over native
//   threads (interpreter exit, fork; binding/zv_glue.h), which counts every
//   call as inside a native body.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace zv {

// What a body sees: the bound parameters (self or cls first where the method
// has one), already matched against keywords and filled from the defaults.
struct Call {
    PyObject* globals;      // namespace of the module that owns the function
    PyObject* const* args;  // one entry per declared parameter
    Py_ssize_t nargs;
    PyObject* rest;         // extra positionals (a tuple) for a *args function, else nullptr

    py::handle operator[](Py_ssize_t i) const { return args[i]; }
    // Module-level name looked up when the body runs, so a caller may rebind it.
    py::object g(const char* name) const;
    // Extra positionals as a tuple (empty when there are none).
    py::tuple star() const;
};

using Body = py::object (*)(const Call&);

// A function object with the given names.  `params` includes self/cls.
// `defaults` apply to the trailing parameters, as in Python.  With `star`
// set, the function also takes *<star> extra positional arguments.
py::object make_function(py::handle globals, const std::string& qualname_prefix, const char* name,
                         std::vector<std::string> params, Body body, py::tuple defaults = py::tuple(),
                         const char* star = nullptr);

// Builds a class namespace method by method, then creates the class through
// the metaclass of its first base (or `type`).
class ClassBuilder {
public:
    ClassBuilder(py::handle globals, const char* name);

    ClassBuilder& method(const char* name, std::vector<std::string> params, Body body,
                         py::tuple defaults = py::tuple());
    // Marked with the module's `abstractmethod` before the class is created.
    ClassBuilder& abstract(const char* name, std::vector<std::string> params, Body body,
                           py::tuple defaults = py::tuple());
    ClassBuilder& classmethod(const char* name, std::vector<std::string> params, Body body,
                              py::tuple defaults = py::tuple());
    ClassBuilder& staticmethod(const char* name, std::vector<std::string> params, Body body,
                               py::tuple defaults = py::tuple());
    // *args function (instance method unless kind says otherwise: "class", "static").
    ClassBuilder& star_method(const char* name, std::vector<std::string> params, const char* star,
                              Body body, const char* kind = "instance");
    // property(getter).setter(setter); getter takes (self), setter (self, value).
    ClassBuilder& property(const char* name, Body getter, Body setter);
    ClassBuilder& attr(const char* name, py::object value);

    // Creates the class; `bases` empty means a plain class made by `type`.
    py::object create(py::tuple bases);
    // Creates it and binds it in the module namespace under its name.
    py::object create_and_bind(py::tuple bases);

private:
    py::object fn(const char* name, std::vector<std::string> params, Body body, py::tuple defaults,
                  const char* star = nullptr);
    py::handle globals_;
    std::string name_;
    py::dict ns_;
};

// Looks `name` up in the module namespace and returns its base tuple entry.
py::tuple bases_from(py::handle globals, std::initializer_list<const char*> names);

// Import helpers for a module's execution step.  `level` 1 means relative to
// the package that holds the module.
void import_module(py::handle globals, const char* module, const char* bind_as = nullptr);
void import_names(py::handle globals, const char* module, int level,
                  std::initializer_list<std::pair<const char*, const char*>> names);

// Per-module state of every extension module built with this layer.  Define
// the module with m_size = sizeof(ModuleState) and the three hooks below.
struct ModuleState {
    PyObject* functype;  // the function type, created in the execution step
    PyObject* priv;      // dict of objects private to the module's code, made on first use
};

int module_traverse(PyObject* m, visitproc visit, void* arg);
int module_clear(PyObject* m);
void module_free(void* m);

// The private dict of the module that owns `globals` (kept in its state, so it
// never shows in the module namespace), or None when that module is not the
// one registered under its name.
py::object module_private(py::handle globals);

// True when `f` is a function of this layer running `body`; lets a body check
// that a method it would otherwise call through Python was not replaced.
bool is_native_function(py::handle f, Body body);

// Runs an execution step body, turning any C++ or pybind11 exception into the
// Python error the import machinery expects (-1 with an exception set).
int run_exec(PyObject* module, void (*body)(py::module_ m, py::handle globals));

// Defines the native entry PyInit_<NAME> of an extension module built with
// this layer: multi-phase initialisation, per-module state, no docstring,
// and EXEC_BODY (void(py::module_, py::handle globals)) as the execution step.
#define ZV_MODULE(NAME, EXEC_BODY)                                                                       \
    namespace {                                                                                         \
    int zv_exec_##NAME(PyObject* m) { return zv::run_exec(m, EXEC_BODY); }                              \
    PyModuleDef_Slot zv_slots_##NAME[] = {{Py_mod_exec, reinterpret_cast<void*>(zv_exec_##NAME)},       \
                                          {0, nullptr}};                                                \
    PyModuleDef zv_def_##NAME = {PyModuleDef_HEAD_INIT, #NAME,           nullptr,                        \
                                 sizeof(zv::ModuleState), nullptr,        zv_slots_##NAME,               \
                                 zv::module_traverse,     zv::module_clear, zv::module_free};            \
    }                                                                                                   \
    PyMODINIT_FUNC PyInit_##NAME() { return PyModuleDef_Init(&zv_def_##NAME); }

// Sets the Python error for the exception being handled; used at every
// boundary where C++ code returns to the interpreter.
void set_error_from_current_exception();

// obj is None.
bool is_none(py::handle h);

}  // namespace zv
