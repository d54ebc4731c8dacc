// Start-up of Zorvane.samplers.
#include "binding/zv_binding.h"

namespace {

void exec_body(py::module_, py::handle) {}

int exec_module(PyObject* m) { return zv::run_exec(m, exec_body); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "samplers", nullptr, sizeof(zv::ModuleState), nullptr, slots,
    zv::module_traverse, zv::module_clear, zv::module_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_samplers() { return PyModuleDef_Init(&def); }
