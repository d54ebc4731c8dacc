/*
 * Wraps C++ bodies in a garbage-collected heap type that behaves like a Python function, and
 * builds modules, classes and imports around it while a module executes. run_exec creates the type
 * once per module object and keeps it in the module state; make_function later finds it through
 * the namespace's __name__ and fills a FuncObject. A call reaches func_vectorcall, which binds
 * positionals, keywords, defaults and *args into a Call, guards recursion, runs the body and turns
 * any C++ exception into a Python error through set_error_from_current_exception. ClassBuilder
 * collects such functions in a namespace dict and creates the class through a metaclass;
 * module_private keeps a per-module dict in the same state.
 */
#include "binding/zv_binding.h"
#include "binding/zv_glue.h"

#include <structmember.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <cstring>
#include <new>
#include <stdexcept>

namespace zv {
namespace {

// ---------------------------------------------------------------------------
// The function type.
// ---------------------------------------------------------------------------

struct FuncObject {
    // Field order matters only through offsetof in func_members, which tells the type machinery
    // where the vectorcall pointer, the instance dict and the weak-reference list sit.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;        // str
    PyObject* qualname;    // str
    PyObject* module;      // str: the module's full name
    PyObject* globals;     // dict
    // Interned so that func_vectorcall can match keyword names by pointer identity before it falls
    // back to equality.
    PyObject* params;      // tuple of interned str, self/cls included
    // make_function stores None rather than an empty tuple; set_defaults also accepts a tuple of
    // at most as many entries as params.
    PyObject* defaults;    // tuple or None
    PyObject* dict;        // __dict__, created lazily
    // Holds the defaults themselves, so set_defaults drops it and get_signature rebuilds it on the
    // next read.
    PyObject* signature;   // cached inspect.Signature
    PyObject* annotations; // dict, created lazily
    PyObject* weakrefs;
    PyObject* star;        // name of *args or nullptr
    // Plain function pointer run on each call; is_native_function compares it to tell which body
    // an object runs.
    Body body;
};

PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Nesting depth of native method calls on this thread (a plain counter, no
// interpreter object).
thread_local int native_depth = 0;

// Untracks first so a collection cannot visit a half-torn object, and clears weak references while
// every field is still valid.
void func_dealloc(PyObject* op) {
    auto* f = reinterpret_cast<FuncObject*>(op);
    PyObject_GC_UnTrack(op);
    if (f->weakrefs) PyObject_ClearWeakRefs(op);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->params);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->star);
    PyTypeObject* type = Py_TYPE(op);
    type->tp_free(op);
    // The decref comes after tp_free because tp_free is read from the type, which this reference
    // may be keeping alive.
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

int func_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FuncObject*>(op);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->params);
    Py_VISIT(f->defaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->annotations);
    Py_VISIT(f->star);
    return 0;
}

