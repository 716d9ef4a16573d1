/*
 * Turns messages into plaintexts and back, and supplies the encoding steps that the encryptor runs
 * directly on a ciphertext. The log slots are computed first, which also rejects unusable sizes;
 * then the values are stored either once with a replica count or, through spread, as a full slot
 * vector.
 */
#include "Qelta/Crypto.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Polynomial.hpp"

#include "crypto/Encoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Qelta {

namespace detail {

std::uint64_t encodingLogSlots(const Context& context, const Message& msg) {
    const std::uint64_t size = msg.size();
    // Converting minus infinity to an integer is undefined; an empty message takes the value it stands for.
    const std::uint64_t logSlots = size == 0 ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(std::log2(static_cast<double>(size)));
    // With logDimension 15, a message of 32768 values gives 15 and is refused; 16384 gives 14 and
    // passes.
    if (logSlots >= context->getLogDimension()) throw std::invalid_argument("[Encode] Message size is too large.");
    return logSlots;
}

void encodeValues(const Context& context, const Message& msg, Polynomial& out) {
    const std::uint64_t full = context->getNumFullSlots();
    const std::uint64_t size = msg.size();
    // With 512 full slots, 4 values are stored once with 128 replicas, while 100 values do not
    // divide 512 and are written out in full.
    if (size != 0 && full % size == 0) {
        std::copy(msg.begin(), msg.end(), out.overwrite(size, full / size).begin());
        return;
    }
    EnDecoder(context).spread(msg, out.values);
    // The vector now holds every slot itself, so a replica count left from earlier use must not
    // multiply it.
    out.replicas = 1;
}

}  // namespace detail

Plaintext EnDecoder::encode(const Message& msg, std::uint64_t level) const {
    const std::uint64_t logSlots = detail::encodingLogSlots(context_, msg);
    Plaintext ptxt(context_, logSlots);
    ptxt.setLevel(level);  // taken as given, not compared with the chain
    detail::encodeValues(context_, msg, ptxt.impl());
    Insight::made(Insight::Made::Encoding, ptxt, true);
    return ptxt;
}

Plaintext EnDecoder::encode(const Message& msg) const { return encode(msg, context_->getEncryptionLevel()); }

Message EnDecoder::decode(const Plaintext& ptxt) const {
    checkLogSlotsWithinContext(ptxt.getLogSlots(), ptxt.getContext(), "[decode]");
    Message msg(ptxt.getSlotValues());
    Insight::taken(Insight::Taken::Decoding, ptxt, msg);
    return msg;
}

void EnDecoder::spread(const Message& msg, std::vector<Complex>& out) const {
    const std::uint64_t full = context_->getNumFullSlots();
    const std::uint64_t size = msg.size();
    // Whole copies only: 100 values in 512 slots fill 500.
    const std::uint64_t filled = size == 0 ? 0 : full / size * size;
    out.resize(full);
    Complex* dst = out.data();
    if (filled != 0) {
        // One copy of the message, then double the filled prefix: block copies instead of a loop per copy.
        std::copy(msg.begin(), msg.end(), dst);
        // The filled part grows 100, 200, 400, then 500, the last step cut to what remains. done
        // stays a multiple of size, so copies line up, and n never exceeds done, so source and
        // target do not overlap.
        for (std::uint64_t done = size; done < filled;) {
            const std::uint64_t n = std::min(done, filled - done);
            std::copy(dst, dst + n, dst + done);
            done += n;
        }
    }
    // resize keeps old elements, so the tail, or the whole vector for an empty message, must be
    // cleared here.
    std::fill(dst + filled, dst + full, Complex{});
}

}  // namespace Qelta
