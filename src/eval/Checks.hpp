#pragma once

// The validity checks and metadata rules every evaluator operation applies, with the texts they share
// (each text exists once, here). Conditions are tested in the order the functions list them.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Message.hpp"

namespace Qelta::detail {

/// The one home of "Two operands have different logSlots": logSlots that differ, message lengths that
/// differ, value sequences that cannot be combined slot by slot.
inline void checkSameLogSlots(bool same) {
    if (!same) throw std::invalid_argument("Two operands have different logSlots");
}

/// checkOperands(A, B): logSlots first, then the rescale counters.
template <class A, class B>
void checkOperands(const A& a, const B& b) {
    checkSameLogSlots(a.getLogSlots() == b.getLogSlots());
    if (a.getRescaleCounter() != b.getRescaleCounter())
        throw std::invalid_argument("Two operands have different RescaleCounter");
}

/// Two value sequences combined slot by slot. Equal lengths only: the floor(log2) of two different
/// lengths may agree, and the second sequence is then read past its end. Empty sequences pass (no slot).
inline void checkValueLengths(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    checkSameLogSlots(a.size() == b.size());
}

/// Two messages: the lengths must agree, and an empty message has no logSlots at all.
inline void checkMessageLengths(const Message& a, const Message& b) {
    checkSameLogSlots(!a.isEmpty() && a.size() == b.size());
}

/// checkDevices(res; A, B) with the two devices read before res was written (res may be A or B).
/// Called after the values and the level of res are in place.
template <class R>
void checkDevices(R& res, DeviceType a, DeviceType b) {
    if (a != b) throw std::logic_error("Operands have different device types.");
    res.toDevice(a);
}

/// The bookkeeping of a ciphertext or iphertext, read once before res (which may be the operand) changes.
struct Meta {
    std::uint64_t level;
    std::uint64_t logSlots;
    std::int32_t rescaleCounter;
    DeviceType device;
};

template <class P>
Meta metaOf(const P& p) {
    return {p.getLevel(), p.getLogSlots(), p.getRescaleCounter(), p.getDevice()};
}

/// Level, logSlots and rescale counter, written straight into the implementation: a logSlots read from a
/// file passes through untouched, as the operations only carry it.
template <class P>
void setBookkeeping(P& p, std::uint64_t level, std::uint64_t logSlots, std::int32_t rescaleCounter) {
    p.impl().setLevel(level);
    p.impl().logSlots = logSlots;
    p.impl().rescaleCounter = rescaleCounter;
}

/// copyMetadata(res <- A).
template <class P>
void copyMetadata(P& res, const Meta& m) {
    setBookkeeping(res, m.level, m.logSlots, m.rescaleCounter);
    res.toDevice(m.device);
}

/// res becomes a copy of op, every field and the context handle included; storage is reused.
template <class P>
void copyAll(const P& op, P& res) {
    if (&op != &res) res = op;
}

/// Rescale counters wrap around at the ends of the 32-bit range instead of overflowing.
inline std::int32_t addCounters(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

/// The values of res made `n` long: no allocation when they already are, which is always the case in place.
inline std::vector<Complex>& resized(std::vector<Complex>& values, std::size_t n) {
    values.resize(n);
    return values;
}

}  // namespace Qelta::detail
