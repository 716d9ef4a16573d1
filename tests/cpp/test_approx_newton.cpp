// approxInverseNewton, approxSqrtInverseNewton and approx8thRootInverse, which have no Python binding: their
// own checks, the threshold below which the input is extended-bootstrapped, the block length of a working copy
// at level 4, and the eighth root's accuracy and levels.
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

using NewtonRoutine = void (*)(const HomEvaluator&, const Ciphertext&, Ciphertext&, double, std::uint64_t);

Context contextOf(ParameterPreset preset, bool ready) {
    Context context = makeContext(preset);
    if (ready) makeBootstrappable(context);
    return context;
}

// Every stored value equal to `value`, at `level`, through public operations on a fresh ciphertext.
Ciphertext filled(const HomEvaluator& eval, double value, std::uint64_t level) {
    Ciphertext ct(eval.getContext());
    eval.add(ct, Complex(value, 0.0), ct);
    eval.levelDown(ct, level, ct);
    return ct;
}

// A bootstrap-ready FGb context with the common keys held in memory, made once for the file.
struct NewtonEnv {
    static KeyPack commonKeys(const Context& context, const SecretKey& sk) {
        KeyGenerator gen(context, sk);
        gen.genCommonKeys();
        return gen.getKeyPack();
    }
    NewtonEnv() : ctx(contextOf(ParameterPreset::FGb, true)), sk(ctx), pack(commonKeys(ctx, sk)), eval(ctx, pack) {}

    Context ctx;
    SecretKey sk;
    KeyPack pack;
    HomEvaluator eval;
};

const NewtonEnv& env() {
    static const NewtonEnv instance;
    return instance;
}

}  // namespace

struct NewtonPrecondition {
    const char* name;
    NewtonRoutine routine;
    ParameterPreset preset;
    bool ready;
    std::uint64_t level;
    bool invalidArgument;  // else a logic error
    const char* text;
};

class NewtonRefusal : public ::testing::TestWithParam<NewtonPrecondition> {};