// Drops globals, defaults, dict, signature and annotations; the name fields, params and star stay
// until func_dealloc.
int func_clear(PyObject* op) {
    auto* f = reinterpret_cast<FuncObject*>(op);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->annotations);
    return 0;
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    // Class access (a null obj, or None from a Python-level __get__ call) yields the function
    // itself, as with a plain function; instance access yields a bound method whose first argument
    // is obj.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Py_INCREF(f->name);
    return f->name;
}
PyObject* get_qualname(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}
// Shared by __name__ and __qualname__: deleting (value null) or assigning a non-str raises
// TypeError and leaves the old value in place.
int set_str_field(PyObject** field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*field, value);
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_str_field(&reinterpret_cast<FuncObject*>(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_field(&reinterpret_cast<FuncObject*>(self)->qualname, value, "__qualname__");
}
PyObject* get_module(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Py_INCREF(f->module);
    return f->module;
}
int set_module(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    // Deleting __module__ stores None instead of leaving the field null, so get_module can always
    // incref it.
    if (value == nullptr) value = Py_None;
    Py_INCREF(value);
    Py_SETREF(f->module, value);
    return 0;
}
// Always None; the type keeps no docstring.
PyObject* get_doc(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Py_INCREF(f->defaults);
    return f->defaults;
}
int set_defaults(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    if (value == nullptr) value = Py_None;
    // Deleting __defaults__ counts as assigning None, as for plain functions.
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // Defaults cover trailing parameters, so a tuple longer than params could not be placed: with
    // three params, (1, 2, 3, 4) is rejected.
    Py_ssize_t np = PyTuple_GET_SIZE(f->params);
    if (value != Py_None && PyTuple_GET_SIZE(value) > np) {
        PyErr_SetString(PyExc_ValueError, "__defaults__ has more entries than the function has parameters");
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(f->defaults, value);
    // The cached signature embeds the old default objects; func_vectorcall holds its own
    // reference, so running calls keep the old tuple.
    Py_CLEAR(f->signature);
    return 0;
}
// Always None, since no parameter of these functions is keyword-only.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    // Created on first read and kept, so a caller that mutates the returned dict sees its changes
    // on later reads.
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    Py_INCREF(f->annotations);
    return f->annotations;
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    if (value != nullptr && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    // None or deletion resets the field to null, so the next read makes a fresh empty dict.
    Py_XINCREF(value == Py_None ? nullptr : value);
    Py_XSETREF(f->annotations, value == Py_None ? nullptr : value);
    return 0;
}

// inspect.Signature built on first use; the defaults are the very objects the
// calls receive.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    if (f->signature) {
        Py_INCREF(f->signature);
        return f->signature;
    }
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
        py::list plist;
        // Same trailing rule as func_vectorcall: with params (self, x, y) and defaults (5,), np=3
        // and nd=1, so y gets di=0 and default 5 while self and x get none.
        Py_ssize_t np = PyTuple_GET_SIZE(f->params);
        Py_ssize_t nd = f->defaults == Py_None ? 0 : PyTuple_GET_SIZE(f->defaults);
        for (Py_ssize_t i = 0; i < np; ++i) {
            py::handle pname = PyTuple_GET_ITEM(f->params, i);
            Py_ssize_t di = i - (np - nd);
            if (di >= 0) {
                plist.append(Parameter(pname, kind, py::arg("default") = py::handle(PyTuple_GET_ITEM(f->defaults, di))));
            } else {
                plist.append(Parameter(pname, kind));
            }
        }
        // The *args parameter follows every named one, as VAR_POSITIONAL; every named one is
        // POSITIONAL_OR_KEYWORD.
        if (f->star) plist.append(Parameter(py::handle(f->star), Parameter.attr("VAR_POSITIONAL")));
        py::object sig = inspect.attr("Signature")(plist);
        // release hands the new reference to the cache; the extra incref is the reference returned
        // to the caller.
        f->signature = sig.release().ptr();
        Py_INCREF(f->signature);
        return f->signature;
    } catch (...) {
        // Errors from importing inspect or from Signature validating the names become the Python
        // exception for this getter.
        set_error_from_current_exception();
        return nullptr;
    }
}

// A str result makes pickle save the function by reference, looked up by this name in the module
// named by __module__, so none of its state is stored.
PyObject* func_reduce(PyObject* self, PyObject*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}

// __name__, __qualname__, __defaults__ and __annotations__ are writable; __doc__, __kwdefaults__
// and __signature__ are read-only; __dict__ uses the generic helpers over the dict field found
// through __dictoffset__.
PyGetSetDef func_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The offsets the type machinery reads to find the vectorcall pointer, the
// instance dict and the weak-reference list.
PyMemberDef func_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call is PyVectorcall_Call, so calls through tp_call also reach func_vectorcall through the
// pointer at __vectorcalloffset__.
PyType_Slot func_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(func_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(func_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, func_getset},
    {Py_tp_methods, func_methods},
    {Py_tp_members, func_members},
    {0, nullptr},
};

// HAVE_GC pairs with the traverse and clear slots; METHOD_DESCRIPTOR lets the interpreter call a
// method with self as the first argument without making a bound method. Without
// Py_TPFLAGS_BASETYPE the type cannot be subclassed.
PyType_Spec func_spec = {
    "Zorvane.native_function",
    sizeof(FuncObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    func_slots,
};

// The function type lives in the state of the module being built; the
// module is found through the namespace's __name__ (during the execution
// step the import system has already registered it).
PyTypeObject* function_type(py::handle globals) {
    PyObject* name = PyDict_GetItemString(globals.ptr(), "__name__");
    // PyImport_GetModule returns a new reference, or null with no error when nothing is registered
    // under the name.
    PyObject* module = name ? PyImport_GetModule(name) : nullptr;
    if (!module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "module being initialised is not registered");
        throw py::error_already_set();
    }
    void* st = PyModule_GetState(module);
    Py_DECREF(module);  // sys.modules keeps it alive
    // A missing state, or one whose execution step has not yet made the type, raises SystemError
    // unless an error is already set.
    if (!st || !static_cast<ModuleState*>(st)->functype) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module has no function type");
        throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject*>(static_cast<ModuleState*>(st)->functype);
}

