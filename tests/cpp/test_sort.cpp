// The library-only parts of the sort: the merge-only network, unitSort's own argument checks, and its stages tile
// by tile against the same stages on the whole objects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "Qelta/Context.hpp"
#include "Qelta/Crypto.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Interrupt.hpp"
#include "Qelta/Keys.hpp"
#include "Qelta/Sort.hpp"
#include "math/SortStages.hpp"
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
        expectThrowExactly<std::invalid_argument>([&] { Math::unitSort(e.eval, x, c.d, c.b, c.flip, true); }, c.text);
        EXPECT_EQ(x.getData(), op.getData());
        EXPECT_EQ(x.getLevel(), op.getLevel());
    }
}

// --- the stages tile by tile -------------------------------------------------------------------------------
//
// Each stage run tile by tile against the same stage on the whole objects: every value bit for bit, every field,
// every call, key and scope an observer sees, the error and the partial result of a stage that fails. Inputs
// that drive the comparison out of its domain (overflow to infinity, NaN, signed zeros, imaginary parts) show
// any slot whose value a tile took from the wrong neighbour.

namespace {

namespace D = Math::detail;

// What an observer is told, as text. The tiled runs' own steps stay apart, since the comparison on whole objects
// tiles itself and in a tile it does not: a stage that runs on tiles begins one before its first call.
class Log : public Insight::Observer {
public:
    std::vector<std::string> events;
    std::size_t firstTiles = std::string::npos;  // the number of events before the first tiled run began
    int discarded = 0;

    void begin(const void*, const char* name, const char* form, const Insight::Ref* operands,
               std::size_t count) override {
        std::string s = std::string("call ") + name + (form != nullptr ? std::string(" ") + form : "");
        for (std::size_t i = 0; i < count; ++i) s += " " + describe(operands[i]);
        events.push_back(s);
    }
    void end(const Insight::Ref* results, std::size_t count, bool failed) override {
        std::string s = failed ? "failed" : "end";
        for (std::size_t i = 0; i < count && !failed; ++i) s += " " + describe(results[i]);
        events.push_back(s);
    }
    void key(Insight::KeyKind kind, std::uint64_t index, bool held) override {
        events.push_back("key " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(index) +
                         (held ? " held" : " missing"));
    }
    void enter(const char* name, const Insight::Ref*, std::size_t, const double*, std::size_t) override {
        events.push_back(std::string("enter ") + name);
    }
    void leave(const Insight::Ref*, std::size_t, bool failed) override {
        events.push_back(failed ? "leave failed" : "leave");
    }
    void tiles(Insight::TileStep step) override {
        if (step == Insight::TileStep::Begin && firstTiles == std::string::npos) firstTiles = events.size();
        discarded += step == Insight::TileStep::Discard;
    }

private:
    static std::string describe(const Insight::Ref& r) {
        switch (r.kind) {
            case Insight::Kind::Ciphertext: {
                const auto& c = *static_cast<const Ciphertext*>(r.object);
                return "c" + std::to_string(c.getLevel()) + "/" + std::to_string(c.getRescaleCounter()) + "/" +
                       std::to_string(c.getLogSlots());
            }
            case Insight::Kind::Message: return "m";
            case Insight::Kind::Integer: return "i" + std::to_string(r.value);
            default: return "k" + std::to_string(static_cast<int>(r.kind));
        }
    }
};

class Recording {
public:
    explicit Recording(Log& log) : previous_(Insight::setObserver(&log)) {}
    ~Recording() { Insight::setObserver(previous_); }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

private:
    Insight::Observer* previous_;
};

// A ciphertext of `slots` values value(i) (replicated over the full slots when fewer).
Ciphertext valued(const SortEnv& e, std::size_t slots, const std::function<Complex(std::size_t)>& value) {
    std::vector<Complex> v(slots);
    for (std::size_t i = 0; i < slots; ++i) v[i] = value(i);
    Ciphertext ct(e.ctx);
    Encryptor(e.ctx).encrypt(Message(v), e.pack, ct);
    return ct;
}

Complex distinct(std::size_t i) { return Complex(static_cast<double>((i * 7919) % 32768) / 32768.0, 0.0); }

// Signed zeros, ties and values far outside [-1, 1] (whose comparisons overflow), infinities, NaN and imaginary
// parts, in an irregular pattern.
Complex hostile(std::size_t i) {
    const std::size_t h = (i * 2654435761u) >> 7;
    switch (h % 11) {
        case 0: return Complex(0.0, 0.0);
        case 1: return Complex(-0.0, 0.0);
        case 2: return Complex(-0.0, -0.0);
        case 3: return Complex(0.25, 0.0);
        case 4: return Complex(static_cast<double>(h % 97) * 0.5, 0.0);
        case 5: return Complex(-static_cast<double>(h % 89) * 3.0, 0.125);
        case 6: return Complex(h % 3 == 0 ? std::numeric_limits<double>::infinity() : 0.75, 0.0);
        case 7: return Complex(h % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : -0.5, 0.0);
        default: return Complex(static_cast<double>(h % 1000) / 1000.0 - 0.5, static_cast<double>(h % 7) * 1e-3);
    }
}

void expectSameObject(const Ciphertext& whole, const Ciphertext& tiled, const std::string& what) {
    EXPECT_TRUE(sameAllButValues(whole.impl(), tiled.impl()))
        << what << ": levels " << whole.getLevel() << " / " << tiled.getLevel() << ", counters "
        << whole.getRescaleCounter() << " / " << tiled.getRescaleCounter();
    ASSERT_EQ(whole.getData().size(), tiled.getData().size()) << what;
    std::size_t differ = 0, first = 0;
    for (std::size_t i = 0; i < whole.getData().size(); ++i) {
        if (std::memcmp(&whole.getData()[i], &tiled.getData()[i], sizeof(Complex)) != 0 && differ++ == 0) first = i;
    }
    EXPECT_EQ(differ, 0u) << what << ": " << differ << " values differ, the first at slot " << first;
}

std::string describe(const D::StageArgs& s) {
    return "d " + std::to_string(s.d) + ", b " + std::to_string(s.b) + (s.flip ? ", flip" : "") +
           (s.ascent ? ", ascent" : ", descent");
}

}  // namespace

