// The approximations run tile by tile, against the same call run once on the whole objects, in every value (bit
// for bit, on full-slot inputs: one replica, so nothing is averaged away) and every field. Each call is wrapped in
// a tiled run of a chosen tile length, inside which the approximation's own tiling runs its body directly on the
// tile; a tile as long as the values is the whole run. Tile lengths that divide the slot count and lengths that
// leave a short last tile, aliased arguments, zero iterations, and errors raised part-way, which must leave the
// same exception and the same partial outputs. Then the tiling machinery itself: tiles that disagree, a tile that
// throws late, values of another count, nesting, an interruption.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Qelta/Approx.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/Crypto.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Interrupt.hpp"
#include "Qelta/Keys.hpp"
#include "eval/Kernels.hpp"
#include "math/Tiles.hpp"

using namespace Qelta;
namespace M = Qelta::Math;

namespace {

struct World {
    Context ctx;
    SecretKey sk;
    KeyPack pack;
    HomEvaluator eval;
};

// The context with a key pack holding every common key (or only the multiplication key).
std::unique_ptr<World> worldOf(const Context& ctx, bool allKeys) {
    SecretKey sk(ctx);
    KeyGenerator gen(ctx, sk);
    if (allKeys)
        gen.genCommonKeys();
    else
        gen.genMultKey();
    KeyPack pack = gen.getKeyPack();
    return std::unique_ptr<World>(new World{ctx, sk, pack, HomEvaluator(ctx, pack)});
}

std::unique_ptr<World> world(ParameterPreset preset, bool ready, bool allKeys = true) {
    Context ctx = makeContext(preset);
    if (ready) makeBootstrappable(ctx);
    return worldOf(ctx, allKeys);
}

World& fgb() {
    static const std::unique_ptr<World> w = world(ParameterPreset::FGb, true);
    return *w;
}

// Every slot its own value, drawn from [lo, hi) (with random signs when `signs`), at `level` or the encryption level.
Ciphertext encrypted(const World& w, double lo, double hi, unsigned seed, bool signs = false,
                     std::optional<std::uint64_t> level = std::nullopt) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<Complex> v(w.ctx->getNumFullSlots());
    for (Complex& z : v) z = Complex((signs && (rng() & 1)) ? -u(rng) : u(rng), 0.0);
    Ciphertext ct(w.ctx);
    Encryptor(w.ctx).encrypt(Message(v), w.sk, ct);
    if (level) ct.setLevel(*level);
    return ct;
}

Ciphertext integers(const World& w, int lo, int hi, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> u(lo, hi);
    std::vector<Complex> v(w.ctx->getNumFullSlots());
    for (Complex& z : v) z = Complex(u(rng), 0.0);
    Ciphertext ct(w.ctx);
    Encryptor(w.ctx).encrypt(Message(v), w.sk, ct);
    return ct;
}

using Inputs = M::detail::Inputs;
using Outputs = M::detail::Outputs;
using Call = std::function<void(const HomEvaluator&, const Inputs&, const Outputs&)>;

// The objects of one run: `objects` made fresh from `make`, handed to the call as inputs and outputs by index
// (an index in both lists is an aliased argument).
struct Layout {
    std::function<std::vector<Ciphertext>(const World&)> make;
    std::vector<std::size_t> inputs, outputs;
};

struct Outcome {
    std::string error;  // type and text of what the run threw, empty when it completed
    std::vector<Ciphertext> objects;
    std::size_t bodies = 0;  // how often the call ran: once per tile, plus once whole after a fallback
};

// The call in a tiled run of `tile` values.
Outcome run(const World& w, const Layout& layout, const Call& call, std::size_t tile) {
    Outcome o{"", layout.make(w), 0};
    Inputs in;
    Outputs out;
    for (std::size_t i : layout.inputs) in.push_back(&o.objects[i]);
    for (std::size_t i : layout.outputs) out.push_back(&o.objects[i]);
    try {
        M::detail::runTiled(w.eval, in, out, tile, [&](const Inputs& ti, const Outputs& to) {
            ++o.bodies;
            call(w.eval, ti, to);
        });
    } catch (const std::exception& e) {
        o.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    return o;
}

void expectSame(const Outcome& whole, const Outcome& tiled, const std::string& what) {
    EXPECT_EQ(tiled.error, whole.error) << what;
    ASSERT_EQ(tiled.objects.size(), whole.objects.size());
    for (std::size_t i = 0; i < whole.objects.size(); ++i) {
        const CiphertextImpl& a = whole.objects[i].impl();
        const CiphertextImpl& b = tiled.objects[i].impl();
        EXPECT_TRUE(sameAllButValues(a, b)) << what << ", object " << i << ": levels " << a.level << " / " << b.level
                                            << ", counters " << a.rescaleCounter << " / " << b.rescaleCounter;
        ASSERT_EQ(a.values.size(), b.values.size()) << what << ", object " << i;
        EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(Complex)), 0)
            << what << ", object " << i << ": values differ";
    }
}

struct Case {
    const char* name;
    Layout layout;
    Call call;
};

Layout one(std::function<Ciphertext(const World&)> input) {
    return {[input](const World& w) {
                std::vector<Ciphertext> v;
                v.push_back(input(w));
                v.push_back(Ciphertext(w.ctx));
                return v;
            },
            {0},
            {1}};
}

Layout inPlace(std::function<Ciphertext(const World&)> input) {
    return {[input](const World& w) {
                std::vector<Ciphertext> v;
                v.push_back(input(w));
                return v;
            },
            {0},
            {0}};
}

Layout two(double lo, double hi, std::vector<std::size_t> outputs) {
    return {[lo, hi](const World& w) {
                std::vector<Ciphertext> v;
                v.push_back(encrypted(w, lo, hi, 11));
                v.push_back(encrypted(w, lo, hi, 12));
                v.push_back(Ciphertext(w.ctx));
                v.push_back(Ciphertext(w.ctx));
                return v;
            },
            {0, 1},
            outputs};
}

std::function<Ciphertext(const World&)> uniform(double lo, double hi, bool signs = false) {
    return [=](const World& w) { return encrypted(w, lo, hi, 5, signs); };
}

