#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Qelta/Context.hpp"
#include "Qelta/Message.hpp"

namespace Qelta {

enum class DeviceType : std::uint32_t { CPU = 0, GPU = 1, UNDEFINED = 2 };

/// Copies n values from `from` to `to` (which do not overlap): the library's copy of large blocks of values.
void copyValues(const Complex* from, std::size_t n, Complex* to);

/// Fields shared by every polynomial, in record order.
class PolynomialData {
public:
    std::uint64_t chainLength = 0;
    std::uint64_t level = 0;
    bool reservedFlag = false;
    DeviceType device = DeviceType::CPU;
    std::uint32_t polynomialKind = 0;
    /// The values are these repeated `replicas` times, in order. A message that divides the slots is encoded
    /// as one replica, and elementwise operations and rotations keep that layout, so their cost follows the
    /// message rather than the slot count. Mutable: a const object expands when read as a whole (getData).
    mutable std::vector<Complex> values;
    mutable std::size_t replicas = 1;
    Context context;
};

/// Base of every plaintext, ciphertext, iphertext and secret key implementation.
/// Built from a context: level chainLength - 1, CPU, numFullSlots zero values (one zero, replicated: the first
/// operation into a new object overwrites them without filling them first).
class Polynomial : public PolynomialData {
public:
    Polynomial(const Context& ctx, std::uint32_t kind);
    /// The same with `numValues` zero values instead of numFullSlots. Not `zeroed`: a buffer kept by a
    /// ValueBufferScope keeps its old values (for a polynomial whose first operation overwrites them all).
    Polynomial(const Context& ctx, std::uint32_t kind, std::size_t numValues, bool zeroed = true);
    /// A copy whose values take a kept buffer while a ValueBufferScope lives on the thread.
    Polynomial(const Polynomial& other);
    /// Every field and the values (storage reused where it can be).
    Polynomial& operator=(const Polynomial& other);
    /// Hands the values' buffer to the thread's ValueBufferScope, if one lives.
    virtual ~Polynomial();
    virtual std::uint64_t getLevel() const { return level; }
    virtual void setLevel(std::uint64_t newLevel) { level = newLevel; }
    virtual DeviceType getDevice() const { return device; }
    virtual void setDevice(DeviceType d) { device = d; }
    virtual void toDevice(DeviceType d) { device = d; }

    /// Every value, the replicas stored out.
    std::vector<Complex>& getData() {
        if (replicas != 1) expand();
        return values;
    }
    const std::vector<Complex>& getData() const {
        if (replicas != 1) expand();
        return values;
    }
    const Context& getContext() const { return context; }

    /// The number of values the object holds, replicas included.
    std::size_t valueCount() const { return values.size() * replicas; }
    /// Stores every replica (replicas becomes 1).
    void expand() const;
    /// Stores `period` values repeated to the same count; `period` must divide valueCount() and be a multiple
    /// of the stored replica's length.
    void expandTo(std::size_t period) const;
    /// The values made `n` long and replicated `r` times, for a result that writes all n before reading any.
    /// Their buffer stays when it already holds n values (an operand that is also the result keeps its
    /// values); otherwise a buffer dropped by an earlier object is taken when one is kept, so that growing
    /// needs neither fresh memory nor a zero fill.
    std::vector<Complex>& overwrite(std::size_t n, std::size_t r) {
        if (values.size() != n) resizeForOverwrite(n);
        replicas = n == 0 ? 1 : r;
        return values;
    }
    /// Values and replicas of `other` (storage reused where it can be).
    void copyValuesFrom(const PolynomialData& other);

private:
    void resizeForOverwrite(std::size_t n);
    /// Every field but the values.
    void copyFieldsFrom(const PolynomialData& other);
};

class PlaintextImpl : public Polynomial {
public:
    PlaintextImpl(const Context& ctx, std::uint64_t logSlots);
    std::uint64_t logSlots = 0;
};

class CiphertextImpl final : public Polynomial {
public:
    CiphertextImpl(const Context& ctx, std::uint64_t logSlots);
    CiphertextImpl(const Context& ctx, std::uint64_t logSlots, std::size_t numValues, bool zeroed = true);
    std::uint64_t logSlots = 0;
    std::int32_t rescaleCounter = 0;
};

/// While one lives on a thread, the polynomials made and destroyed on that thread pass their value buffers on to
/// one another instead of allocating and freeing them. The working values of a tiled computation, made and
/// dropped once per tile, would otherwise churn the allocator, which may hand the freed memory back to the
/// system only to fault it in again at the next tile. Buffers still kept at its end are freed. A scope opened
/// while another lives on the thread does nothing.
class ValueBufferScope {
public:
    ValueBufferScope();
    ~ValueBufferScope();
    ValueBufferScope(const ValueBufferScope&) = delete;
    ValueBufferScope& operator=(const ValueBufferScope&) = delete;

    /// A kept buffer with room for at least `n` values (its old values still in it) when there is one; else an
    /// empty vector with that capacity, 64-byte aligned when the allocator gives one in a few tries.
    static std::vector<Complex> take(std::size_t n);
    /// Keeps `values`' buffer for a later take when a scope lives and has room (a few, of tile size).
    static void give(std::vector<Complex>&& values) noexcept;

private:
    bool owner_ = false;
    std::vector<std::vector<Complex>> kept_;
};

/// Every field of `from` but its values into `to` (whose values stay): the bookkeeping of one tile of an
/// elementwise computation moving between the whole ciphertext and the tile. A field added to CiphertextImpl
/// or PolynomialData belongs in this pair too, and in Polynomial's copy constructor (`replicas` is part of the
/// values and stays).
void assignAllButValues(CiphertextImpl& to, const CiphertextImpl& from);
/// Whether every field but the values agrees.
bool sameAllButValues(const CiphertextImpl& a, const CiphertextImpl& b);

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

/// std::invalid_argument naming `operation` when logSlots is above the context's full log slots: such an
/// object comes only from a file or a setter, and its slot view would allocate 2^logSlots values.
void checkLogSlotsWithinContext(std::uint64_t logSlots, const Context& context, const char* operation);

/// The slot view: 2^logSlots slots, each the mean of its whole blocks in `values` (NaN when none).
std::vector<Complex> slotView(const std::vector<Complex>& values, std::uint64_t logSlots);
/// The same of the values `p` holds, replicas included, without storing them out.
std::vector<Complex> slotView(const PolynomialData& p, std::uint64_t logSlots);

}  // namespace Qelta
