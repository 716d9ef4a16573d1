// The key pack's lazy loads on arbitrary key files. One source, four targets: QELTA_FUZZ_KEY selects
// the key file (1 EncKey.bin, 2 MultKey.bin, 3 ConjKey.bin, 4 a RotKey file).

#include "Qelta/Keys.hpp"
#include "harness.hpp"

#include <filesystem>

using namespace QeltaFuzz;

namespace {

#if QELTA_FUZZ_KEY == 1
const char* const kFile = "EncKey.bin";
void load(const Qelta::KeyPack& pack) { pack.loadEncKey(); }
bool held(const Qelta::KeyPack& pack) { return pack.isEncKeyLoaded(); }
const std::initializer_list<Documented> kOwnErrors = {{Kind::Logic, "[Load Encryption Key] wrong key ID."}};
#elif QELTA_FUZZ_KEY == 2
const char* const kFile = "MultKey.bin";
void load(const Qelta::KeyPack& pack) { pack.loadMultKey(); }
bool held(const Qelta::KeyPack& pack) { return pack.isMultKeyLoaded(); }
const std::initializer_list<Documented> kOwnErrors = {{Kind::Logic, "[Load Evaluation Key] different key type"},
                                                      {Kind::Logic, "[Load Multiplication Key] wrong file format"}};
#elif QELTA_FUZZ_KEY == 3
const char* const kFile = "ConjKey.bin";
void load(const Qelta::KeyPack& pack) { pack.loadConjKey(); }
bool held(const Qelta::KeyPack& pack) { return pack.isConjKeyLoaded(); }
const std::initializer_list<Documented> kOwnErrors = {{Kind::Logic, "[Load Evaluation Key] different key type"},
                                                      {Kind::Logic, "[Load Conjugation Key] wrong file format"}};
#elif QELTA_FUZZ_KEY == 4
constexpr std::uint64_t kRotIndex = 3;
const char* const kFile = "RotKey3.bin";
// Asked for by an unreduced index, so the reduction modulo the slot count is on the path too.
void load(const Qelta::KeyPack& pack) { pack.loadLeftRotKey(kRotIndex + pack.getNumSlots()); }
bool held(const Qelta::KeyPack& pack) {
    return pack.isLeftRotKeyLoaded(kRotIndex) && pack.isRightRotKeyLoaded(pack.getNumSlots() - kRotIndex);
}
const std::initializer_list<Documented> kOwnErrors = {{Kind::Logic, "[Load Evaluation Key] different key type"},
                                                      {Kind::Logic, "[Load Rotation Key] wrong file format"},
                                                      {Kind::Logic, "[Load Rotation Key] wrong rotation index"}};
#else
#error "QELTA_FUZZ_KEY selects the key file: 1 to 4"
#endif

const std::string& keyDir() {
    static const std::string dir = [] {
        const std::string d = scratchDir() + "/keys";
        std::filesystem::create_directories(d + "/PK");
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Qelta::Context ctx = Qelta::makeContext(Qelta::ParameterPreset::SD3);
    writeFile(keyDir() + "/PK/" + kFile, data, size);

    const Qelta::KeyPack pack(ctx, keyDir());
    const std::string error = expectDocumented([&] { load(pack); }, kOwnErrors);
    if (error.empty()) {
        if (!held(pack)) fail("a load that succeeded holds no key");
        load(pack);  // held now: returns at once, whatever the file says
        return 0;
    }
    // A failed load leaves the key not held, so asking again reads the file again and says the same.
    if (held(pack)) fail("a failed load left a key held");
    const std::string second = expectDocumented([&] { load(pack); }, kOwnErrors);
    if (second != error) fail("a second load of the same file said '" + second + "' after '" + error + "'");
    return 0;
}