std::vector<Case> cases() {
    const double pi18 = std::pow(2.0, -18);
    return {
        {"sign", one(uniform(0.01, 1.0, true)),
         [](auto& e, auto& i, auto& o) { M::approxSign(e, *i[0], *o[0], 8, 3); }},
        {"sign in place", inPlace(uniform(0.01, 1.0, true)),
         [](auto& e, auto& i, auto& o) { M::approxSign(e, *i[0], *o[0], 8, 3); }},
        {"sign, no iteration", one(uniform(0.01, 1.0, true)),
         [](auto& e, auto& i, auto& o) { M::approxSign(e, *i[0], *o[0], 0, 0); }},
        {"compare", two(0.0, 1.0, {2}),
         [](auto& e, auto& i, auto& o) { M::approxCompare(e, *i[0], *i[1], *o[0], 8, 3); }},
        {"compare into op1", two(0.0, 1.0, {0}),
         [](auto& e, auto& i, auto& o) { M::approxCompare(e, *i[0], *i[1], *o[0], 6, 3); }},
        {"min_max", two(0.0, 1.0, {2, 3}),
         [](auto& e, auto& i, auto& o) { M::approxMinMax(e, *i[0], *i[1], *o[0], *o[1], 8, 3); }},
        {"min_max, min and max one object", two(0.0, 1.0, {2, 2}),
         [](auto& e, auto& i, auto& o) { M::approxMinMax(e, *i[0], *i[1], *o[0], *o[1], 8, 3); }},
        {"min_max, min is op2, max is op1", two(0.0, 1.0, {1, 0}),
         [](auto& e, auto& i, auto& o) { M::approxMinMax(e, *i[0], *i[1], *o[0], *o[1], 8, 3); }},
        {"discrete_equal_zero", one([](const World& w) { return integers(w, -3, 3, 7); }),
         [](auto& e, auto& i, auto& o) { M::approxDiscreteEqualZero(e, *i[0], *o[0]); }},
        {"inverse, greater than one", one(uniform(1.0, 1000.0)),
         [=](auto& e, auto& i, auto& o) { M::approxInverseForGreaterThanOne(e, *i[0], *o[0], pi18, 23); }},
        {"inverse, no iteration (the fresh temporary)", one(uniform(1.0, 1000.0)),
         [=](auto& e, auto& i, auto& o) { M::approxInverseNewton(e, *i[0], *o[0], pi18, 0); }},
        {"inverse below the threshold (extended bootstrap)",
         one([](const World& w) { return encrypted(w, 1.0, 1000.0, 5, false, 6); }),
         [=](auto& e, auto& i, auto& o) { M::approxInverseNewton(e, *i[0], *o[0], pi18, 23); }},
        {"inverse, less than one", one(uniform(0.001, 1.0)),
         [](auto& e, auto& i, auto& o) { M::approxInverseForLessThanOne(e, *i[0], *o[0], std::pow(2.0, -10), 15); }},
        {"inverse_wide", one(uniform(1.0, 1000.0)),
         [](auto& e, auto& i, auto& o) { M::approxInverseWide(e, *i[0], *o[0], std::pow(2.0, -10), 15, 2.0, 4); }},
        {"sqrt", one(uniform(0.01, 1.0)), [](auto& e, auto& i, auto& o) { M::approxSqrt(e, *i[0], *o[0], 17); }},
        {"sqrt_inverse, greater than one", one(uniform(1.0, 1000.0)),
         [](auto& e, auto& i, auto& o) {
             M::approxSqrtInverseForGreaterThanOne(e, *i[0], *o[0], std::pow(2.0, -9), 20);
         }},
        {"sqrt_inverse, less than one", one(uniform(0.01, 1.0)),
         [](auto& e, auto& i, auto& o) { M::approxSqrtInverseForLessThanOne(e, *i[0], *o[0], std::pow(2.0, -5), 14); }},
        {"sigmoid", one(uniform(0.0, 8.0, true)),
         [](auto& e, auto& i, auto& o) { M::approxSigmoid(e, *i[0], *o[0], 8.0); }},
        {"sigmoid in place", inPlace(uniform(0.0, 8.0, true)),
         [](auto& e, auto& i, auto& o) { M::approxSigmoid(e, *i[0], *o[0], 16.0); }},
        {"sigmoid_wide", one(uniform(0.0, 27.0, true)),
         [](auto& e, auto& i, auto& o) { M::approxSigmoidWide(e, *i[0], *o[0], 27.0, 10, 2.0); }},
        {"relu", one(uniform(0.0, 1.0, true)), [](auto& e, auto& i, auto& o) { M::approxReLU(e, *i[0], *o[0]); }},
        {"log, greater than one", one(uniform(1.0, 250000.0)),
         [](auto& e, auto& i, auto& o) { M::approxLogForGreaterThanOne(e, *i[0], *o[0], std::uint64_t{18}, 1.0); }},
        {"log_2, less than one", one(uniform(0.0001, 1.0)),
         [](auto& e, auto& i, auto& o) { M::approxLog2ForLessThanOne(e, *i[0], *o[0], 18); }},
    };
}

// 7 and 1000 leave a short last tile; 4096 divides the 2^15 slots.
constexpr std::size_t kTiles[] = {7, 1000, 4096};

// The body's runs for `tiles` tiles of `tile` values, unobserved: the probe first, unless a tile is no longer.
std::size_t runsOf(std::size_t tiles, std::size_t tile) { return tiles + (tile > M::detail::kProbeSlots ? 1 : 0); }

TEST(Tiles, EveryApproximationEqualsItsWholeRun) {
    const World& w = fgb();
    const std::size_t slots = w.ctx->getNumFullSlots();
    for (const Case& c : cases()) {
        const Outcome whole = run(w, c.layout, c.call, slots);
        ASSERT_EQ(whole.error, "") << c.name;
        EXPECT_EQ(whole.bodies, 1u);
        for (std::size_t tile : kTiles) {
            const Outcome tiled = run(w, c.layout, c.call, tile);
            EXPECT_EQ(tiled.bodies, runsOf((slots + tile - 1) / tile, tile)) << c.name << ": not every tile ran";
            expectSame(whole, tiled, std::string(c.name) + ", tiles of " + std::to_string(tile));
        }
        // And the call as made, tiled by its own tile length.
        Outcome own{"", c.layout.make(w), 0};
        Inputs in;
        Outputs out;
        for (std::size_t i : c.layout.inputs) in.push_back(&own.objects[i]);
        for (std::size_t i : c.layout.outputs) out.push_back(&own.objects[i]);
        c.call(w.eval, in, out);
        expectSame(whole, own, std::string(c.name) + " as called");
    }
}

