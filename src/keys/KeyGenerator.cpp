/*
 * Makes the encryption, multiplication, conjugation and rotation keys of one context and stores
 * them in a key pack, which can then be saved to a directory. Rotation keys are stored by left
 * index, so a right rotation becomes its left equivalent. For the whole bundle, a planning
 * function works out which rotations are needed and calls back for each one, and the callbacks go
 * through the same range checks as single requests.
 */
#include "Qelta/Keys.hpp"

#include "context/FileSystemError.hpp"
#include "keys/RotKeyBundle.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace Qelta {

namespace {

// Left indices the generator makes keys for: 1 .. numFullSlots - 1, never reduced.
void checkRotationIndex(std::uint64_t rotIdx, std::uint64_t numFullSlots) {
    if (rotIdx == 0 || rotIdx >= numFullSlots) throw std::invalid_argument("Wrong rotation index");
}

// Number of stages of the bootstrapping slot transforms for L = logDimension - 1.
std::uint64_t stageCount(std::uint64_t logSlots) {
    if (logSlots < 3) return 1;
    if (logSlots < 6) return 2;
    return 3;
}

}  // namespace

namespace detail {

void forEachBundleKey(std::uint64_t logDimension, bool bootstrapReady,
                      const std::function<void(std::uint64_t)>& genLeft,
                      const std::function<void(std::uint64_t)>& genRight) {
    const std::uint64_t logSlots = logDimension - 1;
    const std::uint64_t slots = std::uint64_t{1} << logSlots;
    // Indexed by left rotation, so a right rotation by d is recorded at slots - d. Entry 0 is set
    // because a rotation by nothing needs no key.
    std::vector<bool> covered(slots, false);
    covered[0] = true;

    // At d = slots / 2 left and right are the same index, so the callbacks must accept a repeat.
    for (std::uint64_t d = 1; d < slots; d <<= 1) {
        covered[d] = true;
        genLeft(d);
        covered[slots - d] = true;
        genRight(d);
    }
    if (!bootstrapReady) return;

    const std::uint64_t stages = stageCount(logSlots);
    const auto cover = [&](std::uint64_t x) {
        x &= slots - 1;
        if (covered[x]) return;
        genLeft(x);
        covered[x] = true;
    };
    // Each stage divides the stride by its g, and the widths add up to logSlots, so it ends at 1:
    // logSlots 15 gives widths 5, 5, 5 and strides 1024, 32, 1.
    std::uint64_t stride = slots;
    for (std::uint64_t i = 0; i < stages; ++i) {
        // The first (L mod E) stages are one wider.
        const std::uint64_t width = logSlots / stages + (i < logSlots % stages ? 1 : 0);
        const std::uint64_t g = std::uint64_t{1} << width;
        stride /= g;
        if (i == 0) {
            if (g <= 4) {
                for (std::uint64_t k = 1; k < g; ++k) cover(k * stride);
            } else {
                // Small and large steps whose sums reach every multiple up to g - 1: width 5 gives
                // h = 4, so 1 to 3 and 4, 8 .. 28 take 10 rotations instead of 31.
                const std::uint64_t h = std::uint64_t{1} << (width / 2);
                for (std::uint64_t k = 1; k < h; ++k) cover(k * stride);
                for (std::uint64_t k = 1; k < g / h; ++k) cover(k * h * stride);
            }
            continue;
        }
        const std::uint64_t previousStride = (g * stride) % slots;
        if (!covered[slots - previousStride]) {
            genRight(previousStride);
            covered[slots - previousStride] = true;
        }
        if (g <= 2) {
            for (std::uint64_t k = 1; k <= 2 * g - 2; ++k) cover(k * stride);
        } else {
            // Later stages reach multiples up to 2g - 1: width 5 gives h = 8, so 1 to 7 and 8, 16
            // .. 56 sum to at most 63.
            const std::uint64_t h = std::uint64_t{1} << ((width + 1) / 2);
            for (std::uint64_t k = 1; k < h; ++k) cover(k * stride);
            for (std::uint64_t k = 1; k < 2 * g / h; ++k) cover(k * h * stride);
        }
    }
}

}  // namespace detail

KeyGeneratorImpl::KeyGeneratorImpl(const Context& context, const SecretKey& sk, std::shared_ptr<KeyPackImpl> pack)
    : context_(context), sk_(sk), pack_(std::move(pack)) {}

// impl_ is built from pack_, so the class must declare pack_ first.
KeyGenerator::KeyGenerator(const Context& context, const SecretKey& sk)
    : context_(context), pack_(context), impl_(std::make_shared<KeyGeneratorImpl>(context, sk, pack_.getImpl())) {
    if (context_->getPreset() != sk.getContext()->getPreset())
        throw std::invalid_argument("[KeyGenerator] context and secret key don't match");
}

KeyGenerator::KeyGenerator(const Context& context, const SecretKey& sk, const KeyPack& pack)
    : context_(context), pack_(pack), impl_(std::make_shared<KeyGeneratorImpl>(context, sk, pack_.getImpl())) {
    if (context_->getPreset() != sk.getContext()->getPreset())
        throw std::invalid_argument("[KeyGenerator] context and secret key don't match");
}

void KeyGenerator::genEncKey() { impl_->getPack()->storeEncKey(std::make_shared<EncryptionKey>(context_)); }

void KeyGenerator::genMultKey() { impl_->getPack()->storeMultKey(std::make_shared<EvaluationKey>(context_)); }

void KeyGenerator::genConjKey() { impl_->getPack()->storeConjKey(std::make_shared<EvaluationKey>(context_)); }

void KeyGenerator::genLeftRotKey(std::uint64_t rotIdx) {
    checkRotationIndex(rotIdx, context_->getNumFullSlots());
    impl_->getPack()->storeRotKey(rotIdx, std::make_shared<EvaluationKey>(context_));
}

void KeyGenerator::genRightRotKey(std::uint64_t rotIdx) {
    const std::uint64_t slots = context_->getNumFullSlots();
    checkRotationIndex(rotIdx, slots);
    // With 8 slots, right 3 is stored as left 5.
    genLeftRotKey(slots - rotIdx);
}

// The plan counts 2^(logDimension - 1) slots and the range checks use getNumFullSlots(), so the
// two must agree.
void KeyGenerator::genRotKeyBundle() {
    detail::forEachBundleKey(
        context_->getLogDimension(), context_->isBootstrapReady(), [this](std::uint64_t k) { genLeftRotKey(k); },
        [this](std::uint64_t k) { genRightRotKey(k); });
}

void KeyGenerator::genCommonKeys() {
    genEncKey();
    genMultKey();
    genConjKey();
    genRotKeyBundle();
}

void KeyGenerator::save(const std::string& keyDirPath, KeyDirectorySave* report) {
    const std::string pkPath = keyDirPath + "/PK";
    // The error-code overload, so that the platform error names the operation itself.
    std::error_code ec;
    // The pack refuses to save into a directory without PK, so it is made first.
    std::filesystem::create_directories(pkPath, ec);
    if (ec) detail::throwFileSystemError("create_directories", pkPath, ec);
    impl_->getPack()->save(keyDirPath, report);
}

void KeyGenerator::flush() {
    pack_ = KeyPack(context_);
    // Generation and saving use the pack held by impl_, so it must be switched along with pack_.
    impl_->setKeyPack(pack_);
}

}  // namespace Qelta
