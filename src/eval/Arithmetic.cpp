// negate, add, sub, mult, iMult, square, multWithoutRescale, integerMult and rescale.
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Insight.hpp"
#include "crypto/Encoding.hpp"
#include "eval/Checks.hpp"
#include "eval/Kernels.hpp"
#include "eval/Layout.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Qelta {

namespace {

namespace k = kernels;
using detail::Meta;
using detail::metaOf;
using Values = std::vector<Complex>;
using Binary = void (*)(const double*, const double*, double*, std::size_t);
using WithConstant = void (*)(const double*, double, double, double*, std::size_t);
using Unary = void (*)(const double*, double*, std::size_t);

// res = a (op) b over a's length. res may be a or b: with equal lengths the resize does nothing.
void binaryValues(Binary kernel, const Values& a, const Values& b, Values& res) {
    detail::checkValueLengths(a, b);
    const std::size_t n = a.size();
    kernel(k::parts(a), k::parts(b), k::parts(detail::resized(res, n)), n);
}

void constantValues(WithConstant kernel, const Values& a, const Complex& z, Values& res) {
    const std::size_t n = a.size();
    kernel(k::parts(a), z.real(), z.imag(), k::parts(detail::resized(res, n)), n);
}

void unaryValues(Unary kernel, const Values& a, Values& res) {
    const std::size_t n = a.size();
    kernel(k::parts(a), k::parts(detail::resized(res, n)), n);
}

// integerMult's values with n given as the double it is converted to; n = 1 is the caller's copy.
void integerValues(const Values& a, double n, bool negated, Values& res) {
    constantValues(negated ? k::multConstNegated : k::multConst, a, Complex(n, 0.0), res);
}

// The same on the stored replica of an object; the result takes its layout.
void constantOn(WithConstant kernel, const Polynomial& a, const Complex& z, Polynomial& res) {
    const std::size_t n = a.values.size();
    const double* in = k::parts(a.values);
    double* out = k::parts(res.overwrite(n, a.replicas));  // a's buffer stays when res is a
    kernel(in, z.real(), z.imag(), out, n);
}

void unaryOn(Unary kernel, const Polynomial& a, Polynomial& res) {
    const std::size_t n = a.values.size();
    const double* in = k::parts(a.values);
    double* out = k::parts(res.overwrite(n, a.replicas));
    kernel(in, out, n);
}

void integerOn(const Polynomial& a, double n, bool negated, Polynomial& res) {
    constantOn(negated ? k::multConstNegated : k::multConst, a, Complex(n, 0.0), res);
}

// A message spread as the encoder spreads it over `full` values: its own values repeated when it divides them,
// else stored out (zeros after the last copy) into `spread`.
detail::Span spreadSpan(const Message& msg, std::size_t full, const EnDecoder& encoder, Values& spread) {
    const std::size_t size = msg.size();
    if (size != 0 && full % size == 0) return {msg.getData().data(), size, full};
    encoder.spread(msg, spread);
    return detail::spanOf(spread);
}

// add / sub of two ciphertexts or two iphertexts, after their own checks: the lower level, logSlots and
// rescale counter of op1, then the device check.
template <class P>
void combine(Binary kernel, const P& op1, const P& op2, P& res) {
    const Meta m1 = metaOf(op1);
    const Meta m2 = metaOf(op2);
    detail::binaryInto(kernel, detail::spanOf(op1.impl()), detail::spanOf(op2.impl()), res.impl());
    detail::setBookkeeping(res, std::min(m1.level, m2.level), m1.logSlots, m1.rescaleCounter);
    detail::checkDevices(res, m1.device, m2.device);
}

// add / sub of a ciphertext and a plaintext: the plaintext's level plays no part.
void combinePlain(Binary kernel, const Ciphertext& op1, const Plaintext& op2, Ciphertext& res) {
    detail::checkSameLogSlots(op1.getLogSlots() == op2.getLogSlots());
    const Meta m = metaOf(op1);
    const DeviceType plainDevice = op2.getDevice();
    detail::binaryInto(kernel, detail::spanOf(op1.impl()), detail::spanOf(op2.impl()), res.impl());
    detail::setBookkeeping(res, m.level, m.logSlots, m.rescaleCounter);
    detail::checkDevices(res, m.device, plainDevice);
}

// add / sub of a ciphertext and a message spread as the encoder spreads it (into the reused buffer).
// No device check.
void combineMessage(Binary kernel, const Ciphertext& op1, const Message& op2, Ciphertext& res, const EnDecoder& encoder,
                    Values& spread, std::size_t full) {
    detail::checkSameLogSlots(!op2.isEmpty() && op1.getLogSlots() == op2.getLogSlots());
    const detail::Span message = spreadSpan(op2, full, encoder, spread);
    const Meta m = metaOf(op1);
    detail::binaryInto(kernel, detail::spanOf(op1.impl()), message, res.impl());
    detail::copyMetadata(res, m);
}

// The multiplication core on (x, y), x first: the lower level, logSlots of x, rc(x) + rc(y) + 1.
void multiplyCore(const Ciphertext& x, const Ciphertext& y, Ciphertext& res) {
    const Meta mx = metaOf(x);
    const Meta my = metaOf(y);
    detail::binaryInto(k::mult, detail::spanOf(x.impl()), detail::spanOf(y.impl()), res.impl());
    detail::setBookkeeping(res, std::min(mx.level, my.level), mx.logSlots,
                           detail::addCounters(detail::addCounters(mx.rescaleCounter, my.rescaleCounter), 1));
    detail::checkDevices(res, mx.device, my.device);
}

// multWithoutRescale's step with a plaintext, also the body of mult with a plaintext.
void multiplyPlain(const Ciphertext& op1, const Plaintext& op2, Ciphertext& res) {
    detail::checkSameLogSlots(op1.getLogSlots() == op2.getLogSlots());
    const Meta m = metaOf(op1);
    const DeviceType plainDevice = op2.getDevice();
    detail::binaryInto(k::mult, detail::spanOf(op1.impl()), detail::spanOf(op2.impl()), res.impl());
    detail::setBookkeeping(res, m.level, m.logSlots, detail::addCounters(m.rescaleCounter, 1));
    detail::checkDevices(res, m.device, plainDevice);
}

void requireNonZeroLevelForMult(const Ciphertext& op) {
    if (op.getLevel() == 0) throw std::invalid_argument("[mult] The level of ciphertext is zero");
}

void requireNonZeroLevelWithoutRescale(const Ciphertext& op) {
    if (op.getLevel() == 0) throw std::invalid_argument("[multWithoutRescale] The level of ciphertext is zero");
}

void requireEqualLevelsWithoutRescale(std::uint64_t a, std::uint64_t b) {
    if (a != b) throw std::logic_error("[multWithoutRescale] different level");
}

template <class P>
void requireEqualIphertextLevels(const P& op1, const P& op2, const char* message) {
    if (op1.getLevel() != op2.getLevel()) throw std::logic_error(message);
}

}  // namespace

