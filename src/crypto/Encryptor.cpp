#include "Qelta/Crypto.hpp"

#include "crypto/Encoding.hpp"

#include "Qelta/Insight.hpp"

#include <stdexcept>

namespace Qelta {

namespace {

void requireEncKey(const KeyPack& pack) {
    pack.loadEncKey();
    if (!pack.isEncKeyLoaded()) throw std::logic_error("[Encryption] There is no encryption key.");
}

// logSlots, level, values in this order; rescale counter, device and context stay as they were.
void copyInto(const Plaintext& ptxt, Ciphertext& ctxt) {
    ctxt.setLogSlots(ptxt.getLogSlots());
    ctxt.setLevel(ptxt.getLevel());
    ctxt.impl().copyValuesFrom(ptxt.impl());
}

// What encoding at encryptionLevel and copying would give, written straight into the ciphertext's own
// storage, one replica when the message divides the slots: the values are written once.
void encodeInto(const Context& context, const Message& msg, std::uint64_t logSlots, Ciphertext& ctxt) {
    ctxt.setLogSlots(logSlots);
    ctxt.setLevel(context->getEncryptionLevel());
    detail::encodeValues(context, msg, ctxt.impl());
}

}  // namespace

void Encryptor::encrypt(const Message& msg, const KeyPack& pack, Ciphertext& ctxt) const {
    const std::uint64_t logSlots = detail::encodingLogSlots(context_, msg);  // before the key check
    requireEncKey(pack);
    encodeInto(context_, msg, logSlots, ctxt);
    Insight::made(Insight::Made::PublicEncryption, ctxt, true);
}

void Encryptor::encrypt(const Message& msg, const SecretKey&, Ciphertext& ctxt) const {
    const std::uint64_t logSlots = detail::encodingLogSlots(context_, msg);
    encodeInto(context_, msg, logSlots, ctxt);
    Insight::made(Insight::Made::SecretEncryption, ctxt, true);
}

void Encryptor::encrypt(const Plaintext& ptxt, const KeyPack& pack, Ciphertext& ctxt) const {
    requireEncKey(pack);
    copyInto(ptxt, ctxt);
    Insight::made(Insight::Made::PublicEncryption, ctxt, false);
}

void Encryptor::encrypt(const Plaintext& ptxt, const SecretKey&, Ciphertext& ctxt) const {
    copyInto(ptxt, ctxt);
    Insight::made(Insight::Made::SecretEncryption, ctxt, false);
}

}  // namespace Qelta
