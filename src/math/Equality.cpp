// Equality of integer slots through sinc(z) = sin(pi z) / (pi z) and the sign.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "Qelta/Approx.hpp"
#include "Qelta/Insight.hpp"
#include "math/Guard.hpp"

namespace Qelta::Math {

namespace {

constexpr double kPi = 3.141592653589793;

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

// approxDiscreteEqualZero after its checks.
void equalZeroSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res) {
    using detail::constant;
    // The scaled input x = op * pi / 64 is needed only to form t = x^2, so it lives in s until then.
    Ciphertext s = detail::temporary(eval);
    Ciphertext c = detail::temporary(eval);
    Ciphertext t = detail::temporary(eval);
    Ciphertext& x = s;

    eval.mult(op, constant(kPi / std::pow(2.0, 6.0)), x);
    detail::bootstrapIfBelow(eval, x, 4);
    eval.mult(x, x, t);
    // Taylor polynomials of sin(x) / x and cos(x) in t = x^2.
    eval.mult(t, constant(0.008333333333333333), s);
    eval.add(s, constant(-0.16666666666666666), s);
    eval.mult(s, t, s);
    eval.add(s, constant(1.0), s);
    eval.mult(t, constant(0.041666666666666664), c);
    eval.add(c, constant(-0.5), c);
    eval.mult(c, t, c);
    eval.add(c, constant(1.0), c);

    // Six double-angle steps take the argument from pi z / 64 to pi z.
    for (int step = 0; step < 6; ++step) {
        if (s.getLevel() < eval.minLevelForBootstrap() + 1) refreshTogether(eval, s, c, t);
        eval.mult(s, c, s);
        eval.square(c, c);
        eval.mult(c, constant(2.0), c);
        eval.add(c, constant(-1.0), c);
    }

    eval.sub(s, constant(0.5), s);
    approxSign(eval, s, s, 1, 2);
    eval.add(s, constant(1.0), s);
    detail::bootstrapIfBelow(eval, s, 1);
    eval.mult(s, constant(0.5), s);
    res = std::move(s);
}

}  // namespace

// Both run tile by tile (Tiles.hpp).

void approxDiscreteEqualZero(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res) {
    const Insight::Scope scope("discrete_equal_zero", {op}, {res});
    const char* tag = "[approxDiscreteEqualZero]";
    detail::requireBootstrapReady(eval, tag);
    detail::requireInputLevel(op, eval.minLevelForBootstrap() + 1, tag, "is needed.");
    detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 4, tag, " is nedded.");
    detail::runTiled(eval, {&op}, {&res}, detail::kTileSlots, [&](const auto& in, const auto& out) {
        equalZeroSequence(eval, *in[0], *out[0]);
    });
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
    detail::runTiled(eval, {&op1, &op2}, {&res}, detail::kTileSlots, [&](const auto& in, const auto& out) {
        eval.sub(*in[0], *in[1], *out[0]);
        approxDiscreteEqualZero(eval, *out[0], *out[0]);
    });
}

}  // namespace Qelta::Math
