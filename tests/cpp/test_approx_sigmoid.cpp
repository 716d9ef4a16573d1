// miniMaxSigmoid, which has no Python binding: its checks, its unconditional bootstrap of T_2, its
// accuracy and its in-place use.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Qelta/Approx.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/Crypto.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Keys.hpp"
#include "test_util.hpp"

using namespace Qelta;

namespace {

Context contextOf(ParameterPreset preset, bool ready) {
    Context context = makeContext(preset);
    if (ready) makeBootstrappable(context);
    return context;
}

// A bootstrap-ready FGb context with the common keys held in memory, made once for the file.
struct SigmoidEnv {
    static KeyPack commonKeys(const Context& context, const SecretKey& sk) {
        KeyGenerator gen(context, sk);
        gen.genCommonKeys();
        return gen.getKeyPack();
    }
    SigmoidEnv() : ctx(contextOf(ParameterPreset::FGb, true)), sk(ctx), pack(commonKeys(ctx, sk)), eval(ctx, pack) {}

    Ciphertext encrypt(const std::vector<double>& values, std::uint64_t level) const {
        Message msg(static_cast<std::uint64_t>(std::log2(values.size())));
        for (std::size_t i = 0; i < values.size(); ++i) msg[i] = Complex(values[i], 0.0);
        Ciphertext ct(ctx);
        Encryptor(ctx).encrypt(msg, pack, ct);
        eval.levelDown(ct, level, ct);
        return ct;
    }
    std::vector<Complex> decrypt(const Ciphertext& ct) const {
        Message msg;
        Decryptor(ctx).decrypt(ct, sk, msg);
        return std::vector<Complex>(msg.begin(), msg.end());
    }

    Context ctx;
    SecretKey sk;
    KeyPack pack;
    HomEvaluator eval;
};

const SigmoidEnv& env() {
    static const SigmoidEnv instance;
    return instance;
}

const std::vector<double> kInputs = {0.0,   0.05, -0.05, 0.1, -0.2, 0.3,   -0.45, 0.6,
                                     -0.75, 0.9,  -1.0,  1.0, 0.02, -0.15, 0.5,   -0.5};

}  // namespace

struct MiniMaxPrecondition {
    const char* name;
    ParameterPreset preset;
    bool ready;
    std::uint64_t level;  // the input's level (fresh objects are at chainLength - 1)
    const char* text;
};

class MiniMaxSigmoidPrecondition : public ::testing::TestWithParam<MiniMaxPrecondition> {};

TEST_P(MiniMaxSigmoidPrecondition, RefusesBeforeWriting) {
    const MiniMaxPrecondition c = GetParam();
    const Context ctx = contextOf(c.preset, c.ready);
    const HomEvaluator eval(ctx, KeyPack(ctx));
    Ciphertext op(ctx);
    eval.levelDown(op, c.level, op);
    Ciphertext res(ctx);
    expectThrowExactly<std::invalid_argument>([&] { Math::miniMaxSigmoid(eval, op, res); }, c.text);
    EXPECT_EQ(res.getLevel(), ctx->getChainLength() - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, MiniMaxSigmoidPrecondition,
    ::testing::Values(
        MiniMaxPrecondition{
            "NotReadyLevel3", ParameterPreset::FGb, false, 3,
            "[miniMaxSigmoid] The input ciphertext level >= 4 is needed for not bootstrappable parameter"},
        MiniMaxPrecondition{"ReadyLevel3", ParameterPreset::FGb, true, 3,
                            "[miniMaxSigmoid] The input ciphertext level >= 4 is needed for bootstrappable parameter"},
        // FTa's encryption level 8 is refused: the test uses the bound its message reports, 3 + 6.
        MiniMaxPrecondition{"EncryptionLevel8", ParameterPreset::FTa, true, 19,
                            "[miniMaxSigmoid] The encryption level >= 9 is needed for bootstrappable parameter."}),
    [](const ::testing::TestParamInfo<MiniMaxPrecondition>& info) { return std::string(info.param.name); });

TEST(MiniMaxSigmoid, EncryptionLevel9PassesTheChecks) {
    // FGa (encryption level 9) gets as far as the first bootstrap, which finds no key.
    const Context ctx = contextOf(ParameterPreset::FGa, true);
    const HomEvaluator eval(ctx, KeyPack(ctx));
    Ciphertext op(ctx), res(ctx);
    expectThrowExactly<std::logic_error>([&] { Math::miniMaxSigmoid(eval, op, res); },
                                         "[bootstrap] no multiplication key");
}

TEST(MiniMaxSigmoid, NotReadyCannotCompleteEvenFromAHighLevel) {
    // Low inputs are bootstrapped first, high ones reach the bootstrap of T_2: both need the constants.
    const Context ctx = contextOf(ParameterPreset::FGb, false);
    const HomEvaluator eval(ctx, KeyPack(ctx));
    for (std::uint64_t level : {4u, 24u}) {
        SCOPED_TRACE(level);
        Ciphertext op(ctx), res(ctx);
        eval.levelDown(op, level, op);
        expectThrowExactly<std::invalid_argument>([&] { Math::miniMaxSigmoid(eval, op, res); },
                                                  "Bootstrapping constants do not exist.");
    }
}

TEST(MiniMaxSigmoid, ApproximatesTheSigmoidOf27x) {
    const SigmoidEnv& e = env();
    Ciphertext res(e.ctx);
    Math::miniMaxSigmoid(e.eval, e.encrypt(kInputs, 12), res);
    const std::vector<Complex> got = e.decrypt(res);
    for (std::size_t i = 0; i < kInputs.size(); ++i) {
        SCOPED_TRACE(kInputs[i]);
        EXPECT_NEAR(got[i].real(), 1.0 / (1.0 + std::exp(-27.0 * kInputs[i])), 2.1e-4);
    }
    EXPECT_EQ(got[0].real(), 0.5);
}

// FGb bootstraps to 12. From 12, T_2 comes at 11 and is bootstrapped back to 12, so T_64 is built at 7
// and the series ends at 6; without that bootstrap it would end at 5. Inputs below 9 are halved,
// bootstrapped and doubled first, so they end at 6 too; from 9 the odd entries descend from the input's
// own level.
TEST(MiniMaxSigmoid, FinalLevelShowsTheBootstrapOfT2) {
    const SigmoidEnv& e = env();
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> levels = {{12, 6}, {11, 5}, {9, 3}, {8, 6}, {4, 6}};
    for (const auto& [input, want] : levels) {
        SCOPED_TRACE(input);
        Ciphertext res(e.ctx);
        Math::miniMaxSigmoid(e.eval, e.encrypt(kInputs, input), res);
        EXPECT_EQ(res.getLevel(), want);
        EXPECT_EQ(res.getRescaleCounter(), 0);
    }
}

TEST(MiniMaxSigmoid, InPlaceEqualsSeparateResult) {
    // From 12 the input is used as the basis's T_1 directly; from 5 through the bootstrapped copy.
    const SigmoidEnv& e = env();
    for (std::uint64_t level : {12u, 5u}) {
        SCOPED_TRACE(level);
        Ciphertext separate(e.ctx);
        Math::miniMaxSigmoid(e.eval, e.encrypt(kInputs, level), separate);
        Ciphertext op = e.encrypt(kInputs, level);
        Math::miniMaxSigmoid(e.eval, op, op);
        EXPECT_EQ(op.getLevel(), separate.getLevel());
        EXPECT_EQ(op.getRescaleCounter(), separate.getRescaleCounter());
        EXPECT_TRUE(op.getData() == separate.getData());
    }
}