// A single logical slot (FVa bootstraps it to 17, not 16) and the smallest context, whose 512 values make one
// tile: the approximation as called then runs whole, and smaller tiles still give the whole run.
TEST(Tiles, OneSlotAndTheSmallestContext) {
    const std::unique_ptr<World> fva = world(ParameterPreset::FVa, true);
    const Layout oneSlot = one([](const World& w) {
        Ciphertext ct(w.ctx, 0);
        Encryptor(w.ctx).encrypt(Message(0, Complex(-0.3, 0.0)), w.sk, ct);
        return ct;
    });
    const Call sign = [](auto& e, auto& i, auto& o) { M::approxSign(e, *i[0], *o[0], 8, 3); };
    const Outcome whole = run(*fva, oneSlot, sign, fva->ctx->getNumFullSlots());
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(whole.objects[1].getLevel(), 17u - 3u * 3u);  // bootstrapped once, to 17, before the f iterations
    expectSame(whole, run(*fva, oneSlot, sign, 1000), "one slot on FVa, tiles of 1000");

    // logDimension 10 (512 values), chain length 50: levels enough for the series without bootstrapping.
    const std::unique_ptr<World> small = worldOf(std::make_shared<ContextContent>(10, 50, 40, 40, 40, 1), false);
    const Layout input = one([](const World& w) { return encrypted(w, 0.0, 8.0, 4, true); });
    const Call sigmoid = [](auto& e, auto& i, auto& o) { M::approxSigmoid(e, *i[0], *o[0], 8.0); };
    const Outcome smallWhole = run(*small, input, sigmoid, 512);
    ASSERT_EQ(smallWhole.error, "");
    EXPECT_EQ(smallWhole.bodies, 1u);
    const Outcome tiled = run(*small, input, sigmoid, 7);
    EXPECT_EQ(tiled.bodies, (512u + 6u) / 7u);
    expectSame(smallWhole, tiled, "the smallest context, tiles of 7");
}

// Errors part-way: the tiled run meets the same error at the same step and leaves the same outputs.
TEST(Tiles, AnErrorPartWayLeavesWhatTheWholeRunLeaves) {
    const std::unique_ptr<World> notReady = world(ParameterPreset::FGb, false);
    const std::unique_ptr<World> noRotationKeys = world(ParameterPreset::FGb, true, false);
    const std::unique_ptr<World> fta = world(ParameterPreset::FTa, true);
    struct ErrorCase {
        const char* name;
        const World* w;
        Layout layout;
        Call call;
        const char* text;
    };
    const std::vector<ErrorCase> errors = {
        // The series has written part of res when the level runs out at T_17.
        {"sigmoid out of levels", notReady.get(),
         one([](const World& w) { return encrypted(w, 0.0, 8.0, 3, true, 6); }),
         [](auto& e, auto& i, auto& o) { M::approxSigmoid(e, *i[0], *o[0], 8.0); },
         "[mult] The level of ciphertext is zero"},
        // res holds op1 - op2 when the sign's first bootstrap misses its keys.
        {"compare without rotation keys", noRotationKeys.get(), two(0.0, 1.0, {2}),
         [](auto& e, auto& i, auto& o) { M::approxCompare(e, *i[0], *i[1], *o[0], 8, 3); },
         "[bootstrap] no left rotation key for index 1024"},
        {"relu without rotation keys, in place", noRotationKeys.get(),
         inPlace([](const World& w) { return encrypted(w, 0.0, 1.0, 3, true, 5); }),
         [](auto& e, auto& i, auto& o) { M::approxReLU(e, *i[0], *o[0]); },
         "[bootstrap] no left rotation key for index 1024"},
        // No extended bootstrapping on FTa, for a Newton input below its threshold.
        {"inverse needing extended bootstrap", fta.get(),
         one([](const World& w) { return encrypted(w, 1.0, 10.0, 3, false, 5); }),
         [](auto& e, auto& i, auto& o) { M::approxInverseNewton(e, *i[0], *o[0], 0.01, 10); },
         "This parameter does not support extended bootstrap"},
    };
    for (const ErrorCase& c : errors) {
        const std::size_t slots = c.w->ctx->getNumFullSlots();
        const Outcome whole = run(*c.w, c.layout, c.call, slots);
        EXPECT_NE(whole.error.find(c.text), std::string::npos) << c.name << ": " << whole.error;
        for (std::size_t tile : kTiles) {
            const Outcome tiled = run(*c.w, c.layout, c.call, tile);
            EXPECT_EQ(tiled.bodies, 2u) << c.name << ": the first tile, then the whole run";
            expectSame(whole, tiled, std::string(c.name) + ", tiles of " + std::to_string(tile));
        }
    }
}

// Values the evaluator's operations treat apart (signed zeros, subnormals, infinities, NaNs of both signs, large
// parts that overflow, imaginary parts) among ordinary ones, at `level`.
Ciphertext specialValues(const World& w, unsigned seed, std::uint64_t level) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double special[] = {0.0, -0.0, 5e-324, -1e-310, inf, -inf, nan, -nan, 1e300, -0.5, 1.5, 1e-160};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Ciphertext ct(w.ctx);
    for (Complex& z : ct.getData()) {
        const std::uint64_t r = rng();
        z = r % 4 == 0 ? Complex(special[r / 4 % 12], special[r / 48 % 12])
                       : Complex(u(rng), r % 4 == 1 ? u(rng) : 0.0);
    }
    ct.setLevel(level);
    return ct;
}