// ---- negate -------------------------------------------------------------------------------------------------

void HomEvaluator::negate(const Message& op, Message& res) const {
    const Insight::Call call(*this, "negate", {op}, {res});
    unaryValues(k::negate, op.getData(), res.getData());
}

void HomEvaluator::negate(const Iphertext& op, Iphertext& res) const {
    const Insight::Call call(*this, "negate", {op}, {res});
    const Meta m = metaOf(op);
    unaryOn(k::negate, op.impl(), res.impl());
    detail::copyMetadata(res, m);
}

void HomEvaluator::negate(const Ciphertext& op, Ciphertext& res) const {
    const Insight::Call call(*this, "negate", {op}, {res});
    const Meta m = metaOf(op);
    unaryOn(k::negate, op.impl(), res.impl());
    detail::copyMetadata(res, m);
}

// ---- add ----------------------------------------------------------------------------------------------------

void HomEvaluator::add(const Message& op1, const Complex& cnst, Message& res) const {
    const Insight::Call call(*this, "add", {op1, cnst}, {res});
    constantValues(k::addConst, op1.getData(), cnst, res.getData());
}

void HomEvaluator::add(const Message& op1, const Message& op2, Message& res) const {
    const Insight::Call call(*this, "add", {op1, op2}, {res});
    detail::checkMessageLengths(op1, op2);
    binaryValues(k::add, op1.getData(), op2.getData(), res.getData());
}

