// Writes the seed corpora: valid files of every kind the fuzz targets load, made by the library's own
// savers, plus a few near neighbours (another preset, a sibling key file).
// Usage: make_seeds DIR   (creates DIR/<target>/...)

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/Keys.hpp"
#include "Qelta/Message.hpp"
#include "Qelta/SecretKey.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Qelta::ParameterPreset;

namespace {

std::vector<char> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same file with its value count set to `n` and cut after the n-th value: still a valid file.
void shortenValues(const fs::path& from, const fs::path& to, std::size_t countOffset, std::uint64_t n) {
    std::vector<char> bytes = slurp(from);
    std::memcpy(bytes.data() + countOffset, &n, sizeof n);
    bytes.resize(countOffset + 8 + 16 * n);
    spit(to, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    for (const char* target :
         {"context", "message", "plaintext", "ciphertext", "secret_key", "enc_key", "mult_key", "conj_key", "rot_key"})
        fs::create_directories(dir / target);

    const ParameterPreset presets[] = {
        ParameterPreset::FVa, ParameterPreset::FVb, ParameterPreset::FVc,  ParameterPreset::FGa,  ParameterPreset::FGb,
        ParameterPreset::FTa, ParameterPreset::FTb, ParameterPreset::ST19, ParameterPreset::ST14, ParameterPreset::ST11,
        ParameterPreset::ST8, ParameterPreset::ST7, ParameterPreset::SS7,  ParameterPreset::SD3};
    for (ParameterPreset p : presets) {
        const Qelta::Context ctx = Qelta::makeContext(p);
        Qelta::saveContextToFile(ctx, (dir / "context" / (ctx->getParameterName() + ".bin")).string());
    }
    Qelta::saveContextToFile(std::make_shared<Qelta::ContextContent>(12, 6, 40, 50, 60, 2),
                             (dir / "context" / "custom.bin").string());

    Qelta::Message(2, {1.0, 2.0}).save((dir / "message" / "four.bin").string());
    Qelta::Message().save((dir / "message" / "empty.bin").string());
    Qelta::Message(0, {-0.0, 0x0A0D1A}).save((dir / "message" / "one.bin").string());

    // The targets load into SD3 objects; an FTa file shows them the parameter check failing. Saved files
    // hold the full slot vector; the seeds keep four values of it, which keeps them small and still valid.
    const Qelta::Context sd3 = Qelta::makeContext(ParameterPreset::SD3);
    const Qelta::Context fta = Qelta::makeContext(ParameterPreset::FTa);
    const fs::path full = dir / "full.tmp";
    Qelta::Plaintext(sd3, 3).save(full.string());
    shortenValues(full, dir / "plaintext" / "four.bin", 89, 4);
    Qelta::Plaintext(fta).save(full.string());
    shortenValues(full, dir / "plaintext" / "other-preset.bin", 89, 4);
    Qelta::Ciphertext ctxt(sd3, 2);
    ctxt.setRescaleCounter(-1);
    ctxt.save(full.string());
    shortenValues(full, dir / "ciphertext" / "four.bin", 105, 4);
    Qelta::Ciphertext(fta).save(full.string());
    shortenValues(full, dir / "ciphertext" / "other-preset.bin", 105, 4);
    fs::remove(full);

    // Ciphertexts to compute on: a whole SD3 one, short ones of SD3 and of FTb, one at level 0.
    fs::create_directories(dir / "ciphertext_ops");
    Qelta::Ciphertext(sd3).save((dir / "ciphertext_ops" / "sd3-full.bin").string());
    fs::copy_file(dir / "ciphertext" / "four.bin", dir / "ciphertext_ops" / "sd3-four.bin");
    const Qelta::Context ftb = Qelta::makeContext(ParameterPreset::FTb);
    Qelta::Ciphertext(ftb, 2).save(full.string());
    shortenValues(full, dir / "ciphertext_ops" / "ftb-four.bin", 105, 4);
    Qelta::Ciphertext low(sd3, 1);
    low.setLevel(0);
    low.save((dir / "ciphertext_ops" / "sd3-level0.bin").string());

    // For the approximations: short FTa ciphertexts at the encryption level, at the bootstrap minimum, and
    // above every level the context has.
    fs::create_directories(dir / "ciphertext_approx");
    for (const std::uint64_t level : {8, 3, 200}) {
        Qelta::Ciphertext c(fta, 14);
        c.setLevel(level);
        c.getData().assign(c.getData().size(), {0.5, 0.0});
        c.save(full.string());
        shortenValues(full, dir / "ciphertext_approx" / ("level" + std::to_string(level) + ".bin"), 105, 4);
    }
    fs::remove(full);

    Qelta::SecretKey sk(sd3);
    sk.save((dir / "secret_key" / "sd3.bin").string());
    Qelta::SecretKey(fta).save((dir / "secret_key" / "other-preset.bin").string());

    const fs::path keys = dir / "keydir.tmp";
    Qelta::KeyGenerator gen(sd3, sk);
    gen.genEncKey();
    gen.genMultKey();
    gen.genConjKey();
    gen.genLeftRotKey(3);
    gen.genLeftRotKey(5);
    gen.save(keys.string());
    const fs::path pk = keys / "PK";
    const std::pair<const char*, const char*> copies[] = {
        {"enc_key", "EncKey.bin"},   {"mult_key", "MultKey.bin"}, {"conj_key", "ConjKey.bin"},
        {"rot_key", "RotKey3.bin"},  {"rot_key", "RotKey5.bin"},  {"mult_key", "ConjKey.bin"},
        {"conj_key", "MultKey.bin"}, {"enc_key", "MultKey.bin"},  {"rot_key", "MultKey.bin"},
    };
    for (const auto& [target, file] : copies) fs::copy_file(pk / file, dir / target / file);
    fs::remove_all(keys);
    return 0;
}
