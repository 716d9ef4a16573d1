// The references of the benchmarks, compiled in the same build as the library: memcpy of the output bytes and
// plain loops of the evaluator's slot formulas (the kernel limit), each bound to its arrays once so that a call
// from Python costs what calling a library operation costs (no argument conversion); and the library's own
// operations called from C++ in a timed loop (what a Python call costs beyond them is the binding's overhead).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "eval/Kernels.hpp"

namespace py = pybind11;

namespace {

using Array = py::array_t<std::complex<double>, py::array::c_style>;
using Clock = std::chrono::steady_clock;

// The same multiversioning as the library's kernels: the compiler may use AVX2 (never FMA) where the CPU has it.
#define QELTA_BENCH_CLONES __attribute__((target_clones("avx2", "default")))

// Plain loops, one slot per iteration, the formulas of the evaluator's table spelled out on doubles.
QELTA_BENCH_CLONES void loopAdd(const double* a, const double* b, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
        out[2 * i] = ar + br;
        out[2 * i + 1] = ai + bi;
    }
}

QELTA_BENCH_CLONES void loopSub(const double* a, const double* b, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
        out[2 * i] = ar - br;
        out[2 * i + 1] = ai - bi;
    }
}

QELTA_BENCH_CLONES void loopMult(const double* a, const double* b, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1], br = b[2 * i], bi = b[2 * i + 1];
        out[2 * i] = ar * br - ai * bi;
        out[2 * i + 1] = ar * bi + ai * br;
    }
}

QELTA_BENCH_CLONES void loopMultConst(const double* a, double x, double y, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ar = a[2 * i], ai = a[2 * i + 1];
        out[2 * i] = ar * x - ai * y;
        out[2 * i + 1] = ar * y + ai * x;
    }
}

const double* in(const Array& a) { return reinterpret_cast<const double*>(a.data()); }
double* out(Array& a) { return reinterpret_cast<double*>(a.mutable_data()); }

void requireSameSize(const Array& a, const Array& b) {
    if (a.size() != b.size()) throw std::invalid_argument("arrays of different sizes");
}

template <class F>
double perCall(int reps, F&& f) {
    if (reps < 1) throw std::invalid_argument("reps must be positive");
    const auto start = Clock::now();
    for (int i = 0; i < reps; ++i) f();
    return std::chrono::duration<double>(Clock::now() - start).count() / reps;
}

// One reference operation on arrays it keeps alive; calling it runs the operation once.
class Bound {
public:
    Bound(std::function<void()> run, std::vector<py::object> keep) : run_(std::move(run)), keep_(std::move(keep)) {}
    void operator()() const { run_(); }

private:
    std::function<void()> run_;
    std::vector<py::object> keep_;
};

}  // namespace

PYBIND11_MODULE(qelta_bench, m) {
    m.doc() = "benchmark references for qeltasim (not part of the library)";

    py::class_<Bound>(m, "Bound").def("__call__", &Bound::operator());

    // The code path the library's slot kernels take on this CPU.
    m.def("kernel_path", [] {
        switch (Qelta::kernels::activePath()) {
            case Qelta::kernels::Path::Avx512: return "AVX-512F";
            case Qelta::kernels::Path::Avx2: return "AVX2";
            case Qelta::kernels::Path::Plain: break;
        }
        return "plain x86-64";
    });

    m.def("memcpy", [](Array dst, Array src) {
        requireSameSize(dst, src);
        const auto bytes = static_cast<std::size_t>(src.nbytes());
        double* d = out(dst);
        const double* s = in(src);
        return Bound([=] { std::memcpy(d, s, bytes); }, {dst, src});
    });

    // kernel(name, a, b, out) for add, sub, mult; kernel_const(a, z, out) for the product by a constant.
    m.def("kernel", [](const std::string& name, Array a, Array b, Array o) {
        requireSameSize(a, b);
        requireSameSize(a, o);
        const auto n = static_cast<std::size_t>(a.size());
        auto* fn = name == "add" ? loopAdd : name == "sub" ? loopSub : name == "mult" ? loopMult : nullptr;
        if (fn == nullptr) throw std::invalid_argument("unknown kernel " + name);
        const double *x = in(a), *y = in(b);
        double* z = out(o);
        return Bound([=] { fn(x, y, z, n); }, {a, b, o});
    });
    m.def("kernel_const", [](Array a, std::complex<double> c, Array o) {
        requireSameSize(a, o);
        const auto n = static_cast<std::size_t>(a.size());
        const double* x = in(a);
        double* z = out(o);
        return Bound([=] { loopMultConst(x, c.real(), c.imag(), z, n); }, {a, o});
    });

    // The library operation called from C++, for the binding overhead of the same call made from Python.
    m.def("library", [](const std::string& name, const Qelta::HomEvaluator& ev, const Qelta::Ciphertext& a,
                        const Qelta::Ciphertext& b, Qelta::Ciphertext& r, int reps) {
        if (name == "negate") return perCall(reps, [&] { ev.negate(a, r); });
        if (name == "add") return perCall(reps, [&] { ev.add(a, b, r); });
        if (name == "sub") return perCall(reps, [&] { ev.sub(a, b, r); });
        if (name == "mult") return perCall(reps, [&] { ev.mult(a, b, r); });
        if (name == "add_const") return perCall(reps, [&] { ev.add(a, Qelta::Complex(0.5, 0.0), r); });
        if (name == "left_rotate") return perCall(reps, [&] { ev.leftRotate(a, 0, r); });
        if (name == "min_level_for_bootstrap") return perCall(reps, [&] { (void)ev.minLevelForBootstrap(); });
        throw std::invalid_argument("unknown operation " + name);
    });
}
