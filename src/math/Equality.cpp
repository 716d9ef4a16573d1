// Equality of integer slots through sinc(z) = sin(pi z) / (pi z) and the sign.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Qelta/Approx.hpp"
#include "Qelta/Insight.hpp"
#include "eval/Kernels.hpp"
#include "math/Guard.hpp"

namespace Qelta::Math {

namespace {

constexpr double kPi = 3.141592653589793;
// The Taylor polynomials of sin(x) / x and cos(x): t factor + shift, times t, plus 1.
constexpr double kSinFactor = 0.008333333333333333, kSinShift = -0.16666666666666666;
constexpr double kCosFactor = 0.041666666666666664, kCosShift = -0.5;

// s and c are real, so they travel as s + i c through one complex bootstrap and are separated again
// with the conjugate: (s - i c) + (s + i c) = 2s and i((s - i c) - (s + i c)) = 2c.
void refreshTogether(const HomEvaluator& eval, Ciphertext& s, Ciphertext& c, Ciphertext& t) {
    using detail::constant;
    eval.iMult(c, t);
    eval.add(t, s, t);
    eval.bootstrap(t, t, true);
    eval.conjugate(t, c);
    eval.add(c, t, s);
    eval.sub(c, t, c);
    eval.iMult(c, c);
    eval.mult(s, constant(0.5), s);
    eval.mult(c, constant(0.5), c);
}

// The start and the double-angle steps of a later tile from the first tile's record, in one pass over the tile: s's
// values, and c's fields only.
void fusedSinc(const detail::HotLoop& loop, Ciphertext& s, const Ciphertext& c) {
    const std::vector<unsigned char>& record = loop.steps();
    if (c.getData().size() != s.getData().size() || record.size() != 1 + kernels::kSincSteps)
        throw std::length_error("[approxDiscreteEqualZero] the record differs");
    // The constants' factors and whether the form on two reals may take them, once for every tile and call.
    static const kernels::SincSteps constants = [] {
        using detail::realFactor;
        return kernels::SincSteps{realFactor(kSinFactor),
                                  realFactor(kCosFactor),
                                  realFactor(0.5),
                                  realFactor(2.0),
                                  kSinShift,
                                  kCosShift,
                                  0,
                                  {}};
    }();
    static const bool finite = [] {
        const kernels::RealFactor factors[] = {constants.sinFactor, constants.cosFactor, constants.half, constants.two};
        return kernels::finiteFactors(factors, 4);
    }();
    kernels::SincSteps steps = constants;
    steps.taylorOrders = record[0];
    for (std::size_t k = 0; k < kernels::kSincSteps; ++k) steps.steps[k] = record[1 + k];
    // Real values (every imaginary part of x +0) take the form on two reals group by group, which gives the complex
    // formulas' bits whenever s and c come out finite; any other group is computed by those formulas. Only s is
    // read after the loop, so c keeps no values.
    const bool real = finite && kernels::realKernels();
    if (kernels::sincStepsInterleaved(kernels::parts(s.getData()), nullptr, s.getData().size(), steps, real) == 0 &&
        real)
        ++detail::realTiles();
}

constexpr double kScale = kPi / 64.0;  // pi / 2^6, as std::pow(2.0, 6.0) gives it

// A later tile from the first tile's records, in one pass from op's values into res's: the records of the whole
// sequence (its two level guards), and of the sinc's and the sign's loops met inside it. False when those are not the
// ones the pass follows (the sign's bookkeeping took a way its kernel does not): the tile then makes the calls.
bool fusedEquality(const detail::HotLoop& whole, const Ciphertext& op, Ciphertext& res) {
    const std::vector<unsigned char>& guards = whole.steps();
    const detail::LoopRecord* sinc = whole.nested(0);
    const detail::LoopRecord* sign = whole.nested(1);
    if (guards.size() != 2 || sinc == nullptr || sign == nullptr || whole.nested(2) != nullptr) return false;
    if (std::strcmp(sinc->kind, "sinc") != 0 || !sinc->complete || !sinc->fusable ||
        sinc->steps.size() != 1 + kernels::kSincSteps)
        return false;
    const std::vector<std::uint64_t> signCounts{1, 2};
    if (std::strcmp(sign->kind, "sign") != 0 || !sign->complete || !sign->fusable || sign->counts != signCounts ||
        sign->steps.size() != kernels::kEqualitySignSteps)
        return false;
    // The constants' factors and whether the forms on zeros may take them, once for every tile and call.
    static const kernels::DiscreteEquality constants = [] {
        using detail::realFactor;
        kernels::DiscreteEquality p{};
        p.scale = realFactor(kScale);
        p.half = realFactor(0.5);
        p.sinc = {realFactor(kSinFactor),
                  realFactor(kCosFactor),
                  realFactor(0.5),
                  realFactor(2.0),
                  kSinShift,
                  kCosShift,
                  0,
                  {}};
        return p;
    }();
    static const bool finite = [] {
        const kernels::RealFactor factors[] = {constants.scale,          constants.half,      constants.sinc.sinFactor,
                                               constants.sinc.cosFactor, constants.sinc.half, constants.sinc.two};
        // The real parts alone give the result (r, +0) only through a product by a positive half.
        return kernels::finiteFactors(factors, 6) && detail::finiteSignSteps() && !constants.half.negated &&
               !std::signbit(constants.half.factor);
    }();
    kernels::DiscreteEquality p = constants;
    p.headBootstrap = guards[0] != 0;
    p.tailBootstrap = guards[1] != 0;
    p.sinc.taylorOrders = sinc->steps[0];
    for (std::size_t k = 0; k < kernels::kSincSteps; ++k) p.sinc.steps[k] = sinc->steps[1 + k];
    for (std::size_t i = 0; i < kernels::kEqualitySignSteps; ++i)
        p.sign[i] = detail::signStepOf(i < 1, sign->steps[i] != 0);
    const std::size_t n = op.getData().size();
    detail::InterruptPace pace(n);
    pace.next(1 + kernels::kEqualitySignSteps);
    // Straight from the caller's object into the result's place when the run takes its values so; else op's own
    // values, which may be res's.
    const double* in = detail::valuesToRead(op);
    res.impl().overwrite(n, 1);
    const bool real = finite && kernels::realKernels();
    if (kernels::discreteEqualityInterleaved(in, detail::valuesToWrite(res), n, p, real) == 0 && real)
        ++detail::realTiles();
    return true;
}

// approxDiscreteEqualZero after its checks.
void equalZeroSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res) {
    using detail::constant;
    // On a later tile the whole sequence is one fused pass.
    detail::HotLoop whole("discrete equality", {}, {&op});
    if (whole.fused() && fusedEquality(whole, op, res)) {
        whole.finish({&res});
        return;
    }
    detail::loadStraight();
    // The scaled input x = op * pi / 64 is needed only to form t = x^2, so it lives in s until then.
    // Each is written before it is read (t only by the evaluator's calls), so none needs zeros first.
    Ciphertext s = detail::overwrittenTemporary(eval);
    Ciphertext c = detail::overwrittenTemporary(eval);
    Ciphertext t = detail::overwrittenTemporary(eval);
    Ciphertext& x = s;

    eval.mult(op, constant(kScale), x);
    whole.note(detail::bootstrapIfBelow(eval, x, 4) ? 1 : 0);
    detail::HotLoop loop("sinc", {}, {&s, &c});
    if (loop.fused()) {
        fusedSinc(loop, s, c);
    } else {
        // `bit` when the product of a and b takes a first (the lower level comes first).
        const auto inOrder = [](const Ciphertext& a, const Ciphertext& b, unsigned char bit) {
            return static_cast<unsigned char>(a.getLevel() <= b.getLevel() ? bit : 0);
        };
        eval.mult(x, x, t);
        // Taylor polynomials of sin(x) / x and cos(x) in t = x^2.
        unsigned char taylor = 0;
        eval.mult(t, constant(kSinFactor), s);
        eval.add(s, constant(kSinShift), s);
        taylor |= inOrder(s, t, 1);
        eval.mult(s, t, s);
        eval.add(s, constant(1.0), s);
        eval.mult(t, constant(kCosFactor), c);
        eval.add(c, constant(kCosShift), c);
        taylor |= inOrder(c, t, 2);
        eval.mult(c, t, c);
        eval.add(c, constant(1.0), c);
        loop.note(taylor);

        // Six double-angle steps take the argument from pi z / 64 to pi z.
        for (std::size_t step = 0; step < kernels::kSincSteps; ++step) {
            unsigned char bits = 0;
            if (s.getLevel() < eval.minLevelForBootstrap() + 1) {
                refreshTogether(eval, s, c, t);
                bits |= kernels::kSincRefresh;
            }
            bits |= inOrder(s, c, kernels::kSincInOrder);
            eval.mult(s, c, s);
            eval.square(c, c);
            eval.mult(c, constant(2.0), c);
            eval.add(c, constant(-1.0), c);
            loop.note(bits);
        }
    }
    loop.finish({&s, &c});

    eval.sub(s, constant(0.5), s);
    approxSign(eval, s, s, 1, 2);
    eval.add(s, constant(1.0), s);
    whole.note(detail::bootstrapIfBelow(eval, s, 1) ? 1 : 0);
    eval.mult(s, constant(0.5), s);
    res = std::move(s);
    whole.finish({&res});
}

}  // namespace

