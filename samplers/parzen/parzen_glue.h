// What the bodies of TPE and BiTPE share: recognising the library's own
// kernel objects (whose values and noise native code may compute or batch),
// the kernel-mixture density over checked buffers, and the NumPy form of the
// steps that native code hands back to NumPy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "binding/zv_glue.h"
#include "siblings/native/kernel_core.h"

namespace zv_parzen {

// The kernel classes of Zorvane.kernels as the module found them at import,
// with the methods each resolved to then.  A kernel object whose class is
// one of them and whose methods on the evaluation (or noise) path are still
// those is the library's own: its values come from the native kernel core
// with the arguments its `_native_args()` gives, and `_sample_noises(n)`
// draws what n calls of `_sample_noise()` draw.
struct Library {
    py::object classes;      // dict: class -> tuple of its methods, in kMethodNames order
    py::object missing;      // stands for a method a class does not have
    py::object generator;    // numpy.random.Generator
    bool usable() const { return classes && !classes.is_none(); }
};

// Made once at import (after the kernel classes are bound); empty when the
// kernels module does not offer what native code needs.
void capture_library(py::handle globals);
Library library(const zv::Call& c);

enum Need : int { kEval = 1, kNoise = 2 };
bool is_library_kernel(const Library& lib, py::handle k, int need);

// True while the module's `np` is NumPy itself (not a module or object a
// caller has put in its place) and NumPy's generator factory is the one it
// had at import: native code may then stand in for the NumPy steps.
bool numpy_as_imported(const zv::Call& c);

// True while NumPy ignores underflow, as it does unless told otherwise: the
// native sums and quotients, which never report one, then act as NumPy's.
// Call only when numpy_as_imported holds.
bool underflow_ignored(const zv::Call& c);

// A library kernel ready for native evaluation.
struct NativeKernel {
    int kind = 0;
    std::size_t dims = 0;
    zv_kernels::Geometry g;
    py::object keep[4];
};

// Asks the kernel for its native arguments (which may compute its bandwidth
// first, as its own evaluation would) and checks them.  False when they are
// not what the native core takes for `dims` columns: the kernel is then asked
// through Python, which answers or raises as it would.
bool fetch_native(const Library& lib, py::handle k, std::size_t dims, NativeKernel& out);

// The kernel values of one kernel object at the rows of D through its Python
// methods (batch_kf_multivar when it has one, else kf_multivar per row),
// kept as the density keeps them (fitted to n entries, non-finite as 0).
void python_row(const zv::Call& c, py::handle k, py::handle D, std::size_t n, double* row);

// The density from the L x n kernel values K (kept as above), through NumPy
// when a sum overflows, or when `numpy_sums` asks for it (NumPy reports
// underflows), so its warnings and values are NumPy's.
double mixture_mean(const zv::Call& c, const std::vector<double>& K, std::size_t L, std::size_t n,
                    bool numpy_sums = false);

// True when some V[j] - c, for the n x d rows of V, exceeds the doubles
// (NumPy reports an overflow when it subtracts); V and c finite.
bool differences_overflow(const double* V, std::size_t n, std::size_t d, const double* c);

// float(np.mean(g) / max(np.mean(b), 1e-12)) through NumPy, for values where
// NumPy warns.
double numpy_score(const zv::Call& c, py::handle g, py::handle b);

// Bodies whose identity tells whether a method was replaced.
py::object kde_resample_body(const zv::Call& c);
py::object get_density_body(const zv::Call& c);

// f(**kw) and f(*args, **kw), keywords in the order given.
using KW = std::initializer_list<std::pair<const char*, py::handle>>;
py::object call(py::handle fn, py::tuple args, KW kw = {});
inline py::object call_kw(py::handle fn, KW kw) { return call(fn, py::tuple(), kw); }
inline py::handle float_type() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }

// A numeric (bool, integer or floating) NumPy array, whose conversion to
// float64 gives the same numbers as NumPy's element by element.
bool numeric_array(py::handle obj);

}  // namespace zv_parzen
