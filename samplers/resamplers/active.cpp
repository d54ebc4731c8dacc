// ActiveSampling: new points around evaluated ones, each an evaluated point
// plus one noise draw of a kernel object, every draw derived from the seed.
#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "binding/zv_glue.h"
#include "samplers/resamplers/resamplers.h"
#include "samplers/resamplers/resamplers_glue.h"

namespace zv_samplers {
namespace {

using zv::Call;
namespace rg = resampler_glue;
using rg::gap;

// Shared opening of the weights error messages in the constructor; each use appends a gap and the
// specific complaint.
const std::string kWeightsHead = "`weights` passed in to the `activeSampling`";

// Returns a[:, j], column j of every row. With a limits array, column 0 is used as the lower bound
// and column 1 as the upper bound of each variable.
py::object column(py::handle a, int j) { return zv::item(a, py::make_tuple(zv::slice_all(), j)); }

// self._weights /= sum(self._weights), with the built-in sum.
void normalise_weights(const Call& c, py::handle self) {
    py::object w = zv::attr_of(self, "_weights");
    py::object total = c.g("sum")(w);
    // Divides in place through zv::idiv and stores the result back, so _weights sums to 1
    // afterwards; for example, [2, 6] becomes [0.25, 0.75].
    zv::set_attr(self, "_weights", zv::idiv(w, total));
}

// Constructor, with arguments read by position from the call. It stores the points as a 2-D array
// and rejects a single row. It normalises the weights and derives the effective sample size _ne.
// When there are more than three columns, it reduces the data, then builds one kernel object per
// entry of kernel_type.
py::object as_init(const Call& c) {
    py::handle self = c[0], data = c[1], n_r = c[2], vlim = c[3], kernel_type = c[4], bw_method = c[5],
               seed = c[6], weights = c[7], h = c[8];
    py::object np = c.g("np");

    zv::set_attr(self, "_cov_decomp", py::str("svd"));
    zv::set_attr(self, "reducer", py::none());
    zv::set_attr(self, "data_reduced", py::none());
    zv::set_attr(self, "data_standardized", py::none());
    zv::set_attr(self, "data", np.attr("atleast_2d")(np.attr("asarray")(data)));
    zv::set_attr(self, "_msgs", py::list());
    zv::set_attr(self, "kernel_funcs", zv::attr_of(c.g("KernelFunctions")(), "kfs"));

    py::object points = zv::attr_of(self, "data");
    // At least two rows are required: a shape[0] of 0 or 1 raises through record_and_raise.
    if (zv::le(zv::item(zv::attr_of(points, "shape"), 0), py::int_(1))) {
        record_and_raise(self,
                             "`data` passed in to the" + gap(32) + "`activeSampling` constructor should" + gap(32) +
                                 "include multiple sample points.",
                             "`data` passed in to the `activeSampling`" + gap(30) +
                                 "constructor should include multiple sample points.");
    }
    zv::set_attr(self, "n_r", n_r);
    // n_s is the row count (the samples) and n_d is the column count (the variables).
    std::vector<py::object> shape = zv::unpack(zv::attr_of(points, "shape"), 2);
    zv::set_attr(self, "n_s", shape[0]);
    zv::set_attr(self, "n_d", shape[1]);

    py::object sum = c.g("sum");
    if (zv::is_none(weights)) {
        py::list one;
        one.append(py::int_(1));
        // [1] * n_s gives n_s ones, which after normalising are each 1/n_s.
        zv::set_attr(self, "_weights",
                     np.attr("atleast_1d")(zv::mul(one, zv::attr_of(self, "n_s"))).attr("astype")(c.g("float")));
        normalise_weights(c, self);
        py::object squares = zv::pow(zv::attr_of(self, "_weights"), py::int_(2));
        // 1 / sum(w²) with equal weights is n_s in exact arithmetic: for n_s = 4, each w is 0.25,
        // the squares sum to 0.25, and 1 / 0.25 = 4. int() truncates the quotient.
        zv::set_attr(self, "_ne", c.g("int")(zv::div(py::int_(1), sum(squares))));
    } else {
        // Weights are normalised before the shape checks below, so those checks see the normalised
        // array.
        zv::set_attr(self, "_weights", np.attr("atleast_1d")(weights).attr("astype")(c.g("float")));
        normalise_weights(c, self);
        py::object w = zv::attr_of(self, "_weights");
        if (zv::ne(zv::attr_of(w, "ndim"), py::int_(1))) {
            const std::string text = kWeightsHead + gap(36) + "constructor should be on-diemsional vector.";
            record_and_raise(self, text, text);
        }
        if (zv::ne(py::int_(zv::length(w)), zv::attr_of(self, "n_s"))) {
            record_and_raise(self,
                                 kWeightsHead + gap(36) + "constructor should have the same size of" + gap(36) +
                                     "the input `data` array.",
                                 kWeightsHead + gap(34) +
                                     "constructor should have the same size of the input `data` array.");
        }
        // Unlike the default branch, _ne stays a float here: weights [1, 1, 2] become [0.25, 0.25,
        // 0.5], the squares sum to 0.375, and _ne is about 2.67.
        zv::set_attr(self, "_ne", zv::div(py::int_(1), sum(zv::pow(w, py::int_(2)))));
    }

    // Zero buffer of n_r rows by n_d columns.
    zv::set_attr(self, "resampled_data", np.attr("zeros")(py::make_tuple(n_r, zv::attr_of(self, "n_d"))));
    zv::set_attr(self, "seed", seed);
    // A deep copy, so later changes to the caller's vlim do not reach var_limits.
    zv::set_attr(self, "var_limits", zv::deepcopy(c, vlim));
    // Each column is divided by its range width without subtracting the lower bound: a value of 4
    // in a column limited to [2, 6] becomes 1.0.
    zv::set_attr(self, "data_normalized",
                 zv::div(zv::attr_of(self, "data"), zv::sub(column(vlim, 1), column(vlim, 0))));

    // The same more-than-three-columns test is repeated in resample, and the two must agree on
    // which data the kernels were fitted to.
    const bool reduced = zv::gt(zv::attr_of(self, "n_d"), py::int_(3));
    if (reduced) {
        py::object reducer = c.g("Reducers")(py::arg("data") = data, py::arg("vlim") = zv::attr_of(self, "var_limits"),
                                             py::arg("nd") = zv::attr_of(self, "n_d"));
        zv::set_attr(self, "reducer", reducer);
        zv::set_attr(self, "data_reduced", reducer.attr("rd")());
    }
    // The kernels are fitted to the reducer's output when the data was reduced, and to the raw
    // data otherwise.
    py::object kernel_data = zv::attr_of(self, reduced ? "data_reduced" : "data");

    zv::set_attr(self, "kernel", py::list());
    zv::for_each(kernel_type, [&](py::object name) {
        py::object funcs = zv::attr_of(self, "kernel_funcs");
        // PySequence_Contains returns -1 on error, 1 if the name is a key and 0 if it is not.
        const int known = PySequence_Contains(funcs.attr("keys")().ptr(), name.ptr());
        if (known < 0) throw py::error_already_set();
        py::object cls;
        if (known) {
            cls = funcs.attr("get")(name);
        } else {
            // An unknown name is recorded at level 1 and replaced by the Gaussian class rather
            // than raising.
            record(self, 1, "Unknown kernel type." + gap(36) + "Switched to the default Gaussian kernel.");
            cls = c.g("Gaussian");
        }
        // Without bandwidths the kernel objects choose them by `bw_method`.
        py::object bandwidths = py::none();
        if (!zv::is_none(h)) {
            py::object d = zv::item(zv::attr_of(kernel_data, "shape"), 1);
            // Only the first d bandwidths are passed, h[:d], where d is the kernel data's column
            // count; after reduction d is 3.
            bandwidths = zv::item(h, zv::slice(Py_None, d));
        }
        // Every kernel receives the same data, limits, weights, bandwidth method and n_r.
        py::object k = cls(py::arg("data") = kernel_data, py::arg("vlim") = vlim,
                           py::arg("weights") = zv::attr_of(self, "_weights"), py::arg("bw_method") = bw_method,
                           py::arg("h") = bandwidths, py::arg("n_r") = n_r);
        zv::attr_of(self, "kernel").attr("append")(k);
    });
    return py::none();
}

// ---------------------------------------------------------------------------
// Principal components of the sampler's own points
// ---------------------------------------------------------------------------

py::object standardize_data(const Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    py::object vl = zv::attr_of(self, "var_limits");
    py::object lower = column(vl, 0);
    // Maps each variable onto the unit box: (x - lower) / (upper - lower).
    zv::set_attr(self, "data_scaled",
                 zv::div(zv::sub(zv::attr_of(self, "data"), lower), zv::sub(column(vl, 1), lower)));
    py::object scaled = zv::attr_of(self, "data_scaled");
    zv::set_attr(self, "means", np.attr("mean")(scaled, py::arg("axis") = 0));
    zv::set_attr(self, "std_devs", np.attr("std")(scaled, py::arg("axis") = 0));
    // Z-scores each column. A column with zero spread gives 0/0, which produces NaN.
    zv::set_attr(self, "data_standardized",
                 zv::div(zv::sub(scaled, zv::attr_of(self, "means")), zv::attr_of(self, "std_devs")));
    py::object standardized = zv::attr_of(self, "data_standardized");
    py::object mask = np.attr("isnan")(standardized);
    // One draw per column from the global NumPy generator, not from self.seed.
    py::object noise = np.attr("random").attr("normal")(0, 1e-05, py::arg("size") = zv::attr_of(self, "n_d"));
    py::object cols = zv::item(np.attr("where")(mask), 1);
    // np.where(mask)[1] gives the column of each NaN entry, and take picks that column's draw. All
    // NaNs in one column therefore get the same tiny value.
    zv::set_item(standardized, mask, np.attr("take")(noise, cols));
    return py::none();
}

py::object rd(const Call& c) {
    py::handle self = c[0];
    py::object np = c.g("np");
    // Must run first: it sets data_standardized, means and std_devs, which the projection back
    // also reads.
    self.attr("standardize_data")();
    py::object standardized = zv::attr_of(self, "data_standardized");
    py::object cov = np.attr("cov")(standardized, py::arg("rowvar") = false);
    std::vector<py::object> eig = zv::unpack(np.attr("linalg").attr("eigh")(cov), 2);
    py::object reversed = zv::slice(Py_None, Py_None, py::int_(-1));
    // eigh returns eigenvalues in ascending order; the reversed argsort orders them from largest
    // to smallest.
    py::object order = zv::item(np.attr("argsort")(eig[0]), reversed);
    py::object vectors = zv::item(eig[1], py::make_tuple(zv::slice_all(), order));
    zv::set_attr(self, "k", py::int_(3));
    py::object top = zv::slice(Py_None, zv::attr_of(self, "k"));
    // Keeps the three leading eigenvectors as columns, an n_d by 3 matrix.
    zv::set_attr(self, "eigenvectors_top_k", zv::item(vectors, py::make_tuple(zv::slice_all(), top)));
    // Produces an n_s by 3 matrix of component scores.
    zv::set_attr(self, "data_reduced", np.attr("dot")(standardized, zv::attr_of(self, "eigenvectors_top_k")));
    return py::none();
}

// The inverse of the reduction: components back to standardized
// coordinates, then the column scales and means restored (unit-box
// coordinates of the variables).
py::object project_rd_to_original_space(const Call& c) {
    py::handle self = c[0], samples = c[1];
    // An m by 3 sample matrix times the 3 by n_d transpose gives m by n_d. With only three
    // components kept, this recovers the standardized data only approximately.
    py::object back = zv::matmul(samples, zv::attr_of(zv::attr_of(self, "eigenvectors_top_k"), "T"));
    return zv::add(zv::mul(back, zv::attr_of(self, "std_devs")), zv::attr_of(self, "means"));
}

// ---------------------------------------------------------------------------
// Resampling
// ---------------------------------------------------------------------------

// Any integer as a seed: one that is not an int but converts like one
// (a NumPy integer) becomes the equal int, which the standard generator takes
// and which adds to a proposal index without wrapping.  Anything else is
// passed on as it is.
py::object integer_seed(py::handle seed) {
    if (!PyLong_Check(seed.ptr()) && PyIndex_Check(seed.ptr())) return zv::index(seed);
    return py::reinterpret_borrow<py::object>(seed);
}

// Makes one proposal from its own random.Random(seed). It picks a point uniformly, picks a kernel
// by weights, then draws an integer that seeds that kernel's NumPy generator before asking it for
// noise. The order of these three calls fixes what each seed yields. The chosen kernel's rng
// attribute is overwritten on the shared object.
py::object kde_resample(const Call& c) {
    py::handle ks = c[1], weights = c[2], data = c[3];
    py::object seed = integer_seed(c[4]);
    py::object rnd = c.g("random").attr("Random")(seed);
    py::object point = rnd.attr("choice")(data);
    py::object k = zv::item(rnd.attr("choices")(ks, py::arg("weights") = weights), 0);
    py::object draw = rnd.attr("randint")(0, 4294967295LL);
    zv::set_attr(k, "rng", c.g("np").attr("random").attr("default_rng")(draw));
    py::object noise = k.attr("_sample_noise")();
    py::list out;
    zv::Interrupts polls;
    py::object a = zv::steal(PyObject_GetIter(point.ptr()));
    py::object b = zv::steal(PyObject_GetIter(noise.ptr()));
    // Adds point and noise element by element, stopping at the end of the shorter of the two.
    for (;;) {
        PyObject* x = PyIter_Next(a.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object xo = py::reinterpret_steal<py::object>(x);
        PyObject* y = PyIter_Next(b.ptr());
        if (!y) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object yo = py::reinterpret_steal<py::object>(y);
        out.append(zv::add(xo, yo));
        polls.tick(1024);
    }
    return out;
}

py::object resample(const Call& c) {
    py::handle self = c[0];
    py::object size = py::reinterpret_borrow<py::object>(c[1]);
    py::object np = c.g("np");
    // No size means n_r proposals.
    if (zv::is_none(size)) size = zv::attr_of(self, "n_r");
    const bool reduced = zv::gt(zv::attr_of(self, "n_d"), py::int_(3));
    py::object points = zv::attr_of(self, reduced ? "data_reduced" : "data").attr("tolist")();
    py::object kernels = zv::attr_of(self, "kernel");
    py::object draw = zv::attr_of(self, "kde_resample");
    py::object seed = integer_seed(zv::attr_of(self, "seed"));
    // When kde_resample is still this native function bound to the class, it is called directly.
    // An override on a subclass is called through its keyword signature instead.
    const bool own_draw = PyMethod_Check(draw.ptr()) && zv::is_native_function(PyMethod_GET_FUNCTION(draw.ptr()), kde_resample);
    const long long n = zv::range_count(size);
    py::list proposals;
    for (long long i = 0; i < n; ++i) {
        const Py_ssize_t nk = zv::length(kernels);
        py::list one;
        // Equal kernel weights: with two kernels, w is [0.5, 0.5].
        one.append(zv::div(py::float_(1.0), py::int_(nk)));
        py::object w = zv::mul(one, py::int_(nk));
        // Proposal i uses seed + i, so proposals differ from each other yet repeat for the same
        // seed.
        py::object s = zv::add(seed, py::int_(i));
        if (own_draw) {
            // The class's own draw, called without building its keyword arguments.
            PyObject* args[] = {PyMethod_GET_SELF(draw.ptr()), kernels.ptr(), w.ptr(), points.ptr(), s.ptr()};
            zv::Call inner{c.globals, args, 5, nullptr};
            proposals.append(kde_resample(inner));
        } else {
            proposals.append(draw(py::arg("ks") = kernels, py::arg("weights") = w, py::arg("data") = points,
                                  py::arg("seed") = s));
        }
        zv::check_signals();
    }
    // Without reduction, the proposals stay in the data's own coordinates and are not clipped.
    if (!reduced) return np.attr("array")(proposals);
    py::object q = zv::attr_of(self, "reducer")
                       .attr("project_rd_to_original_space")(py::arg("samples") = np.attr("array")(proposals));
    // Clipped to the unit box, then mapped to the variable limits by q * (upper - lower) + lower;
    // for example, 0.5 in [2, 6] becomes 4.
    q = np.attr("clip")(q, 0, 1);
    py::object vl = zv::attr_of(self, "var_limits");
    return zv::add(zv::mul(q, zv::sub(column(vl, 1), column(vl, 0))), column(vl, 0));
}

}  // namespace

// Registers ActiveSampling in the module globals g with Sampling as its base.
void add_ActiveSampling(py::handle g) {
    zv::ClassBuilder b(g, "ActiveSampling");
    py::list gaussian;
    gaussian.append(py::str("Gaussian"));
    // TUNING_METHOD must already be in g, since the default bandwidth method is the name of its
    // SCOTT member.
    py::object scott = zv::attr_of(zv::attr_of(py::reinterpret_borrow<py::dict>(g)["TUNING_METHOD"], "SCOTT"), "name");
    // The defaults tuple covers the last five parameters: kernel_type ["Gaussian"], bw_method the
    // Scott name, seed 10000, and weights and h None.
    b.method("__init__", {"self", "data", "n_r", "vlim", "kernel_type", "bw_method", "seed", "weights", "h"}, as_init,
             py::make_tuple(gaussian, scott, 10000, py::none(), py::none()));
    b.method("standardize_data", {"self"}, standardize_data);
    b.method("rd", {"self"}, rd);
    b.method("project_rd_to_original_space", {"self", "samples"}, project_rd_to_original_space);
    b.classmethod("kde_resample", {"cls", "ks", "weights", "data", "seed"}, kde_resample);
    b.method("resample", {"self", "size"}, resample, py::make_tuple(py::none()));
    b.method("generate_samples", {"self", "ns"}, zv::nothing);
    b.method("set_options", {"self"}, zv::nothing);
    b.method("utilities", {"self"}, zv::nothing);
    b.method("methods", {"self"}, zv::nothing);
    b.create_and_bind(zv::bases_from(g, {"Sampling"}));
}

}  // namespace zv_samplers
