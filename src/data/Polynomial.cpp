#include "Qelta/Polynomial.hpp"

#include <stdexcept>
#include <string>

#include "data/SlotText.hpp"

namespace Qelta {

namespace {
constexpr std::uint32_t kCiphertextKind = 0;
constexpr std::uint32_t kPlaintextKind = 1;
constexpr std::uint32_t kIphertextKind = 2;
constexpr std::uint32_t kSecretKeyKind = 3;

// Slot j of the view: sum of values[i*n + j] over the whole blocks, starting from 0 + 0i, then divided by
// the block count. The sums start at zero on purpose (0 + -0 is +0); dividing by 1 is exact and skipped.
Complex slotAt(const std::vector<Complex>& values, std::size_t numSlots, std::size_t numBlocks, std::size_t j) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t block = 0; block < numBlocks; ++block) {
        const Complex& v = values[block * numSlots + j];
        re += v.real();
        im += v.imag();
    }
    if (numBlocks != 1) {
        const double divisor = static_cast<double>(numBlocks);
        re /= divisor;
        im /= divisor;
    }
    return {re, im};
}
}  // namespace

Polynomial::Polynomial(const Context& ctx, std::uint32_t kind) {
    context = ctx;
    chainLength = ctx->getChainLength();
    level = chainLength - 1;
    reservedFlag = false;
    device = DeviceType::CPU;
    polynomialKind = kind;
    values.resize(ctx->getNumFullSlots());
}

Polynomial::~Polynomial() = default;

PlaintextImpl::PlaintextImpl(const Context& ctx, std::uint64_t logSlots_)
    : Polynomial(ctx, kPlaintextKind), logSlots(logSlots_) {}

CiphertextImpl::CiphertextImpl(const Context& ctx, std::uint64_t logSlots_)
    : Polynomial(ctx, kCiphertextKind), logSlots(logSlots_) {}

IphertextImpl::IphertextImpl(const Context& ctx, std::uint64_t logSlots_)
    : Polynomial(ctx, kIphertextKind), logSlots(logSlots_) {}

SecretKeyImpl::SecretKeyImpl(const Context& ctx) : Polynomial(ctx, kSecretKeyKind) {}

void checkLogSlotsRepresentable(std::uint64_t logSlots, const char* operation) {
    if (logSlots >= 64)
        throw std::invalid_argument(std::string(operation) + " log slots " + std::to_string(logSlots) +
                                    " is too large: 2^logSlots slots cannot be represented (must be below 64)");
}

std::vector<Complex> slotView(const std::vector<Complex>& values, std::uint64_t logSlots) {
    checkLogSlotsRepresentable(logSlots, "[getSlotValues]");
    const std::size_t numSlots = std::size_t{1} << logSlots;
    const std::size_t numBlocks = values.size() / numSlots;
    std::vector<Complex> slots(numSlots);  // the sums, at 0 + 0i
    // Interleaved re/im doubles: each part is summed on its own, block by block, in a plain loop.
    double* sums = reinterpret_cast<double*>(slots.data());
    const double* in = reinterpret_cast<const double*>(values.data());
    const std::size_t width = 2 * numSlots;
    for (std::size_t block = 0; block < numBlocks; ++block) {
        const double* part = in + block * width;
        for (std::size_t k = 0; k < width; ++k) sums[k] += part[k];
    }
    if (numBlocks != 1) {  // no block at all gives 0 / 0: NaN in every part
        const double divisor = static_cast<double>(numBlocks);
        for (std::size_t k = 0; k < width; ++k) sums[k] /= divisor;
    }
    return slots;
}

namespace detail {
std::string formatSlotView(const std::vector<Complex>& values, std::uint64_t logSlots) {
    checkLogSlotsRepresentable(logSlots, "[getSlotValues]");
    const std::size_t numSlots = std::size_t{1} << logSlots;
    const std::size_t numBlocks = values.size() / numSlots;
    return formatSlotItems(numSlots, [&](std::size_t j) { return slotAt(values, numSlots, numBlocks, j); });
}
}  // namespace detail

}  // namespace Qelta
