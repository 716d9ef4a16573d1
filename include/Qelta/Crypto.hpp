#pragma once

#include <cstdint>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/Keys.hpp"
#include "Qelta/Message.hpp"
#include "Qelta/SecretKey.hpp"

namespace Qelta {

/// Spreads a message over the full slot vector and folds it back.
class EnDecoder {
public:
    explicit EnDecoder(const Context& context) : context_(context) {}
    /// std::invalid_argument "[Encode] Message size is too large." when floor(log2 m) >= logDimension.
    Plaintext encode(const Message& msg, std::uint64_t level) const;
    Plaintext encode(const Message& msg) const;
    Message decode(const Plaintext& ptxt) const;
    /// Writes numFullSlots values: whole copies of msg, zeros after the last whole copy.
    void spread(const Message& msg, std::vector<Complex>& out) const;
    const Context& getContext() const { return context_; }

private:
    Context context_;
};

class Encryptor {
public:
    explicit Encryptor(const Context& context) : context_(context) {}
    void encrypt(const Message& msg, const KeyPack& pack, Ciphertext& ctxt) const;
    void encrypt(const Message& msg, const SecretKey& sk, Ciphertext& ctxt) const;
    void encrypt(const Plaintext& ptxt, const KeyPack& pack, Ciphertext& ctxt) const;
    void encrypt(const Plaintext& ptxt, const SecretKey& sk, Ciphertext& ctxt) const;

private:
    Context context_;
};

class Decryptor {
public:
    explicit Decryptor(const Context& context) : context_(context) {}
    /// std::logic_error "[decrypt] Ciphertext requires rescaling." for a positive rescale counter.
    void decrypt(const Ciphertext& ctxt, const SecretKey& sk, Message& msg) const;
    void decrypt(const Ciphertext& ctxt, const SecretKey& sk, Plaintext& ptxt) const;

private:
    Context context_;
};

}  // namespace Qelta