// The later tiles' fused loops give the whole run's bits and fields on every kernel path, with the bootstraps at
// other iterations for other input levels.
TEST(Tiles, FusedLoopsGiveTheWholeRunOnEveryPath) {
    const World& w = fgb();
    const std::size_t slots = w.ctx->getNumFullSlots();
    const auto pair = [](std::uint64_t level1, std::uint64_t level2, std::vector<std::size_t> outputs) {
        return Layout{[=](const World& w) {
                          std::vector<Ciphertext> v;
                          v.push_back(specialValues(w, 21, level1));
                          v.push_back(specialValues(w, 22, level2));
                          v.push_back(Ciphertext(w.ctx));
                          v.push_back(Ciphertext(w.ctx));
                          return v;
                      },
                      {0, 1},
                      outputs};
    };
    const std::vector<Case> fused = {
        {"sign", one([](const World& w) { return specialValues(w, 20, 12); }),
         [](auto& e, auto& i, auto& o) { M::approxSign(e, *i[0], *o[0], 8, 3); }},
        {"sign from level 5, in place", inPlace([](const World& w) { return specialValues(w, 20, 5); }),
         [](auto& e, auto& i, auto& o) { M::approxSign(e, *i[0], *o[0], 3, 4); }},
        {"compare", pair(12, 7, {2}),
         [](auto& e, auto& i, auto& o) { M::approxCompare(e, *i[0], *i[1], *o[0], 6, 3); }},
        {"min_max, max is op1", pair(4, 12, {2, 0}),
         [](auto& e, auto& i, auto& o) { M::approxMinMax(e, *i[0], *i[1], *o[0], *o[1], 8, 3); }},
        {"sqrt", one([](const World& w) { return specialValues(w, 23, 12); }),
         [](auto& e, auto& i, auto& o) { M::approxSqrt(e, *i[0], *o[0], 17); }},
        {"sqrt from level 4, in place", inPlace([](const World& w) { return specialValues(w, 23, 4); }),
         [](auto& e, auto& i, auto& o) { M::approxSqrt(e, *i[0], *o[0], 9); }},
        {"inverse", one([](const World& w) { return specialValues(w, 24, 12); }),
         [](auto& e, auto& i, auto& o) { M::approxInverseNewton(e, *i[0], *o[0], 0.01, 23); }},
        {"sigmoid", one([](const World& w) { return specialValues(w, 25, 12); }),
         [](auto& e, auto& i, auto& o) { M::approxSigmoid(e, *i[0], *o[0], 8.0); }},
        {"sigmoid of range 16 from level 5, in place", inPlace([](const World& w) { return specialValues(w, 25, 5); }),
         [](auto& e, auto& i, auto& o) { M::approxSigmoid(e, *i[0], *o[0], 16.0); }},
        {"sqrt_inverse", one([](const World& w) { return specialValues(w, 26, 12); }),
         [](auto& e, auto& i, auto& o) { M::approxSqrtInverseNewton(e, *i[0], *o[0], 0.1, 20); }},
        {"log (the eighth root), from level 9", one([](const World& w) { return specialValues(w, 27, 9); }),
         [](auto& e, auto& i, auto& o) { M::approxLogForGreaterThanOne(e, *i[0], *o[0], std::uint64_t{18}, 1.0); }},
        {"relu from level 5, in place", inPlace([](const World& w) { return specialValues(w, 28, 5); }),
         [](auto& e, auto& i, auto& o) { M::approxReLU(e, *i[0], *o[0]); }},
        {"discrete_equal", pair(12, 6, {2}),
         [](auto& e, auto& i, auto& o) { M::approxDiscreteEqual(e, *i[0], *i[1], *o[0]); }},
        {"inverse from level 7", one([](const World& w) { return specialValues(w, 24, 7); }),
         [](auto& e, auto& i, auto& o) { M::approxInverseNewton(e, *i[0], *o[0], 0.3, 11); }},
    };
    const kernels::Path chosen = kernels::activePath();
    for (kernels::Path path : {kernels::Path::Plain, kernels::Path::Avx2, kernels::Path::Avx512}) {
        if (!kernels::pathAvailable(path)) continue;
        kernels::usePath(path);
        for (const Case& c : fused) {
            const Outcome whole = run(w, c.layout, c.call, slots);
            ASSERT_EQ(whole.error, "") << c.name;
            Outcome own{"", c.layout.make(w), 0};
            Inputs in;
            Outputs out;
            for (std::size_t i : c.layout.inputs) in.push_back(&own.objects[i]);
            for (std::size_t i : c.layout.outputs) out.push_back(&own.objects[i]);
            c.call(w.eval, in, out);
            expectSame(whole, own, std::string(c.name) + " on path " + std::to_string(static_cast<int>(path)));
            expectSame(whole, run(w, c.layout, c.call, 1000), std::string(c.name) + ", tiles of 1000");
        }
    }
    kernels::usePath(chosen);
}

// Real values for the real kernels, arranged by tile (of `block` values): tiles 0, 4, 8 ... hold only values whose results stay
// finite (signed zeros, subnormals, values whose powers underflow, ordinary ones within a half of zero so that a
// difference of two stays in the sign's domain, repeated so that it is often a zero), with imaginary parts +0;
// every other tile also holds what the guard refuses: an imaginary part -0.0 or another, a value whose powers
// overflow, an infinity or a NaN (of either sign, quiet or signalling, with a payload). The inverse's domain: no value below -1e-300 (TinyNegatives); the roots': no
// negative value, not even -0.0, which gives s = -x/2 an imaginary part -0 (NoNegatives); the square root's: no
// negative value but -0.0 (its iteration diverges below zero).
enum class Signs { Any, TinyNegatives, NoNegatives, NoNegativesButMinusZero };

