// Sign by composite polynomials, and the comparison and min/max built on it.
#include <cmath>
#include <utility>
#include <vector>

#include "Qelta/Approx.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Interrupt.hpp"
#include "eval/Kernels.hpp"
#include "math/Guard.hpp"

namespace Qelta::Math {

namespace {

// (c1, c3, c5, s, c7) of x <- s * x * (c1 + c3 x^2 + c5 x^4) + c7 x^7. c1, c3, c5 are integral and cost
// no level; s and c7 cost one each, so an iteration lowers the level by exactly 3.
struct SignCoefficients {
    double c1, c3, c5, s, c7;
};
constexpr SignCoefficients kG{4589.0, -16577.0, 25614.0, 0.0009765625, -12.55859375};
constexpr SignCoefficients kF{35.0, -35.0, 21.0, 0.0625, -0.3125};

// Temporaries of one approxSign call, made once and overwritten by every iteration.
struct SignScratch {
    explicit SignScratch(const HomEvaluator& eval)
        : x2(detail::overwrittenTemporary(eval)),
          acc(detail::overwrittenTemporary(eval)),
          tmp(detail::overwrittenTemporary(eval)),
          x4(detail::overwrittenTemporary(eval)) {}
    Ciphertext x2, acc, tmp, x4;
};

// One iteration as evaluator calls; whether the level guard bootstrapped. `inOrder` turns false when a product
// of two values takes its second operand first (the lower level comes first), which the fused kernel does not
// follow.
bool signIteration(const HomEvaluator& eval, Ciphertext& x, SignScratch& w, const SignCoefficients& c, bool& inOrder) {
    using detail::constant;
    const bool bootstrapped = detail::bootstrapIfBelow(eval, x, 3);
    eval.square(x, w.x2);
    eval.square(w.x2, w.x4);
    eval.mult(w.x2, constant(c.c3), w.acc);
    eval.mult(w.x4, constant(c.c5), w.tmp);
    eval.add(w.acc, w.tmp, w.acc);
    eval.add(w.acc, constant(c.c1), w.acc);
    eval.mult(x, constant(c.s), w.tmp);
    inOrder = inOrder && w.acc.getLevel() <= w.tmp.getLevel();
    eval.mult(w.acc, w.tmp, w.acc);
    eval.mult(x, constant(c.c7), w.tmp);
    inOrder = inOrder && w.tmp.getLevel() <= w.x2.getLevel();
    eval.mult(w.tmp, w.x2, w.tmp);
    inOrder = inOrder && w.tmp.getLevel() <= w.x4.getLevel();
    eval.mult(w.tmp, w.x4, w.tmp);
    eval.add(w.acc, w.tmp, x);
    return bootstrapped;
}

kernels::SignStep fusedStep(const SignCoefficients& c, bool bootstrap) {
    using detail::realFactor;
    return {bootstrap, c.c1, realFactor(c.c3), realFactor(c.c5), realFactor(c.s), realFactor(c.c7)};
}

// Whether a step's constants are all finite, as the form on zeros needs.
bool finiteStep(const kernels::SignStep& s) {
    const kernels::RealFactor factors[] = {s.c3, s.c5, s.s, s.c7};
    return std::isfinite(s.c1) && kernels::finiteFactors(factors, 4);
}

// The four steps the fused loops take (g or f, with or without the bootstrap), worked out once.
struct FusedSteps {
    kernels::SignStep steps[4] = {fusedStep(kG, false), fusedStep(kG, true), fusedStep(kF, false), fusedStep(kF, true)};
    bool realForm = kernels::hasRealForm(steps[0]) && kernels::hasRealForm(steps[2]);
    bool finite = finiteStep(steps[0]) && finiteStep(steps[2]);
    const kernels::SignStep& of(bool g, unsigned char bootstrap) const { return steps[(g ? 0 : 2) + (bootstrap != 0)]; }
};

const FusedSteps& fusedSteps() {
    static const FusedSteps steps;
    return steps;
}

// The iterations of a later tile from the first tile's record, from op's values into res's (res may be op): one
// pass over the tile per iteration. Real values (every imaginary part +0) take the real form, which gives the
// complex kernel's bits whenever it holds and every result is finite; values whose imaginary parts are zeros of
// either sign (a difference of the sinc's real values, in discrete equality) take the form on zeros, whenever
// every result is finite. Otherwise the tile starts again from op, unchanged until the end, with the complex
// kernel.
void fusedIterations(const detail::HotLoop& loop, const Ciphertext& op, Ciphertext& res, std::uint64_t numiterG,
                     std::uint64_t numiterF) {
    const FusedSteps& steps = fusedSteps();
    const std::size_t n = op.getData().size();
    detail::SplitTile split(n);
    // From the caller's object when the run takes its values straight; res is written only at the end.
    const double* in = detail::valuesToRead(op);
    const auto result = [&res, n]() {
        res.impl().overwrite(n, 1);
        return detail::valuesToWrite(res);
    };
    const std::vector<unsigned char>& bootstraps = loop.steps();
    const std::uint64_t count = numiterG + numiterF;
    detail::InterruptPace pace(n);
    if (steps.realForm && kernels::realKernels() && split.loadReal(in)) {
        bool holds = true;
        for (std::uint64_t i = 0; i < count && holds; ++i) {
            pace.next();
            holds = kernels::signStepReal(split.re(), split.length(), steps.of(i < numiterG, bootstraps.at(i)));
        }
        if (holds && kernels::allFinite(split.re(), n)) {
            ++detail::realTiles();
            split.storeReal(result());
            return;
        }
    }
    split.reload(in);
    if (steps.finite && kernels::realKernels() && kernels::allZeros(split.im(), n)) {
        for (std::uint64_t i = 0; i < count; ++i) {
            pace.next();
            kernels::signStepZero(split.re(), split.im(), split.length(), steps.of(i < numiterG, bootstraps.at(i)));
        }
        if (kernels::allFinite(split.re(), n)) {
            ++detail::realTiles();
            split.store(result());
            return;
        }
        split.reload(in);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        pace.next();
        kernels::signStep(split.re(), split.im(), split.length(), steps.of(i < numiterG, bootstraps.at(i)));
    }
    split.store(result());
}

}  // namespace

namespace detail {

const kernels::SignStep& signStepOf(bool g, bool bootstrap) { return fusedSteps().of(g, bootstrap ? 1 : 0); }

bool finiteSignSteps() { return fusedSteps().finite; }

}  // namespace detail

namespace {

void requireSignLevels(const HomEvaluator& eval, const char* tag) {
    detail::requireBootstrapReady(eval, tag);
    detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 3, tag, " is nedded.");
}

// The operation sequences, each after its checks.

void signSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t numiterG,
                  std::uint64_t numiterF) {
    // The loop's working value x starts as a copy of op, with op's fields.
    detail::HotLoop loop("sign", {numiterG, numiterF}, {&op});
    if (loop.fused()) {
        // No working copy: the kernel reads op and writes res, which then takes the fields x would end with.
        fusedIterations(loop, op, res, numiterG, numiterF);
        loop.finish({&res});
        return;
    }
    detail::loadStraight();
    Ciphertext x(op);
    SignScratch scratch(eval);
    bool inOrder = true;
    for (std::uint64_t i = 0; i < numiterG; ++i) {
        checkInterrupt();
        loop.note(signIteration(eval, x, scratch, kG, inOrder));
    }
    for (std::uint64_t i = 0; i < numiterF; ++i) {
        checkInterrupt();
        loop.note(signIteration(eval, x, scratch, kF, inOrder));
    }
    if (!inOrder) loop.unfusable();
    loop.finish({&x});
    // x is dead from here: moving hands over every field a copy-assignment would, without the copy.
    res = std::move(x);
}

