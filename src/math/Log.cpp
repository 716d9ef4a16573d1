// Logarithms of positive real slots: e = x^(-1/8) maps [1, 2^24] into [1/8, 1], ln e is evaluated there by a
// 32-term expansion in Chebyshev polynomials (baby steps T_1..T_7, giant steps T_8, T_16), and ln x = -8 ln e.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "Qelta/Approx.hpp"
#include "Qelta/Insight.hpp"
#include "eval/Kernels.hpp"
#include "math/Guard.hpp"

namespace Qelta::Math {

namespace {
using detail::constant;

// Coefficients of ln e in T_k(y), y = (e - 0.5625)·16/7, fitted to the chunked evaluation below
// (chunk j is multiplied by T_8^(bit 0 of j)·T_16^(bit 1 of j)).
constexpr std::array<double, 32> kLogCoefficients = {
    -0.78082780989,    0.95518286632,    -0.22808995415,    0.072613801481,   -0.02599008473,    0.0098854881722,
    -0.0038322169284,  0.0013320451263,  -0.00067670146202, 0.00057454951269, -0.00024694765055, 0.00010719062667,
    -4.6866237587e-05, 2.0526763511e-05, -8.8063178062e-06, 3.2676337823e-06, -9.1585420985e-07, 8.2333188876e-07,
    -3.7134848934e-07, 1.6796501089e-07, -7.6091284922e-08, 3.4357080504e-08, -1.5112794325e-08, 5.706379846e-09,
    -3.3053920258e-09, 3.0309707979e-09, -1.3918880996e-09, 6.4013718168e-10, -2.9480166942e-10, 1.3594371572e-10,
    -6.2760133073e-11, 3.6922291193e-11};

constexpr std::uint64_t kBabySteps = 8;   // T_0 (never formed) .. T_7
constexpr std::size_t kLogProducts = 12;  // products of two values in the expansion, each with its order

// Chunk 3 forms C_31·T_7, C_30·T_6 and C_29·T_5 from T_1..T_4, coefficient first: built from the lower-level
// entries, the chunk still ends at level(e) - 6 like the others after its two giant-step products.
void lastChunk(const HomEvaluator& eval, const std::array<Ciphertext, kBabySteps - 1>& baby,
               const std::array<Ciphertext, 2>& giant, const std::array<double, 32>& coef, Ciphertext& acc,
               Ciphertext& tmp, Ciphertext& u, Ciphertext& res, detail::HotLoop& loop) {
    const auto T = [&baby](std::uint64_t i) -> const Ciphertext& { return baby[i - 1]; };
    const auto mult = [&](const Ciphertext& a, const Ciphertext& b, Ciphertext& out) {
        loop.note(a.getLevel() <= b.getLevel() ? 1 : 0);  // the lower level comes first
        eval.mult(a, b, out);
    };
    // C_31·T_7, by T_7 = 4·T_1·T_2·T_4 - 2·T_1·T_4 - T_1.
    eval.mult(T(1), constant(coef[31]), u);
    mult(u, T(2), tmp);
    mult(tmp, T(4), tmp);
    eval.mult(tmp, constant(4.0), acc);
    mult(u, T(4), tmp);
    eval.mult(tmp, constant(2.0), tmp);
    eval.sub(acc, tmp, acc);
    eval.sub(acc, u, acc);
    // + C_30·T_6, by T_6 = 2·T_2·T_4 - T_2.
    eval.mult(T(2), constant(coef[30]), u);
    mult(u, T(4), tmp);
    eval.mult(tmp, constant(2.0), tmp);
    eval.add(acc, tmp, acc);
    eval.sub(acc, u, acc);
    // + C_29·T_5, by T_5 = 2·T_2·T_3 - T_1.
    eval.mult(T(2), constant(coef[29] * 2.0), tmp);
    mult(tmp, T(3), tmp);
    eval.add(acc, tmp, acc);
    eval.mult(T(1), constant(coef[29]), tmp);
    eval.sub(acc, tmp, acc);
    for (std::uint64_t k = 4; k >= 1; --k) {
        eval.mult(T(k), constant(coef[24 + k]), tmp);
        eval.add(acc, tmp, acc);
    }
    eval.add(acc, constant(coef[24]), acc);
    mult(acc, giant[0], acc);
    mult(acc, giant[1], acc);
    eval.add(res, acc, res);
}

// The expansion of ln e (times the coefficients' factor) into res as evaluator calls; `loop` is told which operand
// of each product of two values came first.
void logSeries(const HomEvaluator& eval, const Ciphertext& e, Ciphertext& res, const std::array<double, 32>& coef,
               detail::HotLoop& loop) {
    constexpr std::uint64_t numGiant = 2;  // ceil(log2(4.0)) giant steps
    const auto mult = [&](const Ciphertext& a, const Ciphertext& b, Ciphertext& out) {
        loop.note(a.getLevel() <= b.getLevel() ? 1 : 0);  // the lower level comes first
        eval.mult(a, b, out);
    };
    // baby[i - 1] = T_i(y) for i = 1..7.
    const auto fresh = [&eval] { return detail::overwrittenTemporary(eval); };  // each written by its first step
    std::array<Ciphertext, kBabySteps - 1> baby = {fresh(), fresh(), fresh(), fresh(), fresh(), fresh(), fresh()};
    const auto T = [&baby](std::uint64_t i) -> Ciphertext& { return baby[i - 1]; };
    eval.sub(e, constant(0.5625), T(1));
    eval.mult(T(1), constant(2.2857142857142856), T(1));
    for (std::uint64_t i = 2; i < kBabySteps; ++i) {
        if (i % 2 == 1) {
            const std::uint64_t h = (i - 1) / 2;  // T_i = 2·T_(h+1)·T_h - T_1
            mult(T(h + 1), T(h), T(i));
            eval.mult(T(i), constant(2.0), T(i));
            eval.sub(T(i), T(1), T(i));
        } else {  // T_i = 2·T_(i/2)² - 1
            eval.square(T(i / 2), T(i));
            eval.mult(T(i), constant(2.0), T(i));
            eval.sub(T(i), constant(1.0), T(i));
        }
    }

    // giant[0] = T_8 = 2·T_4² - 1, giant[1] = T_16 = 2·T_8² - 1.
    std::array<Ciphertext, numGiant> giant = {fresh(), fresh()};
    for (std::uint64_t i = 0; i < numGiant; ++i) {
        eval.square(i == 0 ? T(4) : giant[i - 1], giant[i]);
        eval.mult(giant[i], constant(2.0), giant[i]);
        eval.sub(giant[i], constant(1.0), giant[i]);
    }

    Ciphertext acc = detail::overwrittenTemporary(eval);
    Ciphertext tmp = detail::overwrittenTemporary(eval);
    for (std::uint64_t j = 0; j < 3; ++j) {
        eval.mult(T(7), constant(coef[8 * j + 7]), acc);
        for (std::uint64_t k = 6; k >= 1; --k) {
            eval.mult(T(k), constant(coef[8 * j + k]), tmp);
            eval.add(acc, tmp, acc);
        }
        if (j == 0) {
            eval.add(acc, constant(coef[0]), res);
            continue;
        }
        eval.add(acc, constant(coef[8 * j]), acc);
        for (std::uint64_t b = 0; b < numGiant; ++b)
            if ((j >> b) & 1U) mult(acc, giant[b], acc);
        eval.add(res, acc, res);
    }
    Ciphertext u = detail::overwrittenTemporary(eval);
    lastChunk(eval, baby, giant, coef, acc, tmp, u, res, loop);
}

// The expansion on a later tile from the first tile's record, in one pass over the tile.
void fusedLogSeries(const detail::HotLoop& loop, const Ciphertext& e, Ciphertext& res,
                    const std::array<double, 32>& coef) {
    const std::vector<unsigned char>& orders = loop.steps();
    if (res.getData().size() != e.getData().size() || orders.size() != kLogProducts)
        throw std::length_error("[approxLog] the record differs");
    kernels::LogSeries series{};
    series.offset = 0.5625;
    series.scale = detail::realFactor(2.2857142857142856);
    series.two = detail::realFactor(2.0);
    series.four = detail::realFactor(4.0);
    for (std::size_t k = 0; k < coef.size(); ++k) series.coef[k] = detail::realFactor(coef[k]);
    series.coef29Twice = detail::realFactor(coef[29] * 2.0);
    for (std::size_t j = 0; j < 4; ++j) series.constants[j] = coef[8 * j];
    for (std::size_t k = 0; k < orders.size(); ++k) series.orders |= static_cast<unsigned>(orders[k] != 0) << k;
    const std::size_t n = e.getData().size();
    detail::SplitTile se(e, detail::SplitTile::Empty{}), sres(n);
    // Real values (every imaginary part of e +0) take the real form, which gives the complex kernel's bits whenever
    // res is finite; otherwise the complex kernel computes the tile again from e.
    const bool finite = kernels::finiteFactors(series.coef, 32) && kernels::finiteFactors(&series.scale, 1) &&
                        kernels::finiteFactors(&series.two, 1) && kernels::finiteFactors(&series.four, 1) &&
                        kernels::finiteFactors(&series.coef29Twice, 1) && std::isfinite(series.offset) &&
                        std::all_of(std::begin(series.constants), std::end(series.constants),
                                    [](double c) { return std::isfinite(c); });
    if (kernels::realKernels() && finite && se.loadReal(e)) {
        kernels::logSeriesReal(se.re(), sres.re(), sres.im(), se.length(), series);
        if (kernels::allFinite(sres.re(), n)) {
            ++detail::realTiles();
            sres.store(res);
            return;
        }
    }
    se.reload(e);
    kernels::logSeries(se.re(), se.im(), sres.re(), sres.im(), se.length(), series);
    sres.store(res);
}

// approxLogForGreaterThanOne (scale form) after its checks.
void logSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange,
                 double scale) {
    Ciphertext e = detail::overwrittenTemporary(eval);
    approx8thRootInverse(eval, op, e, std::pow(2.0, -static_cast<double>(logRange) * 0.125), 21);

    std::array<double, 32> coef{};
    const double factor = -8.0 * scale;
    for (std::size_t k = 0; k < coef.size(); ++k) coef[k] = kLogCoefficients[k] * factor;

    detail::bootstrapIfBelow(eval, e, 6);
    detail::HotLoop loop("log series", {}, {&e, &res});
    if (loop.fused()) {
        fusedLogSeries(loop, e, res, coef);
    } else {
        logSeries(eval, e, res, coef, loop);
    }
    loop.finish({&e, &res});
}

// The scale forms after their scope: every entry point below names its own (log_2 is one logarithm, not a
// call of log_e), and the less-than-one form runs the greater-than-one form inside its own.
void logGreater(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange, double scale) {
    const char* tag = "[approxLogForGreaterThanOne]";
    detail::requireBootstrapReady(eval, tag);
    detail::requireInputLevel(op, eval.minLevelForBootstrap() + 1, tag, " is needed.");
    detail::runTiled(eval, {&op}, {&res}, detail::kTileSlots,
                     [&](const auto& in, const auto& out) { logSequence(eval, *in[0], *out[0], logRange, scale); });
}

// approxLogForLessThanOne (scale form) after its checks.
void logLessSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange,
                     double scale) {
    const std::uint64_t minLevel = eval.minLevelForBootstrap();
    // Scale into [1, 2^R] (2^R is integral: no level), then subtract R·ln 2 from the logarithm.
    Ciphertext x = detail::overwrittenTemporary(eval);
    const double range = static_cast<double>(logRange);
    const double p = std::pow(2.0, range);
    if (op.getLevel() < minLevel + 2) {
        eval.bootstrap(op, x, false);
        eval.mult(x, constant(p), x);
    } else {
        eval.mult(op, constant(p), x);
    }
    logGreater(eval, x, res, logRange, scale);
    eval.sub(res, constant(std::log(2.0) * (range * scale)), res);
}