Ciphertext realHostile(const World& w, unsigned seed, std::uint64_t level, Signs signs = Signs::Any,
                       std::size_t block = M::detail::kTileSlots) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double taken[] = {0.0, -0.0, 5e-324, -5e-324, -1e-310, 1e-160, -1e-160, 1e-80, -3e-54, 0.5, -0.5, 0.25};
    const auto nanOf = [](std::uint64_t bits) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    };
    const double refused[] = {
        1e300, -1e60, inf, -inf, nan, -nan, nanOf(0x7ff80000000abcdeULL), nanOf(0xfff0000000000123ULL)};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Ciphertext ct(w.ctx);
    std::vector<Complex>& v = ct.getData();
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint64_t r = rng();
        v[i] = Complex(r % 3 == 0 ? taken[r / 3 % 12] : std::round(u(rng) * 4.0) / 8.0, 0.0);
        if ((signs == Signs::TinyNegatives && v[i].real() < -1e-300) || signs == Signs::NoNegatives ||
            (signs == Signs::NoNegativesButMinusZero && v[i].real() != 0.0))
            v[i].real(std::fabs(v[i].real()));
        if (i % block != 100) continue;
        switch (i / block % 4) {
            case 1: v[i].imag(-0.0); break;
            case 2: v[i].imag(u(rng)); break;
            case 3: v[i].real(refused[i / (4 * block) % 8]); break;
            default: break;
        }
    }
    ct.setLevel(level);
    return ct;
}

// The real kernels give every slot the complex kernels' bits and the whole run's, on every kernel path: each call
// tiled with the real kernels on (and taken on some tiles, refused on others), with them off, and run whole.
TEST(Tiles, RealKernelsGiveTheComplexKernelsBits) {
    const World& w = fgb();
    const std::size_t slots = w.ctx->getNumFullSlots();
    const auto pair = [](std::uint64_t level1, std::uint64_t level2, std::vector<std::size_t> outputs) {
        return Layout{[=](const World& w) {
                          std::vector<Ciphertext> v;
                          v.push_back(realHostile(w, 31, level1));
                          v.push_back(realHostile(w, 32, level2));
                          v.push_back(Ciphertext(w.ctx));
                          v.push_back(Ciphertext(w.ctx));
                          return v;
                      },
                      {0, 1},
                      outputs};
    };
    // The real kernels' loops each call runs (a tile takes or refuses each), and the tile length of its run.
    struct RealCase {
        Case c;
        std::size_t loops;
        std::size_t tile = M::detail::kTileSlots;
    };
    const std::vector<RealCase> real = {
        {{"sign", one([](const World& w) { return realHostile(w, 30, 12); }),
          [](auto& e, auto& i, auto& o) { M::approxSign(e, *i[0], *o[0], 8, 3); }},
         1},
        {{"sign from level 5, in place", inPlace([](const World& w) { return realHostile(w, 30, 5); }),
          [](auto& e, auto& i, auto& o) { M::approxSign(e, *i[0], *o[0], 3, 4); }},
         1},
        {{"compare", pair(12, 7, {2}),
          [](auto& e, auto& i, auto& o) { M::approxCompare(e, *i[0], *i[1], *o[0], 6, 3); }},
         1},
        {{"min_max, max is op1", pair(4, 12, {2, 0}),
          [](auto& e, auto& i, auto& o) { M::approxMinMax(e, *i[0], *i[1], *o[0], *o[1], 8, 3); }},
         1},
        {{"inverse", one([](const World& w) { return realHostile(w, 33, 12, Signs::TinyNegatives); }),
          [](auto& e, auto& i, auto& o) { M::approxInverseNewton(e, *i[0], *o[0], 0.3, 23); }},
         1},
        {{"inverse from level 7, in place",
          inPlace([](const World& w) { return realHostile(w, 33, 7, Signs::TinyNegatives); }),
          [](auto& e, auto& i, auto& o) { M::approxInverseNewton(e, *i[0], *o[0], 0.3, 11); }},
         1},
        {{"sqrt_inverse", one([](const World& w) { return realHostile(w, 35, 12, Signs::NoNegatives); }),
          [](auto& e, auto& i, auto& o) { M::approxSqrtInverseNewton(e, *i[0], *o[0], 0.1, 20); }},
         1},
        {{"log (the eighth root), from level 9",
          one([](const World& w) { return realHostile(w, 36, 9, Signs::NoNegatives); }),
          [](auto& e, auto& i, auto& o) { M::approxLogForGreaterThanOne(e, *i[0], *o[0], std::uint64_t{18}, 1.0); }},
         2},
        {{"inverse, greater than one", one([](const World& w) { return realHostile(w, 34, 12, Signs::TinyNegatives); }),
          [](auto& e, auto& i, auto& o) {
              M::approxInverseForGreaterThanOne(e, *i[0], *o[0], std::pow(2.0, -18), 23);
          }},
         1},
        {{"relu", one([](const World& w) { return realHostile(w, 37, 12); }),
          [](auto& e, auto& i, auto& o) { M::approxReLU(e, *i[0], *o[0]); }},
         1},
        {{"relu from level 5, in place", inPlace([](const World& w) { return realHostile(w, 37, 5); }),
          [](auto& e, auto& i, auto& o) { M::approxReLU(e, *i[0], *o[0]); }},
         1},
        {{"sqrt (-0.0 among the values)",
          one([](const World& w) { return realHostile(w, 38, 12, Signs::NoNegativesButMinusZero); }),
          [](auto& e, auto& i, auto& o) { M::approxSqrt(e, *i[0], *o[0], 17); }},
         1},
        {{"sqrt from level 4, in place",
          inPlace([](const World& w) { return realHostile(w, 38, 4, Signs::NoNegativesButMinusZero); }),
          [](auto& e, auto& i, auto& o) { M::approxSqrt(e, *i[0], *o[0], 9); }},
         1},
        {{"sigmoid",
          one([](const World& w) { return realHostile(w, 39, 12, Signs::Any, M::detail::kSeriesTileSlots); }),
          [](auto& e, auto& i, auto& o) { M::approxSigmoid(e, *i[0], *o[0], 8.0); }},
         1,
         M::detail::kSeriesTileSlots},
        {{"sigmoid of range 16 from level 5, in place",
          inPlace([](const World& w) { return realHostile(w, 39, 5, Signs::Any, M::detail::kSeriesTileSlots); }),
          [](auto& e, auto& i, auto& o) { M::approxSigmoid(e, *i[0], *o[0], 16.0); }},
         1,
         M::detail::kSeriesTileSlots},
        {{"sqrt_inverse, greater than one",
          one([](const World& w) { return realHostile(w, 40, 12, Signs::NoNegatives); }),
          [](auto& e, auto& i, auto& o) {
              M::approxSqrtInverseForGreaterThanOne(e, *i[0], *o[0], std::pow(2.0, -9), 20);
          }},
         1},
        {{"discrete_equal", pair(12, 6, {2}),
          [](auto& e, auto& i, auto& o) { M::approxDiscreteEqual(e, *i[0], *i[1], *o[0]); }},
         2},
        {{"discrete_equal_zero", one([](const World& w) { return realHostile(w, 42, 12); }),
          [](auto& e, auto& i, auto& o) { M::approxDiscreteEqualZero(e, *i[0], *o[0]); }},
         2},
        {{"discrete_equal_zero from level 5, in place", inPlace([](const World& w) { return realHostile(w, 41, 5); }),
          [](auto& e, auto& i, auto& o) { M::approxDiscreteEqualZero(e, *i[0], *o[0]); }},
         2},
    };
    const auto asCalled = [&](const Case& c) {
        Outcome o{"", c.layout.make(w), 0};
        Inputs in;
        Outputs out;
        for (std::size_t i : c.layout.inputs) in.push_back(&o.objects[i]);
        for (std::size_t i : c.layout.outputs) out.push_back(&o.objects[i]);
        c.call(w.eval, in, out);
        return o;
    };
    const kernels::Path chosen = kernels::activePath();
    for (kernels::Path path : {kernels::Path::Plain, kernels::Path::Avx2, kernels::Path::Avx512}) {
        if (!kernels::pathAvailable(path)) continue;
        kernels::usePath(path);
        for (const RealCase& r : real) {
            const Case& c = r.c;
            const std::string what = std::string(c.name) + " on path " + std::to_string(static_cast<int>(path));
            const Outcome whole = run(w, c.layout, c.call, slots);
            ASSERT_EQ(whole.error, "") << what;
            kernels::useRealKernels(false);
            const std::size_t before = M::detail::realTiles();
            expectSame(whole, asCalled(c), what + ", complex kernels");
            EXPECT_EQ(M::detail::realTiles(), before) << what;
            kernels::useRealKernels(true);
            expectSame(whole, asCalled(c), what + ", real kernels");
            const std::size_t taken = M::detail::realTiles() - before;
            EXPECT_GT(taken, 0u) << what << ": no tile took the real kernel";
            EXPECT_LT(taken, r.loops * (slots / r.tile - 1)) << what << ": no tile was refused";
            expectSame(whole, run(w, c.layout, c.call, 1000), what + ", tiles of 1000");
        }
    }
    kernels::usePath(chosen);
}