// ---------------------------------------------------------------------------
// Argument binding with the interpreter's own messages.
// ---------------------------------------------------------------------------

std::string quoted_list(const std::vector<PyObject*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        const char* s = PyUnicode_AsUTF8(names[i]);
        std::string q = std::string("'") + (s ? s : "?") + "'";
        // Joins names as the interpreter's messages do: one gives 'a', two give 'a' and 'b', three
        // give 'a', 'b', and 'c'.
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += q;
    }
    return out;
}

PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    // NARGS masks the offset flag out of nargsf; keyword values follow the positionals in args, so
    // keyword k is at args[nargs + k].
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t np = PyTuple_GET_SIZE(f->params);
    // Keep the defaults alive for the call even if the function's are reassigned.
    PyObject* defaults = f->defaults;
    Py_INCREF(defaults);
    const Py_ssize_t nd = defaults == Py_None ? 0 : PyTuple_GET_SIZE(defaults);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* result = nullptr;
    PyObject* rest = nullptr;
    // Most methods have a handful of parameters: avoid a heap allocation per call.
    PyObject* small[12];
    std::vector<PyObject*> large;
    PyObject** slots = small;
    // Slots hold borrowed pointers, and null marks a parameter not yet bound; the missing-argument
    // and duplicate checks both depend on that.
    if (np > 12) {
        large.assign(static_cast<size_t>(np), nullptr);
        slots = large.data();
    } else {
        for (Py_ssize_t i = 0; i < np; ++i) small[i] = nullptr;
    }

    // Only a function with *args accepts surplus positionals. For example, params (self, x, y),
    // defaults (5,) and four positionals give "takes from 2 to 3 positional arguments but 4 were
    // given".
    if (nargs > np && !f->star) {
        Py_ssize_t required = np - nd;
        if (nd > 0) {
            PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                         f->qualname, required, np, nargs, nargs == 1 ? "was" : "were");
        } else {
            PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname, np,
                         np == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        }
        goto done;
    }
    {
        // Positionals fill the first parameters in order; any beyond np go to rest below.
        Py_ssize_t npos = nargs < np ? nargs : np;
        for (Py_ssize_t i = 0; i < npos; ++i) slots[static_cast<size_t>(i)] = args[i];
        if (f->star) {
            // A *args function always gets a tuple, empty when no surplus was given, so the body
            // sees rest set.
            rest = PyTuple_New(nargs > np ? nargs - np : 0);
            if (!rest) goto done;
            for (Py_ssize_t i = np; i < nargs; ++i) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(rest, i - np, args[i]);
            }
        }
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t idx = -1;
            // Keyword names the interpreter passes are usually interned, as params are, so the
            // pointer comparison finds most matches without calling __eq__.
            for (Py_ssize_t j = 0; j < np; ++j) {
                if (PyTuple_GET_ITEM(f->params, j) == key) {
                    idx = j;
                    break;
                }
            }
            if (idx < 0) {
                // Equality fallback for keyword names that are not the same object, for example
                // strings built at run time; a failing comparison ends the call with its error.
                for (Py_ssize_t j = 0; j < np; ++j) {
                    int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->params, j), key, Py_EQ);
                    if (eq < 0) goto done;
                    if (eq) {
                        idx = j;
                        break;
                    }
                }
            }
            if (idx < 0) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                goto done;
            }
            // A slot that is already set was filled by a positional or an earlier keyword, so the
            // same name bound twice raises TypeError.
            if (slots[static_cast<size_t>(idx)] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
                goto done;
            }
            slots[static_cast<size_t>(idx)] = args[nargs + k];
        }
        std::vector<PyObject*> missing;
        // Unfilled slots take trailing defaults: with np=3 and nd=1, index 2 maps to defaults[0],
        // while indexes 0 and 1 have negative di and are reported as missing.
        for (Py_ssize_t i = 0; i < np; ++i) {
            if (slots[static_cast<size_t>(i)] != nullptr) continue;
            Py_ssize_t di = i - (np - nd);
            if (di >= 0) {
                slots[static_cast<size_t>(i)] = PyTuple_GET_ITEM(defaults, di);
            } else {
                missing.push_back(PyTuple_GET_ITEM(f->params, i));
            }
        }
        // All missing names are collected before raising, so one message lists them all: "missing
        // 2 required positional arguments: 'x' and 'y'".
        if (!missing.empty()) {
            std::string list = quoted_list(missing);
            PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %s", f->qualname,
                         static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", list.c_str());
            goto done;
        }
        // Bodies may call back into Python and so into themselves; without
        // these guards unbounded recursion would overflow the C stack instead
        // of raising RecursionError.  From 3.12 the interpreter's own guard
        // allows far more C levels than a body's frames leave room for, so
        // nesting of native methods is also held to the recursion limit.
        if (native_depth >= Py_GetRecursionLimit()) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a native method");
            goto done;
        }
        // Entered only after the depth check passes, so every exit path from here decrements
        // native_depth and leaves the recursive call in the same pairing.
        if (Py_EnterRecursiveCall(" while calling a native method")) goto done;
        ++native_depth;
        try {
            // Counted as inside a native body for the thread watch (at
            // interpreter exit a thread other than the exiting one is parked
            // here instead of entering).
            struct Inside {
                Inside() { enter_native(); }
                ~Inside() { leave_native(); }
            } inside;
            // The body sees borrowed slots; defaults stay alive through the local reference and
            // rest through this frame.
            Call call{f->globals, slots, np, rest};
            py::object out = f->body(call);
            // A default-constructed py::object releases to null, which needs a SystemError so the
            // interpreter never gets null with no exception set.
            result = out.release().ptr();
            if (!result) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native body returned no result");
            }
        } catch (...) {
            set_error_from_current_exception();
            result = nullptr;
        }
        // Runs on both the normal and the caught path, since the catch above swallows every
        // exception except a forced unwind.
        --native_depth;
        Py_LeaveRecursiveCall();
    }