TEST_P(NewtonRefusal, RefusesBeforeWriting) {
    const NewtonPrecondition c = GetParam();
    const Context ctx = contextOf(c.preset, c.ready);
    const HomEvaluator eval(ctx, KeyPack(ctx));
    const Ciphertext op = filled(eval, 2.0, c.level);
    Ciphertext res(ctx);
    const auto call = [&] { c.routine(eval, op, res, 0.5, 3); };
    if (c.invalidArgument)
        expectThrowExactly<std::invalid_argument>(call, c.text);
    else
        expectThrowExactly<std::logic_error>(call, c.text);
    EXPECT_EQ(res.getLevel(), ctx->getChainLength() - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, NewtonRefusal,
    ::testing::Values(
        // The inverse and inverse-square-root Newton routines test the input level only, readiness or not.
        NewtonPrecondition{"InverseLevel3", &Math::approxInverseNewton, ParameterPreset::FGb, false, 3, true,
                           "[approxInverseNewton] The input ciphertext level >= 4 is needed."},
        NewtonPrecondition{"SqrtInverseLevel3", &Math::approxSqrtInverseNewton, ParameterPreset::FGb, false, 3, true,
                           "[approxSqrtInverseNewton] The input ciphertext level >= 4 is needed."},
        NewtonPrecondition{"EighthRootNotReady", &Math::approx8thRootInverse, ParameterPreset::FGb, false, 12, true,
                           "[approx8thRootInverse] Parameter should be bootstrappable."},
        NewtonPrecondition{"EighthRootLevel3", &Math::approx8thRootInverse, ParameterPreset::FGb, true, 3, true,
                           "[approx8thRootInverse] The input ciphertext level >= 4 is needed."},
        // FTa (encryption level 8) cannot bootstrap extended: an input below 8 is refused by bootstrapExtended.
        NewtonPrecondition{"InverseFTa", &Math::approxInverseNewton, ParameterPreset::FTa, true, 7, true,
                           "This parameter does not support extended bootstrap"},
        NewtonPrecondition{"SqrtInverseFTa", &Math::approxSqrtInverseNewton, ParameterPreset::FTa, true, 7, true,
                           "This parameter does not support extended bootstrap"},
        NewtonPrecondition{"EighthRootFTa", &Math::approx8thRootInverse, ParameterPreset::FTa, true, 7, true,
                           "This parameter does not support extended bootstrap"},
        // Not made bootstrappable: the extended bootstrap of an input below the threshold finds no constants.
        NewtonPrecondition{"InverseNotReadyBelowThreshold", &Math::approxInverseNewton, ParameterPreset::FGb, false, 11,
                           true, "Bootstrapping constants do not exist."},
        NewtonPrecondition{"BelowThresholdNeedsTheBootstrapKeys", &Math::approxInverseNewton, ParameterPreset::FGb,
                           true, 4, false, "[bootstrap] no multiplication key"}),
    [](const ::testing::TestParamInfo<NewtonPrecondition>& info) { return std::string(info.param.name); });

TEST(ApproxInverseNewton, NoReadinessTestAtTheThreshold) {
    // FGb at its encryption level 12: t = 7, so 8 steps run in the opening block without a bootstrap.
    const Context ctx = contextOf(ParameterPreset::FGb, false);
    const HomEvaluator eval(ctx, KeyPack(ctx));
    Ciphertext res(ctx);
    Math::approxInverseNewton(eval, filled(eval, 2.0, 12), res, 0.25, 8);
    EXPECT_EQ(res.getLevel(), 3u);
    EXPECT_NEAR(res.getData()[0].real(), 0.5, 1e-15);
}

TEST(ApproxInverseNewton, AWorkingCopyAtLevel4StillCountsItsSteps) {
    // FTb's threshold is its encryption level 4, so an input at 4 is used directly and its blocks afford no
    // extra step; each still performs and counts its first step. (Counted as none, an integral init, which
    // spends no level in the opening block, would repeat that block forever.) x = 0.5, y: 1, 1.5, 1.875.
    const Context ctx = contextOf(ParameterPreset::FTb, true);
    const HomEvaluator eval(ctx, KeyPack(ctx));
    const Ciphertext op = filled(eval, 0.5, 4);
    Ciphertext res(ctx);
    Math::approxInverseNewton(eval, op, res, 1.0, 1);
    EXPECT_EQ(res.getLevel(), 4u);
    EXPECT_EQ(res.getData()[0], Complex(1.5, 0.0));
    Math::approxInverseNewton(eval, op, res, 1.0, 2);  // a continuation block of one step: z from 4 to 2
    EXPECT_EQ(res.getLevel(), 2u);
    EXPECT_EQ(res.getData()[0], Complex(1.875, 0.0));
    Math::approxInverseNewton(eval, op, res, 0.75, 1);  // a spending init: the opening step alone takes 2 levels
    EXPECT_EQ(res.getLevel(), 2u);
    EXPECT_EQ(res.getData()[0], Complex(0.75 * 1.625, 0.0));
    // Then the next block finds z below the bootstrap minimum.
    for (const auto& [init, numIter] : {std::pair<double, std::uint64_t>{1.0, 3}, {0.75, 2}}) {
        SCOPED_TRACE(init);
        Ciphertext out(ctx);
        expectThrowExactly<std::logic_error>([&] { Math::approxInverseNewton(eval, op, out, init, numIter); },
                                             "[bootstrap] Level of ciphertext should be >= 3.");
    }
}

TEST(ApproxSqrtInverseNewton, BelowTheThresholdStartsFromTheExtendedBootstrap) {
    // s = -x/2 comes from the extended bootstrap (level 12) below the threshold, from op itself at 12:
    // the same values and levels either way.
    const NewtonEnv& e = env();
    Ciphertext fromLow(e.ctx), fromThreshold(e.ctx);
    Math::approxSqrtInverseNewton(e.eval, filled(e.eval, 4.0, 4), fromLow, std::pow(2.0, -9), 20);
    Math::approxSqrtInverseNewton(e.eval, filled(e.eval, 4.0, 12), fromThreshold, std::pow(2.0, -9), 20);
    EXPECT_EQ(fromLow.getLevel(), 5u);
    EXPECT_EQ(fromThreshold.getLevel(), 5u);
    EXPECT_TRUE(fromLow.getData() == fromThreshold.getData());
    EXPECT_NEAR(fromLow.getData()[0].real(), 0.5, 1e-15);
}

TEST(ApproxSqrtInverseNewton, NoReadinessTestAtTheThreshold) {
    // From 12 with init³ = 2^-27 (applied as the integer 0): y at 11 after the constant step, then 9, 7, 5, 3.
    const Context ctx = contextOf(ParameterPreset::FGb, false);
    const HomEvaluator eval(ctx, KeyPack(ctx));
    Ciphertext res(ctx);
    Math::approxSqrtInverseNewton(eval, filled(eval, 2.0, 12), res, std::pow(2.0, -9), 5);
    EXPECT_EQ(res.getLevel(), 3u);
}

TEST(Approx8thRootInverse, ApproximatesTheInverseEighthRoot) {
    // init 2^(-18/8), 21 steps, as the logarithm uses it; inputs in [1, 9·2^18] converge.
    const NewtonEnv& e = env();
    for (double x : {2.0, 1.0, 3.0, 1000.0, 262144.0}) {
        SCOPED_TRACE(x);
        Ciphertext res(e.ctx);
        Math::approx8thRootInverse(e.eval, filled(e.eval, x, 12), res, std::pow(2.0, -18.0 / 8.0), 21);
        EXPECT_NEAR(res.getData()[0].real(), std::pow(x, -0.125), 1e-12);
        // From 12: y at 10, 6, then bootstrapped to 12 and down to 8 or 4 in turn; the 21st step ends at 8.
        EXPECT_EQ(res.getLevel(), 8u);
        EXPECT_EQ(res.getRescaleCounter(), 0);
    }
}

TEST(Approx8thRootInverse, HasNoEncryptionLevelTest) {
    // FTb's encryption level 4 is below any bound with an addend above 1; one step from a fresh input runs.
    const Context ctx = contextOf(ParameterPreset::FTb, true);
    const HomEvaluator eval(ctx, KeyPack(ctx));
    Ciphertext res(ctx);
    Math::approx8thRootInverse(eval, filled(eval, 1.0, 15), res, 1.0, 1);
    EXPECT_EQ(res.getLevel(), 14u);  // pow(1, 9) is integral: s = -x/8 at 14, and y beside it
    EXPECT_EQ(res.getData()[0], Complex(1.0, 0.0));
}

TEST(NewtonRoutines, ZeroIterationsGiveTheUntouchedTemporary) {
    const NewtonEnv& e = env();
    const Ciphertext op = filled(e.eval, 2.0, 12);
    for (NewtonRoutine routine :
         {&Math::approxInverseNewton, &Math::approxSqrtInverseNewton, &Math::approx8thRootInverse}) {
        Ciphertext res = op;
        routine(e.eval, op, res, 0.5, 0);
        EXPECT_EQ(res.getLevel(), e.ctx->getChainLength() - 1);
        EXPECT_EQ(res.getLogSlots(), e.ctx->getLogDimension() - 1);
        EXPECT_TRUE(res.getData() == std::vector<Complex>(e.ctx->getNumFullSlots(), Complex(0.0, 0.0)));
    }
}

TEST(NewtonRoutines, InPlaceEqualsSeparateResult) {
    const NewtonEnv& e = env();
    for (NewtonRoutine routine :
         {&Math::approxInverseNewton, &Math::approxSqrtInverseNewton, &Math::approx8thRootInverse}) {
        Ciphertext separate(e.ctx);
        routine(e.eval, filled(e.eval, 3.0, 6), separate, 0.25, 12);
        Ciphertext op = filled(e.eval, 3.0, 6);
        routine(e.eval, op, op, 0.25, 12);
        EXPECT_EQ(op.getLevel(), separate.getLevel());
        EXPECT_TRUE(op.getData() == separate.getData());
    }
}