// --- the machinery ---------------------------------------------------------------------------------------------

// res = op + 1, at a level that depends on the first value: tiles then disagree, and the whole run decides.
TEST(Tiles, TilesThatDisagreeGiveTheWholeRun) {
    const World& w = fgb();
    Ciphertext op = encrypted(w, -1.0, 1.0, 9, true);
    for (std::size_t first : {0, 1024, 2048, 3072}) op.getData()[first] = Complex(0.5, 0.0);
    op.getData()[4096] = Complex(-0.5, 0.0);
    Ciphertext res(w.ctx);
    int bodies = 0;
    M::detail::runTiled(w.eval, {&op}, {&res}, 1024, [&](const Inputs& in, const Outputs& out) {
        ++bodies;
        w.eval.add(*in[0], Complex(1.0, 0.0), *out[0]);
        out[0]->setLevel(in[0]->getData()[0].real() > 0 ? 5 : 6);
    });
    EXPECT_EQ(bodies, 1 + 5 + 1);  // the probe, the fifth tile (values 4096 ..) disagrees, then the whole run
    EXPECT_EQ(res.getLevel(), 5u);
    EXPECT_EQ(res.getData().size(), op.getData().size());
    EXPECT_EQ(res.getData()[4096], Complex(0.5, 0.0));
    EXPECT_EQ(res.getData()[9999], op.getData()[9999] + Complex(1.0, 0.0));
}

// A later tile whose hot loop differs from the first tile's (other fields), or that leaves the first tile's loop
// unmet, disagrees: the whole run follows.
TEST(Tiles, ALaterTileWithAnotherLoopGivesTheWholeRun) {
    const World& w = fgb();
    Ciphertext op = encrypted(w, 0.1, 1.0, 9);
    op.getData()[5 * 1024] = Complex(-0.5, 0.0);  // the first value of the sixth tile
    const std::vector<std::function<void(const Ciphertext&, Ciphertext&)>> bodies = {
        [&](const Ciphertext& in, Ciphertext& out) {
            Ciphertext x(in);
            if (x.getData()[0].real() < 0) x.setLevel(x.getLevel() - 1);
            M::approxSign(w.eval, x, out, 2, 1);
        },
        [&](const Ciphertext& in, Ciphertext& out) {
            if (in.getData()[0].real() < 0)
                w.eval.negate(in, out);
            else
                M::approxSign(w.eval, in, out, 2, 1);
        },
    };
    for (const auto& body : bodies) {
        Ciphertext whole(w.ctx), res(w.ctx);
        body(op, whole);  // outside a tiled run: the whole run
        std::size_t count = 0;
        M::detail::runTiled(w.eval, {&op}, {&res}, 1024, [&](const Inputs& in, const Outputs& out) {
            ++count;
            body(*in[0], *out[0]);
        });
        EXPECT_EQ(count, 1u + 6u + 1u);  // the probe, six tiles, the whole run
        EXPECT_TRUE(sameAllButValues(res.impl(), whole.impl()));
        EXPECT_EQ(res.getData(), whole.getData());
    }
}

// A tile throwing where the whole run does not (a body that looks at values) is rerun whole.
TEST(Tiles, ALateTileThatThrowsGivesTheWholeRun) {
    const World& w = fgb();
    Ciphertext op = encrypted(w, 0.0, 1.0, 9);
    op.getData()[19 * 1024] = Complex(-1.0, 0.0);  // the first value of the twentieth tile
    Ciphertext res(w.ctx);
    std::size_t wholeLength = 0;
    M::detail::runTiled(w.eval, {&op}, {&res}, 1024, [&](const Inputs& in, const Outputs& out) {
        if (in[0]->getData()[0].real() < 0) throw std::runtime_error("a negative first value");
        wholeLength = in[0]->getData().size();
        w.eval.negate(*in[0], *out[0]);
    });
    EXPECT_EQ(wholeLength, op.getData().size());
    EXPECT_EQ(res.getData()[19 * 1024], Complex(1.0, -0.0));
}