// Slots are borrowed and need no release; only rest and the defaults reference are owned by this
// frame.
done:
    Py_XDECREF(rest);
    Py_DECREF(defaults);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------

void set_error_from_current_exception() {
    // Must be called inside a catch handler: the bare throw rethrows the exception being handled
    // so the clauses below can classify it.
    try {
        throw;
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        // A thread being ended by the runtime: let the unwind go on.
        throw;
    }
#endif
    catch (py::error_already_set& e) {
        // restore puts the saved Python exception back as the current error.
        e.restore();
    } catch (py::cast_error&) {
        // pybind11's text names C++ types.
        PyErr_SetString(PyExc_TypeError, "a value of an unsupported type was given");
    } catch (py::builtin_exception& e) {
        // Sets the Python exception type that pybind11 pairs with this exception, with its
        // message.
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::length_error&) {
        // A container asked for more than it can ever hold; its own text
        // names C++ internals.
        PyErr_SetString(PyExc_MemoryError, "the requested size is too large to be held in memory");
    } catch (std::out_of_range&) {
        // The standard containers' text names their internals.
        PyErr_SetString(PyExc_IndexError, "index out of range");
    } catch (std::invalid_argument& e) {
        // std::invalid_argument and std::overflow_error keep their own text; like the clauses
        // above they precede std::exception, which would otherwise take them.
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::exception& e) {
        // Reached by any other standard exception, such as the std::logic_error thrown by
        // make_function or run_exec, which becomes RuntimeError.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown native error");
    }
}

