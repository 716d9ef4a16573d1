#pragma once

#include <cstdint>
#include <vector>

#include "Qelta/Context.hpp"
#include "Qelta/Message.hpp"

namespace Qelta {

enum class DeviceType : std::uint32_t { CPU = 0, GPU = 1, UNDEFINED = 2 };

/// Fields shared by every polynomial, in record order.
class PolynomialData {
public:
    std::uint64_t chainLength = 0;
    std::uint64_t level = 0;
    bool reservedFlag = false;
    DeviceType device = DeviceType::CPU;
    std::uint32_t polynomialKind = 0;
    std::vector<Complex> values;
    Context context;
};

/// Base of every plaintext, ciphertext, iphertext and secret key implementation.
/// Built from a context: level chainLength - 1, CPU, numFullSlots zero values.
class Polynomial : public PolynomialData {
public:
    Polynomial(const Context& ctx, std::uint32_t kind);
    Polynomial(const Polynomial&) = default;
    Polynomial& operator=(const Polynomial&) = default;
    virtual ~Polynomial();
    virtual std::uint64_t getLevel() const { return level; }
    virtual void setLevel(std::uint64_t newLevel) { level = newLevel; }
    virtual DeviceType getDevice() const { return device; }
    virtual void setDevice(DeviceType d) { device = d; }
    virtual void toDevice(DeviceType d) { device = d; }

    std::vector<Complex>& getData() { return values; }
    const std::vector<Complex>& getData() const { return values; }
    const Context& getContext() const { return context; }
};

class PlaintextImpl : public Polynomial {
public:
    PlaintextImpl(const Context& ctx, std::uint64_t logSlots);
    std::uint64_t logSlots = 0;
};

class CiphertextImpl : public Polynomial {
public:
    CiphertextImpl(const Context& ctx, std::uint64_t logSlots);
    std::uint64_t logSlots = 0;
    std::int32_t rescaleCounter = 0;
};

class IphertextImpl : public Polynomial {
public:
    IphertextImpl(const Context& ctx, std::uint64_t logSlots);
    std::uint64_t logSlots = 0;
    std::int32_t rescaleCounter = 0;
};

class SecretKeyImpl : public Polynomial {
public:
    explicit SecretKeyImpl(const Context& ctx);
};

/// std::invalid_argument naming `operation` when 2^logSlots cannot be represented (logSlots >= 64).
void checkLogSlotsRepresentable(std::uint64_t logSlots, const char* operation);

/// The slot view: 2^logSlots slots, each the mean of its whole blocks in `values` (NaN when none).
std::vector<Complex> slotView(const std::vector<Complex>& values, std::uint64_t logSlots);

}  // namespace Qelta