// An interrupt check answers once, as a signal does (Python's handlers run once per signal): a tiled run must
// let the interruption through rather than run the whole sequence, which would never hear of it again.
std::size_t checksUntilStop = 0;
bool stopOnce() { return checksUntilStop != 0 && --checksUntilStop == 0; }

TEST(Tiles, AnInterruptionStopsTheRunInsteadOfRunningItWhole) {
    const World& w = fgb();
    const Ciphertext op = encrypted(w, -1.0, 1.0, 10, true);
    const std::vector<Complex> before = op.getData();
    Ciphertext res(w.ctx);
    const InterruptCheck previous = setInterruptCheck(&stopOnce);
    checksUntilStop = 5;  // inside the first tile
    EXPECT_THROW(M::approxSign(w.eval, op, res, 200, 3), Interrupted);
    checksUntilStop = 0;
    M::approxSign(w.eval, op, res, 2, 1);  // answered no: runs to the end
    setInterruptCheck(previous);
    EXPECT_EQ(op.getData(), before);
}

// Fused tiles ask less often than evaluator calls, but still within a few tiles: stopped once three tiles have
// taken the real kernel, the run ends long before its last tile, with its input as it was.
std::size_t stopAfterTile = 0;
bool stopInFusedTiles() { return M::detail::realTiles() >= stopAfterTile; }

TEST(Tiles, AnInterruptionStopsTheFusedTilesPromptly) {
    const World& w = fgb();
    const Ciphertext op = encrypted(w, -1.0, 1.0, 10, true);
    const std::vector<Complex> before = op.getData();
    Ciphertext res(w.ctx);
    const std::size_t start = M::detail::realTiles();
    stopAfterTile = start + 3;
    const InterruptCheck previous = setInterruptCheck(&stopInFusedTiles);
    EXPECT_THROW(M::approxSign(w.eval, op, res, 8, 3), Interrupted);
    setInterruptCheck(previous);
    EXPECT_GE(M::detail::realTiles(), start + 3);
    EXPECT_LE(M::detail::realTiles(), start + 24) << "asked too seldom";
    EXPECT_EQ(op.getData(), before);
}

// A result object that held a full-size result does not make a short message's sign run over every slot: the
// outputs a sign overwrites take no part in the period.
TEST(Tiles, AnOverwrittenOutputTakesNoPartInThePeriod) {
    const World& w = fgb();
    std::vector<Complex> v(1024);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = Complex(std::sin(0.37 * static_cast<double>(i)), 0.0);
    Ciphertext op(w.ctx);
    Encryptor(w.ctx).encrypt(Message(v), w.sk, op);
    Ciphertext fresh(w.ctx), reused = encrypted(w, -1.0, 1.0, 12, true);
    M::approxSign(w.eval, op, fresh, 8, 3);
    M::approxSign(w.eval, op, reused, 8, 3);
    EXPECT_EQ(reused.impl().values.size(), op.impl().values.size());
    EXPECT_TRUE(sameAllButValues(reused.impl(), fresh.impl()));
    EXPECT_EQ(reused.getData(), fresh.getData());
}

TEST(Tiles, ValuesOfAnotherCountRunWhole) {
    const World& w = fgb();
    Ciphertext op = encrypted(w, 0.0, 1.0, 9);
    op.getData().resize(w.ctx->getNumFullSlots() + 1);  // as a file may give them
    Ciphertext res(w.ctx);
    std::vector<std::size_t> seen;
    M::detail::runTiled(w.eval, {&op}, {&res}, 1024, [&](const Inputs& in, const Outputs&) {
        seen.push_back(in[0]->getData().size());
        EXPECT_EQ(M::detail::tileLength(), 0u);
    });
    EXPECT_EQ(seen, std::vector<std::size_t>{op.getData().size()});
}

TEST(Tiles, ANestedRunWorksOnTheTileItIsGiven) {
    const World& w = fgb();
    Ciphertext op = encrypted(w, 0.0, 1.0, 9);
    Ciphertext res(w.ctx);
    std::size_t inner = 0, outerTiles = 0;
    M::detail::runTiled(w.eval, {&op}, {&res}, 4096, [&](const Inputs& in, const Outputs& out) {
        ++outerTiles;
        M::detail::runTiled(w.eval, {in[0]}, {out[0]}, 7, [&](const Inputs& i2, const Outputs& o2) {
            inner = i2[0]->getData().size();
            EXPECT_EQ(M::detail::tileLength(), inner);
            w.eval.add(*i2[0], *i2[0], *o2[0]);
        });
    });
    EXPECT_EQ(outerTiles, runsOf(w.ctx->getNumFullSlots() / 4096, 4096));
    EXPECT_EQ(inner, 4096u);
    EXPECT_EQ(res.getData()[12345], op.getData()[12345] + op.getData()[12345]);
    EXPECT_EQ(M::detail::tileLength(), 0u);
}

// An observer that writes down every call it is told of: name, form, and the levels of operands and results.
class Transcript final : public Insight::Observer {
public:
    explicit Transcript(bool readsValues = true) : readsValues_(readsValues) {}
    std::vector<std::string> calls;
    bool readsRunValues() const override { return readsValues_; }
    void begin(const void*, const char* name, const char* form, const Insight::Ref* operands,
               std::size_t count) override {
        line_ = std::string(name) + (form != nullptr ? std::string("/") + form : "");
        for (std::size_t i = 0; i < count; ++i)
            if (operands[i].kind == Insight::Kind::Ciphertext)
                line_ += " " + std::to_string(static_cast<const Ciphertext*>(operands[i].object)->getLevel());
    }
    void end(const Insight::Ref* results, std::size_t count, bool failed) override {
        line_ += failed ? " failed" : " ->";
        for (std::size_t i = 0; i < count && !failed; ++i)
            if (results[i].kind == Insight::Kind::Ciphertext)
                line_ += " " + std::to_string(static_cast<const Ciphertext*>(results[i].object)->getLevel());
        if (muted_ == 0) calls.push_back(line_ + scope_);
    }
    void key(Insight::KeyKind, std::uint64_t, bool) override {}
    void enter(const char* name, const Insight::Ref*, std::size_t, const double*, std::size_t) override {
        scope_ += std::string(" in ") + name;
    }
    void leave(const Insight::Ref*, std::size_t, bool) override { scope_.erase(scope_.rfind(" in ")); }
    void tiles(Insight::TileStep step) override {
        if (step == Insight::TileStep::Begin) marks_.push_back({calls.size(), false});
        if (step == Insight::TileStep::Mute && !marks_.back().second) {
            marks_.back().second = true;
            ++muted_;
        }
        if (step == Insight::TileStep::Commit || step == Insight::TileStep::Discard) {
            if (marks_.back().second) --muted_;
            if (step == Insight::TileStep::Discard) calls.resize(marks_.back().first);
            marks_.pop_back();
        }
    }

private:
    bool readsValues_;
    std::string line_, scope_;
    int muted_ = 0;
    std::vector<std::pair<std::size_t, bool>> marks_;
};