// Lookup happens at call time: the module dict first, then the builtins of the running frame,
// mirroring a global name in Python code; a miss raises NameError through a pybind11 exception.
py::object Call::g(const char* name) const {
    PyObject* v = PyDict_GetItemString(globals, name);  // borrowed
    if (v) return py::reinterpret_borrow<py::object>(v);
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins) {
        v = PyDict_GetItemString(builtins, name);
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

py::tuple Call::star() const {
    // The returned tuple takes its own reference, so it may outlive the call.
    if (rest) return py::reinterpret_borrow<py::tuple>(rest);
    return py::tuple();
}

bool is_none(py::handle h) { return h.ptr() == Py_None; }

bool is_native_function(py::handle f, Body body) {
    PyObject* o = f.ptr();
    // Each module has its own function type, but all of them share func_dealloc, so the dealloc
    // slot identifies objects of this layer across modules.
    if (!o || Py_TYPE(o)->tp_dealloc != func_dealloc) return false;
    return reinterpret_cast<FuncObject*>(o)->body == body;
}

py::object module_private(py::handle globals) {
    PyObject* name = PyDict_GetItemString(globals.ptr(), "__name__");
    // The holder below steals this reference, so every return path releases it.
    PyObject* module = name ? PyImport_GetModule(name) : nullptr;
    if (!module) {
        PyErr_Clear();
        return py::none();
    }
    py::object holder = py::reinterpret_steal<py::object>(module);
    // Only the module that owns this namespace (not a later re-import) counts.
    PyModuleDef* def = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
    // An m_size equal to ModuleState's size marks a module built with this layer, and the dict
    // identity check rejects a different module object registered later under the same name; both
    // misses return None with no error set.
    if (!def || def->m_size != static_cast<Py_ssize_t>(sizeof(ModuleState)) ||
        PyModule_GetDict(module) != globals.ptr()) {
        PyErr_Clear();
        return py::none();
    }
    auto* st = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!st) {
        PyErr_Clear();
        return py::none();
    }
    if (!st->priv) {
        // Created on first use and kept in the state, which module_traverse visits and
        // module_clear drops.
        st->priv = PyDict_New();
        if (!st->priv) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(st->priv);
}

py::object make_function(py::handle globals, const std::string& qualname_prefix, const char* name,
                         std::vector<std::string> params, Body body, py::tuple defaults, const char* star) {
    PyTypeObject* type = function_type(globals);
    // GC_New leaves the fields uninitialised, so each is nulled before the holder takes ownership;
    // a throw below then frees the object through func_dealloc, whose Py_CLEAR calls skip nulls.
    auto* f = PyObject_GC_New(FuncObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = func_vectorcall;
    f->name = nullptr;
    f->qualname = nullptr;
    f->module = nullptr;
    f->globals = nullptr;
    f->params = nullptr;
    f->defaults = nullptr;
    f->dict = nullptr;
    f->signature = nullptr;
    f->annotations = nullptr;
    f->weakrefs = nullptr;
    f->star = nullptr;
    f->body = body;
    py::object holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));

    f->name = PyUnicode_InternFromString(name);
    // Methods get the class name as prefix: prefix "Shape" and name "area" give "Shape.area".
    std::string qual = qualname_prefix.empty() ? std::string(name) : qualname_prefix + "." + name;
    f->qualname = PyUnicode_FromString(qual.c_str());
    PyObject* modname = PyDict_GetItemString(globals.ptr(), "__name__");
    // A missing __name__ gives None, as set_module stores on deletion.
    f->module = modname ? modname : Py_None;
    Py_INCREF(f->module);
    f->globals = globals.ptr();
    Py_INCREF(f->globals);
    f->params = PyTuple_New(static_cast<Py_ssize_t>(params.size()));
    if (!f->name || !f->qualname || !f->params) throw py::error_already_set();
    for (size_t i = 0; i < params.size(); ++i) {
        PyObject* s = PyUnicode_InternFromString(params[i].c_str());
        if (!s) throw py::error_already_set();
        PyTuple_SET_ITEM(f->params, static_cast<Py_ssize_t>(i), s);
    }
    // Checked after params is built; the holder frees the partly filled object when this throws.
    if (defaults.size() > params.size()) throw std::logic_error("more defaults than parameters");
    if (defaults.size() == 0) {
        f->defaults = Py_None;
        Py_INCREF(Py_None);
    } else {
        // Takes over the caller's tuple reference; the default objects themselves are what calls
        // and the signature receive.
        f->defaults = defaults.release().ptr();
    }
    if (star) {
        f->star = PyUnicode_InternFromString(star);
        if (!f->star) throw py::error_already_set();
    }
    // Tracked only once every field is valid, since the collector may call func_traverse from then
    // on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return holder;
}

// ---------------------------------------------------------------------------
// Classes.
// ---------------------------------------------------------------------------

ClassBuilder::ClassBuilder(py::handle globals, const char* name) : globals_(globals), name_(name) {
    // Seeds __module__ and __qualname__ as a class statement does, so the class reports the module
    // it is defined in.
    PyObject* modname = PyDict_GetItemString(globals.ptr(), "__name__");
    ns_["__module__"] = py::reinterpret_borrow<py::object>(modname ? modname : Py_None);
    ns_["__qualname__"] = py::str(name);
}

