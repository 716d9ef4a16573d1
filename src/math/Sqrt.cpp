// Square root (Wilkes' coupled iteration), inverse square root and inverse eighth root (Newton iterations from a
// fixed start) of positive real slots.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "Qelta/Approx.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Interrupt.hpp"
#include "eval/Kernels.hpp"
#include "math/Guard.hpp"

namespace Qelta::Math {

namespace {
using detail::constant;

// s := factor·x, the one input-dependent term of a Newton step, formed once: from an extended bootstrap of op
// when op is below the threshold, else from op itself. It is never refreshed.
void newtonInput(const HomEvaluator& eval, const Ciphertext& op, double factor, Ciphertext& s) {
    if (op.getLevel() < detail::newtonThreshold(eval)) {
        eval.bootstrapExtended(op, s, false);
        eval.mult(s, constant(factor), s);
    } else {
        eval.mult(op, constant(factor), s);
    }
}

// The iterations of a later tile from the first tile's record (bits of each step: the bootstraps of a and c,
// then which operand of each product came first), one pass over the tile per iteration.
constexpr unsigned char kBootA = 1, kBootC = 2, kAFirst = 4, kCFirst = 8;

// The real forms run a few steps at a time in registers, asking between them whether to stop.
constexpr std::size_t kStepsPerPass = 32;

void fusedSqrtIterations(const detail::HotLoop& loop, Ciphertext& a, Ciphertext& c, std::uint64_t numIter) {
    if (a.getData().size() != c.getData().size()) throw std::length_error("[approxSqrt] working values differ");
    const kernels::RealFactor half = detail::realFactor(0.5), quarter = detail::realFactor(0.25);
    const auto stepOf = [&](std::uint64_t i) {
        const unsigned char bits = loop.steps().at(i);
        return kernels::SqrtStep{
            (bits & kBootA) != 0, (bits & kBootC) != 0, (bits & kAFirst) != 0, (bits & kCFirst) != 0, half, quarter};
    };
    detail::SplitTile sa(a, detail::SplitTile::Empty{}), sc(c, detail::SplitTile::Empty{});
    // Real values (every imaginary part of a and c +0) take the real form, which gives the complex kernel's bits
    // whenever a and c end finite; otherwise the tile starts again from a and c, which are still as they were.
    if (kernels::realKernels() && sa.loadReal(a) && sc.loadReal(c)) {
        std::fill(sa.im(), sa.im() + sa.length(), 0.0);
        std::fill(sc.im(), sc.im() + sc.length(), 0.0);
        kernels::SqrtStep steps[kStepsPerPass];
        for (std::uint64_t done = 0; done < numIter;) {
            checkInterrupt();
            std::size_t count = 0;
            for (; done < numIter && count < kStepsPerPass; ++done) steps[count++] = stepOf(done);
            kernels::sqrtStepsReal(sa.re(), sa.im(), sc.re(), sc.im(), sa.length(), steps, count);
        }
        const std::size_t n = a.getData().size();
        if (kernels::allFinite(sa.re(), n) && kernels::allFinite(sc.re(), n)) {
            ++detail::realTiles();
            sa.store(a);
            sc.store(c);
            return;
        }
    }
    sa.reload(a);
    sc.reload(c);
    for (std::uint64_t i = 0; i < numIter; ++i) {
        checkInterrupt();
        kernels::sqrtStep(sa.re(), sa.im(), sc.re(), sc.im(), sa.length(), stepOf(i));
    }
    sa.store(a);
    sc.store(c);
}

// approxSqrt after its checks.
void sqrtSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t numIter) {
    Ciphertext c = detail::temporary(eval);
    Ciphertext w = detail::temporary(eval);
    res = op;
    eval.sub(op, constant(1.0), c);  // op is still intact when res is op
    // a <- a(1 - c/2), c <- c²(c - 3)/4 from a = x, c = x - 1.
    detail::HotLoop loop("sqrt", {numIter}, {&res, &c});
    if (loop.fused()) {
        fusedSqrtIterations(loop, res, c, numIter);
    } else {
        for (std::uint64_t i = 0; i < numIter; ++i) {
            checkInterrupt();
            unsigned char bits = 0;
            if (detail::bootstrapIfBelow(eval, res, 2)) bits |= kBootA;
            if (detail::bootstrapIfBelow(eval, c, 2)) bits |= kBootC;
            eval.mult(c, constant(0.5), w);
            eval.negate(w, w);
            eval.add(w, constant(1.0), w);
            if (res.getLevel() <= w.getLevel()) bits |= kAFirst;  // the lower level comes first
            eval.mult(res, w, res);
            eval.sub(c, constant(3.0), w);
            eval.mult(w, constant(0.25), w);
            eval.square(c, c);
            if (c.getLevel() <= w.getLevel()) bits |= kCFirst;
            eval.mult(c, w, c);
            loop.note(bits);
        }
    }
    loop.finish({&res, &c});
}
}  // namespace

