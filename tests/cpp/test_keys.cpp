/*
 * Checks which rotation keys a bundle holds and how key directories behave on disk, mostly with
 * files that are damaged, misnamed or absent. The order tests record the callbacks of
 * forEachBundleKey and compare them with fixed index lists, without making a key; one test then
 * compares the same list with what a real generator holds. The directory tests share a fixture
 * that generates and saves the common keys into a temporary directory before each body runs, so a
 * body starts from files alone and opens its own pack on them.
 */
#include <gtest/gtest.h>

#include <cereal/details/helpers.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Qelta/Keys.hpp"
#include "keys/RotKeyBundle.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using Qelta::KeyGenerator;
using Qelta::KeyPack;
using Qelta::ParameterPreset;

namespace {

// (right rotation?, index) in call order.
using Calls = std::vector<std::pair<bool, std::uint64_t>>;

// Both lambdas append to one vector, so the result keeps how left and right calls interleave,
// which two separate lists would lose.
Calls bundleCalls(std::uint64_t logDimension, bool bootstrapReady) {
    Calls calls;
    Qelta::detail::forEachBundleKey(
        logDimension, bootstrapReady, [&](std::uint64_t k) { calls.emplace_back(false, k); },
        [&](std::uint64_t k) { calls.emplace_back(true, k); });
    return calls;
}

// Left then right for each power below `slots`, which is itself left out: 8 slots give left 1,
// right 1, left 2, right 2, left 4, right 4.
Calls powersOfTwo(std::uint64_t slots) {
    Calls calls;
    for (std::uint64_t d = 1; d < slots; d <<= 1) {
        calls.emplace_back(false, d);
        calls.emplace_back(true, d);
    }
    return calls;
}

// The name joins the process id and the running test, so test processes side by side do not share
// files. current_test_info() is null outside a running test, so build a TempDir only inside one,
// and one per test: a second would get the same path and empty the first.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("qelta_keys_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so leftovers under the same name are cleared first.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // An empty `sub` is handled apart because path / "" would end in a separator.
    std::string str(const std::string& sub = "") const { return (sub.empty() ? path : path / sub).string(); }
};

}  // namespace

struct BundleRow {
    std::uint64_t logDimension;
    std::vector<std::uint64_t> transformKeys;  // left indices added for bootstrapping, in generation order
};

class RotKeyBundle : public ::testing::TestWithParam<BundleRow> {};

TEST_P(RotKeyBundle, BootstrapReadyOrderIsPowersThenTransformKeys) {
    const BundleRow row = GetParam();
    // The slots are half the dimension: logDimension 15 gives 16384 slots, so 14 powers and 28
    // calls come before the first transform key.
    Calls expected = powersOfTwo(std::uint64_t{1} << (row.logDimension - 1));
    for (std::uint64_t k : row.transformKeys) expected.emplace_back(false, k);
    EXPECT_EQ(bundleCalls(row.logDimension, true), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Presets, RotKeyBundle,
    ::testing::Values(
        BundleRow{17, {3072, 5120, 6144, 7168, 24576, 40960, 96, 160, 192, 224, 768,
                       1280, 1536, 1792, 3,    5,     6,     7,  24,  40,  48,  56}},
        BundleRow{16, {3072, 12288, 20480, 96, 160, 192, 224, 768, 1280, 1536, 1792, 3, 5, 6, 7, 24, 40, 48, 56}},
        BundleRow{15, {1536, 6144, 10240, 48, 80, 96, 112, 384, 640, 768, 896, 3, 12, 20, 24, 28}}));

TEST(RotKeyBundle, NotBootstrapReadyIsPowersOfTwoOnly) {
    for (std::uint64_t logDimension : {13, 17})
        EXPECT_EQ(bundleCalls(logDimension, false), powersOfTwo(std::uint64_t{1} << (logDimension - 1)));
}

TEST(RotKeyBundle, GeneratorHoldsExactlyTheBundle) {
    auto ctx = Qelta::makeContext(ParameterPreset::FTa);
    Qelta::makeBootstrappable(ctx);
    KeyGenerator gen(ctx, Qelta::SecretKey(ctx));
    gen.genRotKeyBundle();
    std::set<std::uint64_t> expected;
    // A right rotation by k is held as a left rotation by 16384 - k. Both rotations by 8192 fall
    // on the same index, so 14 left and 14 right keys fill 27 entries, and the 16 transform keys
    // bring the set to 43.
    for (const auto& [right, k] : bundleCalls(15, true)) expected.insert(right ? 16384 - k : k);
    std::set<std::uint64_t> held;
    // Probes each index, 0 included, so a key beyond the bundle fails the comparison as surely as
    // a lacking one.
    for (std::uint64_t k = 0; k < 16384; ++k)
        if (gen.getKeyPack().isLeftRotKeyLoaded(k)) held.insert(k);
    EXPECT_EQ(held, expected);
    EXPECT_EQ(held.size(), 43u);
}

class KeyDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // The generator and its secret key are gone when SetUp returns; the tests see just what
        // save wrote.
        KeyGenerator gen(ctx, Qelta::SecretKey(ctx));
        gen.genCommonKeys();
        gen.save(dir.str());
    }
    std::string pk(const std::string& name) const { return dir.str("PK/" + name); }

    Qelta::Context ctx = Qelta::makeContext(ParameterPreset::SD3);  // 4096 slots
    TempDir dir;
};

