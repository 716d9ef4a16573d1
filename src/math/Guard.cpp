/*
 * Checks context and level preconditions, refreshes a ciphertext that has run low, and turns plain
 * doubles into the factors and counts the approximations use. The require functions only read and
 * throw, whereas bootstrapIfBelow changes its operand and returns the choice, which callers can
 * record for later tiles.
 */
#include "math/Guard.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Qelta::Math::detail {

void requireBootstrapReady(const HomEvaluator& eval, const char* tag) {
    if (!eval.getContext()->isBootstrapReady())
        throw std::invalid_argument(std::string(tag) + " Parameter should be bootstrappable.");
}

void requireEncryptionLevel(const HomEvaluator& eval, std::uint64_t bound, const char* tag, const char* closing) {
    if (eval.getContext()->getEncryptionLevel() < bound)
        throw std::invalid_argument(std::string(tag) + " The encryption level >= " + std::to_string(bound) + closing);
}

void requireInputLevel(const Ciphertext& op, std::uint64_t bound, const char* tag, const char* closing) {
    if (op.getLevel() < bound)
        throw std::invalid_argument(std::string(tag) + " The input ciphertext level >= " + std::to_string(bound) +
                                    closing);
}

bool bootstrapIfBelow(const HomEvaluator& eval, Ciphertext& x, std::uint64_t k) {
    // At exactly the minimum plus k nothing happens: with a minimum of 3 and k = 1, level 4 passes
    // and level 3 is bootstrapped.
    if (x.getLevel() >= eval.minLevelForBootstrap() + k) return false;
    eval.bootstrap(x, x, false);
    return true;
}

kernels::RealFactor realFactor(double c) {
    const double X = std::round(c);  // halves away from zero, as the evaluator rounds
    if (std::isfinite(c) && std::fabs(c - X) <= 1e-8) {
        const double absX = std::fabs(X);
        // So -1.0 gives {false, 1, true}, a bare negation, while -0.5 falls through and keeps its
        // sign inside the factor.
        return {absX != 1.0, absX, X < 0};
    }
    return {true, c, false};
}

}  // namespace Qelta::Math::detail

namespace Qelta::Math::detail {

std::uint64_t newtonThreshold(const HomEvaluator& eval) {
    const Context& context = eval.getContext();
    return context->getParameterName() == "FVa" ? 15 : context->getEncryptionLevel();
}

std::uint64_t ceilInverseCount(double init) {
    // An init of 0.3 gives 4; an init of +0 gives infinity, which saturates below.
    const double k = std::ceil(1.0 / init);
    if (!(k >= 0.0)) return 0;  // NaN too
    // The largest count has no exact double, so the bound is 2^64 itself.
    if (k >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(k);
}

}  // namespace Qelta::Math::detail
