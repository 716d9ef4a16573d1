// levelDown, levelDownOne, tensor and relinearize. Their device rules differ on purpose.
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Insight.hpp"
#include "eval/Checks.hpp"
#include "eval/Kernels.hpp"
#include "eval/Layout.hpp"

#include <stdexcept>

namespace Qelta {

namespace {

// res's values become op's, in op's layout; res's storage is reused, and in place there is nothing to do.
template <class P, class R>
void copyValues(const P& op, R& res) {
    res.impl().copyValuesFrom(op.impl());
}

}  // namespace

// The device of res stays as it was.
void HomEvaluator::levelDown(const Ciphertext& op, std::uint64_t targetLevel, Ciphertext& res) const {
    const Insight::Call call(*this, "level_down", {op, Insight::Ref::integer(targetLevel)}, {res});
    if (op.getLevel() < targetLevel)
        throw std::logic_error("[level down] target level is greater than level of Ciphertext.");
    const detail::Meta m = detail::metaOf(op);
    copyValues(op, res);
    detail::setBookkeeping(res, targetLevel, m.logSlots, m.rescaleCounter);
}

void HomEvaluator::levelDownOne(const Ciphertext& op, Ciphertext& res) const {
    const Insight::Call call(*this, "level_down_one", {op}, {res});
    if (op.getLevel() == 0) throw std::logic_error("[level down] Level of Ciphertext is zero.");
    const detail::Meta m = detail::metaOf(op);
    copyValues(op, res);
    detail::setBookkeeping(res, m.level - 1, m.logSlots, m.rescaleCounter);
    res.toDevice(m.device);
}

// The rescale counters need not agree; the device check comes after res is written.
void HomEvaluator::tensor(const Ciphertext& op1, const Ciphertext& op2, Iphertext& res) const {
    const Insight::Call call(*this, "tensor", {op1, op2}, {res});
    if (op1.getLevel() != op2.getLevel()) throw std::logic_error("[Tensor] different level");
    if (op1.getLevel() == 0) throw std::invalid_argument("[Tensor] The level of ciphertext is zero");
    if (op1.getLogSlots() != op2.getLogSlots())
        throw std::invalid_argument("[Tensor] LogSlots of two ciphertext should be the same");
    const detail::Meta m1 = detail::metaOf(op1);
    const detail::Meta m2 = detail::metaOf(op2);
    detail::binaryInto(kernels::mult, detail::spanOf(op1.impl()), detail::spanOf(op2.impl()), res.impl());
    detail::setBookkeeping(res, m1.level, m1.logSlots,
                           detail::addCounters(detail::addCounters(m1.rescaleCounter, m2.rescaleCounter), 1));
    detail::checkDevices(res, m1.device, m2.device);
}

void HomEvaluator::relinearize(const Iphertext& op, Ciphertext& res) const {
    const Insight::Call call(*this, "relinearize", {op}, {res});
    const KeyPack& pack = getKeyPack();
    pack.loadMultKey();
    if (!pack.isMultKeyLoaded()) throw std::logic_error("[Relinearize] no multiplication key");
    const detail::Meta m = detail::metaOf(op);
    copyValues(op, res);
    detail::copyMetadata(res, m);
}

}  // namespace Qelta
