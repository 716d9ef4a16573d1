// The secret key's constructor from a file on arbitrary bytes.

#include "Qelta/SecretKey.hpp"
#include "harness.hpp"

using namespace QeltaFuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Qelta::Context ctx = Qelta::makeContext(Qelta::ParameterPreset::SD3);
    const std::string in = scratchDir() + "/sk.bin";
    writeFile(in, data, size);
    expectDocumented([&] { Qelta::SecretKey sk(ctx, in); }, {{Kind::Logic, "[Load Secret Key] wrong key ID."}});
    return 0;
}
