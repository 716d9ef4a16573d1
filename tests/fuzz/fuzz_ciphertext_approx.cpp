// The approximations on a ciphertext loaded from arbitrary bytes, over a bootstrap-ready FTa. The file
// decides level, log slots, rescale counter and values; each approximation either works or refuses with a
// standard error, and ends: their loops are bounded by their own arguments, never by what a file says.
// A file holds at most a few hundred values, so the ciphertext is also tried with its values repeated up
// to the full slot count, which is what reaches the arithmetic past the first checks.

#include "Qelta/Approx.hpp"
#include "harness.hpp"

#include <memory>

using namespace QeltaFuzz;
using Qelta::Ciphertext;
namespace M = Qelta::Math;

namespace {

struct Setting {
    Qelta::Context ctx = Qelta::makeContext(Qelta::ParameterPreset::FTa);
    std::unique_ptr<Qelta::HomEvaluator> eval;
    Setting() {
        Qelta::makeBootstrappable(ctx);
        Qelta::KeyGenerator gen(ctx, Qelta::SecretKey(ctx));
        gen.genCommonKeys();
        eval = std::make_unique<Qelta::HomEvaluator>(ctx, gen.getKeyPack());
    }
};

void attempt(const std::function<void()>& op) {
    try {
        op();
    } catch (const std::logic_error&) {
    } catch (const std::runtime_error&) {
    } catch (const std::exception& e) {
        fail(std::string("approximation on a loaded ciphertext threw ") + typeid(e).name() + ": " + e.what());
    }
}

void exercise(const Qelta::HomEvaluator& ev, const Ciphertext& a) {
    Ciphertext r(ev.getContext()), r2(ev.getContext());
    const Ciphertext other(a);
    attempt([&] { M::approxSign(ev, a, r, 2, 1); });
    attempt([&] { M::approxMinMax(ev, a, other, r, r2, 1, 1); });
    attempt([&] { M::approxDiscreteEqual(ev, a, other, r); });
    attempt([&] { M::approxInverseForGreaterThanOne(ev, a, r, 0.25, 3); });
    attempt([&] { M::approxInverseForLessThanOne(ev, a, r, 0.5, 3); });
    attempt([&] { M::approxInverseWide(ev, a, r, 0.25, 2, 2.0, 2); });
    attempt([&] { M::approxSqrt(ev, a, r, 3); });
    attempt([&] { M::approxSqrtInverseForGreaterThanOne(ev, a, r, 0.25, 3); });
    attempt([&] { M::approxSigmoid(ev, a, r, 8.0); });
    attempt([&] { M::approxSigmoidWide(ev, a, r, 27.0, 2, 2.0); });
    attempt([&] { M::approxReLU(ev, a, r); });
    attempt([&] { M::approxLog2ForGreaterThanOne(ev, a, r, 4); });
    attempt([&] { M::approxLogForLessThanOne(ev, a, r, 3.0, 4); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Setting s;
    const std::string in = scratchDir() + "/approx.bin";
    writeFile(in, data, size);
    Ciphertext a(s.ctx);
    if (!expectDocumented([&] { a.load(in); }, {}).empty()) return 0;
    exercise(*s.eval, a);
    std::vector<Qelta::Complex>& values = a.getData();
    const std::size_t full = s.ctx->getNumFullSlots();
    if (!values.empty() && values.size() < full) {
        const std::size_t given = values.size();
        values.resize(full);
        for (std::size_t i = given; i < full; ++i) values[i] = values[i % given];
        exercise(*s.eval, a);
    }
    return 0;
}