void compareSequence(const HomEvaluator& eval, const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res,
                     std::uint64_t numiterG, std::uint64_t numiterF) {
    // sub reads both operands before it writes res, so res may be op1 or op2.
    eval.sub(op1, op2, res);
    approxSign(eval, res, res, numiterG, numiterF);
    detail::bootstrapIfBelow(eval, res, 1);
    eval.add(res, detail::constant(1.0), res);
    eval.mult(res, detail::constant(0.5), res);
}

void minMaxSequence(const HomEvaluator& eval, const Ciphertext& op1, const Ciphertext& op2, Ciphertext& min,
                    Ciphertext& max, std::uint64_t numiterG, std::uint64_t numiterF) {
    Ciphertext c = detail::overwrittenTemporary(eval);
    approxCompare(eval, op1, op2, c, numiterG, numiterF);
    Ciphertext d = detail::overwrittenTemporary(eval);
    eval.sub(op1, op2, d);
    detail::bootstrapIfBelow(eval, c, 1);
    detail::bootstrapIfBelow(eval, d, 1);
    eval.mult(d, c, d);
    detail::bootstrapIfBelow(eval, d, 1);
    // Both results go into the temporaries first (max into c, which is no longer needed) and reach the
    // outputs only when op1 and op2 have been read for the last time, so min or max may alias op1 or op2.
    // When min and max are one object it ends up holding min, as when max is written first.
    eval.add(op2, d, c);
    eval.sub(op1, d, d);
    max = std::move(c);
    min = std::move(d);
}

}  // namespace

// Each runs tile by tile (Tiles.hpp): elementwise, with levels alone deciding where to bootstrap. Every sequence
// writes its outputs before it reads them.

void approxSign(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t numiterG,
                std::uint64_t numiterF) {
    const Insight::Scope scope("sign", {op}, {res}, {static_cast<double>(numiterG), static_cast<double>(numiterF)});
    requireSignLevels(eval, "[approxSign]");
    detail::runTiled(
        eval, {&op}, {&res}, detail::kTileSlots,
        [&](const auto& in, const auto& out) { signSequence(eval, *in[0], *out[0], numiterG, numiterF); },
        detail::OutputValues::Overwritten, detail::TileValues::Straight);
}

void approxCompare(const HomEvaluator& eval, const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res,
                   std::uint64_t numiterG, std::uint64_t numiterF) {
    const Insight::Scope scope("compare", {op1, op2}, {res},
                               {static_cast<double>(numiterG), static_cast<double>(numiterF)});
    requireSignLevels(eval, "[approxCompare]");
    detail::runTiled(
        eval, {&op1, &op2}, {&res}, detail::kTileSlots,
        [&](const auto& in, const auto& out) { compareSequence(eval, *in[0], *in[1], *out[0], numiterG, numiterF); },
        detail::OutputValues::Overwritten);
}

void approxMinMax(const HomEvaluator& eval, const Ciphertext& op1, const Ciphertext& op2, Ciphertext& min,
                  Ciphertext& max, std::uint64_t numiterG, std::uint64_t numiterF) {
    const Insight::Scope scope("min_max", {op1, op2}, {min, max},
                               {static_cast<double>(numiterG), static_cast<double>(numiterF)});
    requireSignLevels(eval, "[approxMinMax]");
    detail::runTiled(
        eval, {&op1, &op2}, {&min, &max}, detail::kTileSlots,
        [&](const auto& in, const auto& out) {
            minMaxSequence(eval, *in[0], *in[1], *out[0], *out[1], numiterG, numiterF);
        },
        detail::OutputValues::Overwritten);
}

}  // namespace Qelta::Math
