// bootstrap (real, complex and two-output forms), bootstrapExtended and the key demands they share.
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Insight.hpp"
#include "eval/Checks.hpp"
#include "eval/Kernels.hpp"
#include "eval/Layout.hpp"

#include <set>
#include <stdexcept>
#include <string>

namespace Qelta {

namespace {

// One rotation key of the bootstrapping transform: its left index, asked of the key pack as the right
// rotation by numFullSlots - leftIndex when `right` is set (the first step of every later stage).
struct KeyDemand {
    std::uint64_t leftIndex;
    bool right;
};

// The homomorphic DFT of A = logDimension - 1 bits runs in E stages of n bits each (the first A mod E
// stages one bit wider). Stage 0 needs baby and giant steps of its stride; every later stage first the
// right rotation by the previous stride, then its own baby and giant steps. An index is demanded once.
std::vector<KeyDemand> keyDemands(std::uint64_t logDimension) {
    const std::uint64_t bits = logDimension - 1;
    const std::uint64_t slots = std::uint64_t{1} << bits;
    const std::uint64_t stages = bits < 3 ? 1 : bits < 6 ? 2 : 3;
    std::vector<KeyDemand> demands;
    std::set<std::uint64_t> demanded{0};
    auto left = [&](std::uint64_t x) {
        if (demanded.insert(x).second) demands.push_back({x, false});
    };
    auto steps = [&](std::uint64_t stride, std::uint64_t baby, std::uint64_t giant) {
        for (std::uint64_t k = 1; k < baby; ++k) left(k * stride);
        for (std::uint64_t k = 1; k < giant; ++k) left(k * baby * stride);
    };
    std::uint64_t stride = slots;
    for (std::uint64_t g = 0; g < stages; ++g) {
        const std::uint64_t n = bits / stages + (g < bits % stages ? 1 : 0);
        const std::uint64_t o = std::uint64_t{1} << n;
        stride /= o;
        if (g == 0) {
            if (o <= 4)
                steps(stride, o, 1);
            else
                steps(stride, std::uint64_t{1} << (n / 2), o / (std::uint64_t{1} << (n / 2)));
            continue;
        }
        const std::uint64_t previous = o * stride;
        if (demanded.insert(slots - previous).second) demands.push_back({slots - previous, true});
        if (o <= 2)
            steps(stride, 2 * o - 1, 1);
        else
            steps(stride, std::uint64_t{1} << ((n + 1) / 2), 2 * o / (std::uint64_t{1} << ((n + 1) / 2)));
    }
    return demands;
}

[[noreturn]] void throwNoBootstrapKey(std::uint64_t leftIndex) {
    throw std::invalid_argument("[bootstrap] no left rotation key for index " + std::to_string(leftIndex));
}

// The multiplication key, then every rotation key of the transform in order; `held` records a complete pass.
// After one, an observer is still told of every key each bootstrap needs, without the lookups.
void checkBootstrapKeys(const HomEvaluator& eval, bool& held) {
    if (held) {
        if (Insight::observing()) {
            Insight::keyFetched(Insight::KeyKind::Multiplication, 0, true);
            for (const KeyDemand& d : keyDemands(eval.getContext()->getLogDimension()))
                Insight::keyFetched(Insight::KeyKind::Rotation, d.leftIndex, true);
        }
        return;
    }
    const KeyPack& pack = eval.getKeyPack();
    pack.loadMultKey();
    if (!pack.isMultKeyLoaded()) throw std::logic_error("[bootstrap] no multiplication key");
    const std::uint64_t slots = eval.getContext()->getNumFullSlots();
    for (const KeyDemand& d : keyDemands(eval.getContext()->getLogDimension())) {
        if (d.right) {
            pack.loadRightRotKey(slots - d.leftIndex);
            if (!pack.isRightRotKeyLoaded(slots - d.leftIndex)) throwNoBootstrapKey(d.leftIndex);
        } else {
            pack.loadLeftRotKey(d.leftIndex);
            if (!pack.isLeftRotKeyLoaded(d.leftIndex)) throwNoBootstrapKey(d.leftIndex);
        }
    }
    held = true;
}

// Checks 1 and 2 of every form. A single slot needs no bootstrapping constants.
void checkBootstrappable(const HomEvaluator& eval, const Ciphertext& op) {
    const Context& context = eval.getContext();
    if (!context->isBootstrappableParameter()) throw std::invalid_argument("The Parameter does not support bootstrap");
    if (op.getLogSlots() != 0 && !context->isBootstrapReady())
        throw std::invalid_argument("Bootstrapping constants do not exist.");
}

void checkBootstrapLevel(const HomEvaluator& eval, const Ciphertext& op) {
    if (op.getLevel() < eval.minLevelForBootstrap())
        throw std::logic_error(
            "[bootstrap] Level of ciphertext should be >= " + std::to_string(eval.minLevelForBootstrap()) + ".");
}

// Values (unchanged, or the real parts), the restored level and op's other bookkeeping; the keys are
// checked only then, so a missing key leaves res already bootstrapped.
void bootstrapCore(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, bool isComplex, bool& keysHeld) {
    const detail::Meta m = detail::metaOf(op);
    const std::uint64_t level = eval.levelAfterBootstrap(op);
    if (isComplex) {
        res.impl().copyValuesFrom(op.impl());
    } else {
        const std::size_t n = op.impl().values.size();
        const double* in = kernels::parts(op.impl().values);
        kernels::realPart(in, kernels::parts(res.impl().overwrite(n, op.impl().replicas)), n);
    }
    detail::copyMetadata(res, {level, m.logSlots, m.rescaleCounter, m.device});
    checkBootstrapKeys(eval, keysHeld);
}

}  // namespace

void HomEvaluator::bootstrap(const Ciphertext& op, Ciphertext& res, bool isComplex) const {
    const Insight::Call call(*this, "bootstrap", {op}, {res}, isComplex ? "complex" : "real");
    checkBootstrappable(*this, op);
    checkBootstrapLevel(*this, op);
    bootstrapCore(*this, op, res, isComplex, impl_->bootstrapKeysHeld());
}

// The complex core runs into a temporary, so the keys are checked before either result is written; the
// temporary's values are op's, and the split reads each slot of op before writing it to res1 and res2.
void HomEvaluator::bootstrap(const Ciphertext& op, Ciphertext& res1, Ciphertext& res2) const {
    const Insight::Call call(*this, "bootstrap", {op}, {res1, res2}, "two_outputs");
    checkBootstrappable(*this, op);
    checkBootstrapLevel(*this, op);
    checkBootstrapKeys(*this, impl_->bootstrapKeysHeld());
    const detail::Meta m = detail::metaOf(op);
    const detail::Meta after{levelAfterBootstrap(op), m.logSlots, m.rescaleCounter, m.device};
    // In op's layout. op may be res1 or res2, whose buffer then stays as it is.
    const std::size_t n = op.impl().values.size();
    const std::size_t replicas = op.impl().replicas;
    double* re = kernels::parts(res1.impl().overwrite(n, replicas));
    double* im = kernels::parts(res2.impl().overwrite(n, replicas));
    kernels::splitParts(kernels::parts(op.impl().values), re, im, n);
    detail::copyMetadata(res1, after);
    detail::copyMetadata(res2, after);
}

// res2 = iMult(op2), res1 = add(op1, res2), bootstrap(res1, res1, res2). add's checks are made before
// anything is written; when res2 is op1, which the sequence would overwrite before reading it, op1 is
// copied first, so every aliasing gives what separate objects give.
void HomEvaluator::bootstrap(const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res1, Ciphertext& res2) const {
    const Insight::Call call(*this, "bootstrap", {op1, op2}, {res1, res2}, "two_inputs");
    detail::checkOperands(op1, op2);
    detail::checkSameLogSlots(op1.impl().valueCount() == op2.impl().valueCount());
    if (&res2 == &op1) {
        const Ciphertext first(op1);
        bootstrap(first, op2, res1, res2);
        return;
    }
    iMult(op2, res2);
    add(op1, res2, res1);
    bootstrap(res1, res1, res2);
}

void HomEvaluator::bootstrapExtended(const Ciphertext& op, Ciphertext& res, bool isComplex) const {
    const Insight::Call call(*this, "bootstrap_extended", {op}, {res}, isComplex ? "extended_complex" : "extended");
    checkBootstrappable(*this, op);
    if (op.getLevel() < minLevelForBootstrapExtended())
        throw std::logic_error("[bootstrapExtended] Level of ciphertext should be >= " +
                               std::to_string(minLevelForBootstrapExtended()) + ".");
    if (!getContext()->supportsExtendedBootstrap())
        throw std::invalid_argument("This parameter does not support extended bootstrap");
    bootstrapCore(*this, op, res, isComplex, impl_->bootstrapKeysHeld());
}

// FVa restores one level more for a single slot, when its encryption level allows.
std::uint64_t HomEvaluator::levelAfterBootstrap(const Ciphertext& op) const {
    const Context& context = getContext();
    if (context->getPreset() == ParameterPreset::FVa)
        return op.getLogSlots() == 0 && context->getEncryptionLevel() > 16 ? 17 : 16;
    return context->getEncryptionLevel();
}

}  // namespace Qelta
