#include "Qelta/SecretKey.hpp"

#include <stdexcept>

#include "context/ObjectFile.hpp"
#include "data/ObjectForms.hpp"

namespace Qelta {

namespace {
constexpr std::uint32_t kSecretKeyTag = 2;

void checkForm(std::istream& in, const Context& context) {
    context->getParameter().checkParameters(in);
    detail::Reader read(in);
    std::uint32_t tag = 0;
    read(tag);
    if (tag != kSecretKeyTag) throw std::logic_error("[Load Secret Key] wrong key ID.");
}
}  // namespace

// Secret key file: the 60-byte parameter block, then the tag u32 (2); 64 bytes. No key material is stored:
// a loaded key takes every field from its context.

SecretKey::SecretKey(const Context& context) : impl_(std::make_unique<SecretKeyImpl>(context)) {}

SecretKey::SecretKey(const Context& context, const std::string& keyFilePath)
    : impl_(std::make_unique<SecretKeyImpl>(context)) {
    detail::InputFile in;
    if (!detail::openForLoad(in, keyFilePath)) detail::throwOpenError("[Load Secret Key]", keyFilePath);
    checkForm(in, context);
}

SecretKey::SecretKey(const SecretKey& other) : impl_(std::make_unique<SecretKeyImpl>(*other.impl_)) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
    if (impl_)
        *impl_ = *other.impl_;
    else
        impl_ = std::make_unique<SecretKeyImpl>(*other.impl_);
    return *this;
}

SecretKey::SecretKey(SecretKey&& other) noexcept = default;
SecretKey& SecretKey::operator=(SecretKey&& other) noexcept = default;
SecretKey::~SecretKey() = default;

void SecretKey::save(const std::string& keyFilePath) const {
    detail::OutputFile out;
    if (!detail::openForSave(out, keyFilePath)) detail::throwOpenError("[Save Secret Key]", keyFilePath);
    detail::writeForm(out, *this);
    out.commit();
}

Context SecretKey::getContext() const { return impl_->context; }

namespace detail {
void writeForm(std::ostream& out, const SecretKey& key) {
    key.getContext()->getParameter().saveParameters(out);
    Writer write(out);
    write(kSecretKeyTag);
}

SecretKey readSecretKeyForm(std::istream& in, const Context& context) {
    checkForm(in, context);
    return SecretKey(context);  // what the loading constructor makes: every field from the context
}
}  // namespace detail

}  // namespace Qelta