py::object ClassBuilder::fn(const char* name, std::vector<std::string> params, Body body, py::tuple defaults,
                            const char* star) {
    // The class name becomes the qualname prefix of every function the builder makes.
    return make_function(globals_, name_, name, std::move(params), body, std::move(defaults), star);
}

ClassBuilder& ClassBuilder::method(const char* name, std::vector<std::string> params, Body body,
                                   py::tuple defaults) {
    ns_[name] = fn(name, std::move(params), body, std::move(defaults));
    return *this;
}

ClassBuilder& ClassBuilder::abstract(const char* name, std::vector<std::string> params, Body body,
                                     py::tuple defaults) {
    // A module-level abstractmethod binding wins, so a module that rebinds the name is honoured;
    // otherwise abc's is used. Marking works because the function type has a __dict__.
    PyObject* am = PyDict_GetItemString(globals_.ptr(), "abstractmethod");
    py::object decorator = am ? py::reinterpret_borrow<py::object>(am) : py::module_::import("abc").attr("abstractmethod");
    ns_[name] = decorator(fn(name, std::move(params), body, std::move(defaults)));
    return *this;
}

ClassBuilder& ClassBuilder::classmethod(const char* name, std::vector<std::string> params, Body body,
                                        py::tuple defaults) {
    py::object cm = py::module_::import("builtins").attr("classmethod");
    ns_[name] = cm(fn(name, std::move(params), body, std::move(defaults)));
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, std::vector<std::string> params, Body body,
                                         py::tuple defaults) {
    py::object sm = py::module_::import("builtins").attr("staticmethod");
    ns_[name] = sm(fn(name, std::move(params), body, std::move(defaults)));
    return *this;
}

