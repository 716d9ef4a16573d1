#include <stdexcept>

#include "Qelta/Ciphertext.hpp"
#include "context/ObjectFile.hpp"
#include "data/ObjectForms.hpp"
#include "data/SlotText.hpp"

namespace Qelta {

namespace {
constexpr std::uint32_t kPlaintextTag = 4;
}  // namespace

// Plaintext file, after the 60-byte parameter block:
//   60 tag u32 (4) | 64 logSlots u64 | 72 chainLength u64 | 80 reservedFlag u8 | 81 level u64 |
//   89 n u64 | 97 n values of 16 bytes (re, im).

Plaintext::Plaintext(const Context& context)
    : impl_(std::make_unique<PlaintextImpl>(context, context->getLogDimension() - 1)) {}

// Checked before the implementation (and its full slot vector) exists.
Plaintext::Plaintext(const Context& context, std::uint64_t logSlots)
    : impl_((checkLogSlotsRepresentable(logSlots, "[Plaintext]"), std::make_unique<PlaintextImpl>(context, logSlots))) {
}

Plaintext::Plaintext(const Plaintext& other) : impl_(std::make_unique<PlaintextImpl>(*other.impl_)) {}

Plaintext& Plaintext::operator=(const Plaintext& other) {
    // In place: the values vector keeps its storage when the sizes agree.
    if (impl_)
        *impl_ = *other.impl_;
    else
        impl_ = std::make_unique<PlaintextImpl>(*other.impl_);
    return *this;
}

Plaintext::Plaintext(Plaintext&& other) noexcept = default;
Plaintext& Plaintext::operator=(Plaintext&& other) noexcept = default;
Plaintext::~Plaintext() = default;

std::uint64_t Plaintext::getLevel() const { return impl_->getLevel(); }
void Plaintext::setLevel(std::uint64_t level) { impl_->setLevel(level); }
std::uint64_t Plaintext::getLogSlots() const { return impl_->logSlots; }

void Plaintext::setLogSlots(std::uint64_t logSlots) {
    checkLogSlotsRepresentable(logSlots, "[Plaintext::setLogSlots]");
    impl_->logSlots = logSlots;
}

std::uint64_t Plaintext::getNumSlots() const {
    // A loaded file may carry any log slots; refuse rather than shift out of range.
    checkLogSlotsRepresentable(impl_->logSlots, "[Plaintext::getNumSlots]");
    return std::uint64_t{1} << impl_->logSlots;
}

DeviceType Plaintext::getDevice() const { return impl_->getDevice(); }
void Plaintext::toDevice(DeviceType device) { impl_->toDevice(device); }
std::vector<Complex>& Plaintext::getData() { return impl_->getData(); }
const std::vector<Complex>& Plaintext::getData() const { return impl_->getData(); }
Context Plaintext::getContext() const { return impl_->context; }
std::vector<Complex> Plaintext::getSlotValues() const {
    checkLogSlotsWithinContext(impl_->logSlots, impl_->context, "[getSlotValues]");
    return slotView(*impl_, impl_->logSlots);
}

void Plaintext::save(const std::string& filePath) const {
    detail::OutputFile out;
    if (!detail::openForSave(out, filePath)) detail::throwOpenError("[Save plaintext]", filePath);
    detail::writeForm(out, *this);
    out.commit();
}

void Plaintext::load(const std::string& filePath) {
    detail::InputFile in;
    if (!detail::openForLoad(in, filePath)) detail::throwOpenError("[Load plaintext]", filePath);
    detail::readForm(in, *this);
}

namespace detail {
void writeForm(std::ostream& out, const Plaintext& ptxt) {
    const PlaintextImpl& p = ptxt.impl();
    p.context->getParameter().saveParameters(out);
    Writer write(out);
    write(kPlaintextTag);
    write(p.logSlots);
    write(p.chainLength);
    write(static_cast<std::uint8_t>(p.reservedFlag ? 1 : 0));
    write(p.level);
    write.writeValues(p.values, p.replicas);
}

void readForm(std::istream& in, Plaintext& ptxt) {
    PlaintextImpl& p = ptxt.impl();
    p.context->getParameter().checkParameters(in);
    // Every field is read before any is stored: a load that fails leaves the plaintext as it was. The
    // values come last and replace the old ones only once all are read; nothing can fail after them.
    Reader read(in);
    std::uint32_t tag = 0;
    read(tag);  // not compared: any object tag is accepted
    std::uint64_t logSlots = 0, chainLength = 0, level = 0;
    bool reservedFlag = false;
    read(logSlots);
    read(chainLength);
    readFlag(read, reservedFlag);
    read(level);
    read.readValues(p.values);
    p.replicas = 1;
    p.logSlots = logSlots;
    p.chainLength = chainLength;
    p.reservedFlag = reservedFlag;
    p.level = level;
}
}  // namespace detail

std::string Plaintext::toString() const {
    return "(level: " + std::to_string(impl_->getLevel()) + ", log(num slots): " + std::to_string(impl_->logSlots) +
           ", data: " + detail::formatSlotView(*impl_, impl_->logSlots) + ")";
}

}  // namespace Qelta
