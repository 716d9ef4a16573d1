#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/Crypto.hpp"
#include "Qelta/Keys.hpp"
#include "Qelta/Message.hpp"

namespace Qelta {

class HomEvaluatorImpl {
public:
    HomEvaluatorImpl(const Context& context, const KeyPack& pack);
    const Context& getContext() const { return context_; }
    const KeyPack& getKeyPack() const { return pack_; }
    const EnDecoder& getEncoder() const { return *encoder_; }
    /// A reusable full-size buffer (in-place rotations, spread messages, temporaries of the values only),
    /// so that an operation does not allocate 1 MiB per call. The library starts no threads; an evaluator
    /// and its copies (which share this implementation) must not be used from two threads at once.
    std::vector<Complex>& scratch() const { return scratch_; }
    /// Set once a bootstrap has found every key it needs in the pack. Keys never leave a pack, so every later
    /// check would find them again: bootstrapping then skips the ~40 lookups.
    bool& bootstrapKeysHeld() const { return bootstrapKeysHeld_; }

private:
    Context context_;
    KeyPack pack_;
    std::shared_ptr<EnDecoder> encoder_;
    mutable std::vector<Complex> scratch_;
    mutable bool bootstrapKeysHeld_ = false;
};

/// Every homomorphic operation. Results go into the caller's `res`, which may be an operand:
/// every operand value is read before `res` is written. Checks that precede the computation leave
/// `res` untouched; the device check comes after the values and level are written.
/// Two value sequences are combined slot by slot only when their lengths agree (two messages also only when
/// not empty); otherwise std::invalid_argument "Two operands have different logSlots".
/// Errors: std::invalid_argument / std::logic_error with the exact texts of each operation.
class HomEvaluator {
public:
    /// Opens a key pack on the directory (its errors pass through) and loads the multiplication key if present.
    HomEvaluator(const Context& context, const std::string& keyDirPath);
    /// Shares the given pack and loads the multiplication key if present.
    HomEvaluator(const Context& context, const KeyPack& pack);

    // Arithmetic.
    void negate(const Message& op, Message& res) const;
    void negate(const Iphertext& op, Iphertext& res) const;
    void negate(const Ciphertext& op, Ciphertext& res) const;

    void add(const Message& op1, const Complex& cnst, Message& res) const;
    void add(const Message& op1, const Message& op2, Message& res) const;
    void add(const Iphertext& op1, const Iphertext& op2, Iphertext& res) const;
    void add(const Ciphertext& op1, const Complex& cnst, Ciphertext& res) const;
    void add(const Ciphertext& op1, const Message& op2, Ciphertext& res) const;
    void add(const Ciphertext& op1, const Plaintext& op2, Ciphertext& res) const;
    void add(const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res) const;

    void sub(const Message& op1, const Complex& cnst, Message& res) const;
    void sub(const Message& op1, const Message& op2, Message& res) const;
    void sub(const Iphertext& op1, const Iphertext& op2, Iphertext& res) const;
    void sub(const Ciphertext& op1, const Complex& cnst, Ciphertext& res) const;
    void sub(const Ciphertext& op1, const Message& op2, Ciphertext& res) const;
    void sub(const Ciphertext& op1, const Plaintext& op2, Ciphertext& res) const;
    void sub(const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res) const;

    void mult(const Message& op1, const Complex& cnst, Message& res) const;
    void mult(const Message& op1, const Message& op2, Message& res) const;
    /// Within 1e-8 of a Gaussian integer (finite parts only): integerMult and iMult, no level spent;
    /// otherwise multWithoutRescale and rescale.
    void mult(const Ciphertext& op1, const Complex& cnst, Ciphertext& res) const;
    void mult(const Ciphertext& op1, const Message& op2, Ciphertext& res) const;
    void mult(const Ciphertext& op1, const Plaintext& op2, Ciphertext& res) const;
    void mult(const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res) const;

    void iMult(const Message& op, Message& res) const;
    void iMult(const Ciphertext& op, Ciphertext& res) const;
    void square(const Message& op, Message& res) const;
    void square(const Ciphertext& op, Ciphertext& res) const;

