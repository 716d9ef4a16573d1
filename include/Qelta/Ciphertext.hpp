#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Qelta/Context.hpp"
#include "Qelta/Message.hpp"
#include "Qelta/Polynomial.hpp"

namespace Qelta {

/// A plaintext of one context. Copies are deep; the context handle is shared.
class Plaintext {
public:
    explicit Plaintext(const Context& context);
    /// logSlots is taken as given (std::invalid_argument only when >= 64); values keep the full slot count.
    Plaintext(const Context& context, std::uint64_t logSlots);
    Plaintext(const Plaintext& other);
    Plaintext& operator=(const Plaintext& other);
    Plaintext(Plaintext&& other) noexcept;
    Plaintext& operator=(Plaintext&& other) noexcept;
    ~Plaintext();

    std::uint64_t getLevel() const;
    void setLevel(std::uint64_t level);
    std::uint64_t getLogSlots() const;
    void setLogSlots(std::uint64_t logSlots);
    std::uint64_t getNumSlots() const;
    DeviceType getDevice() const;
    void toDevice(DeviceType device);
    std::vector<Complex>& getData();
    const std::vector<Complex>& getData() const;
    Context getContext() const;
    std::vector<Complex> getSlotValues() const;

    /// std::logic_error "[Save plaintext] <path> File open error."; archive errors on short writes.
    void save(const std::string& filePath) const;
    /// std::logic_error "[Load plaintext] <path> File open error."; parameter-block and short-read errors.
    void load(const std::string& filePath);
    std::string toString() const;

    PlaintextImpl& impl() { return *impl_; }
    const PlaintextImpl& impl() const { return *impl_; }

private:
    std::unique_ptr<PlaintextImpl> impl_;
};

/// A ciphertext of one context. Copies are deep; the context handle is shared.
class Ciphertext {
public:
    explicit Ciphertext(const Context& context);
    Ciphertext(const Context& context, std::uint64_t logSlots);
    Ciphertext(const Ciphertext& other);
    Ciphertext& operator=(const Ciphertext& other);
    Ciphertext(Ciphertext&& other) noexcept;
    Ciphertext& operator=(Ciphertext&& other) noexcept;
    ~Ciphertext();
    /// As Ciphertext(context), but holding `numValues` zero values instead of the full slot count: the working
    /// values of one tile of an elementwise computation. Not `zeroed`: for a ciphertext whose first operation
    /// overwrites every value, a buffer kept by a ValueBufferScope keeps its old values.
    static Ciphertext withValueCount(const Context& context, std::size_t numValues, bool zeroed = true);

    // The accessors the evaluator calls at every operation are inline (CiphertextImpl is final, so its
    // virtual accessors resolve at compile time).
    std::uint64_t getLevel() const { return impl_->getLevel(); }
    void setLevel(std::uint64_t level);
    std::uint64_t getLogSlots() const { return impl_->logSlots; }
    void setLogSlots(std::uint64_t logSlots);
    std::int32_t getRescaleCounter() const { return impl_->rescaleCounter; }
    void setRescaleCounter(std::int32_t counter);
    std::uint64_t getNumSlots() const;
    DeviceType getDevice() const { return impl_->getDevice(); }
    void toDevice(DeviceType device) { impl_->toDevice(device); }
    std::vector<Complex>& getData() { return impl_->getData(); }
    const std::vector<Complex>& getData() const { return impl_->getData(); }
    Context getContext() const;
    std::vector<Complex> getSlotValues() const;
    /// Always throws std::logic_error.
    std::uint64_t getCurrentPrime() const;
    /// Always throws std::logic_error.
    double getCurrentScaleFactor() const;

    void save(const std::string& filePath) const;
    void load(const std::string& filePath);
    std::string toString() const;

    CiphertextImpl& impl() { return *impl_; }
    const CiphertextImpl& impl() const { return *impl_; }

private:
    explicit Ciphertext(std::unique_ptr<CiphertextImpl> impl) : impl_(std::move(impl)) {}
    std::unique_ptr<CiphertextImpl> impl_;
};

/// The unrelinearized product of two ciphertexts; no file or text form.
class Iphertext {
public:
    explicit Iphertext(const Context& context);
    Iphertext(const Context& context, std::uint64_t logSlots);
    Iphertext(const Iphertext& other);
    Iphertext& operator=(const Iphertext& other);
    Iphertext(Iphertext&& other) noexcept;
    Iphertext& operator=(Iphertext&& other) noexcept;
    ~Iphertext();

    std::uint64_t getLevel() const;
    void setLevel(std::uint64_t level);
    std::uint64_t getLogSlots() const;
    void setLogSlots(std::uint64_t logSlots);
    std::int32_t getRescaleCounter() const;
    void setRescaleCounter(std::int32_t counter);
    std::uint64_t getNumSlots() const;
    DeviceType getDevice() const;
    void toDevice(DeviceType device);
    std::vector<Complex>& getData();
    const std::vector<Complex>& getData() const;
    Context getContext() const;

    IphertextImpl& impl() { return *impl_; }
    const IphertextImpl& impl() const { return *impl_; }

private:
    std::unique_ptr<IphertextImpl> impl_;
};

}  // namespace Qelta