void HomEvaluator::add(const Iphertext& op1, const Iphertext& op2, Iphertext& res) const {
    const Insight::Call call(*this, "add", {op1, op2}, {res});
    requireEqualIphertextLevels(op1, op2, "[add] Two Iphertexts must have the same level.");
    detail::checkOperands(op1, op2);
    combine(k::add, op1, op2, res);
}

void HomEvaluator::add(const Ciphertext& op1, const Complex& cnst, Ciphertext& res) const {
    const Insight::Call call(*this, "add", {op1, cnst}, {res});
    const Meta m = metaOf(op1);
    constantOn(k::addConst, op1.impl(), cnst, res.impl());
    detail::copyMetadata(res, m);
}

void HomEvaluator::add(const Ciphertext& op1, const Message& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "add", {op1, op2}, {res});
    combineMessage(k::add, op1, op2, res, getEncoder(), impl_->scratch(), getContext()->getNumFullSlots());
}

void HomEvaluator::add(const Ciphertext& op1, const Plaintext& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "add", {op1, op2}, {res});
    combinePlain(k::add, op1, op2, res);
}

void HomEvaluator::add(const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "add", {op1, op2}, {res});
    detail::checkOperands(op1, op2);
    combine(k::add, op1, op2, res);
}

// ---- sub ----------------------------------------------------------------------------------------------------

void HomEvaluator::sub(const Message& op1, const Complex& cnst, Message& res) const {
    const Insight::Call call(*this, "sub", {op1, cnst}, {res});
    constantValues(k::subConst, op1.getData(), cnst, res.getData());
}

void HomEvaluator::sub(const Message& op1, const Message& op2, Message& res) const {
    const Insight::Call call(*this, "sub", {op1, op2}, {res});
    detail::checkMessageLengths(op1, op2);
    binaryValues(k::sub, op1.getData(), op2.getData(), res.getData());
}

void HomEvaluator::sub(const Iphertext& op1, const Iphertext& op2, Iphertext& res) const {
    const Insight::Call call(*this, "sub", {op1, op2}, {res});
    requireEqualIphertextLevels(op1, op2, "[sub] Two Iphertexts must have the same level.");
    detail::checkOperands(op1, op2);
    combine(k::sub, op1, op2, res);
}

void HomEvaluator::sub(const Ciphertext& op1, const Complex& cnst, Ciphertext& res) const {
    const Insight::Call call(*this, "sub", {op1, cnst}, {res});
    const Meta m = metaOf(op1);
    constantOn(k::subConst, op1.impl(), cnst, res.impl());
    detail::copyMetadata(res, m);
}

void HomEvaluator::sub(const Ciphertext& op1, const Message& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "sub", {op1, op2}, {res});
    combineMessage(k::sub, op1, op2, res, getEncoder(), impl_->scratch(), getContext()->getNumFullSlots());
}

void HomEvaluator::sub(const Ciphertext& op1, const Plaintext& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "sub", {op1, op2}, {res});
    combinePlain(k::sub, op1, op2, res);
}

// Unlike add, sub compares neither the logSlots nor the rescale counters; it takes op1's.
void HomEvaluator::sub(const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "sub", {op1, op2}, {res});
    combine(k::sub, op1, op2, res);
}

// ---- mult ---------------------------------------------------------------------------------------------------

void HomEvaluator::mult(const Message& op1, const Complex& cnst, Message& res) const {
    const Insight::Call call(*this, "mult", {op1, cnst}, {res});
    constantValues(k::multConst, op1.getData(), cnst, res.getData());
}

void HomEvaluator::mult(const Message& op1, const Message& op2, Message& res) const {
    const Insight::Call call(*this, "mult", {op1, op2}, {res});
    detail::checkMessageLengths(op1, op2);
    binaryValues(k::mult, op1.getData(), op2.getData(), res.getData());
}

