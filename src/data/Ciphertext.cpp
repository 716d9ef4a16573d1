#include <stdexcept>

#include "Qelta/Ciphertext.hpp"
#include "context/ObjectFile.hpp"
#include "data/ObjectForms.hpp"
#include "data/SlotText.hpp"

namespace Qelta {

namespace {
constexpr std::uint32_t kCiphertextTag = 3;
}  // namespace

// Ciphertext file, after the 60-byte parameter block (logSlots and rescaleCounter are written twice):
//   60 tag u32 (3) | 64 logSlots u64 | 72 rescaleCounter i32 | 76 logSlots u64 | 84 rescaleCounter i32 |
//   88 chainLength u64 | 96 reservedFlag u8 | 97 level u64 | 105 n u64 | 113 n values of 16 bytes (re, im).

Ciphertext::Ciphertext(const Context& context)
    : impl_(std::make_unique<CiphertextImpl>(context, context->getLogDimension() - 1)) {}

// Checked before the implementation (and its full slot vector) exists.
Ciphertext::Ciphertext(const Context& context, std::uint64_t logSlots)
    : impl_((checkLogSlotsRepresentable(logSlots, "[Ciphertext]"),
             std::make_unique<CiphertextImpl>(context, logSlots))) {}

Ciphertext::Ciphertext(const Ciphertext& other) : impl_(std::make_unique<CiphertextImpl>(*other.impl_)) {}

Ciphertext Ciphertext::withValueCount(const Context& context, std::size_t numValues, bool zeroed) {
    return Ciphertext(std::make_unique<CiphertextImpl>(context, context->getLogDimension() - 1, numValues, zeroed));
}

Ciphertext& Ciphertext::operator=(const Ciphertext& other) {
    // In place: the values vector keeps its storage when the sizes agree.
    if (impl_)
        *impl_ = *other.impl_;
    else
        impl_ = std::make_unique<CiphertextImpl>(*other.impl_);
    return *this;
}

Ciphertext::Ciphertext(Ciphertext&& other) noexcept = default;
Ciphertext& Ciphertext::operator=(Ciphertext&& other) noexcept = default;
Ciphertext::~Ciphertext() = default;

void Ciphertext::setLevel(std::uint64_t level) { impl_->setLevel(level); }

void Ciphertext::setLogSlots(std::uint64_t logSlots) {
    checkLogSlotsRepresentable(logSlots, "[Ciphertext::setLogSlots]");
    impl_->logSlots = logSlots;
}

void Ciphertext::setRescaleCounter(std::int32_t counter) { impl_->rescaleCounter = counter; }

std::uint64_t Ciphertext::getNumSlots() const {
    // A loaded file may carry any log slots; refuse rather than shift out of range.
    checkLogSlotsRepresentable(impl_->logSlots, "[Ciphertext::getNumSlots]");
    return std::uint64_t{1} << impl_->logSlots;
}

Context Ciphertext::getContext() const { return impl_->context; }
std::vector<Complex> Ciphertext::getSlotValues() const {
    checkLogSlotsWithinContext(impl_->logSlots, impl_->context, "[getSlotValues]");
    return slotView(*impl_, impl_->logSlots);
}

std::uint64_t Ciphertext::getCurrentPrime() const {
    throw std::logic_error("[Ciphertext::getCurrentPrime] no current prime in qeltasim");
}

double Ciphertext::getCurrentScaleFactor() const {
    throw std::logic_error("[Ciphertext::gerCurrentScaleFactor] no current scale factor in qeltasim");
}

void Ciphertext::save(const std::string& filePath) const {
    detail::OutputFile out;
    if (!detail::openForSave(out, filePath)) detail::throwOpenError("[Save ciphertext]", filePath);
    detail::writeForm(out, *this);
    out.commit();
}

void Ciphertext::load(const std::string& filePath) {
    detail::InputFile in;
    if (!detail::openForLoad(in, filePath)) detail::throwOpenError("[Load ciphertext]", filePath);
    detail::readForm(in, *this);
}

namespace detail {
void writeForm(std::ostream& out, const Ciphertext& ctxt) {
    const CiphertextImpl& c = ctxt.impl();
    c.context->getParameter().saveParameters(out);
    Writer write(out);
    write(kCiphertextTag);
    write(c.logSlots);
    write(c.rescaleCounter);
    write(c.logSlots);
    write(c.rescaleCounter);
    write(c.chainLength);
    write(static_cast<std::uint8_t>(c.reservedFlag ? 1 : 0));
    write(c.level);
    write.writeValues(c.values, c.replicas);
}

void readForm(std::istream& in, Ciphertext& ctxt) {
    CiphertextImpl& c = ctxt.impl();
    c.context->getParameter().checkParameters(in);
    // Every field is read before any is stored: a load that fails leaves the ciphertext as it was. The
    // values come last and replace the old ones only once all are read; nothing can fail after them.
    Reader read(in);
    std::uint32_t tag = 0;
    read(tag);  // not compared: any object tag is accepted
    std::uint64_t logSlots = 0, chainLength = 0, level = 0;
    std::int32_t rescaleCounter = 0;
    bool reservedFlag = false;
    read(logSlots);
    read(rescaleCounter);
    read(logSlots);  // the second copies win
    read(rescaleCounter);
    read(chainLength);
    readFlag(read, reservedFlag);
    read(level);
    read.readValues(c.values);
    c.replicas = 1;
    c.logSlots = logSlots;
    c.rescaleCounter = rescaleCounter;
    c.chainLength = chainLength;
    c.reservedFlag = reservedFlag;
    c.level = level;
}
}  // namespace detail

std::string Ciphertext::toString() const {
    return "(level: " + std::to_string(impl_->getLevel()) + ", log(num slots): " + std::to_string(impl_->logSlots) +
           ", data: " + detail::formatSlotView(*impl_, impl_->logSlots) + ")";
}

Iphertext::Iphertext(const Context& context)
    : impl_(std::make_unique<IphertextImpl>(context, context->getLogDimension() - 1)) {}

Iphertext::Iphertext(const Context& context, std::uint64_t logSlots)
    : impl_((checkLogSlotsRepresentable(logSlots, "[Iphertext]"), std::make_unique<IphertextImpl>(context, logSlots))) {
}

Iphertext::Iphertext(const Iphertext& other) : impl_(std::make_unique<IphertextImpl>(*other.impl_)) {}

Iphertext& Iphertext::operator=(const Iphertext& other) {
    if (impl_)
        *impl_ = *other.impl_;
    else
        impl_ = std::make_unique<IphertextImpl>(*other.impl_);
    return *this;
}

Iphertext::Iphertext(Iphertext&& other) noexcept = default;
Iphertext& Iphertext::operator=(Iphertext&& other) noexcept = default;
Iphertext::~Iphertext() = default;

std::uint64_t Iphertext::getLevel() const { return impl_->getLevel(); }
void Iphertext::setLevel(std::uint64_t level) { impl_->setLevel(level); }
std::uint64_t Iphertext::getLogSlots() const { return impl_->logSlots; }

void Iphertext::setLogSlots(std::uint64_t logSlots) {
    checkLogSlotsRepresentable(logSlots, "[Iphertext::setLogSlots]");
    impl_->logSlots = logSlots;
}

std::int32_t Iphertext::getRescaleCounter() const { return impl_->rescaleCounter; }
void Iphertext::setRescaleCounter(std::int32_t counter) { impl_->rescaleCounter = counter; }

std::uint64_t Iphertext::getNumSlots() const {
    // Iphertexts take their log slots from ciphertexts, which may come from a file.
    checkLogSlotsRepresentable(impl_->logSlots, "[Iphertext::getNumSlots]");
    return std::uint64_t{1} << impl_->logSlots;
}

DeviceType Iphertext::getDevice() const { return impl_->getDevice(); }
void Iphertext::toDevice(DeviceType device) { impl_->toDevice(device); }
std::vector<Complex>& Iphertext::getData() { return impl_->getData(); }
const std::vector<Complex>& Iphertext::getData() const { return impl_->getData(); }
Context Iphertext::getContext() const { return impl_->context; }

}  // namespace Qelta