// Told of the calls of the first tile only, or of the probe's, an observer sees the calls of the whole run,
// whatever the tiles.
TEST(Tiles, AnObserverSeesTheCallsOfTheWholeRun) {
    const World& w = fgb();
    const std::size_t slots = w.ctx->getNumFullSlots();
    std::size_t total = 0;
    for (const Case& c : cases()) {
        std::vector<std::string> seen[3];
        for (int i = 0; i < 3; ++i) {
            Transcript t(i != 2);
            Insight::setObserver(&t);
            run(w, c.layout, c.call, i == 1 ? 7 : slots);
            Insight::setObserver(nullptr);
            seen[i] = t.calls;
        }
        EXPECT_EQ(seen[1], seen[0]) << c.name;
        EXPECT_EQ(seen[2], seen[0]) << c.name << " (probed)";
        total += seen[0].size();
    }
    EXPECT_GT(total, 1000u);
}

// A first tile that throws is withdrawn: the whole run's calls follow, the failing one last.
TEST(Tiles, AnObserverSeesAFailingRunOnce) {
    const World& w = fgb();
    Ciphertext op = encrypted(w, 0.0, 1.0, 3, false, 2);
    Ciphertext res(w.ctx);
    Transcript t;
    Insight::setObserver(&t);
    EXPECT_THROW(M::approxSign(w.eval, op, res, 8, 3), std::logic_error);
    Insight::setObserver(nullptr);
    EXPECT_EQ(t.calls, std::vector<std::string>{"bootstrap/real 2 failed in sign"});
}

// Unobserved, or observed by one that reads no values, a probe makes the first tile's calls and every tile is fused,
// the first included; observed by one that reads values, the first tile runs as evaluator calls on all its values,
// which the observer is told of. The results are the same bit for bit.
TEST(Tiles, AProbeLetsEveryTileFuseUnlessTheObserverReadsValues) {
    const World& w = fgb();
    const Ciphertext op = encrypted(w, -1.0, 1.0, 10, true);
    const std::size_t tiles = w.ctx->getNumFullSlots() / M::detail::kTileSlots;
    enum Mode { Alone, ReadsValues, ReadsNone };
    std::vector<Complex> alone;
    for (Mode mode : {Alone, ReadsValues, ReadsNone}) {
        Transcript t(mode == ReadsValues);
        if (mode != Alone) Insight::setObserver(&t);
        Ciphertext res(w.ctx);
        const std::size_t before = M::detail::realTiles();
        M::approxSign(w.eval, op, res, 8, 3);
        Insight::setObserver(nullptr);
        EXPECT_EQ(M::detail::realTiles() - before, mode == ReadsValues ? tiles - 1 : tiles) << mode;
        EXPECT_EQ(t.calls.empty(), mode == Alone) << mode;
        if (mode == Alone) alone = res.getData();
        ASSERT_EQ(res.getData().size(), alone.size()) << mode;
        EXPECT_EQ(std::memcmp(res.getData().data(), alone.data(), alone.size() * sizeof(Complex)), 0) << mode;
    }
}

// A message as short as a tile (one stored replica) fuses its one tile after the probe, with the bits of the
// evaluator's calls on it (those an observer that reads values hears); a very short one makes the calls.
TEST(Tiles, AMessageAsShortAsATileFusesItsOneTile) {
    const World& w = fgb();
    for (const std::size_t n : {std::size_t{16}, std::size_t{256}, M::detail::kTileSlots}) {
        for (const bool hostile : {false, true}) {
            std::mt19937_64 rng(n);
            std::uniform_real_distribution<double> u(0.01, 1.0);
            std::vector<Complex> v(n);
            for (Complex& z : v) z = Complex((rng() & 1) ? -u(rng) : u(rng), 0.0);
            if (hostile) {  // the complex kernel's tile: a -0 imaginary part, a NaN, an infinity
                v[1] = Complex(0.0, -0.0);
                v[2] = Complex(std::numeric_limits<double>::quiet_NaN(), 0.0);
                v[3] = Complex(-std::numeric_limits<double>::infinity(), 0.0);
            }
            Ciphertext op(w.ctx);
            Encryptor(w.ctx).encrypt(Message(v), w.sk, op);
            std::vector<Complex> calls;
            for (const bool readsValues : {true, false}) {
                Transcript t(readsValues);
                Insight::setObserver(readsValues ? &t : nullptr);
                Ciphertext res(w.ctx);
                const std::size_t before = M::detail::realTiles();
                M::approxSign(w.eval, op, res, 8, 3);
                Insight::setObserver(nullptr);
                const bool fused = !readsValues && n > M::detail::kShortRunSlots;
                if (!hostile) {
                    EXPECT_EQ(M::detail::realTiles() - before, fused ? 1u : 0u) << n;
                }
                if (readsValues) calls = res.getData();
                ASSERT_EQ(res.getData().size(), calls.size()) << n;
                EXPECT_EQ(std::memcmp(res.getData().data(), calls.data(), calls.size() * sizeof(Complex)), 0)
                    << n << (hostile ? " hostile" : "");
            }
        }
    }
}

}  // namespace
