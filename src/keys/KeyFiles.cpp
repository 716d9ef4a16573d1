#include "Qelta/Keys.hpp"

#include "context/ObjectFile.hpp"
#include "keys/KeyFiles.hpp"

#include <stdexcept>

namespace Qelta {

namespace {
// Object tags of the key files (the loaders' messages call them the key ID).
constexpr std::uint32_t kEncryptionKeyTag = 0;
constexpr std::uint32_t kEvaluationKeyTag = 1;
}  // namespace

// Encryption key file, 64 bytes:   parameter block (60) | tag 0 (u32).
// Evaluation key file, 73 bytes:   parameter block (60) | tag 1 (u32) | key type character (1) | index (u64).

namespace detail {

void writeEncryptionKeyFile(OutputFile& out, const std::string& path, const Context& context) {
    if (!openForSave(out, path)) throwOpenError("[Save Encryption Key]", path);
    context->getParameter().saveParameters(out);
    Writer write(out);
    write(kEncryptionKeyTag);
}

void writeEvaluationKeyFile(OutputFile& out, const std::string& path, const Context& context, char keyType,
                            std::uint64_t index) {
    if (!openForSave(out, path)) throwOpenError("[Save Evaluation Key]", path);
    context->getParameter().saveParameters(out);
    Writer write(out);
    write(kEvaluationKeyTag);
    write(keyType);
    write(index);
}

}  // namespace detail

void EncryptionKey::save(const std::string& path) const {
    detail::OutputFile out;
    detail::writeEncryptionKeyFile(out, path, context_);
    out.commit();
}

void EncryptionKey::load(const std::string& path) {
    detail::InputFile in;
    if (!detail::openForLoad(in, path)) detail::throwOpenError("[Load Encryption Key]", path);
    context_->getParameter().checkParameters(in);
    detail::Reader read(in);
    std::uint32_t tag = 0;
    read(tag);
    if (tag != kEncryptionKeyTag) throw std::logic_error("[Load Encryption Key] wrong key ID.");
}

void EvaluationKey::save(const std::string& path, char keyType, std::uint64_t index) const {
    detail::OutputFile out;
    detail::writeEvaluationKeyFile(out, path, context_, keyType, index);
    out.commit();
}

void EvaluationKey::load(const std::string& path, char& keyType, std::uint64_t& index) {
    detail::InputFile in;
    if (!detail::openForLoad(in, path)) detail::throwOpenError("[Load Evaluation Key]", path);
    context_->getParameter().checkParameters(in);
    detail::Reader read(in);
    // All three fields are read before any is judged: a short file fails with the short-read error first.
    std::uint32_t tag = 0;
    char fileType = 0;
    std::uint64_t fileIndex = 0;
    read(tag);
    read(fileType);
    read(fileIndex);
    if (tag != kEvaluationKeyTag) throw std::logic_error("[Load Evaluation Key] different key type");
    keyType = fileType;
    index = fileIndex;
}

}  // namespace Qelta
