// The library-only parts of the sort: the merge-only network and unitSort's own argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "Qelta/Context.hpp"
#include "Qelta/Crypto.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Keys.hpp"
#include "Qelta/Sort.hpp"
#include "test_util.hpp"

using namespace Qelta;

namespace {

// A bootstrap-ready FGb context with the common keys held in memory, made once for the file.
struct SortEnv {
    static Context bootstrapReady() {
        Context context = makeContext(ParameterPreset::FGb);
        makeBootstrappable(context);
        return context;
    }
    static KeyPack commonKeys(const Context& context, const SecretKey& sk) {
        KeyGenerator gen(context, sk);
        gen.genCommonKeys();
        return gen.getKeyPack();
    }
    SortEnv() : ctx(bootstrapReady()), sk(ctx), pack(commonKeys(ctx, sk)), eval(ctx, pack) {}

    Ciphertext encrypt(const std::vector<double>& values) const {
        Message msg(static_cast<std::uint64_t>(std::log2(values.size())));
        for (std::size_t i = 0; i < values.size(); ++i) msg[i] = Complex(values[i], 0.0);
        Ciphertext ct(ctx);
        Encryptor(ctx).encrypt(msg, pack, ct);
        return ct;
    }

    Context ctx;
    SecretKey sk;
    KeyPack pack;
    HomEvaluator eval;
};

const SortEnv& env() {
    static const SortEnv instance;
    return instance;
}

const std::vector<double> kBitonic = {0.1, 0.3, 0.5, 0.7, 0.8, 0.6, 0.4, 0.2};

}  // namespace

TEST(Sort, MergeOnlyRunsTheLastPhaseOnABitonicBlock) {
    const SortEnv& e = env();
    for (bool ascent : {true, false}) {
        SCOPED_TRACE(ascent ? "ascent" : "descent");
        const Ciphertext op = e.encrypt(kBitonic);
        Ciphertext res(e.ctx);
        testing::internal::CaptureStdout();
        Math::sort(e.eval, op, res, 8, ascent, true);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "index pair in unitSort :2, 4\nindex pair in unitSort :2, 2\nindex pair in unitSort :2, 1\n");

        const std::vector<Complex> slots = res.getSlotValues();
        ASSERT_EQ(slots.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(slots[i].real(), 0.1 * double(ascent ? i + 1 : 8 - i), 1e-12);

        // Bit for bit the three stages of that phase, unflipped, run one by one.
        Ciphertext x(op);
        for (std::int32_t d : {4, 2, 1}) Math::unitSort(e.eval, x, d, 4, false, ascent);
        EXPECT_EQ(x.getData(), res.getData());
        EXPECT_EQ(x.getLevel(), res.getLevel());
        EXPECT_EQ(x.getRescaleCounter(), res.getRescaleCounter());
    }
}

TEST(Sort, MergeOnlyOfOneValueIsACopy) {
    // k = 0: the merge phase k - 1 does not exist, so no stage runs.
    const SortEnv& e = env();
    const Ciphertext op = e.encrypt(kBitonic);
    Ciphertext res(e.ctx);
    testing::internal::CaptureStdout();
    Math::sort(e.eval, op, res, 1, true, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(res.getData(), op.getData());
    EXPECT_EQ(res.getLevel(), op.getLevel());
}

TEST(Sort, UnitSortRefusesArgumentsWithoutAStage) {
    const SortEnv& e = env();
    const Ciphertext op = e.encrypt(kBitonic);
    struct Case {
        std::int32_t d, b;
        bool flip;
        const char* text;
    };
    const Case cases[] = {
        {0, 1, false, "[unitSort] d must be in [1, 8), got 0."},
        {-2, 1, false, "[unitSort] d must be in [1, 8), got -2."},
        {8, 1, false, "[unitSort] d must be in [1, 8), got 8."},
        {1, 0, true, "[unitSort] b must be at least 1 when flipping, got 0."},
        {1, -4, true, "[unitSort] b must be at least 1 when flipping, got -4."},
    };
    for (const Case& c : cases) {
        Ciphertext x(op);
        expectThrowExactly<std::invalid_argument>([&] { Math::unitSort(e.eval, x, c.d, c.b, c.flip, true); },
                                                  c.text);
        EXPECT_EQ(x.getData(), op.getData());
        EXPECT_EQ(x.getLevel(), op.getLevel());
    }
}
