/*
 * Exposes the approximate math routines of Qelta::Math to Python as module functions that pass an
 * evaluator and ciphertexts straight through, with the result going into ciphertexts the caller
 * supplies. Routines with one form are bound by address. Those with separate forms for inputs
 * above and below one are merged under one Python name, and a greater_than_one flag picks the form
 * at call time. The stl.h header supplies the conversion between None and std::optional that the
 * inverse functions depend on.
 */
#include <pybind11/stl.h>

#include <cmath>
#include <optional>

#include "Qelta/Approx.hpp"
#include "bindings.hpp"

namespace QeltaPy {

namespace {
// These texts repeat numbers written in the lambdas below, so a changed default has to be changed
// in both places.
constexpr const char* kInverseDoc =
    "defaul values are init=pow(2, -18), num_iter=23 if greater_than_one==true, otherwise init=pow(2, -10), "
    "num_iter=15";
constexpr const char* kSqrtInverseDoc =
    "defaul values are init=pow(2, -9), num_iter=20 if greater_than_one==true, otherwise init=pow(2, -5), "
    "num_iter=14";

using Qelta::Ciphertext;
using Qelta::HomEvaluator;
using u64 = std::uint64_t;
using OptDouble = std::optional<double>;
using OptU64 = std::optional<u64>;
}  // namespace

// No binding here releases the interpreter lock, so each routine runs with it held, and so does
// any interrupt check called on the way.
void bindApprox(py::module_& m) {
    namespace M = Qelta::Math;
    // A function's address carries no C++ default arguments, so the defaults Python sees are the
    // ones given here, matched to the parameters by position.
    m.def("sign", &M::approxSign, py::arg("eval"), py::arg("op"), py::arg("res"), py::arg("numiter_g") = 8,
          py::arg("numiter_f") = 3);
    m.def("compare", &M::approxCompare, py::arg("eval"), py::arg("op1"), py::arg("op2"), py::arg("res"),
          py::arg("numiter_g") = 8, py::arg("numiter_f") = 3);
    m.def("min_max", &M::approxMinMax, py::arg("eval"), py::arg("op1"), py::arg("op2"), py::arg("min"), py::arg("max"),
          py::arg("numiter_g") = 8, py::arg("numiter_f") = 3);
    m.def("discrete_equal_zero", &M::approxDiscreteEqualZero, py::arg("eval"), py::arg("op"), py::arg("res"));
    m.def("discrete_equal", &M::approxDiscreteEqual, py::arg("eval"), py::arg("op1"), py::arg("op2"), py::arg("res"));
    // Has no defaults: Python callers must pass all four tuning values.
    m.def("inverse_wide", &M::approxInverseWide, py::arg("eval"), py::arg("op"), py::arg("res"), py::arg("init"),
          py::arg("num_iter"), py::arg("de_rate"), py::arg("de_iter_num"));
    m.def(
        "inverse",
        [](const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, OptDouble init, OptU64 numIter,
           bool greaterThanOne) {
            // The defaults depend on the flag, so the signature says None and they are filled in
            // here, each on its own: with only num_iter=5 given, the first branch runs with init
            // 2^-18 and 5 iterations. An explicit 0 is not None and is passed on.
            if (greaterThanOne)
                M::approxInverseForGreaterThanOne(eval, op, res, init.value_or(std::pow(2, -18)), numIter.value_or(23));
            else
                M::approxInverseForLessThanOne(eval, op, res, init.value_or(std::pow(2, -10)), numIter.value_or(15));
        },
        py::arg("eval"), py::arg("op"), py::arg("res"), py::arg("init") = py::none(), py::arg("num_iter") = py::none(),
        py::arg("greater_than_one") = true, kInverseDoc);
    m.def(
        "sqrt_inverse",
        [](const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, OptDouble init, OptU64 numIter,
           bool greaterThanOne) {
            if (greaterThanOne)
                M::approxSqrtInverseForGreaterThanOne(eval, op, res, init.value_or(std::pow(2, -9)),
                                                      numIter.value_or(20));
            else
                M::approxSqrtInverseForLessThanOne(eval, op, res, init.value_or(std::pow(2, -5)), numIter.value_or(14));
        },
        py::arg("eval"), py::arg("op"), py::arg("res"), py::arg("init") = py::none(), py::arg("num_iter") = py::none(),
        py::arg("greater_than_one") = true, kSqrtInverseDoc);
    m.def("sigmoid_wide", &M::approxSigmoidWide, py::arg("eval"), py::arg("op"), py::arg("res"),
          py::arg("domain_range") = 27.0, py::arg("domain_extension_order") = 10,
          py::arg("domain_extension_rate") = 2.0);
    m.def("sigmoid", &M::approxSigmoid, py::arg("eval"), py::arg("op"), py::arg("res"), py::arg("range") = 8.0);
    m.def("relu", &M::approxReLU, py::arg("eval"), py::arg("op"), py::arg("res"));
    m.def("sqrt", &M::approxSqrt, py::arg("eval"), py::arg("op"), py::arg("res"), py::arg("num_iter") = 17);

    // The scale forms with scale 1, 1/ln 2 and 1/ln 10, and the base form.
    const auto logForm = [&m](const char* name,
                              void (*greater)(const HomEvaluator&, const Ciphertext&, Ciphertext&, u64),
                              void (*less)(const HomEvaluator&, const Ciphertext&, Ciphertext&, u64)) {
        // The bound lambda outlives this call, so it copies the two pointers; m is captured by
        // reference because logForm is used only within bindApprox.
        m.def(
            name,
            [greater, less](const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, u64 logRange,
                            bool greaterThanOne) { (greaterThanOne ? greater : less)(eval, op, res, logRange); },
            py::arg("eval"), py::arg("op"), py::arg("res"), py::arg("log_range") = 18,
            py::arg("greater_than_one") = true);
    };
    // Captureless lambdas convert to the plain pointers logForm takes, and fix the scale at 1. The
    // range comes before the scale here, while the base form takes the base before the range; that
    // order and the argument types select the overload.
    logForm(
        "log_e",
        [](const HomEvaluator& e, const Ciphertext& op, Ciphertext& res, u64 r) {
            M::approxLogForGreaterThanOne(e, op, res, r, 1.0);
        },
        [](const HomEvaluator& e, const Ciphertext& op, Ciphertext& res, u64 r) {
            M::approxLogForLessThanOne(e, op, res, r, 1.0);
        });
    logForm("log_2", &M::approxLog2ForGreaterThanOne, &M::approxLog2ForLessThanOne);
    logForm("log_10", &M::approxLog10ForGreaterThanOne, &M::approxLog10ForLessThanOne);
    m.def(
        "log",
        [](const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double base, u64 logRange,
           bool greaterThanOne) {
            // base has no default and precedes log_range, so a fourth positional argument is the
            // base here but the range in log_e, log_2 and log_10.
            if (greaterThanOne)
                M::approxLogForGreaterThanOne(eval, op, res, base, logRange);
            else
                M::approxLogForLessThanOne(eval, op, res, base, logRange);
        },
        py::arg("eval"), py::arg("op"), py::arg("res"), py::arg("base"), py::arg("log_range") = 18,
        py::arg("greater_than_one") = true);
}

}  // namespace QeltaPy