TEST(SortStages, EveryStageTileByTileEqualsTheStageOnTheWholeObjects) {
    const SortEnv& e = env();
    const std::size_t full = e.ctx->getNumFullSlots();
    struct Input {
        const char* name;
        std::size_t slots;
        Complex (*value)(std::size_t);
    };
    const Input inputs[] = {{"distinct", full, distinct}, {"hostile", full, hostile}, {"1024 slots", 1024, hostile}};
    // In this order on one object, so that levels fall, bootstraps happen and the temporaries' fields carry over:
    // windows (small d), columns (F / d within a tile), the widest distance, stages that fit neither, and sign
    // patterns whose blocks tiles see differently.
    const std::vector<D::StageArgs> stages = {
        {1, 1, true, true},      {2, 4, true, false},    {64, 64, false, true}, {16, 256, true, true},
        {512, 512, true, false}, {32, 2048, true, true}, {1, 8, false, false},  {16384, 16384, false, true},
        {128, 128, true, true},  {8, 8, false, true},    {128, 16, true, true},
    };
    for (const Input& in : inputs) {
        // The whole run, stage by stage, with what an observer sees of each.
        std::vector<Ciphertext> want;
        std::vector<std::vector<std::string>> wantEvents;
        {
            D::SortStages whole(e.eval, 0);
            Ciphertext x = valued(e, in.slots, in.value);
            for (const D::StageArgs& s : stages) {
                if (s.d >= in.slots) continue;
                Log log;
                {
                    const Recording recording(log);
                    whole.run(x, s);
                }
                want.push_back(x);
                wantEvents.push_back(log.events);
            }
        }
        for (std::size_t tile : {D::kStageTileSlots, std::size_t{256}, std::size_t{64}}) {
            D::SortStages tiled(e.eval, tile);
            Ciphertext x = valued(e, in.slots, in.value);
            std::size_t j = 0;
            for (const D::StageArgs& s : stages) {
                if (s.d >= in.slots) continue;
                const std::string what =
                    std::string(in.name) + ", tiles of " + std::to_string(tile) + ", " + describe(s);
                // A message repeated over the slots is sorted on its one stored copy, untiled.
                const bool stored = x.impl().replicas == 1;
                Log log;
                {
                    const Recording recording(log);
                    tiled.run(x, s);
                }
                expectSameObject(want[j], x, what);
                EXPECT_EQ(log.events, wantEvents[j]) << what;
                EXPECT_EQ(log.firstTiles == 0, stored && D::StageTiling(full, s.d, tile).usable()) << what;
                EXPECT_EQ(log.discarded, 0) << what;
                ++j;
            }
        }
    }
}

