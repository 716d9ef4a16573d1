/*
 * Builds, indexes, stores and prints a message, which is a plain vector of complex slots with no
 * context attached. Both sized constructors allocate 2^logSlots values. Saving and loading open
 * the file here and hand the stream to the form functions, which work on any stream. Printing goes
 * through the shared slot formatter, which calls back into appendSlotItem for each item shown.
 */
#include "Qelta/Message.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Qelta/Polynomial.hpp"
#include "context/ObjectFile.hpp"
#include "data/ObjectForms.hpp"
#include "data/SlotText.hpp"

namespace Qelta {

namespace {
void appendFixed(std::string& out, double value) {
    // "%f" of the largest double is 309 digits, a sign, a point and six decimals.
    char buffer[400];
    const int length = std::snprintf(buffer, sizeof buffer, "%f", value);
    out.append(buffer, static_cast<std::size_t>(length));
}
}  // namespace

namespace detail {
void appendSlotItem(std::string& out, Complex value) {
    out += '(';
    appendFixed(out, value.real());
    // The sign is written by hand and the magnitude after it, so 1.5 - 2i gives
    // (1.500000-2.000000j).
    if (value.imag() < 0) {
        out += '-';
        appendFixed(out, -value.imag());
    } else {
        out += '+';
        appendFixed(out, value.imag());
    }
    out += "j)";
}
}  // namespace detail

// The check runs before the vector is built, so a refused count allocates nothing.
Message::Message(std::uint64_t logSlots)
    : data_((checkLogSlotsRepresentable(logSlots, "[Message]"), std::size_t{1} << logSlots)) {}

Message::Message(std::uint64_t logSlots, Complex initial)
    : data_((checkLogSlotsRepresentable(logSlots, "[Message]"), std::size_t{1} << logSlots), initial) {}

std::uint64_t Message::getLogSlots() const {
    // log2(0) is minus infinity, and converting that to an integer is undefined.
    if (data_.empty()) throw std::domain_error("[Message::getLogSlots] an empty message has no log slots");
    // The cast truncates, so a size that is not a power of two rounds down: 6 slots give 2.
    return static_cast<std::uint64_t>(std::log2(static_cast<double>(data_.size())));
}

Complex& Message::at(std::int64_t index) { return const_cast<Complex&>(static_cast<const Message&>(*this).at(index)); }

const Complex& Message::at(std::int64_t index) const {
    const auto size = static_cast<std::int64_t>(data_.size());
    // Negative indices count from the end: with 8 slots, -1 becomes 7, while -9 becomes -1 and is
    // refused.
    const std::int64_t position = index < 0 ? index + size : index;
    if (position < 0 || position >= size)
        throw std::out_of_range("[Message] index " + std::to_string(index) + " is out of range for " +
                                std::to_string(size) + " slots");
    return data_[static_cast<std::size_t>(position)];
}

void Message::save(const std::string& filePath) const {
    detail::OutputFile out;
    if (!detail::openForSave(out, filePath)) detail::throwOpenError("[Save message]", filePath);
    detail::writeForm(out, *this);
    // Reached only when writeForm has not thrown.
    out.commit();
}

void Message::load(const std::string& filePath) {
    detail::InputFile in;
    if (!detail::openForLoad(in, filePath)) detail::throwOpenError("[Load message]", filePath);
    detail::readForm(in, *this);
}

namespace detail {
// Unlike a plaintext's form, no parameter block or tag comes before the values.
void writeForm(std::ostream& out, const Message& msg) { Writer(out).writeValues(msg.getData()); }
void readForm(std::istream& in, Message& msg) { Reader(in).readValues(msg.getData()); }
}  // namespace detail

std::string Message::toString() const { return formatSlots(data_.data(), data_.size()); }

std::string formatSlots(const Complex* values, std::size_t count) {
    return detail::formatSlotItems(count, [values](std::size_t i) { return values[i]; });
}

}  // namespace Qelta
