#include "Qelta/Polynomial.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

#include "data/SlotText.hpp"

namespace Qelta {

namespace {
constexpr std::uint32_t kCiphertextKind = 0;
constexpr std::uint32_t kPlaintextKind = 1;
constexpr std::uint32_t kIphertextKind = 2;
constexpr std::uint32_t kSecretKeyKind = 3;

// Slot j of the view: sum of the values at i*n + j over the whole blocks, starting from 0 + 0i, then divided by
// the block count. The sums start at zero on purpose (0 + -0 is +0); dividing by 1 is exact and skipped.
Complex slotAt(const PolynomialData& p, std::size_t numSlots, std::size_t numBlocks, std::size_t j) {
    const std::size_t period = p.values.size();
    double re = 0.0;
    double im = 0.0;
    for (std::size_t block = 0; block < numBlocks; ++block) {
        const Complex& v = p.values[(block * numSlots + j) % period];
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

// Buffers of whole objects dropped on this thread, with their sizes and old values, for results that overwrite
// every value (Polynomial::overwrite): a new object's first result then costs no fresh memory and no zero fill.
// A few, none larger than 2 MiB; freed with the thread.
struct SpareBuffers {
    static constexpr std::size_t kCount = 4;
    static constexpr std::size_t kMinValues = 4096;  // smaller ones cost little to fill
    static constexpr std::size_t kMaxValues = std::size_t{1} << 17;
    std::vector<Complex> kept[kCount];
    std::size_t count = 0;
    bool alive = true;
    ~SpareBuffers() { alive = false; }
};
thread_local SpareBuffers spareBuffers;

void keepSpare(std::vector<Complex>& values) noexcept {
    SpareBuffers& spare = spareBuffers;
    const std::size_t n = values.size();
    if (!spare.alive || n < SpareBuffers::kMinValues || values.capacity() > SpareBuffers::kMaxValues) return;
    if (spare.count == SpareBuffers::kCount) {
        // The smallest kept buffer makes room for a larger one.
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < spare.count; ++i)
            if (spare.kept[i].size() < spare.kept[smallest].size()) smallest = i;
        if (spare.kept[smallest].size() >= n) return;
        spare.kept[smallest].swap(values);
        return;
    }
    spare.kept[spare.count++].swap(values);
}

// A kept buffer holding at least n values (the smallest such), swapped into `values`; false when none is kept.
bool takeSpare(std::vector<Complex>& values, std::size_t n) noexcept {
    SpareBuffers& spare = spareBuffers;
    if (!spare.alive) return false;
    std::size_t best = spare.count;
    for (std::size_t i = 0; i < spare.count; ++i)
        if (spare.kept[i].size() >= n && (best == spare.count || spare.kept[i].size() < spare.kept[best].size()))
            best = i;
    if (best == spare.count) return false;
    values.swap(spare.kept[best]);
    spare.kept[best].swap(spare.kept[--spare.count]);
    spare.kept[spare.count] = std::vector<Complex>();
    return true;
}

// Fills values[from, to) with the repetition of values[0, from): block copies that double the filled prefix.
void repeatPrefix(std::vector<Complex>& values, std::size_t from, std::size_t to) {
    Complex* dst = values.data();
    for (std::size_t done = from; done < to;) {
        const std::size_t n = std::min(done, to - done);
        std::copy(dst, dst + n, dst + done);
        done += n;
    }
}
}  // namespace

Polynomial::Polynomial(const Context& ctx, std::uint32_t kind) : Polynomial(ctx, kind, 0) {
    values.assign(1, Complex{});
    replicas = ctx->getNumFullSlots();
}

Polynomial::Polynomial(const Context& ctx, std::uint32_t kind, std::size_t numValues, bool zeroed) {
    context = ctx;
    chainLength = ctx->getChainLength();
    level = chainLength - 1;
    reservedFlag = false;
    device = DeviceType::CPU;
    polynomialKind = kind;
    values = ValueBufferScope::take(numValues);
    // A kept buffer is zeroed in one sweep (its old values are a tile's; all bits zero is +0.0); a new one is
    // filled by resize.
    const std::size_t kept = std::min(values.size(), numValues);
    values.resize(numValues);
    if (zeroed && kept != 0) std::memset(static_cast<void*>(values.data()), 0, kept * sizeof(Complex));
}

Polynomial::Polynomial(const Polynomial& other) {
    copyFieldsFrom(other);
    values = ValueBufferScope::take(other.values.size());
    values.assign(other.values.begin(), other.values.end());
    replicas = other.replicas;
}

// In 16-byte moves where the CPU is x86: glibc's memcpy moves large blocks with rep movsb, which
// some cores run several times slower when the two buffers lie at certain distances apart.
void copyValues(const Complex* from, std::size_t n, Complex* to) {
#if defined(__x86_64__) || defined(__i386__)
    const double* a = reinterpret_cast<const double*>(from);
    double* out = reinterpret_cast<double*>(to);
    // Four values a step, all loads before the stores: the loop is bound by its moves, not by its own counting.
    std::size_t i = 0;
    for (; i + 8 <= 2 * n; i += 8) {
        const __m128d x0 = _mm_loadu_pd(a + i), x1 = _mm_loadu_pd(a + i + 2), x2 = _mm_loadu_pd(a + i + 4),
                      x3 = _mm_loadu_pd(a + i + 6);
        _mm_storeu_pd(out + i, x0);
        _mm_storeu_pd(out + i + 2, x1);
        _mm_storeu_pd(out + i + 4, x2);
        _mm_storeu_pd(out + i + 6, x3);
    }
    for (; i < 2 * n; i += 2) _mm_storeu_pd(out + i, _mm_loadu_pd(a + i));
#else
    std::copy(from, from + n, to);
#endif
}

Polynomial& Polynomial::operator=(const Polynomial& other) {
    if (&other == this) return *this;
    copyValuesFrom(other);  // first: what may throw (growing the values) leaves the fields as they were
    copyFieldsFrom(other);
    return *this;
}

void Polynomial::copyFieldsFrom(const PolynomialData& other) {
    chainLength = other.chainLength;
    level = other.level;
    reservedFlag = other.reservedFlag;
    device = other.device;
    polynomialKind = other.polynomialKind;
    context = other.context;
}

Polynomial::~Polynomial() {
    ValueBufferScope::give(std::move(values));
    if (values.capacity() != 0) keepSpare(values);
}

void Polynomial::expand() const { expandTo(valueCount()); }

void Polynomial::expandTo(std::size_t period) const {
    const std::size_t stored = values.size();
    if (period == stored) return;
    const std::size_t count = valueCount();
    values.resize(period);
    repeatPrefix(values, stored, period);
    replicas = count / period;
}

void Polynomial::resizeForOverwrite(std::size_t n) {
    if (values.size() < n) {
        std::vector<Complex> spare;
        if (takeSpare(spare, n)) {
            spare.resize(n);  // shrinks: its old values stay, to be overwritten
            values.swap(spare);
            keepSpare(spare);
        } else {
            values.resize(n);
        }
    } else {
        values.resize(n);
    }
}

void Polynomial::copyValuesFrom(const PolynomialData& other) {
    if (&other == this) return;
    const std::size_t n = other.values.size();
    copyValues(other.values.data(), n, overwrite(n, other.replicas).data());
}

namespace {
// The scope that keeps buffers on this thread, if any. A plain pointer: nothing to destroy at thread exit.
thread_local ValueBufferScope* keepingScope = nullptr;
// Kept buffers: a few dozen, none larger than a tile's values would need (64 KiB). Between scopes the thread keeps
// a few of them (aligned ones, so that later runs need not look for alignment again).
constexpr std::size_t kKeptBuffers = 64;
constexpr std::size_t kKeptCapacity = 4096;
constexpr std::size_t kRetainedBuffers = 24;

std::vector<std::vector<Complex>>& retainedBuffers() {
    static thread_local std::vector<std::vector<Complex>> retained;
    return retained;
}

bool aligned64(const std::vector<Complex>& v) { return reinterpret_cast<std::uintptr_t>(v.data()) % 64 == 0; }
}  // namespace

// The list itself moves between the thread and its scopes, so that a scope takes no fresh memory for it.
ValueBufferScope::ValueBufferScope() {
    if (keepingScope != nullptr) return;
    kept_.swap(retainedBuffers());
    kept_.reserve(kKeptBuffers);  // give never allocates, and so never throws
    keepingScope = this;
    owner_ = true;
}

ValueBufferScope::~ValueBufferScope() {
    if (!owner_) return;
    keepingScope = nullptr;
    std::size_t retained = 0;
    for (std::size_t i = 0; i < kept_.size(); ++i)
        if (retained < kRetainedBuffers && aligned64(kept_[i])) {
            if (i != retained) kept_[retained] = std::move(kept_[i]);
            ++retained;
        }
    kept_.resize(retained);  // frees the others
    retainedBuffers().swap(kept_);
}

std::vector<Complex> ValueBufferScope::take(std::size_t n) {
    ValueBufferScope* scope = keepingScope;
    if (scope == nullptr || n == 0) return {};
    std::vector<std::vector<Complex>>& kept = scope->kept_;
    for (std::size_t i = kept.size(); i-- > 0;) {
        if (kept[i].capacity() >= n) {
            std::vector<Complex> buffer = std::move(kept[i]);
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
            return buffer;
        }
    }
    // A new buffer, 64-byte aligned when one of some tries gives one (the allocator promises 16): the vector
    // kernels move 64 bytes at a time, and a misaligned buffer makes every access span two cache lines, a
    // third slower in cache. A capacity of 3 more than a multiple of 4 values makes the allocator's blocks a
    // multiple of 64 bytes, so that blocks carved one after another keep the alignment of the first.
    const std::size_t capacity = (n + 3) / 4 * 4 + 3;
    std::vector<std::vector<Complex>> misaligned;
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::vector<Complex> buffer;
        buffer.reserve(capacity);
        if (aligned64(buffer)) return buffer;
        misaligned.push_back(std::move(buffer));
    }
    return std::move(misaligned.front());
}

void ValueBufferScope::give(std::vector<Complex>&& values) noexcept {
    ValueBufferScope* scope = keepingScope;
    if (scope == nullptr || values.capacity() == 0 || values.capacity() > kKeptCapacity ||
        scope->kept_.size() == kKeptBuffers)
        return;
    scope->kept_.push_back(std::move(values));
}

PlaintextImpl::PlaintextImpl(const Context& ctx, std::uint64_t logSlots_)
    : Polynomial(ctx, kPlaintextKind), logSlots(logSlots_) {}

CiphertextImpl::CiphertextImpl(const Context& ctx, std::uint64_t logSlots_)
    : Polynomial(ctx, kCiphertextKind), logSlots(logSlots_) {}

CiphertextImpl::CiphertextImpl(const Context& ctx, std::uint64_t logSlots_, std::size_t numValues, bool zeroed)
    : Polynomial(ctx, kCiphertextKind, numValues, zeroed), logSlots(logSlots_) {}

void assignAllButValues(CiphertextImpl& to, const CiphertextImpl& from) {
    to.chainLength = from.chainLength;
    to.level = from.level;
    to.reservedFlag = from.reservedFlag;
    to.device = from.device;
    to.polynomialKind = from.polynomialKind;
    to.context = from.context;
    to.logSlots = from.logSlots;
    to.rescaleCounter = from.rescaleCounter;
}

bool sameAllButValues(const CiphertextImpl& a, const CiphertextImpl& b) {
    return a.chainLength == b.chainLength && a.level == b.level && a.reservedFlag == b.reservedFlag &&
           a.device == b.device && a.polynomialKind == b.polynomialKind && a.context == b.context &&
           a.logSlots == b.logSlots && a.rescaleCounter == b.rescaleCounter;
}

IphertextImpl::IphertextImpl(const Context& ctx, std::uint64_t logSlots_)
    : Polynomial(ctx, kIphertextKind), logSlots(logSlots_) {}

SecretKeyImpl::SecretKeyImpl(const Context& ctx) : Polynomial(ctx, kSecretKeyKind) {}

void checkLogSlotsRepresentable(std::uint64_t logSlots, const char* operation) {
    if (logSlots >= 64)
        throw std::invalid_argument(std::string(operation) + " log slots " + std::to_string(logSlots) +
                                    " is too large: 2^logSlots slots cannot be represented (must be below 64)");
}

void checkLogSlotsWithinContext(std::uint64_t logSlots, const Context& context, const char* operation) {
    const std::uint64_t full = context->getLogDimension() - 1;
    if (logSlots > full)
        throw std::invalid_argument(std::string(operation) + " log slots " + std::to_string(logSlots) +
                                    " is above the context's full log slots " + std::to_string(full));
}

std::vector<Complex> slotView(const PolynomialData& p, std::uint64_t logSlots) {
    if (p.replicas == 1) return slotView(p.values, logSlots);
    checkLogSlotsRepresentable(logSlots, "[getSlotValues]");
    const std::size_t numSlots = std::size_t{1} << logSlots;
    const std::size_t period = p.values.size();
    const std::size_t numBlocks = p.values.size() * p.replicas / numSlots;
    if (numSlots % period != 0 && period % numSlots != 0) {
        std::vector<Complex> whole(p.values);
        whole.resize(period * p.replicas);
        repeatPrefix(whole, period, whole.size());
        return slotView(whole, logSlots);
    }
    // The same sums in the same order as over the stored-out values; each block is read from the replica.
    std::vector<Complex> block;
    if (numSlots > period) {
        block.assign(p.values.begin(), p.values.end());
        block.resize(numSlots);
        repeatPrefix(block, period, numSlots);
    }
    std::vector<Complex> slots(numSlots);  // the sums, at 0 + 0i
    double* sums = reinterpret_cast<double*>(slots.data());
    const double* in = reinterpret_cast<const double*>(numSlots > period ? block.data() : p.values.data());
    const std::size_t width = 2 * numSlots;
    for (std::size_t b = 0; b < numBlocks; ++b) {
        const double* part = numSlots > period ? in : in + 2 * (b * numSlots % period);
        for (std::size_t k = 0; k < width; ++k) sums[k] += part[k];
    }
    if (numBlocks != 1) {
        const double divisor = static_cast<double>(numBlocks);
        for (std::size_t k = 0; k < width; ++k) sums[k] /= divisor;
    }
    return slots;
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
    PolynomialData p;
    p.values = values;
    return formatSlotView(p, logSlots);
}

std::string formatSlotView(const PolynomialData& p, std::uint64_t logSlots) {
    checkLogSlotsRepresentable(logSlots, "[getSlotValues]");
    const std::size_t numSlots = std::size_t{1} << logSlots;
    const std::size_t numBlocks = p.values.size() * p.replicas / numSlots;
    return formatSlotItems(numSlots, [&](std::size_t j) { return slotAt(p, numSlots, numBlocks, j); });
}
}  // namespace detail

}  // namespace Qelta