// A constant within 1e-8 of a Gaussian integer X + Yi costs no level: res = integerMult(op, |X|), negated
// when X < 0, plus i * integerMult(op, |Y|), negated when Y < 0, unless y is exactly zero. Infinite and NaN
// parts never count as integers (NaN would slip through the distance test). |X| is used as the double that
// integerMult would convert it to, so a part beyond the 64-bit range needs no undefined conversion.
void HomEvaluator::mult(const Ciphertext& op1, const Complex& cnst, Ciphertext& res) const {
    const Insight::Call call(*this, "mult", {op1, cnst}, {res});
    requireNonZeroLevelForMult(op1);
    const double x = cnst.real();
    const double y = cnst.imag();
    const double X = std::round(x);  // halves away from zero
    const double Y = std::round(y);
    const bool gaussian = std::isfinite(x) && std::isfinite(y) && std::fabs(x - X) <= 1e-8 && std::fabs(y - Y) <= 1e-8;
    if (!gaussian) {
        multWithoutRescale(op1, cnst, res);
        rescale(res);
        return;
    }
    const Meta m = metaOf(op1);
    const std::size_t count = op1.impl().valueCount();
    Values& t = impl_->scratch();  // in op1's layout
    if (y != 0.0) {                // the imaginary term first, from op1's values before res (maybe op1) is written
        const double absY = std::fabs(Y);
        if (absY == 1.0)
            t = op1.impl().values;
        else
            integerValues(op1.impl().values, absY, false, t);
        k::iMult(k::parts(t), k::parts(t), t.size());
        if (Y < 0) k::negate(k::parts(t), k::parts(t), t.size());
    }
    const double absX = std::fabs(X);
    if (absX == 1.0) {
        detail::copyAll(op1, res);
        if (X < 0) unaryOn(k::negate, res.impl(), res.impl());
    } else {
        integerOn(op1.impl(), absX, X < 0, res.impl());
        detail::copyMetadata(res, m);
    }
    if (y != 0.0) {
        detail::binaryInto(k::add, detail::spanOf(res.impl()), {t.data(), t.size(), count}, res.impl());
        detail::copyMetadata(res, m);
    }
}

// mult with the plaintext the encoder makes of op2 at op1's level and device, without making it: its log slots
// (the encoder's rule and error), then the product with the spread message, block by block, each whole copy of
// the message against its stretch of op1 and zeros after the last (as the spread holds them).
void HomEvaluator::mult(const Ciphertext& op1, const Message& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "mult", {op1, op2}, {res});
    requireNonZeroLevelForMult(op1);
    const std::uint64_t plainLogSlots = detail::encodingLogSlots(getContext(), op2);
    detail::checkSameLogSlots(op1.getLogSlots() == plainLogSlots);
    const std::size_t full = getContext()->getNumFullSlots();
    detail::checkSameLogSlots(op1.impl().valueCount() == full);  // the spread holds numFullSlots values
    const Meta m = metaOf(op1);
    const std::size_t size = op2.size();
    if (full % size == 0) {
        // Whole copies only: the spread message is its own values repeated.
        detail::binaryInto(k::mult, detail::spanOf(op1.impl()), {op2.getData().data(), size, full}, res.impl());
    } else {
        const std::size_t copies = full / size;
        Values whole;  // op1 stored out, when it is replicated
        const double* a = k::parts(op1.impl().values);
        if (op1.impl().replicas != 1) a = detail::atPeriod(detail::spanOf(op1.impl()), full, whole);
        const double* b = k::parts(op2.getData());
        double* out = k::parts(res.impl().overwrite(full, 1));
        for (std::size_t c = 0; c < copies; ++c) k::mult(a + 2 * c * size, b, out + 2 * c * size, size);
        k::multConst(a + 2 * copies * size, 0.0, 0.0, out + 2 * copies * size, full - copies * size);
    }
    detail::setBookkeeping(res, m.level, m.logSlots, detail::addCounters(m.rescaleCounter, 1));
    detail::checkDevices(res, m.device, m.device);  // the plaintext has op1's device
    rescale(res);
}

void HomEvaluator::mult(const Ciphertext& op1, const Plaintext& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "mult", {op1, op2}, {res});
    requireNonZeroLevelForMult(op1);
    multiplyPlain(op1, op2, res);
    rescale(res);
}