TEST_F(KeyDirectory, GetLeftRotKeyLoadsTheReducedIndex) {
    KeyPack pack(ctx, dir.str());
    EXPECT_FALSE(pack.isLeftRotKeyLoaded(4));
    // 4100 wraps to 4 at 4096 slots, and the key is read from RotKey4.bin on this first request.
    EXPECT_NE(pack.getLeftRotKey(4 + 4096), nullptr);
    EXPECT_TRUE(pack.isLeftRotKeyLoaded(4));
    EXPECT_EQ(pack.getLeftRotKey(3), nullptr);  // not in the bundle: no file, no error
    EXPECT_FALSE(pack.isLeftRotKeyLoaded(3));
}

TEST_F(KeyDirectory, FailedRotationLoadLeavesNoEntry) {
    // The copy is readable but records index 4 inside, so asking for 5 fails on the index and not
    // on reading.
    fs::copy_file(pk("RotKey4.bin"), pk("RotKey5.bin"));
    KeyPack pack(ctx, dir.str());
    // The second attempt must throw as well: an entry left behind by the first would be handed
    // back instead.
    for (int attempt = 0; attempt < 2; ++attempt) {
        expectThrowExactly<std::logic_error>([&] { pack.getLeftRotKey(5); },
                                             "[Load Rotation Key] wrong rotation index");
        EXPECT_FALSE(pack.isLeftRotKeyLoaded(5));
        EXPECT_EQ(pack.getImpl()->getRotKey(5), nullptr);
    }
}

TEST_F(KeyDirectory, EvaluationKeyFileHandsBackItsFieldsUnjudged) {
    Qelta::EvaluationKey key(ctx);
    key.save(pk("odd.bin"), 'x', 42);
    char type = 0;
    std::uint64_t index = 0;
    key.load(pk("odd.bin"), type, index);
    EXPECT_EQ(type, 'x');
    EXPECT_EQ(index, 42u);
    // All three fields are read before the tag is judged: a 64-byte file fails on the type character.
    expectThrowExactly<cereal::Exception>([&] { key.load(pk("EncKey.bin"), type, index); },
                                          "Failed to read 1 bytes from input stream! Read 0");
    // A wrong tag leaves the outputs alone.
    {
        // Opening with `in` as well as `out` keeps the contents; `out` alone would truncate the
        // file.
        std::fstream f(pk("odd.bin"), std::ios::in | std::ios::out | std::ios::binary);
        // The failed read above shows that the type character starts at offset 64, so byte 60 lies
        // ahead of both outputs.
        f.seekp(60);
        f.put(2);
    }
    expectThrowExactly<std::logic_error>([&] { key.load(pk("odd.bin"), type, index); },
                                         "[Load Evaluation Key] different key type");
    EXPECT_EQ(type, 'x');
    EXPECT_EQ(index, 42u);
}

TEST_F(KeyDirectory, PackSaveRefusesWhatIsNotAKeyDirectory) {
    Qelta::KeyPackImpl impl(ctx, dir.str());
    fs::create_directories(dir.str("noPK"));
    for (const std::string& target : {dir.str("absent"), dir.str("noPK")}) {
        expectThrowExactly<std::logic_error>([&] { impl.save(target); }, "Cannot find key_dir_path.");
        // A refused save must not move the pack to the new directory.
        EXPECT_EQ(impl.getKeyDirPath(), dir.str());
    }
}

TEST_F(KeyDirectory, SaveLeavesOutAFileThatDoesNotLoadAndReportsIt) {
    // Five bytes cover a first read of four and leave one for the next read of eight, hence "Read
    // 1" below.
    std::ofstream(pk("RotKey7.bin"), std::ios::binary) << "12345";
    fs::copy_file(pk("RotKey4.bin"), pk("RotKey5.bin"));
    KeyGenerator gen(ctx, Qelta::SecretKey(ctx), KeyPack(ctx, dir.str()));
    Qelta::KeyDirectorySave report;
    gen.save(dir.str("new"), &report);
    // ASSERT, since the lines below index both entries.
    ASSERT_EQ(report.skipped.size(), 2u);
    EXPECT_EQ(report.skipped[0].path, pk("RotKey5.bin"));
    EXPECT_EQ(report.skipped[0].reason, "[Load Rotation Key] wrong rotation index");
    EXPECT_EQ(report.skipped[1].path, pk("RotKey7.bin"));
    EXPECT_EQ(report.skipped[1].reason, "Failed to read 8 bytes from input stream! Read 1");
    EXPECT_TRUE(report.writing.empty());
    EXPECT_FALSE(fs::exists(dir.str("new/PK/RotKey5.bin")) || fs::exists(dir.str("new/PK/RotKey7.bin")));
    EXPECT_TRUE(fs::exists(dir.str("new/PK/RotKey4.bin")));
    // Without a report the same files are left out, silently.
    KeyGenerator(ctx, Qelta::SecretKey(ctx), KeyPack(ctx, dir.str())).save(dir.str("quiet"));
    EXPECT_FALSE(fs::exists(dir.str("quiet/PK/RotKey7.bin")));
    EXPECT_TRUE(fs::exists(dir.str("quiet/PK/RotKey4.bin")));
}

TEST(KeyPackDirectory, QueryErrorIsTheFilesystemErrorOfStatus) {
    TempDir dir;
    const std::string loop = dir.str("loop");
    // The link points to itself, so resolving it is an error of the query and not a plain "does
    // not exist".
    fs::create_symlink(loop, loop);
    auto ctx = Qelta::makeContext(ParameterPreset::SD3);
    try {
        KeyPack pack(ctx, loop);
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("status"), std::string::npos) << e.what();
        EXPECT_EQ(e.path1().string(), loop);
    }
}