ClassBuilder& ClassBuilder::star_method(const char* name, std::vector<std::string> params, const char* star,
                                        Body body, const char* kind) {
    py::object f = fn(name, std::move(params), body, py::tuple(), star);
    // Any kind other than "class" or "static" leaves a plain instance method.
    if (std::strcmp(kind, "class") == 0) f = py::module_::import("builtins").attr("classmethod")(f);
    else if (std::strcmp(kind, "static") == 0) f = py::module_::import("builtins").attr("staticmethod")(f);
    ns_[name] = f;
    return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Body getter, Body setter) {
    py::object prop = py::module_::import("builtins").attr("property")(fn(name, {"self"}, getter, py::tuple()));
    // Getter and setter share the name; .setter returns a new property, which replaces the first.
    if (setter) prop = prop.attr("setter")(fn(name, {"self", "value"}, setter, py::tuple()));
    ns_[name] = prop;
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

py::object ClassBuilder::create(py::tuple bases) {
    py::object meta;
    if (bases.size() == 0) {
        // With bases (ABC,) the class is made by type(ABC)(name, bases, ns); with no bases, by
        // type.
        meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    } else {
        meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
    }
    return meta(py::str(name_), bases, ns_);
}

py::object ClassBuilder::create_and_bind(py::tuple bases) {
    py::object cls = create(std::move(bases));
    // Binds under the builder's name, so later bodies find the class through Call::g.
    if (PyDict_SetItemString(globals_.ptr(), name_.c_str(), cls.ptr()) < 0) throw py::error_already_set();
    return cls;
}

py::tuple bases_from(py::handle globals, std::initializer_list<const char*> names) {
    py::tuple out(names.size());
    size_t i = 0;
    for (const char* n : names) {
        // Bases keep the order of names; the first unbound name raises NameError.
        PyObject* v = PyDict_GetItemString(globals.ptr(), n);
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", n);
            throw py::error_already_set();
        }
        out[i++] = py::reinterpret_borrow<py::object>(v);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Imports and the execution step.
// ---------------------------------------------------------------------------

void import_module(py::handle globals, const char* module, const char* bind_as) {
    // PyImport_ImportModule returns the leaf module, which is what
    // "import a.b as c" binds.
    PyObject* m = PyImport_ImportModule(module);
    // The module is bound under bind_as when given, else under the module string exactly as
    // passed.
    if (!m) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(m);
    const char* name = bind_as ? bind_as : module;
    if (PyDict_SetItemString(globals.ptr(), name, mod.ptr()) < 0) throw py::error_already_set();
}

void import_names(py::handle globals, const char* module, int level,
                  std::initializer_list<std::pair<const char*, const char*>> names) {
    py::list fromlist;
    for (auto& n : names) fromlist.append(py::str(n.first));
    py::str modname(module);
    // A non-empty fromlist makes the import return the named module itself rather than its
    // top-level package and also imports submodules listed in it; globals supplies the package
    // that level counts from.
    PyObject* m = PyImport_ImportModuleLevelObject(modname.ptr(), globals.ptr(), nullptr, fromlist.ptr(), level);
    if (!m) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(m);
    for (auto& n : names) {
        PyObject* v = PyObject_GetAttrString(mod.ptr(), n.first);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            // __name__ gives the resolved full name, which a relative import needs for the
            // submodule lookup and the message; the module string is the fallback.
            py::object full = py::getattr(mod, "__name__", py::str(module));
            std::string fullname = py::str(full);
            // As the interpreter's "from m import n": a submodule m.n that is
            // loaded but not bound on m still serves.
            PyObject* sub = PyImport_GetModule(py::str(fullname + "." + n.first).ptr());
            // PyImport_GetModule returns a new reference, like PyObject_GetAttrString, so v is
            // owned on both paths and released after binding.
            if (sub) {
                v = sub;
            } else {
                if (PyErr_Occurred()) throw py::error_already_set();
                std::string msg = std::string("cannot import name '") + n.first + "' from '" + fullname + "'";
                PyObject* file = PyObject_GetAttrString(mod.ptr(), "__file__");
                if (!file) PyErr_Clear();
                py::object path = file ? py::reinterpret_steal<py::object>(file) : py::none();
                const bool located = PyUnicode_Check(path.ptr());
                msg += located ? " (" + path.cast<std::string>() + ")" : " (unknown location)";
                // Mirrors the interpreter's ImportError, carrying the module name and, when
                // __file__ is a str, its path.
                PyErr_SetImportError(py::str(msg).ptr(), full.ptr(), located ? path.ptr() : nullptr);
                throw py::error_already_set();
            }
        }
        // n.second is the alias, as in "from m import n as alias"; without one the imported name
        // is used.
        const char* bind = n.second ? n.second : n.first;
        int rc = PyDict_SetItemString(globals.ptr(), bind, v);
        Py_DECREF(v);
        if (rc < 0) throw py::error_already_set();
    }
}

int module_traverse(PyObject* m, visitproc visit, void* arg) {
    // The state may be null, so each hook checks it; functype and priv are the only references the
    // state owns.
    auto* st = static_cast<ModuleState*>(PyModule_GetState(m));
    if (st) {
        Py_VISIT(st->functype);
        Py_VISIT(st->priv);
    }
    return 0;
}

int module_clear(PyObject* m) {
    auto* st = static_cast<ModuleState*>(PyModule_GetState(m));
    if (st) {
        Py_CLEAR(st->functype);
        Py_CLEAR(st->priv);
    }
    return 0;
}

// The interpreter passes the module as void*; freeing only drops the state's references.
void module_free(void* m) { module_clear(static_cast<PyObject*>(m)); }

int run_exec(PyObject* module, void (*body)(py::module_ m, py::handle globals)) {
    try {
        auto* st = static_cast<ModuleState*>(PyModule_GetState(module));
        if (!st) throw std::logic_error("module defined without state");
        if (!st->functype) {
            // Made once per module object and kept if the step runs again; tying the type to the
            // module lets it find the module through PyType_GetModule.
            st->functype = PyType_FromModuleAndSpec(module, &func_spec, nullptr);
            if (!st->functype) throw py::error_already_set();
        }
        // pybind11 sets up its shared state the first time it makes a lock
        // guard, which it does whenever an error_already_set is freed; that
        // may be while an error is unwinding at the recursion limit, where
        // the set-up itself fails and pybind11's error handling recurses
        // until the C stack overflows.  Make one now, while nothing fails.
        { py::gil_scoped_acquire prime; }
        watch_interpreter_exit();
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        // The body runs with the module's own dict as globals, the dict function_type and
        // module_private later look up through __name__.
        body(m, PyModule_GetDict(module));
        return 0;
    } catch (...) {
        // Any failure returns -1 with a Python error set, which the import machinery reports as
        // the import's exception.
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace zv