void approxSqrt(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t numIter) {
    const Insight::Scope scope("sqrt", {op}, {res}, {static_cast<double>(numIter)});
    const char* tag = "[approxSqrt]";
    detail::requireBootstrapReady(eval, tag);
    if (numIter == 0) throw std::invalid_argument("Iterations must be positive.");
    detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 2, tag,
                                   " is needed for bootstrappbale parameter.");
    detail::runTiled(eval, {&op}, {&res}, detail::kTileSlots,
                     [&](const auto& in, const auto& out) { sqrtSequence(eval, *in[0], *out[0], numIter); });
}

namespace {
// The Newton steps 1 .. numIter - 1 of an inverse root on a later tile, from the first tile's record (bit 3 of a
// step: y was bootstrapped; bits 0-2: the orders of its products), one pass over the tile per step.
constexpr unsigned char kBootY = 8;

void fusedRootSteps(const detail::HotLoop& loop, const Ciphertext& s, Ciphertext& y, std::uint64_t numIter, bool eighth,
                    double factor) {
    if (s.getData().size() != y.getData().size()) throw std::length_error("[approxSqrt] working values differ");
    const kernels::RealFactor f = detail::realFactor(factor);
    const auto stepOf = [&](std::uint64_t i) {
        const unsigned char bits = loop.steps().at(i - 1);
        return kernels::RootStep{eighth, (bits & kBootY) != 0, static_cast<unsigned char>(bits & 7), f};
    };
    detail::SplitTile ss(s, detail::SplitTile::Empty{}), sy(y, detail::SplitTile::Empty{});
    // Real values (every imaginary part of s and y +0) take the real form, which gives the complex kernel's bits
    // whenever every result is finite; otherwise the tile starts again from s and y, which are still as they were.
    if (kernels::realKernels() && std::isfinite(f.factor) && ss.loadReal(s) && sy.loadReal(y)) {
        std::fill(sy.im(), sy.im() + sy.length(), 0.0);
        // y's imaginary parts stay +0 with the roots' own factors, which leaves the real parts alone to compute.
        const bool plusZero = kernels::plusZeroFactor(f);
        kernels::RootStep steps[kStepsPerPass];
        for (std::uint64_t done = 1; done < numIter;) {
            checkInterrupt();
            std::size_t count = 0;
            for (; done < numIter && count < kStepsPerPass; ++done) steps[count++] = stepOf(done);
            if (plusZero)
                kernels::rootStepsPlusZero(ss.re(), sy.re(), ss.length(), steps, count);
            else
                kernels::rootStepsReal(ss.re(), sy.re(), sy.im(), ss.length(), steps, count);
        }
        if (kernels::allFinite(sy.re(), y.getData().size())) {
            ++detail::realTiles();
            sy.store(y);
            return;
        }
    }
    ss.reload(s);
    sy.reload(y);
    for (std::uint64_t i = 1; i < numIter; ++i) {
        checkInterrupt();
        kernels::rootStep(ss.re(), ss.im(), sy.re(), sy.im(), ss.length(), stepOf(i));
    }
    sy.store(y);
}

// approxSqrtInverseNewton after its check.
void sqrtInverseSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                         std::uint64_t numIter) {
    // Each written by its first use but y, which is the result (zeros) when there is no step.
    Ciphertext s = detail::overwrittenTemporary(eval);
    Ciphertext y = detail::temporary(eval);
    Ciphertext tmp = detail::overwrittenTemporary(eval);
    Ciphertext u = detail::overwrittenTemporary(eval);
    newtonInput(eval, op, -0.5, s);  // s = -x/2
    // y <- s·y³ + 1.5·y; the first step from the constant y0 = init.
    if (numIter > 0) {
        checkInterrupt();
        eval.mult(s, constant(init * init * init), tmp);
        eval.add(tmp, constant(1.5 * init), y);
    }
    detail::HotLoop loop("sqrt inverse", {numIter}, {&s, &y});
    if (loop.fused()) {
        fusedRootSteps(loop, s, y, numIter, false, 1.5);
    } else {
        for (std::uint64_t i = 1; i < numIter; ++i) {
            checkInterrupt();
            unsigned char bits = detail::bootstrapIfBelow(eval, y, 2) ? kBootY : 0;
            if (s.getLevel() <= y.getLevel()) bits |= 1;  // the lower level comes first
            eval.mult(s, y, tmp);
            eval.mult(y, y, u);
            if (tmp.getLevel() <= u.getLevel()) bits |= 2;
            eval.mult(tmp, u, tmp);
            eval.mult(y, constant(1.5), u);
            eval.add(tmp, u, y);
            loop.note(bits);
        }
    }
    loop.finish({&s, &y});
    res = std::move(y);
}
}  // namespace

