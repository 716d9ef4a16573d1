#include "Qelta/Keys.hpp"
#include "Qelta/Insight.hpp"

#include "context/FileSystemError.hpp"
#include "context/ObjectFile.hpp"
#include "keys/KeyFiles.hpp"

#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace Qelta {

namespace {

std::string encKeyPath(const std::string& dir) { return dir + "/PK/EncKey.bin"; }
std::string multKeyPath(const std::string& dir) { return dir + "/PK/MultKey.bin"; }
std::string conjKeyPath(const std::string& dir) { return dir + "/PK/ConjKey.bin"; }
std::string rotKeyPath(const std::string& dir, std::uint64_t leftIndex) {
    return dir + "/PK/RotKey" + std::to_string(leftIndex) + ".bin";
}

// Follows symbolic links. A missing path is simply not a directory; any other query failure
// (a loop of links, a name too long, no permission) is the platform's error naming `status`.
bool isDirectory(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::none) detail::throwFileSystemError("status", path, ec);
    return std::filesystem::is_directory(st);
}

bool isKeyDirectory(const std::string& path) { return isDirectory(path) && isDirectory(path + "/PK"); }

// A key file that cannot be opened counts as absent: the load then does nothing and reports nothing.
bool canOpen(const std::string& path) {
    detail::InputFile probe;
    return detail::openForLoad(probe, path);
}

}  // namespace

KeyPackImpl::KeyPackImpl(const Context& context) : context_(context) {}

KeyPackImpl::KeyPackImpl(const Context& context, const std::string& keyDirPath)
    : context_(context), keyDirPath_(keyDirPath) {
    if (!isKeyDirectory(keyDirPath)) throw std::logic_error("Cannot find path " + keyDirPath);
}

// Each load stores the new key only once its file has been read and checked: a load that throws
// leaves the slot not held, so the next request reads the file again and reports the same error.

void KeyPackImpl::loadEncKey() {
    if (encKey_) return;
    if (keyDirPath_.empty()) return;
    const std::string path = encKeyPath(keyDirPath_);
    if (!canOpen(path)) return;
    std::lock_guard<std::mutex> lock(encKeyMutex_);
    auto key = std::make_shared<EncryptionKey>(context_);
    key->load(path);
    encKey_ = std::move(key);
}

void KeyPackImpl::loadMultKey() {
    if (multKey_) return;
    if (keyDirPath_.empty()) return;
    const std::string path = multKeyPath(keyDirPath_);
    if (!canOpen(path)) return;
    std::lock_guard<std::mutex> lock(multKeyMutex_);
    auto key = std::make_shared<EvaluationKey>(context_);
    char keyType = 0;
    std::uint64_t index = 0;
    key->load(path, keyType, index);
    if (keyType != 'm') throw std::logic_error("[Load Multiplication Key] wrong file format");
    multKey_ = std::move(key);
}

void KeyPackImpl::loadConjKey() {
    if (conjKey_) return;
    if (keyDirPath_.empty()) return;
    const std::string path = conjKeyPath(keyDirPath_);
    if (!canOpen(path)) return;
    std::lock_guard<std::mutex> lock(conjKeyMutex_);
    auto key = std::make_shared<EvaluationKey>(context_);
    char keyType = 0;
    std::uint64_t index = 0;
    key->load(path, keyType, index);
    if (keyType != 'c') throw std::logic_error("[Load Conjugation Key] wrong file format");
    conjKey_ = std::move(key);
}

void KeyPackImpl::loadRotKey(std::uint64_t leftIndex) {
    if (rotKeys_.count(leftIndex) != 0) return;
    if (keyDirPath_.empty()) return;
    const std::string path = rotKeyPath(keyDirPath_, leftIndex);
    if (!canOpen(path)) return;
    const auto [it, created] = rotKeys_.try_emplace(leftIndex);
    RotEntry& entry = it->second;
    try {
        std::lock_guard<std::mutex> lock(entry.mutex);
        auto key = std::make_shared<EvaluationKey>(context_);
        char keyType = 0;
        std::uint64_t index = 0;
        key->load(path, keyType, index);
        if (keyType != 'r') throw std::logic_error("[Load Rotation Key] wrong file format");
        if (index != leftIndex) throw std::logic_error("[Load Rotation Key] wrong rotation index");
        entry.key = std::move(key);
    } catch (...) {
        // An entry means a held key: the one this load made goes again once its lock is released.
        if (created) rotKeys_.erase(it);
        throw;
    }
}