TEST(SortStages, AStageThatFailsLeavesWhatTheWholeStageLeaves) {
    const SortEnv& e = env();
    // No rotation key at all (the first rotation fails, after the flip); every key but the one of the way back
    // for d = 1 (the last rotation fails, after the comparison's bootstraps); a context that cannot bootstrap
    // (the comparison refuses it, after the first rotation and masked product).
    SecretKey sk(e.ctx);
    KeyGenerator multOnly(e.ctx, sk);
    multOnly.genMultKey();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qelta_sort_keys_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    KeyGenerator all(e.ctx, sk);
    all.genCommonKeys();
    all.save(dir.string());
    std::filesystem::remove(dir / "PK" / "RotKey32767.bin");
    Context plain = makeContext(ParameterPreset::FGb);
    KeyGenerator plainKeys(plain, sk);
    plainKeys.genCommonKeys();
    struct Case {
        const char* name;
        HomEvaluator eval;
        D::StageArgs stage;
        const char* text;
    };
    const Case cases[] = {
        {"no rotation key",
         HomEvaluator(e.ctx, multOnly.getKeyPack()),
         {1, 1, true, true},
         "[Load Rotation Key] no left rotation key for index 1"},
        {"no key back",
         HomEvaluator(e.ctx, KeyPack(e.ctx, dir.string())),
         {1, 4, true, false},
         "[Load Rotation Key] no left rotation key for index 32767"},
        {"not bootstrappable",
         HomEvaluator(plain, plainKeys.getKeyPack()),
         {2, 2, true, false},
         "[approxCompare] Parameter should be bootstrappable."},
    };
    for (const Case& c : cases) {
        const Context ctx = c.eval.getContext();
        std::vector<Ciphertext> results;
        for (std::size_t tile : {std::size_t{0}, D::kStageTileSlots}) {
            Ciphertext x(ctx);
            Encryptor(ctx).encrypt(Message(std::vector<Complex>(ctx->getNumFullSlots())), sk, x);
            for (std::size_t i = 0; i < x.getData().size(); ++i) x.getData()[i] = hostile(i);
            D::SortStages stages(c.eval, tile);
            expectThrowExactly<std::invalid_argument>([&] { stages.run(x, c.stage); }, c.text);
            results.push_back(x);
        }
        EXPECT_LT(results[0].getLevel(), ctx->getEncryptionLevel()) << c.name << ": changed before the failure";
        expectSameObject(results[0], results[1], c.name);
    }
    std::filesystem::remove_all(dir);
}

TEST(SortStages, TheSortAsCalledEqualsItsStagesOnTheWholeObjects) {
    // The full network on the full slots: every distance from 1 to F / 2, phases flipped and not.
    const SortEnv& e = env();
    const std::size_t full = e.ctx->getNumFullSlots();
    const Ciphertext op = valued(e, full, distinct);
    Ciphertext res(e.ctx);
    testing::internal::CaptureStdout();
    Math::sort(e.eval, op, res, static_cast<std::int32_t>(full), false, false);
    testing::internal::GetCapturedStdout();

    Ciphertext x(op);
    D::SortStages whole(e.eval, 0);
    const std::uint64_t k = 15;
    for (std::uint64_t p = 0; p < k; ++p)
        for (std::uint64_t d = std::uint64_t{1} << p; d >= 1; d /= 2)
            whole.run(x, {d, std::uint64_t{1} << p, p != k - 1, false});
    expectSameObject(x, res, "sort of 2^15");
    const std::vector<Complex> slots = res.getSlotValues();
    for (std::size_t i = 0; i + 1 < full; ++i) ASSERT_GE(slots[i].real(), slots[i + 1].real() - 1e-9) << i;
}

namespace {
int checksLeft = 0, checksMade = 0;
bool stopAfterSome() {
    ++checksMade;
    return --checksLeft < 0;
}
}  // namespace

TEST(SortStages, AnInterruptionInATileStopsTheStageInsteadOfRunningItWhole) {
    // The comparison asks before each of its nine iterations on the first tile, and the fused tiles every few
    // tiles: the tenth check is in a later tile.
    const SortEnv& e = env();
    const Ciphertext op = valued(e, e.ctx->getNumFullSlots(), distinct);
    Ciphertext x(op);
    D::SortStages stages(e.eval);
    checksLeft = 9;
    checksMade = 0;
    const InterruptCheck previous = setInterruptCheck(stopAfterSome);
    EXPECT_THROW(stages.run(x, {64, 64, true, true}), Interrupted);
    setInterruptCheck(previous);
    EXPECT_EQ(checksMade, 10);
    expectSameObject(op, x, "x after the interruption");
}
