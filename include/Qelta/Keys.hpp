#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Qelta/Context.hpp"
#include "Qelta/SecretKey.hpp"

namespace Qelta {

/// Holds only its context; what matters is which key-pack slot holds it.
class EncryptionKey {
public:
    explicit EncryptionKey(const Context& context) : context_(context) {}
    /// 64-byte file: parameter block, object tag 0.
    void save(const std::string& path) const;
    /// Reads and checks a file against the key's context.
    void load(const std::string& path);
    const Context& getContext() const { return context_; }

private:
    Context context_;
};

/// One class for the multiplication, conjugation and rotation keys.
class EvaluationKey {
public:
    explicit EvaluationKey(const Context& context) : context_(context) {}
    /// 73-byte file: parameter block, object tag 1, key type character, index.
    void save(const std::string& path, char keyType, std::uint64_t index) const;
    /// Reads and checks the parameter block and the tag; hands back the type character and index unjudged.
    void load(const std::string& path, char& keyType, std::uint64_t& index);
    const Context& getContext() const { return context_; }

private:
    Context context_;
};

/// What a key-directory save tells beside its result: the key files of the pack's current directory that it
/// could not load, and so left out of the new directory (the pack could not have used them either), and the
/// file it was writing when it failed (empty after a save that succeeded).
struct KeyDirectorySave {
    struct Skipped {
        std::string path;
        std::string reason;  // the load's error text
    };
    std::vector<Skipped> skipped;
    std::string writing;
};

/// The shared state of a key pack: one slot per key kind, rotation keys by left index.
class KeyPackImpl {
public:
    explicit KeyPackImpl(const Context& context);
    KeyPackImpl(const Context& context, const std::string& keyDirPath);
    KeyPackImpl(const KeyPackImpl&) = delete;
    KeyPackImpl& operator=(const KeyPackImpl&) = delete;

    // Lazy loads (left index already reduced). A load that fails leaves the slot not held.
    void loadEncKey();
    void loadMultKey();
    void loadConjKey();
    void loadRotKey(std::uint64_t leftIndex);

    bool isEncKeyLoaded() const { return static_cast<bool>(encKey_); }
    bool isMultKeyLoaded() const { return static_cast<bool>(multKey_); }
    bool isConjKeyLoaded() const { return static_cast<bool>(conjKey_); }
    bool isRotKeyLoaded(std::uint64_t leftIndex) const { return rotKeys_.count(leftIndex) != 0; }
    /// Empty handle when not held.
    std::shared_ptr<EvaluationKey> getRotKey(std::uint64_t leftIndex) const;

    // Storing operations of the key generator, each under the slot's own mutex.
    void storeEncKey(std::shared_ptr<EncryptionKey> key);
    void storeMultKey(std::shared_ptr<EvaluationKey> key);
    void storeConjKey(std::shared_ptr<EvaluationKey> key);
    void storeRotKey(std::uint64_t leftIndex, std::shared_ptr<EvaluationKey> key);

    /// Checks the directory, loads every key the pack's current directory holds (a file that does not load
    /// is left out, and listed in `report` when given), writes every held key and only then records the new
    /// directory as the pack's key directory.
    void save(const std::string& keyDirPath, KeyDirectorySave* report = nullptr);

    const Context& getContext() const { return context_; }
    const std::string& getKeyDirPath() const { return keyDirPath_; }

private:
    void loadEveryKeyOfDirectory(KeyDirectorySave* report);

    struct RotEntry {
        std::shared_ptr<EvaluationKey> key;
        std::mutex mutex;
    };

    Context context_;
    std::shared_ptr<EncryptionKey> encKey_;
    std::mutex encKeyMutex_;
    std::shared_ptr<EvaluationKey> multKey_;
    std::mutex multKeyMutex_;
    std::shared_ptr<EvaluationKey> conjKey_;
    std::mutex conjKeyMutex_;
    std::map<std::uint64_t, RotEntry> rotKeys_;
    std::string keyDirPath_;
};

/// A small value object sharing one KeyPackImpl; rotation indices are reduced modulo numSlots.
class KeyPack {
public:
    explicit KeyPack(const Context& context);
    /// Throws std::logic_error "Cannot find path <path>" unless path and path/PK are directories.
    KeyPack(const Context& context, const std::string& keyDirPath);

    void loadEncKey() const;
    void loadMultKey() const;
    void loadConjKey() const;
    void loadLeftRotKey(std::uint64_t rotIdx) const;
    void loadRightRotKey(std::uint64_t rotIdx) const;
    bool isEncKeyLoaded() const;
    bool isMultKeyLoaded() const;
    bool isConjKeyLoaded() const;
    bool isLeftRotKeyLoaded(std::uint64_t rotIdx) const;
    bool isRightRotKeyLoaded(std::uint64_t rotIdx) const;
    /// Lazy load, then the held key or an empty handle.
    std::shared_ptr<EvaluationKey> getLeftRotKey(std::uint64_t rotIdx) const;

    std::uint64_t getNumSlots() const { return numSlots_; }
    const std::shared_ptr<KeyPackImpl>& getImpl() const { return impl_; }

private:
    std::uint64_t leftIndex(std::uint64_t rotIdx) const { return rotIdx & (numSlots_ - 1); }
    void loadRotation(std::uint64_t leftIndex) const;
    std::uint64_t rightIndex(std::uint64_t rotIdx) const {
        return (numSlots_ - (rotIdx & (numSlots_ - 1))) & (numSlots_ - 1);
    }

    std::shared_ptr<KeyPackImpl> impl_;
    std::uint64_t numSlots_;
};

class KeyGeneratorImpl {
public:
    KeyGeneratorImpl(const Context& context, const SecretKey& sk, std::shared_ptr<KeyPackImpl> pack);
    void setKeyPack(const KeyPack& pack) { pack_ = pack.getImpl(); }
    const std::shared_ptr<KeyPackImpl>& getPack() const { return pack_; }
    const SecretKey& getSecretKey() const { return sk_; }

private:
    Context context_;
    SecretKey sk_;
    std::shared_ptr<KeyPackImpl> pack_;
};

/// Generates keys into its key pack and saves them into a key directory.
class KeyGenerator {
public:
    /// std::invalid_argument "[KeyGenerator] context and secret key don't match" when the presets differ.
    KeyGenerator(const Context& context, const SecretKey& sk);
    KeyGenerator(const Context& context, const SecretKey& sk, const KeyPack& pack);

    void genEncKey();
    void genMultKey();
    void genConjKey();
    /// std::invalid_argument "Wrong rotation index" for 0 or an index >= numFullSlots (not reduced).
    void genLeftRotKey(std::uint64_t rotIdx);
    void genRightRotKey(std::uint64_t rotIdx);
    void genRotKeyBundle();
    void genCommonKeys();
    /// Creates keyDirPath/PK with its parents (std::filesystem::filesystem_error), then the pack's save.
    void save(const std::string& keyDirPath, KeyDirectorySave* report = nullptr);
    void flush();
    KeyPack getKeyPack() const { return pack_; }

private:
    Context context_;
    KeyPack pack_;
    std::shared_ptr<KeyGeneratorImpl> impl_;
};

}  // namespace Qelta