// Both run tile by tile (Tiles.hpp).

void approxDiscreteEqualZero(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res) {
    const Insight::Scope scope("discrete_equal_zero", {op}, {res});
    const char* tag = "[approxDiscreteEqualZero]";
    detail::requireBootstrapReady(eval, tag);
    detail::requireInputLevel(op, eval.minLevelForBootstrap() + 1, tag, "is needed.");
    detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 4, tag, " is nedded.");
    detail::runTiled(
        eval, {&op}, {&res}, detail::kTileSlots,
        [&](const auto& in, const auto& out) { equalZeroSequence(eval, *in[0], *out[0]); },
        detail::OutputValues::Overwritten, detail::TileValues::Straight);
}

void approxDiscreteEqual(const HomEvaluator& eval, const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res) {
    const Insight::Scope scope("discrete_equal", {op1, op2}, {res});
    const char* tag = "[approxDiscreteEqual]";
    detail::requireBootstrapReady(eval, tag);
    const std::uint64_t inputBound = eval.minLevelForBootstrap() + 1;
    if (std::min(op1.getLevel(), op2.getLevel()) < inputBound)
        throw std::invalid_argument("[approxDiscreteEqual] min(op1.level, op2.level) >= " + std::to_string(inputBound) +
                                    "is needed.");
    detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 6, tag, " is needed.");
    detail::runTiled(
        eval, {&op1, &op2}, {&res}, detail::kTileSlots,
        [&](const auto& in, const auto& out) {
            eval.sub(*in[0], *in[1], *out[0]);
            approxDiscreteEqualZero(eval, *out[0], *out[0]);
        },
        detail::OutputValues::Overwritten);
}

}  // namespace Qelta::Math