    void multWithoutRescale(const Ciphertext& op1, const Complex& cnst, Ciphertext& res) const;
    void multWithoutRescale(const Ciphertext& op1, const Plaintext& op2, Ciphertext& res) const;
    void multWithoutRescale(const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res) const;
    void integerMult(const Ciphertext& op, std::uint64_t cnstInteger, Ciphertext& res) const;
    void rescale(Ciphertext& op) const;

    // Rotation and conjugation. The binding reduces ciphertext indices modulo 2^logSlots and message
    // indices modulo 2^floor(log2 length); larger amounts (rotSum, the reductions) are taken modulo
    // numFullSlots for keys, as the key pack takes them, and the values rotate modulo their own length.
    void leftRotate(const Message& op, std::uint64_t rotIdx, Message& res) const;
    void leftRotate(const Ciphertext& op, std::uint64_t rotIdx, Ciphertext& res) const;
    void rightRotate(const Message& op, std::uint64_t rotIdx, Message& res) const;
    void rightRotate(const Ciphertext& op, std::uint64_t rotIdx, Ciphertext& res) const;
    void conjugate(const Message& op, Message& res) const;
    void conjugate(const Ciphertext& op, Ciphertext& res) const;
    void killImag(const Ciphertext& op, Ciphertext& res) const;
    /// std::invalid_argument, nothing written, without an index or with fewer ciphertexts than indices.
    void rotSum(const std::vector<Ciphertext>& ops, const std::vector<std::uint64_t>& rotIdx, Ciphertext& res) const;
    /// The same on ciphertexts read in place (none may be null); one may be listed many times, or be res.
    void rotSum(const std::vector<const Ciphertext*>& ops, const std::vector<std::uint64_t>& rotIdx,
                Ciphertext& res) const;
    void leftRotateReduce(const Message& op, std::uint64_t idxInterval, std::uint64_t numSummation, Message& res) const;
    void rightRotateReduce(const Message& op, std::uint64_t idxInterval, std::uint64_t numSummation,
                           Message& res) const;
    void leftRotateReduce(const Ciphertext& op, std::uint64_t idxInterval, std::uint64_t numSummation,
                          Ciphertext& res) const;
    void rightRotateReduce(const Ciphertext& op, std::uint64_t idxInterval, std::uint64_t numSummation,
                           Ciphertext& res) const;

    // Level control, tensor and relinearization.
    void tensor(const Ciphertext& op1, const Ciphertext& op2, Iphertext& res) const;
    void relinearize(const Iphertext& op, Ciphertext& res) const;
    void levelDown(const Ciphertext& op, std::uint64_t targetLevel, Ciphertext& res) const;
    void levelDownOne(const Ciphertext& op, Ciphertext& res) const;

    // Bootstrapping.
    void bootstrap(const Ciphertext& op, Ciphertext& res, bool isComplex = false) const;
    void bootstrap(const Ciphertext& op, Ciphertext& res1, Ciphertext& res2) const;
    /// res2 = iMult(op2), res1 = add(op1, res2), then bootstrap(res1, res1, res2); any aliasing is safe.
    void bootstrap(const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res1, Ciphertext& res2) const;
    void bootstrapExtended(const Ciphertext& op, Ciphertext& res, bool isComplex = false) const;
    std::uint64_t minLevelForBootstrap() const { return 3; }
    std::uint64_t minLevelForBootstrapExtended() const { return minLevelForBootstrap() + 1; }
    /// The level a bootstrap of `op` yields on this context.
    std::uint64_t levelAfterBootstrap(const Ciphertext& op) const;

    const Context& getContext() const { return context_; }
    const KeyPack& getKeyPack() const { return impl_->getKeyPack(); }
    const EnDecoder& getEncoder() const { return impl_->getEncoder(); }

private:
    Context context_;
    std::shared_ptr<HomEvaluatorImpl> impl_;
};

}  // namespace Qelta