void approxSqrtInverseNewton(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                             std::uint64_t numIter) {
    const Insight::Scope scope("sqrt_inverse_newton");
    detail::requireInputLevel(op, eval.minLevelForBootstrap() + 1, "[approxSqrtInverseNewton]", " is needed.");
    detail::runTiled(eval, {&op}, {&res}, detail::kTileSlots, [&](const auto& in, const auto& out) {
        sqrtInverseSequence(eval, *in[0], *out[0], init, numIter);
    });
}

void approxSqrtInverseForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                                        std::uint64_t numIter) {
    const Insight::Scope scope("sqrt_inverse", {op}, {res}, {1.0, init, static_cast<double>(numIter)});
    const char* tag = "[approxSqrtInverseForGreaterThanOne]";
    const std::uint64_t minLevel = eval.minLevelForBootstrap();
    detail::requireBootstrapReady(eval, tag);
    detail::requireInputLevel(op, minLevel + 1, tag, " is needed.");
    detail::requireEncryptionLevel(eval, minLevel + 2, tag, " is needed.");
    approxSqrtInverseNewton(eval, op, res, init, numIter);
}

namespace {
// approxSqrtInverseForLessThanOne after its checks.
void sqrtInverseLessSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                             std::uint64_t numIter) {
    Ciphertext x(op);
    detail::bootstrapIfBelow(eval, x, 1);
    // Scale by the integer k² (squared in 64-bit integers, integral: no level), so res = 1/(k·sqrt(op)); then
    // twice the real part times k/2.
    const std::uint64_t k = detail::ceilInverseCount(init);
    eval.mult(x, constant(static_cast<double>(k * k)), x);
    approxSqrtInverseNewton(eval, x, res, init, numIter);
    eval.conjugate(res, x);
    eval.add(res, x, res);
    eval.mult(res, constant(static_cast<double>(k) / 2.0), res);
}
}  // namespace

void approxSqrtInverseForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                                     std::uint64_t numIter) {
    const Insight::Scope scope("sqrt_inverse", {op}, {res}, {0.0, init, static_cast<double>(numIter)});
    const char* tag = "[approxSqrtInverseForLessThanOne]";
    detail::requireBootstrapReady(eval, tag);
    detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 2, tag, " is needed.");
    detail::runTiled(eval, {&op}, {&res}, detail::kTileSlots, [&](const auto& in, const auto& out) {
        sqrtInverseLessSequence(eval, *in[0], *out[0], init, numIter);
    });
}

namespace {
// approx8thRootInverse after its checks.
void eighthRootSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                        std::uint64_t numIter) {
    // Each written by its first use but y, as in the inverse square root.
    Ciphertext s = detail::overwrittenTemporary(eval);
    Ciphertext y = detail::temporary(eval);
    Ciphertext e = detail::overwrittenTemporary(eval);
    Ciphertext u = detail::overwrittenTemporary(eval);
    newtonInput(eval, op, -0.125, s);  // s = -x/8
    // y <- s·y⁹ + 1.125·y; the first step from the constant y0 = init.
    if (numIter > 0) {
        checkInterrupt();
        eval.mult(s, constant(std::pow(init, 9.0)), e);
        eval.add(e, constant(init * 1.125), y);
    }
    detail::HotLoop loop("eighth root inverse", {numIter}, {&s, &y});
    if (loop.fused()) {
        fusedRootSteps(loop, s, y, numIter, true, 1.125);
    } else {
        for (std::uint64_t i = 1; i < numIter; ++i) {
            checkInterrupt();
            unsigned char bits = detail::bootstrapIfBelow(eval, y, 4) ? kBootY : 0;
            eval.square(y, u);
            eval.square(u, u);                            // y⁴
            if (s.getLevel() <= u.getLevel()) bits |= 1;  // the lower level comes first
            eval.mult(s, u, e);
            if (u.getLevel() <= y.getLevel()) bits |= 2;
            eval.mult(u, y, u);  // y⁵
            if (e.getLevel() <= u.getLevel()) bits |= 4;
            eval.mult(e, u, e);  // -x·y⁹/8
            eval.mult(y, constant(1.125), u);
            eval.add(e, u, y);
            loop.note(bits);
        }
    }
    loop.finish({&s, &y});
    res = std::move(y);
}
}  // namespace

void approx8thRootInverse(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                          std::uint64_t numIter) {
    const Insight::Scope scope("eighth_root_inverse");
    const char* tag = "[approx8thRootInverse]";
    detail::requireBootstrapReady(eval, tag);
    detail::requireInputLevel(op, eval.minLevelForBootstrap() + 1, tag, " is needed.");
    detail::runTiled(eval, {&op}, {&res}, detail::kTileSlots, [&](const auto& in, const auto& out) {
        eighthRootSequence(eval, *in[0], *out[0], init, numIter);
    });
}

}  // namespace Qelta::Math