void logLess(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange, double scale) {
    const char* tag = "[approxLogForLessThanOne]";
    const std::uint64_t minLevel = eval.minLevelForBootstrap();
    detail::requireBootstrapReady(eval, tag);
    detail::requireInputLevel(op, minLevel, tag, " is needed.");
    detail::runTiled(eval, {&op}, {&res}, detail::kTileSlots,
                     [&](const auto& in, const auto& out) { logLessSequence(eval, *in[0], *out[0], logRange, scale); });
}
}  // namespace

void approxLogForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange,
                                double scale) {
    const Insight::Scope scope("log_e", {op}, {res}, {1.0, static_cast<double>(logRange)});
    logGreater(eval, op, res, logRange, scale);
}

void approxLogForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange,
                             double scale) {
    const Insight::Scope scope("log_e", {op}, {res}, {0.0, static_cast<double>(logRange)});
    logLess(eval, op, res, logRange, scale);
}

void approxLogForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double base,
                                std::uint64_t logRange) {
    const Insight::Scope scope("log", {op}, {res}, {1.0, static_cast<double>(logRange)});
    if (base <= 0.0) throw std::invalid_argument("[approxLogForGreaterThanOne] The base must be greater than zero");
    logGreater(eval, op, res, logRange, 1.0 / std::log(base));
}

void approxLogForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double base,
                             std::uint64_t logRange) {
    const Insight::Scope scope("log", {op}, {res}, {0.0, static_cast<double>(logRange)});
    if (base <= 0.0) throw std::invalid_argument("[approxLogForLessThanOne] The base must be greater than zero");
    logLess(eval, op, res, logRange, 1.0 / std::log(base));
}

void approxLog2ForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res,
                                 std::uint64_t logRange) {
    const Insight::Scope scope("log_2", {op}, {res}, {1.0, static_cast<double>(logRange)});
    logGreater(eval, op, res, logRange, 1.0 / std::log(2.0));
}

void approxLog2ForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange) {
    const Insight::Scope scope("log_2", {op}, {res}, {0.0, static_cast<double>(logRange)});
    logLess(eval, op, res, logRange, 1.0 / std::log(2.0));
}

void approxLog10ForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res,
                                  std::uint64_t logRange) {
    const Insight::Scope scope("log_10", {op}, {res}, {1.0, static_cast<double>(logRange)});
    logGreater(eval, op, res, logRange, 1.0 / std::log(10.0));
}

void approxLog10ForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res,
                               std::uint64_t logRange) {
    const Insight::Scope scope("log_10", {op}, {res}, {0.0, static_cast<double>(logRange)});
    logLess(eval, op, res, logRange, 1.0 / std::log(10.0));
}

}  // namespace Qelta::Math