// Different levels: the lower operand A comes first and the other takes part as if brought down to A's
// level, so the result has A's logSlots and device.
void HomEvaluator::mult(const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "mult", {op1, op2}, {res});
    if (op1.getLevel() == 0 || op2.getLevel() == 0) throw std::logic_error("[mult] level of Ciphertext is zero.");
    const bool op1First = op1.getLevel() <= op2.getLevel();
    multiplyCore(op1First ? op1 : op2, op1First ? op2 : op1, res);
    rescale(res);
}

// ---- iMult, square ------------------------------------------------------------------------------------------

void HomEvaluator::iMult(const Message& op, Message& res) const {
    const Insight::Call call(*this, "i_mult", {op}, {res});
    unaryValues(k::iMult, op.getData(), res.getData());
}

void HomEvaluator::iMult(const Ciphertext& op, Ciphertext& res) const {
    const Insight::Call call(*this, "i_mult", {op}, {res});
    const Meta m = metaOf(op);
    unaryOn(k::iMult, op.impl(), res.impl());
    detail::copyMetadata(res, m);
}

void HomEvaluator::square(const Message& op, Message& res) const {
    const Insight::Call call(*this, "square", {op}, {res});
    unaryValues(k::square, op.getData(), res.getData());
}

// The multiplication core on (op, op): the square formula is bit-identical to the product formula there
// (a.re a.im + a.im a.re is exactly 2 (a.re a.im)) and reads the operand once.
void HomEvaluator::square(const Ciphertext& op, Ciphertext& res) const {
    const Insight::Call call(*this, "square", {op}, {res});
    if (op.getLevel() == 0) throw std::logic_error("[square] level of ciphertext is zero.");
    const Meta m = metaOf(op);
    unaryOn(k::square, op.impl(), res.impl());
    detail::setBookkeeping(res, m.level, m.logSlots,
                           detail::addCounters(detail::addCounters(m.rescaleCounter, m.rescaleCounter), 1));
    res.toDevice(m.device);
    rescale(res);
}

// ---- multWithoutRescale, integerMult, rescale ---------------------------------------------------------------

void HomEvaluator::multWithoutRescale(const Ciphertext& op1, const Complex& cnst, Ciphertext& res) const {
    const Insight::Call call(*this, "mult_without_rescale", {op1, cnst}, {res});
    requireNonZeroLevelWithoutRescale(op1);
    const Meta m = metaOf(op1);
    constantOn(k::multConst, op1.impl(), cnst, res.impl());
    detail::setBookkeeping(res, m.level, m.logSlots, detail::addCounters(m.rescaleCounter, 1));
    res.toDevice(m.device);
}

void HomEvaluator::multWithoutRescale(const Ciphertext& op1, const Plaintext& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "mult_without_rescale", {op1, op2}, {res});
    requireEqualLevelsWithoutRescale(op1.getLevel(), op2.getLevel());
    requireNonZeroLevelWithoutRescale(op1);
    multiplyPlain(op1, op2, res);
}

void HomEvaluator::multWithoutRescale(const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res) const {
    const Insight::Call call(*this, "mult_without_rescale", {op1, op2}, {res});
    requireEqualLevelsWithoutRescale(op1.getLevel(), op2.getLevel());
    requireNonZeroLevelWithoutRescale(op1);
    multiplyCore(op1, op2, res);
}

void HomEvaluator::integerMult(const Ciphertext& op, std::uint64_t cnstInteger, Ciphertext& res) const {
    const Insight::Call call(*this, "integer_mult", {op, Insight::Ref::integer(cnstInteger)}, {res});
    if (cnstInteger == 1) {
        detail::copyAll(op, res);
        return;
    }
    const Meta m = metaOf(op);
    integerOn(op.impl(), static_cast<double>(cnstInteger), false, res.impl());
    detail::copyMetadata(res, m);
}

void HomEvaluator::rescale(Ciphertext& op) const {
    const Insight::Call call(*this, "rescale", {op}, {op});
    if (op.getLevel() == 0) throw std::logic_error("Cannot rescale a ciphertext with level 0");
    // The counter is not checked and may become negative.
    detail::setBookkeeping(op, op.getLevel() - 1, op.getLogSlots(), detail::addCounters(op.getRescaleCounter(), -1));
}

}  // namespace Qelta