std::shared_ptr<EvaluationKey> KeyPackImpl::getRotKey(std::uint64_t leftIndex) const {
    const auto it = rotKeys_.find(leftIndex);
    return it == rotKeys_.end() ? nullptr : it->second.key;
}

void KeyPackImpl::storeEncKey(std::shared_ptr<EncryptionKey> key) {
    std::lock_guard<std::mutex> lock(encKeyMutex_);
    encKey_ = std::move(key);
}

void KeyPackImpl::storeMultKey(std::shared_ptr<EvaluationKey> key) {
    std::lock_guard<std::mutex> lock(multKeyMutex_);
    multKey_ = std::move(key);
}

void KeyPackImpl::storeConjKey(std::shared_ptr<EvaluationKey> key) {
    std::lock_guard<std::mutex> lock(conjKeyMutex_);
    conjKey_ = std::move(key);
}

void KeyPackImpl::storeRotKey(std::uint64_t leftIndex, std::shared_ptr<EvaluationKey> key) {
    RotEntry& entry = rotKeys_[leftIndex];
    std::lock_guard<std::mutex> lock(entry.mutex);
    entry.key = std::move(key);
}

void KeyPackImpl::loadEveryKeyOfDirectory(KeyDirectorySave* report) {
    // A file that does not load is one no request could have used: it stays out of the new directory.
    const auto tryLoad = [this, report](const std::string& path, const auto& load) {
        try {
            load();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            if (report != nullptr) report->skipped.push_back({path, e.what()});
        }
    };
    tryLoad(encKeyPath(keyDirPath_), [this] { loadEncKey(); });
    tryLoad(multKeyPath(keyDirPath_), [this] { loadMultKey(); });
    tryLoad(conjKeyPath(keyDirPath_), [this] { loadConjKey(); });
    // Every rotation key file a request could reach: RotKey<k>.bin with k written as the pack writes it
    // (decimal, no leading zero) and below the slot count. A directory that cannot be listed has none.
    const std::uint64_t numSlots = context_->getNumFullSlots();
    std::error_code ec;
    std::filesystem::directory_iterator it(keyDirPath_ + "/PK", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::size_t kPrefix = 6, kSuffix = 4;  // "RotKey", ".bin"
        if (name.size() <= kPrefix + kSuffix || name.compare(0, kPrefix, "RotKey") != 0 ||
            name.compare(name.size() - kSuffix, kSuffix, ".bin") != 0)
            continue;
        const std::string digits = name.substr(kPrefix, name.size() - kPrefix - kSuffix);
        if (digits.size() > 19 || (digits.size() > 1 && digits[0] == '0') ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::uint64_t leftIndex = std::stoull(digits);
        if (leftIndex < numSlots)
            tryLoad(rotKeyPath(keyDirPath_, leftIndex), [this, leftIndex] { loadRotKey(leftIndex); });
    }
}

void KeyPackImpl::save(const std::string& keyDirPath, KeyDirectorySave* report) {
    if (!isKeyDirectory(keyDirPath)) throw std::logic_error("Cannot find key_dir_path.");
    // Keys carry no material and their files are small: the new directory gets every key this pack could
    // reach in its current one, not only those requested so far.
    if (!keyDirPath_.empty()) loadEveryKeyOfDirectory(report);
    // Every held key is written, also those loaded from another directory; files of keys not held stay.
    // Every file is written to its temporary and synced (and closed: a pack may hold thousands of keys)
    // first; only once all are on disk do they take their names, and only then does the pack read from the
    // new directory. A failure before that leaves the directory as it was.
    std::vector<std::unique_ptr<detail::OutputFile>> files;
    std::vector<std::string> paths;
    const auto writing = [report](const std::string& path) {
        if (report != nullptr) report->writing = path;
    };
    const auto stage = [&](const std::string& path, const auto& write) {
        writing(path);
        files.push_back(std::make_unique<detail::OutputFile>());
        paths.push_back(path);
        write(*files.back(), path);
        files.back()->sync();
    };
    using detail::OutputFile;
    if (encKey_)
        stage(encKeyPath(keyDirPath), [&](OutputFile& f, const std::string& path) {
            detail::writeEncryptionKeyFile(f, path, encKey_->getContext());
        });
    if (multKey_)
        stage(multKeyPath(keyDirPath), [&](OutputFile& f, const std::string& path) {
            detail::writeEvaluationKeyFile(f, path, multKey_->getContext(), 'm', 0);
        });
    if (conjKey_)
        stage(conjKeyPath(keyDirPath), [&](OutputFile& f, const std::string& path) {
            detail::writeEvaluationKeyFile(f, path, conjKey_->getContext(), 'c', 0);
        });
    for (const auto& [leftIndex, entry] : rotKeys_) {
        if (!entry.key) continue;
        const std::uint64_t index = leftIndex;
        const EvaluationKey& key = *entry.key;
        stage(rotKeyPath(keyDirPath, index), [&](OutputFile& f, const std::string& path) {
            detail::writeEvaluationKeyFile(f, path, key.getContext(), 'r', index);
        });
    }
    std::set<std::string> directories;  // PK/, and the directories its links lead to
    for (std::size_t i = 0; i < files.size(); ++i) {
        writing(paths[i]);
        files[i]->place();
        if (!files[i]->directory().empty()) directories.insert(files[i]->directory());
    }
    for (const std::string& directory : directories) {
        writing(directory);
        detail::syncDirectory(directory);
    }
    writing("");
    keyDirPath_ = keyDirPath;
}

KeyPack::KeyPack(const Context& context)
    : impl_(std::make_shared<KeyPackImpl>(context)), numSlots_(context->getNumFullSlots()) {}

KeyPack::KeyPack(const Context& context, const std::string& keyDirPath)
    : impl_(std::make_shared<KeyPackImpl>(context, keyDirPath)), numSlots_(context->getNumFullSlots()) {}

// Each fetch is reported to an observer (Insight.hpp) with whether the pack holds the key afterwards.
void KeyPack::loadEncKey() const {
    impl_->loadEncKey();
    Insight::keyFetched(Insight::KeyKind::Encryption, 0, impl_->isEncKeyLoaded());
}
void KeyPack::loadMultKey() const {
    impl_->loadMultKey();
    Insight::keyFetched(Insight::KeyKind::Multiplication, 0, impl_->isMultKeyLoaded());
}
void KeyPack::loadConjKey() const {
    impl_->loadConjKey();
    Insight::keyFetched(Insight::KeyKind::Conjugation, 0, impl_->isConjKeyLoaded());
}
void KeyPack::loadLeftRotKey(std::uint64_t rotIdx) const { loadRotation(leftIndex(rotIdx)); }
void KeyPack::loadRightRotKey(std::uint64_t rotIdx) const { loadRotation(rightIndex(rotIdx)); }
void KeyPack::loadRotation(std::uint64_t index) const {
    impl_->loadRotKey(index);
    Insight::keyFetched(Insight::KeyKind::Rotation, index, impl_->isRotKeyLoaded(index));
}
bool KeyPack::isEncKeyLoaded() const { return impl_->isEncKeyLoaded(); }
bool KeyPack::isMultKeyLoaded() const { return impl_->isMultKeyLoaded(); }
bool KeyPack::isConjKeyLoaded() const { return impl_->isConjKeyLoaded(); }
bool KeyPack::isLeftRotKeyLoaded(std::uint64_t rotIdx) const { return impl_->isRotKeyLoaded(leftIndex(rotIdx)); }
bool KeyPack::isRightRotKeyLoaded(std::uint64_t rotIdx) const { return impl_->isRotKeyLoaded(rightIndex(rotIdx)); }

std::shared_ptr<EvaluationKey> KeyPack::getLeftRotKey(std::uint64_t rotIdx) const {
    const std::uint64_t index = leftIndex(rotIdx);
    loadRotation(index);
    return impl_->getRotKey(index);
}

}  // namespace Qelta
