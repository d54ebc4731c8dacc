// Test-only extension module over binding/: each function hands one helper of
// the glue header to Python, so test_glue.py can probe it directly.  Built by
// that test on the fly; not part of the package.
#include "binding/zv_glue.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zv::Call;

py::tuple shape_of(const std::vector<Py_ssize_t>& shape) {
    py::tuple t(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
    return t;
}

// Up to two extents from a Python tuple; -1 stands for any extent.
std::vector<Py_ssize_t> extents(py::handle shape) {
    std::vector<Py_ssize_t> out;
    zv::for_each(shape, [&](py::object e) { out.push_back(zv::to_ssize(e)); });
    if (out.size() > 2) throw py::value_error("the probe takes up to two extents");
    return out;
}

template <class F>
auto with_shape(py::handle shape, F&& f) {
    const std::vector<Py_ssize_t> e = extents(shape);
    if (e.empty()) return f(std::initializer_list<Py_ssize_t>{});
    if (e.size() == 1) return f({e[0]});
    return f({e[0], e[1]});
}

// f64_view(obj, shape, writable) -> shape of the checked view
py::object f64_view(const Call& c) {
    py::handle obj = c[0], shape = c[1], writable = c[2];
    return with_shape(shape, [&](std::initializer_list<Py_ssize_t> s) {
        return py::object(shape_of(zv::f64_view(obj, s, zv::truth(writable), "the probe").shape));
    });
}

py::object is_f64(const Call& c) {
    py::handle obj = c[0], shape = c[1];
    return with_shape(shape, [&](std::initializer_list<Py_ssize_t> s) { return py::object(py::bool_(zv::is_f64(obj, s))); });
}

// as_f64(obj) -> the array the native code would read
py::object as_f64(const Call& c) {
    py::handle obj = c[0];
    return zv::as_f64(obj).owner;
}

// copy_f64(obj, shape) -> a fresh writable copy; writes 1.0 into its first element
py::object copy_f64(const Call& c) {
    py::handle obj = c[0], shape = c[1];
    return with_shape(shape, [&](std::initializer_list<Py_ssize_t> s) {
        zv::F64 a = zv::copy_f64(obj, s, "the probe");
        if (a.size() > 0) a.data[0] = 1.0;
        return a.owner;
    });
}

py::object new_f64(const Call& c) {
    py::handle shape = c[0];
    zv::F64 a = zv::new_f64(extents(shape));
    for (Py_ssize_t i = 0; i < a.size(); ++i) a.data[i] = static_cast<double>(i);
    return a.owner;
}

// bool_ones(n) -> a boolean array made natively, all true; int_view(obj, n) ->
// the sum of a checked int64 vector
py::object bool_ones(const Call& c) {
    py::handle n = c[0];
    zv::Array a = zv::new_array(zv::Elem::boolean, {zv::to_ssize(n)});
    auto* p = static_cast<unsigned char*>(a.data);
    for (Py_ssize_t i = 0; i < a.shape[0]; ++i) p[i] = 1;
    return a.owner;
}

py::object int_sum(const Call& c) {
    py::handle obj = c[0];
    zv::Array a = zv::array_view(obj, zv::Elem::int64, {zv::kAny}, false, "the probe");
    const auto* p = static_cast<const std::int64_t*>(a.data);
    long long s = 0;
    for (Py_ssize_t i = 0; i < a.shape[0]; ++i) s += p[i];
    return py::int_(s);
}

py::object mul_size(const Call& c) {
    py::handle a = c[0], b = c[1];
    return py::int_(zv::mul_size(static_cast<std::size_t>(zv::to_ll(a)), static_cast<std::size_t>(zv::to_ll(b)),
                                 "the probe"));
}

py::object count_arg(const Call& c) {
    py::handle obj = c[0], elem_size = c[1];
    return py::int_(zv::count_arg(obj, static_cast<std::size_t>(zv::to_ll(elem_size)), "the probe"));
}

py::object to_ll(const Call& c) {
    py::handle obj = c[0];
    return py::int_(zv::to_ll(obj));
}

py::object item(const Call& c) {
    py::handle obj = c[0], i = c[1];
    return zv::item(obj, zv::to_ssize(i));
}

py::object text(const Call& c) {
    py::handle obj = c[0];
    const std::string s = zv::text(obj);
    return zv::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// fail(kind): a C++ exception of that kind leaves a body
py::object fail(const Call& c) {
    py::handle kind = c[0];
    const std::string k = zv::text(kind);
    if (k == "length") std::vector<double>(static_cast<std::size_t>(-1) / 4);
    if (k == "range") (void)std::vector<int>(2).at(5);
    if (k == "cast") (void)py::cast<long>(py::str("x"));
    if (k == "alloc") throw std::bad_alloc();
    if (k == "runtime") throw std::runtime_error("plain words");
    if (k == "other") throw 42;
    return py::none();
}

// draws(generator, count) -> count raw 64-bit words drawn natively
py::object draws(const Call& c) {
    py::handle generator = c[0], count = c[1];
    py::list out;
    zv::BitGen bg(generator);
    const long long n = zv::to_ll(count);
    for (long long i = 0; i < n; ++i) out.append(py::int_(bg.get()->next_uint64(bg.get()->state)));
    return out;
}

// draw_polling(generator, count): draws count raw words natively, polling
// through the generator's own stop check; the number drawn
py::object draw_polling(const Call& c) {
    py::handle generator = c[0], count = c[1];
    const long long n = zv::to_ll(count);
    zv::BitGen bg(generator);
    zv::StopCheck stop = bg.stop(1 << 12);
    volatile std::uint64_t sink = 0;
    long long i = 0;
    for (; i < n; ++i) {
        if (stop.tick()) break;
        sink = sink ^ bg.get()->next_uint64(bg.get()->state);
    }
    zv::raise_if_stopped(stop);
    return py::int_(i);
}

// f64_loop(ufunc, args): the ufunc's float64 loop run natively over the
// float64 vectors in args (one per input); None when no loop is found
py::object f64_loop(const Call& c) {
    py::handle ufunc = c[0], args = c[1];
    zv::UfuncLoop loop;
    const int nin = static_cast<int>(zv::length(args));
    if (!zv::f64_ufunc_loop(ufunc, nin, loop)) return py::none();
    std::vector<zv::F64> in;
    zv::for_each(args, [&](py::object a) { in.push_back(zv::f64_view(a, {zv::kAny}, false, "an input")); });
    const Py_ssize_t n = in.empty() ? 0 : in[0].shape[0];
    zv::F64 out = zv::new_f64({n});
    std::vector<char*> ptrs;
    std::vector<intptr_t> steps;
    for (zv::F64& a : in) {
        if (a.shape[0] != n) throw py::value_error("inputs of one length");
        ptrs.push_back(reinterpret_cast<char*>(a.data));
        steps.push_back(sizeof(double));
    }
    ptrs.push_back(reinterpret_cast<char*>(out.data));
    steps.push_back(sizeof(double));
    const intptr_t count = n;
    loop.fn(ptrs.data(), &count, steps.data(), loop.data);
    return out.owner;
}

py::object is_numpy_generator(const Call& c) {
    py::handle rng = c[0];
    return py::bool_(zv::is_numpy_generator(rng));
}

// spin(seconds): without the lock until interrupted() says stop or the time
// is up; True when it was stopped
py::object spin(const Call& c) {
    py::handle seconds = c[0];
    const double limit = zv::to_double(seconds);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    bool stopped = false;
    {
        zv::NoGil nogil;
        while (std::chrono::steady_clock::now() < end) {
            if (nogil.interrupted()) {
                stopped = true;
                break;
            }
        }
    }
    if (stopped && PyErr_Occurred()) throw py::error_already_set();
    return py::bool_(stopped);
}

// call_back(fn, times): without the lock, calls fn() through with_gil that
// many times (fewer once the interpreter shuts down); the number of calls
py::object call_back(const Call& c) {
    py::handle fn = c[0], times = c[1];
    const long long n = zv::to_ll(times);
    long long done = 0;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    {
        zv::NoGil nogil;
        for (long long i = 0; i < n && !type; ++i) {
            if (!nogil.with_gil([&] {
                    PyObject* r = PyObject_CallNoArgs(fn.ptr());
                    if (r) Py_DECREF(r);
                    else PyErr_Fetch(&type, &value, &trace);
                }))
                break;
            ++done;
            std::this_thread::yield();
        }
    }
    if (type) {
        PyErr_Restore(type, value, trace);
        throw py::error_already_set();
    }
    return py::int_(done);
}

// raising_back(fn): with_gil(f) where f throws; the error leaves with the
// lock held
py::object raising_back(const Call& c) {
    py::handle fn = c[0];
    zv::NoGil nogil;
    nogil.with_gil([&] { fn(); });
    return py::none();
}

// busy(units): a Python-free loop with the lock held, counting its work on a
// StopCheck; the number of units done
py::object busy(const Call& c) {
    py::handle units = c[0];
    const long long n = zv::to_ll(units);
    zv::StopCheck stop = zv::signal_stop();
    volatile double sink = 0.0;
    long long i = 0;
    for (; i < n; ++i) {
        if (stop.tick()) break;
        sink = sink + 1.0;
    }
    zv::raise_if_stopped(stop);
    return py::int_(i);
}

// watched_draws(generator, seconds): draws raw words without the interpreter
// lock for that long (or until stopped), polling through the generator's
// NoGil; whether anything else drew from the generator meanwhile (a signal
// handler's exception, if one stopped it)
py::object watched_draws(const Call& c) {
    py::handle generator = c[0], seconds = c[1];
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(zv::to_double(seconds));
    zv::BitGen bg(generator);
    bg.watch_other_draws();
    {
        zv::NoGil nogil(&bg);
        zv::StopCheck stop = nogil.stop(1 << 10);
        volatile std::uint64_t sink = 0;
        while (std::chrono::steady_clock::now() < end && !stop.tick())
            sink = sink ^ bg.get()->next_uint64(bg.get()->state);
    }
    if (PyErr_Occurred()) throw py::error_already_set();  // what stopped it
    return py::bool_(bg.others_drew());
}

// stop_trace(budget, stop_on, units): a StopCheck whose question answers
// "stop" from its stop_on-th asking on; (what each tick(u) for u in units
// returned, how often the question was asked)
py::object stop_trace(const Call& c) {
    py::handle budget = c[0], stop_on = c[1], units = c[2];
    struct Asked {
        long long count = 0, stop_on = 0;
        static bool fn(void* self) {
            auto* a = static_cast<Asked*>(self);
            return ++a->count >= a->stop_on;
        }
    } asked;
    asked.stop_on = zv::to_ll(stop_on);
    zv::StopCheck stop(&Asked::fn, &asked, static_cast<std::uint64_t>(zv::to_ll(budget)));
    py::list said;
    zv::for_each(units, [&](py::object u) { said.append(py::bool_(stop.tick(static_cast<std::uint64_t>(zv::to_ll(u))))); });
    return py::make_tuple(said, py::int_(asked.count));
}

py::object star_body(const Call& c) {
    py::handle cls = c[0], first = c[1];
    return py::make_tuple(cls, first, c.star());
}

void exec_body(py::module_, py::handle g) {
    struct Fn {
        const char* name;
        std::vector<std::string> params;
        zv::Body body;
    };
    const Fn fns[] = {
        {"f64_view", {"obj", "shape", "writable"}, f64_view},
        {"is_f64", {"obj", "shape"}, is_f64},
        {"as_f64", {"obj"}, as_f64},
        {"copy_f64", {"obj", "shape"}, copy_f64},
        {"new_f64", {"shape"}, new_f64},
        {"bool_ones", {"n"}, bool_ones},
        {"int_sum", {"obj"}, int_sum},
        {"mul_size", {"a", "b"}, mul_size},
        {"count_arg", {"obj", "elem_size"}, count_arg},
        {"to_ll", {"obj"}, to_ll},
        {"item", {"obj", "i"}, item},
        {"text", {"obj"}, text},
        {"fail", {"kind"}, fail},
        {"draws", {"generator", "count"}, draws},
        {"draw_polling", {"generator", "count"}, draw_polling},
        {"is_numpy_generator", {"rng"}, is_numpy_generator},
        {"f64_loop", {"ufunc", "args"}, f64_loop},
        {"spin", {"seconds"}, spin},
        {"call_back", {"fn", "times"}, call_back},
        {"raising_back", {"fn"}, raising_back},
        {"busy", {"units"}, busy},
        {"stop_trace", {"budget", "stop_on", "units"}, stop_trace},
        {"watched_draws", {"generator", "seconds"}, watched_draws},
    };
    for (const Fn& f : fns) zv::set_item(g, py::str(f.name), zv::make_function(g, "", f.name, f.params, f.body));
    zv::ClassBuilder b(g, "Stars");
    b.star_method("combine", {"cls", "first"}, "rest", star_body, "class");
    b.create_and_bind(py::tuple());
}

}  // namespace

ZV_MODULE(_glue_probe, exec_body)
