// A ciphertext loaded from arbitrary bytes, then used: every evaluator operation, decryption, and the
// key-dependent ones with a full set of keys. A file can give a ciphertext any level, log slots, rescale
// counter and value count; whatever it gives, each operation either works or refuses with a standard
// error. The file is tried against SD3 and against a bootstrap-ready FTb, so bootstrapping is reached too.

#include "Qelta/Crypto.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "harness.hpp"

#include <memory>

using namespace QeltaFuzz;
using Qelta::Ciphertext;
using Qelta::Complex;

namespace {

struct Setting {
    Qelta::Context ctx;
    std::unique_ptr<Qelta::SecretKey> sk;
    std::unique_ptr<Qelta::HomEvaluator> eval;

    explicit Setting(Qelta::ParameterPreset preset) : ctx(Qelta::makeContext(preset)) {
        if (ctx->isBootstrappableParameter()) Qelta::makeBootstrappable(ctx);
        sk = std::make_unique<Qelta::SecretKey>(ctx);
        Qelta::KeyGenerator gen(ctx, *sk);
        gen.genCommonKeys();
        eval = std::make_unique<Qelta::HomEvaluator>(ctx, gen.getKeyPack());
    }
};

// Refusals of the operations are the standard logic and runtime errors (their texts are many and checked
// by the unit tests); an allocation failure or anything else is a finding.
void attempt(const std::function<void()>& op) {
    try {
        op();
    } catch (const std::logic_error&) {
    } catch (const std::runtime_error&) {
    } catch (const std::exception& e) {
        fail(std::string("operation on a loaded ciphertext threw ") + typeid(e).name() + ": " + e.what());
    }
}

void exercise(const Setting& s, const Ciphertext& a) {
    const Qelta::HomEvaluator& ev = *s.eval;
    const Ciphertext fresh(s.ctx);
    const Qelta::Message msg(2, {0.5, -0.25});
    const Qelta::Plaintext ptxt(s.ctx);
    Ciphertext r(s.ctx);
    Ciphertext inPlace(a);
    Qelta::Iphertext it(s.ctx);

    attempt([&] { ev.negate(a, r); });
    attempt([&] { ev.add(a, fresh, r); });
    attempt([&] { ev.add(a, a, inPlace); });
    attempt([&] { ev.sub(a, Complex(1.0, 2.0), r); });
    attempt([&] { ev.add(a, msg, r); });
    attempt([&] { ev.sub(a, ptxt, r); });
    attempt([&] { ev.mult(a, Complex(2.5, 0.0), r); });
    attempt([&] { ev.mult(a, Complex(3.0, 0.0), r); });
    attempt([&] { ev.mult(a, msg, r); });
    attempt([&] { ev.mult(a, ptxt, r); });
    attempt([&] { ev.mult(a, a, r); });
    attempt([&] { ev.mult(fresh, a, r); });
    attempt([&] { ev.iMult(a, r); });
    attempt([&] { ev.square(a, r); });
    attempt([&] { ev.multWithoutRescale(a, a, r); });
    attempt([&] { ev.multWithoutRescale(a, ptxt, r); });
    attempt([&] { ev.integerMult(a, 7, r); });
    attempt([&] {
        Ciphertext c(a);
        ev.rescale(c);
    });
    attempt([&] { ev.leftRotate(a, 1, r); });
    attempt([&] { ev.leftRotate(a, 3, r); });  // not a key of the bundle: composed from others
    attempt([&] { ev.rightRotate(a, 5, inPlace); });
    attempt([&] { ev.conjugate(a, r); });
    attempt([&] { ev.killImag(a, r); });
    attempt([&] { ev.rotSum({a, fresh}, {1, 2}, r); });
    attempt([&] { ev.leftRotateReduce(a, 1, 5, r); });
    attempt([&] { ev.rightRotateReduce(a, 2, 3, r); });
    attempt([&] { ev.tensor(a, a, it); });
    attempt([&] { ev.relinearize(it, r); });
    attempt([&] { ev.levelDown(a, 1, r); });
    attempt([&] { ev.levelDownOne(a, r); });
    attempt([&] { ev.bootstrap(a, r); });
    attempt([&] { ev.bootstrap(a, r, true); });
    attempt([&] {
        Ciphertext r2(s.ctx);
        ev.bootstrap(a, r, r2);
    });
    attempt([&] { ev.bootstrapExtended(a, r); });

    // Decrypting builds the 2^logSlots slots of the view; above the context's full slots it is refused
    // before anything is allocated (the allocation limit would catch it otherwise).
    Qelta::Decryptor dec(s.ctx);
    Qelta::Message out;
    Qelta::Plaintext pout(s.ctx);
    attempt([&] { dec.decrypt(a, *s.sk, out); });
    attempt([&] { dec.decrypt(a, *s.sk, pout); });
    attempt([&] { (void)Qelta::EnDecoder(s.ctx).decode(pout); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Setting settings[] = {Setting(Qelta::ParameterPreset::SD3), Setting(Qelta::ParameterPreset::FTb)};
    const std::string in = scratchDir() + "/ops.bin";
    writeFile(in, data, size);
    for (const Setting& s : settings) {
        Ciphertext a(s.ctx);
        if (!expectDocumented([&] { a.load(in); }, {}).empty()) continue;
        exercise(s, a);
        return 0;
    }
    return 0;
}
