#pragma once

// The text form of a run of slots, shared by messages and by the slot view of plaintexts and ciphertexts.
// Only the items shown are ever asked for, so a caller can compute them on demand instead of building
// the whole sequence first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Qelta/Message.hpp"
#include "Qelta/Polynomial.hpp"

namespace Qelta::detail {

/// Appends "(" re sign im "j)", each number like printf "%f". The imaginary part takes the "-" branch only
/// when it is below zero, so negative zero and NaN print as "+" followed by their own "%f" text.
void appendSlotItem(std::string& out, Complex value);

/// "[ " items joined by ", " " ]" for up to ten items; beyond that items 0-4, "...", and the last five.
/// `at(i)` yields item i; "[ ]" when count is 0.
template <class At>
std::string formatSlotItems(std::size_t count, At&& at) {
    constexpr std::size_t kShownAtEachEnd = 5;
    std::string out = "[ ";
    if (count <= 2 * kShownAtEachEnd) {
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) out += ", ";
            appendSlotItem(out, at(i));
        }
    } else {
        for (std::size_t i = 0; i < kShownAtEachEnd; ++i) {
            appendSlotItem(out, at(i));
            out += ", ";
        }
        out += "...";
        for (std::size_t i = count - kShownAtEachEnd; i < count; ++i) {
            out += ", ";
            appendSlotItem(out, at(i));
        }
    }
    out += count == 0 ? "]" : " ]";
    return out;
}

}  // namespace Qelta::detail

namespace Qelta::detail {

/// The text form of the slot view of the values of `p` with 2^logSlots slots, computing only the items shown.
/// Same bits as formatting slotView(p, logSlots). std::invalid_argument when logSlots >= 64.
std::string formatSlotView(const PolynomialData& p, std::uint64_t logSlots);
std::string formatSlotView(const std::vector<Complex>& values, std::uint64_t logSlots);

/// The one-byte flag of the plaintext and ciphertext files; any non-zero byte reads as true.
template <class Reader>
void readFlag(Reader& read, bool& flag) {
    std::uint8_t byte = 0;
    read(byte);
    flag = byte != 0;
}

}  // namespace Qelta::detail
