#pragma once

// Shared by the encoder and the encryptor, which encodes straight into its ciphertext.

#include <cstdint>

#include "Qelta/Context.hpp"
#include "Qelta/Message.hpp"
#include "Qelta/Polynomial.hpp"

namespace Qelta::detail {

/// floor(log2 m) through the double logarithm, the log slots of an encoding of `msg`.
/// std::invalid_argument "[Encode] Message size is too large." when it is not below logDimension;
/// an empty message fails too (its logarithm is minus infinity).
std::uint64_t encodingLogSlots(const Context& context, const Message& msg);

/// The values of an encoding of `msg` into `out`: the message itself, replicated, when its size divides the
/// full slots; else every value (whole copies, then zeros).
void encodeValues(const Context& context, const Message& msg, Polynomial& out);

}  // namespace Qelta::detail
