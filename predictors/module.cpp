// Start-up of Zorvane.predictors: imports, then the classes in order.
#include "binding/zv_binding.h"
#include "predictors/classes.h"

namespace {

py::object nothing(const zv::Call&) { return py::none(); }

void add_Predictor(py::handle g) {
    zv::ClassBuilder b(g, "Predictor");
    b.abstract("fit", {"self", "X", "y"}, nothing);
    b.abstract("predict", {"self", "x"}, nothing);
    b.abstract("uncertainty", {"self", "x"}, nothing);
    b.create_and_bind(zv::bases_from(g, {"ABC"}));
}

void exec_body(py::module_, py::handle g) {
    zv::import_module(g, "heapq");
    zv::import_names(g, "abc", 0, {{"ABC", nullptr}, {"abstractmethod", nullptr}});
    zv::import_names(g, "typing", 0, {{"Callable", nullptr}});
    zv::import_module(g, "numpy", "np");
    add_Predictor(g);
    zv_predictors::add_models(g);
}

int exec_module(PyObject* m) { return zv::run_exec(m, exec_body); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "predictors", nullptr, sizeof(zv::ModuleState), nullptr, slots,
    zv::module_traverse, zv::module_clear, zv::module_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_predictors() { return PyModuleDef_Init(&def); }
