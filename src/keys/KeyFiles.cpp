#include "Qelta/Keys.hpp"

#include "context/ObjectFile.hpp"

#include <stdexcept>

namespace Qelta {

namespace {
// Object tags of the key files (the loaders' messages call them the key ID).
constexpr std::uint32_t kEncryptionKeyTag = 0;
constexpr std::uint32_t kEvaluationKeyTag = 1;
}  // namespace

// Encryption key file, 64 bytes:   parameter block (60) | tag 0 (u32).
// Evaluation key file, 73 bytes:   parameter block (60) | tag 1 (u32) | key type character (1) | index (u64).

void EncryptionKey::save(const std::string& path) const {
    std::ofstream out;
    if (!detail::openForSave(out, path)) detail::throwOpenError("[Save Encryption Key]", path);
    context_->getParameter().saveParameters(out);
    detail::Writer write(out);
    write(kEncryptionKeyTag);
}

void EncryptionKey::load(const std::string& path) {
    std::ifstream in;
    if (!detail::openForLoad(in, path)) detail::throwOpenError("[Load Encryption Key]", path);
    context_->getParameter().checkParameters(in);
    detail::Reader read(in);
    std::uint32_t tag = 0;
    read(tag);
    if (tag != kEncryptionKeyTag) throw std::logic_error("[Load Encryption Key] wrong key ID.");
}

void EvaluationKey::save(const std::string& path, char keyType, std::uint64_t index) const {
    std::ofstream out;
    if (!detail::openForSave(out, path)) detail::throwOpenError("[Save Evaluation Key]", path);
    context_->getParameter().saveParameters(out);
    detail::Writer write(out);
    write(kEvaluationKeyTag);
    write(keyType);
    write(index);
}

void EvaluationKey::load(const std::string& path, char& keyType, std::uint64_t& index) {
    std::ifstream in;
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
