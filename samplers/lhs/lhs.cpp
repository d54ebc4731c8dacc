// Latin hypercube designs; the class joins the module when it is written.
#include "samplers/lhs/lhs.h"

void add_LHS(pybind11::handle) {}
