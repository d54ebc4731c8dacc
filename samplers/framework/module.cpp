// Start-up of Zorvane.samplers (LOCAL STUB for developing LHS; not committed).
#include "binding/zv_binding.h"
#include <pybind11/eval.h>
#include "samplers/lhs/lhs.h"

namespace {

const char* kSampling = R"PY(
import copy
import math
import numpy as np
from abc import ABC, abstractmethod
from scipy.spatial.distance import cdist, pdist
class Sampling(ABC):
    @property
    def n_s(self): return self._ns
    @n_s.setter
    def n_s(self, value): self._ns = value
    @property
    def var_limits(self): return self._var_limits
    @var_limits.setter
    def var_limits(self, value): self._var_limits = copy.deepcopy(value)
    @property
    def options(self): return self._options
    @options.setter
    def options(self, value): self._options = copy.deepcopy(value)
    def scale_to_limits(self, samples):
        for i in range(self.var_limits.shape[0]):
            low = self.var_limits[i][0]; high = self.var_limits[i][1]
            samples[:, i] = low + samples[:, i] * (high - low)
        return samples
    @abstractmethod
    def generate_samples(self, ns): pass
    @abstractmethod
    def set_options(self): pass
    @abstractmethod
    def utilities(self): pass
    @abstractmethod
    def methods(self): pass
Sampling.__module__ = __name__
)PY";

void exec_body(py::module_, py::handle globals) {
    py::exec(kSampling, py::reinterpret_borrow<py::dict>(globals));
    add_LHS(globals);
}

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
