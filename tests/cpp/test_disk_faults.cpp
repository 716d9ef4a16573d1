// A key file that changes between the key pack's probe and its load. The pack opens a key file twice:
// once to see whether it is there, then again to read it. This executable interposes the C library's
// open (which the library's file facility calls) so that a test can act on the file just before a chosen
// open of it: remove it, or cut it short. It is a binary of its own so that no other suite runs with the
// interposer in place.

#include <gtest/gtest.h>

#include <cereal/details/helpers.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "Qelta/Keys.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;

namespace {

struct OpenHook {
    std::string path;     // the file watched, exactly as the library spells it
    int opensBefore = 0;  // act just before the open that follows this many opens of it
    std::function<void()> action;
    int opens = 0;
};
OpenHook* hook = nullptr;

}  // namespace

namespace {
using RealOpen = int (*)(const char*, int, ...);

int interposed(const char* name, const char* path, int flags, va_list modeArg) {
    const RealOpen real = reinterpret_cast<RealOpen>(dlsym(RTLD_NEXT, name));
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(modeArg, mode_t) : 0;
    if (hook && hook->path == path && hook->opens++ == hook->opensBefore) hook->action();
    return real(path, flags, mode);
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list modeArg;
    va_start(modeArg, flags);
    const int fd = interposed("open", path, flags, modeArg);
    va_end(modeArg);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list modeArg;
    va_start(modeArg, flags);
    const int fd = interposed("open64", path, flags, modeArg);
    va_end(modeArg);
    return fd;
}

namespace {

struct KeyDir {
    fs::path path;
    Qelta::Context ctx = Qelta::makeContext(Qelta::ParameterPreset::SD3);
    KeyDir() {
        path = fs::temp_directory_path() / ("qelta_disk_faults_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        Qelta::KeyGenerator gen(ctx, Qelta::SecretKey(ctx));
        gen.genEncKey();
        gen.genMultKey();
        gen.genConjKey();
        gen.genLeftRotKey(3);
        gen.save(path.string());
    }
    ~KeyDir() {
        hook = nullptr;
        fs::remove_all(path);
    }
    std::string file(const char* name) const { return path.string() + "/PK/" + name; }
};

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct KeyCase {
    const char* file;
    const char* openErrorTag;
    std::function<void(const Qelta::KeyPack&)> load;
    std::function<bool(const Qelta::KeyPack&)> held;
};

const KeyCase kCases[] = {
    {"EncKey.bin", "[Load Encryption Key]", [](const Qelta::KeyPack& p) { p.loadEncKey(); },
     [](const Qelta::KeyPack& p) { return p.isEncKeyLoaded(); }},
    {"MultKey.bin", "[Load Evaluation Key]", [](const Qelta::KeyPack& p) { p.loadMultKey(); },
     [](const Qelta::KeyPack& p) { return p.isMultKeyLoaded(); }},
    {"ConjKey.bin", "[Load Evaluation Key]", [](const Qelta::KeyPack& p) { p.loadConjKey(); },
     [](const Qelta::KeyPack& p) { return p.isConjKeyLoaded(); }},
    {"RotKey3.bin", "[Load Evaluation Key]", [](const Qelta::KeyPack& p) { p.loadLeftRotKey(3); },
     [](const Qelta::KeyPack& p) { return p.isLeftRotKeyLoaded(3); }},
};

class ProbeThenLoad : public ::testing::TestWithParam<KeyCase> {};

// The probe found the file; the load's own open then fails, and reports it with the key file's tag.
TEST_P(ProbeThenLoad, FileRemovedInBetweenIsTheOpenErrorOfTheLoad) {
    const KeyCase& c = GetParam();
    KeyDir dir;
    const std::string path = dir.file(c.file);
    OpenHook removeIt{path, 1, [&] { fs::remove(path); }};
    hook = &removeIt;
    const Qelta::KeyPack pack(dir.ctx, dir.path.string());
    expectThrowExactly<std::logic_error>([&] { c.load(pack); },
                                         std::string(c.openErrorTag) + " " + path + " File open error.");
    EXPECT_EQ(removeIt.opens, 2);
    EXPECT_FALSE(c.held(pack));
    // Gone for good now: the next request's probe finds nothing and the load quietly does nothing.
    hook = nullptr;
    c.load(pack);
    EXPECT_FALSE(c.held(pack));
}

// Cut inside the parameter block (in its third field) or inside the object tag: the short read of that field.
TEST_P(ProbeThenLoad, FileShortenedInBetweenIsTheShortReadOfTheLoad) {
    const KeyCase& c = GetParam();
    for (const auto& [length, text] :
         {std::pair<std::uintmax_t, const char*>{15, "Failed to read 8 bytes from input stream! Read 3"},
          {61, "Failed to read 4 bytes from input stream! Read 1"}}) {
        KeyDir dir;
        const std::string path = dir.file(c.file);
        const std::string whole = contents(path);
        OpenHook cutIt{path, 1, [&, length = length] { fs::resize_file(path, length); }};
        hook = &cutIt;
        const Qelta::KeyPack pack(dir.ctx, dir.path.string());
        expectThrowExactly<cereal::Exception>([&] { c.load(pack); }, text);
        EXPECT_FALSE(c.held(pack));
        // Once the file is whole again, the next request loads it.
        hook = nullptr;
        std::ofstream(path, std::ios::binary) << whole;
        c.load(pack);
        EXPECT_TRUE(c.held(pack));
    }
}

INSTANTIATE_TEST_SUITE_P(KeyFiles, ProbeThenLoad, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.size() - 4);  // without ".bin"
                         });

}  // namespace
