// Objects that hold one replica of a message that divides the slots, against the same values stored out: every
// operation gives the same values bit for bit, the same fields and the same errors, on every kernel path, with
// compact, stored-out and mixed operands and in place; rotations by amounts beyond the message; decryption's
// average; files (saved as the values stored out; loaded replicas that differ); new objects read before written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "Qelta/Approx.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/Crypto.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Keys.hpp"
#include "Qelta/Sort.hpp"
#include "eval/Kernels.hpp"

using namespace Qelta;
namespace M = Qelta::Math;

namespace {

// Everything the tests share, built on one context. It is an aggregate filled by position, so the
// order of the members must match the braces in world().
struct World {
    Context ctx;
    SecretKey sk;
    KeyPack pack;
    HomEvaluator eval;
};

// A bootstrap-ready context of 2^15 slots with every common key, made once.
const World& world() {
    // A local static is built on the first call and shared by every later test in the process, so
    // the costly key generation runs once. Tests get it as const and put their results into
    // objects of their own.
    static const std::unique_ptr<World> w = [] {
        Context ctx = makeContext(ParameterPreset::FGb);
        makeBootstrappable(ctx);
        SecretKey sk(ctx);
        KeyGenerator gen(ctx, sk);
        gen.genCommonKeys();
        KeyPack pack = gen.getKeyPack();
        return std::unique_ptr<World>(new World{ctx, sk, pack, HomEvaluator(ctx, pack)});
    }();
    return *w;
}

// Values whose sums and products round: thirds, tenths, magnitudes far apart, signed zeros.
std::vector<Complex> awkward(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double specials[] = {1.0 / 3.0, 0.1, -0.0, 1e300, -1e-300, 12345.678, 2.0 / 3.0};
    std::vector<Complex> v(n);
    // Indices 4, 9, 14 and so on take the specials: i = 4 gives (-1e-300, 1/3) and i = 9 gives
    // (-0.0, 12345.678). Messages of one or two values therefore hold random parts only.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = i % 5 == 4 ? Complex(specials[i % 7], specials[(i + 3) % 7]) : Complex(u(rng), u(rng));
    return v;
}

std::vector<Complex> uniform(std::size_t n, double lo, double hi, bool signs, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<Complex> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = Complex((signs && rng() % 2 ? -1.0 : 1.0) * u(rng), 0.0);
    return v;
}

// Encrypts under the shared secret key. A message shorter than the slots comes back compact, which
// the callers rely on; one that fills the slots has nothing to repeat.
Ciphertext encrypted(const std::vector<Complex>& values) {
    const World& w = world();
    Ciphertext ct(w.ctx);
    Encryptor(w.ctx).encrypt(Message(values), w.sk, ct);
    return ct;
}

// The same object with every replica stored.
Ciphertext storedOut(const Ciphertext& c) {
    Ciphertext s(c);
    // Called for its effect: it writes every replica out in the copy, while `c` keeps its compact
    // form.
    s.getData();
    return s;
}

// Compares bytes, because == would call 0.0 and -0.0 equal and a NaN unequal to itself, and
// squaring an input such as 1e300 leaves the range of double. The empty case is split off since
// memcmp must not be given the null pointers an empty vector may return.
bool sameBits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0);
}

// Compares what a caller can observe, and leaves out the replica count, which is meant to differ
// between the two layouts.
void expectSame(const Ciphertext& a, const Ciphertext& b) {
    EXPECT_EQ(a.getLevel(), b.getLevel());
    EXPECT_EQ(a.getLogSlots(), b.getLogSlots());
    EXPECT_EQ(a.getRescaleCounter(), b.getRescaleCounter());
    EXPECT_EQ(a.getDevice(), b.getDevice());
    EXPECT_TRUE(sameBits(a.getData(), b.getData()));
}

using Run =
    std::function<void(const HomEvaluator&, const Ciphertext& x, const Ciphertext& y, Ciphertext& r1, Ciphertext& r2)>;

// The outcome of one run: the error's type and text, or nothing.
std::string outcome(const Run& run, const Ciphertext& x, const Ciphertext& y, Ciphertext& r1, Ciphertext& r2) {
    // Catching by reference keeps the dynamic type, so two different exception classes with the
    // same text still count as different outcomes. After a throw r1 and r2 stay as the run left
    // them, and the callers compare those too.
    try {
        run(world().eval, x, y, r1, r2);
        return "";
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    }
}

// One operation to run in every layout. Operations with a single result leave r2 untouched, so it
// compares as a new object. The defaults let an entry stop after the lambda and take awkward
// inputs.
struct Case {
    const char* name;
    Run run;
    double lo = 0.0, hi = 0.0;  // uniform inputs in [lo, hi] (signed when `signs`), else awkward values
    bool signs = false;
};

std::vector<Complex> inputs(const Case& c, std::size_t n, unsigned seed) {
    // hi == 0.0 is the mark for "no range given", so a case cannot ask for a range that ends at
    // zero.
    return c.hi == 0.0 ? awkward(n, seed) : uniform(n, c.lo, c.hi, c.signs, seed);
}

// Runs the case on replicated operands of `n` values (x, y), on their stored-out copies, on one of each, and in
// place (r1 is x), and compares every result with the stored-out run's. The replicated results must still be
// replicated: a stored-out result would pass the comparison but would not be the compact computation.
void compareLayouts(const Case& c, std::size_t n, bool succeeds, bool keepsReplicas) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " slots");
    const World& w = world();
    const Ciphertext x = encrypted(inputs(c, n, 1));
    const Ciphertext y = encrypted(inputs(c, n, 2));
    // ASSERT, because with a single replica both layouts would be the same and the rest would
    // prove nothing. It holds as long as `n` is smaller than the number of slots.
    ASSERT_GT(x.impl().replicas, 1u);
    const Ciphertext xs = storedOut(x), ys = storedOut(y);

    Ciphertext f1(w.ctx), f2(w.ctx);
    // The run on stored-out operands is the reference for the compact and the mixed run below. For
    // a case that fails, its error text becomes the expected one, so the wording itself is not
    // fixed here.
    const std::string expected = outcome(c.run, xs, ys, f1, f2);
    if (succeeds) {
        EXPECT_EQ(expected, "");
    }

    Ciphertext c1(w.ctx), c2(w.ctx);
    EXPECT_EQ(outcome(c.run, x, y, c1, c2), expected);
    // Skipped for failing cases, whose result may never have been written, and for messages whose
    // spread ends in zeros and so does not repeat.
    if (succeeds && keepsReplicas) {
        EXPECT_GT(c1.impl().replicas, 1u);
    }
    expectSame(c1, f1);
    expectSame(c2, f2);

    Ciphertext m1(w.ctx), m2(w.ctx);
    // Compact x with stored-out y: the kernels must line up one replica with a full set of slots.
    EXPECT_EQ(outcome(c.run, x, ys, m1, m2), expected);
    expectSame(m1, f1);
    expectSame(m2, f2);

    // The in-place result is compared with an in-place run on stored-out operands and not with f1.
    // Both sides then have the same aliasing, so a difference can only come from the layout.
    Ciphertext i1(x), i2(w.ctx), s1(xs), s2(w.ctx);
    const std::string inPlace = outcome(c.run, i1, y, i1, i2);
    EXPECT_EQ(inPlace, outcome(c.run, s1, ys, s1, s2));
    expectSame(i1, s1);
    expectSame(i2, s2);

    // The operands were only read.
    EXPECT_TRUE(sameBits(Ciphertext(x).getData(), xs.getData()));
}

// The seed fixes the values. The lambdas below build their message anew on each run, and the
// layouts are comparable only because each run gets the same one.
Message messageOf(std::size_t n, unsigned seed) { return Message(awkward(n, seed)); }

// Each entry is run by compareLayouts at several message lengths, so amounts and messages are
// derived from x's log slots where they depend on the length. The names are read by the test:
// "three", "different" and "level zero" decide whether a case is expected to fail or to keep its
// replicas, so a new name must not contain them by accident.
std::vector<Case> elementwiseCases() {
    return {
        {"add", [](auto& e, auto& x, auto& y, auto& r, auto&) { e.add(x, y, r); }},
        {"sub", [](auto& e, auto& x, auto& y, auto& r, auto&) { e.sub(x, y, r); }},
        {"mult", [](auto& e, auto& x, auto& y, auto& r, auto&) { e.mult(x, y, r); }},
        {"mult_without_rescale", [](auto& e, auto& x, auto& y, auto& r, auto&) { e.multWithoutRescale(x, y, r); }},
        {"square", [](auto& e, auto& x, auto&, auto& r, auto&) { e.square(x, r); }},
        {"negate", [](auto& e, auto& x, auto&, auto& r, auto&) { e.negate(x, r); }},
        {"i_mult", [](auto& e, auto& x, auto&, auto& r, auto&) { e.iMult(x, r); }},
        {"add constant", [](auto& e, auto& x, auto&, auto& r, auto&) { e.add(x, Complex(0.1, -1.0 / 3.0), r); }},
        {"sub constant", [](auto& e, auto& x, auto&, auto& r, auto&) { e.sub(x, Complex(0.1, 7.0), r); }},
        {"mult constant", [](auto& e, auto& x, auto&, auto& r, auto&) { e.mult(x, Complex(0.37, 0.2), r); }},
        {"mult Gaussian integer", [](auto& e, auto& x, auto&, auto& r, auto&) { e.mult(x, Complex(-2.0, 3.0), r); }},
        {"mult by i", [](auto& e, auto& x, auto&, auto& r, auto&) { e.mult(x, Complex(1.0, -1.0), r); }},
        {"integer_mult", [](auto& e, auto& x, auto&, auto& r, auto&) { e.integerMult(x, 3, r); }},
        {"mult_without_rescale constant",
         [](auto& e, auto& x, auto&, auto& r, auto&) { e.multWithoutRescale(x, Complex(0.5, 0.25), r); }},
        {"add message",
         [](auto& e, auto& x, auto&, auto& r, auto&) { e.add(x, messageOf(std::size_t{1} << x.getLogSlots(), 5), r); }},
        {"sub message",
         [](auto& e, auto& x, auto&, auto& r, auto&) { e.sub(x, messageOf(std::size_t{1} << x.getLogSlots(), 5), r); }},
        {"mult message", [](auto& e, auto& x, auto&, auto& r,
                            auto&) { e.mult(x, messageOf(std::size_t{1} << x.getLogSlots(), 5), r); }},
        // Three values do not divide the slots: the spread ends in zeros.
        {"mult message of three", [](auto& e, auto& x, auto&, auto& r, auto&) { e.mult(x, messageOf(3, 5), r); }},
        {"add message of three", [](auto& e, auto& x, auto&, auto& r, auto&) { e.add(x, messageOf(3, 5), r); }},
        {"add plaintext",
         [](auto& e, auto& x, auto&, auto& r, auto&) {
             e.add(x, e.getEncoder().encode(messageOf(std::size_t{1} << x.getLogSlots(), 6)), r);
         }},
        {"mult plaintext",
         [](auto& e, auto& x, auto&, auto& r, auto&) {
             e.mult(x, e.getEncoder().encode(messageOf(std::size_t{1} << x.getLogSlots(), 6)), r);
         }},
        {"left_rotate 1", [](auto& e, auto& x, auto&, auto& r, auto&) { e.leftRotate(x, 1, r); }},
        {"left_rotate beyond the message",
         [](auto& e, auto& x, auto&, auto& r, auto&) {
             // For 8 values this is 11, which on a message repeating every 8 slots gives the same
             // slots as 3. A compact rotation has to reduce the amount by the replica and not just
             // by the slots.
             e.leftRotate(x, (std::uint64_t{1} << x.getLogSlots()) + 3, r);
         }},
        {"left_rotate by a multiple of the message",
         [](auto& e, auto& x, auto&, auto& r, auto&) { e.leftRotate(x, std::uint64_t{5} << x.getLogSlots(), r); }},
        {"left_rotate composed", [](auto& e, auto& x, auto&, auto& r, auto&) { e.leftRotate(x, 12345, r); }},
        {"left_rotate beyond the slots",
         [](auto& e, auto& x, auto&, auto& r, auto&) { e.leftRotate(x, e.getContext()->getNumFullSlots() + 5, r); }},
        {"right_rotate", [](auto& e, auto& x, auto&, auto& r, auto&) { e.rightRotate(x, 7, r); }},
        {"conjugate", [](auto& e, auto& x, auto&, auto& r, auto&) { e.conjugate(x, r); }},
        {"kill_imag", [](auto& e, auto& x, auto&, auto& r, auto&) { e.killImag(x, r); }},
        {"level_down", [](auto& e, auto& x, auto&, auto& r, auto&) { e.levelDown(x, 3, r); }},
        {"level_down_one", [](auto& e, auto& x, auto&, auto& r, auto&) { e.levelDownOne(x, r); }},
        {"rot_sum",
         [](auto& e, auto& x, auto& y, auto& r, auto&) {
             // The middle amount is twice the message length, a whole number of turns, and x
             // appears twice. For 8 values the amounts are 1, 16 and 8, so just the first one
             // moves anything.
             e.rotSum(std::vector<const Ciphertext*>{&x, &y, &x}, {1, std::uint64_t{2} << x.getLogSlots(), 8}, r);
         }},
        {"left_rotate_reduce over the message",
         [](auto& e, auto& x, auto&, auto& r, auto&) {
             e.leftRotateReduce(x, 1, std::uint64_t{1} << x.getLogSlots(), r);
         }},
        {"left_rotate_reduce of six", [](auto& e, auto& x, auto&, auto& r, auto&) { e.leftRotateReduce(x, 2, 6, r); }},
        {"right_rotate_reduce of five",
         [](auto& e, auto& x, auto&, auto& r, auto&) { e.rightRotateReduce(x, 3, 5, r); }},
        {"tensor, relinearize",
         [](auto& e, auto& x, auto& y, auto& r, auto&) {
             // Takes the product through an Iphertext: tensor fills it, negate works on it in
             // place and relinearize turns it into the ciphertext result. This covers the layout
             // of the intermediate type as well.
             Iphertext t(e.getContext());
             e.tensor(x, y, t);
             e.negate(t, t);
             e.relinearize(t, r);
         }},
        {"bootstrap", [](auto& e, auto& x, auto&, auto& r, auto&) { e.bootstrap(x, r); }},
        {"bootstrap complex", [](auto& e, auto& x, auto&, auto& r, auto&) { e.bootstrap(x, r, true); }},
        {"bootstrap two outputs", [](auto& e, auto& x, auto&, auto& r1, auto& r2) { e.bootstrap(x, r1, r2); }},
        {"bootstrap two inputs", [](auto& e, auto& x, auto& y, auto& r1, auto& r2) { e.bootstrap(x, y, r1, r2); }},
        {"bootstrap_extended", [](auto& e, auto& x, auto&, auto& r, auto&) { e.bootstrapExtended(x, r, true); }},
        // A new object read before written holds zeros.
        {"sub a new object", [](auto& e, auto& x, auto&, auto& r, auto&) { e.sub(x, Ciphertext(e.getContext()), r); }},
        // Errors: different log slots, and the level of a product.
        {"add of different log slots",
         [](auto& e, auto& x, auto&, auto& r, auto&) {
             // A copy of x that differs in its log slots alone, so the error can come from nothing
             // else. The copy also keeps the layout of x, which makes the check run on compact and
             // on stored-out operands.
             Ciphertext other(x);
             other.setLogSlots(x.getLogSlots() + 1);
             e.add(x, other, r);
         }},
        {"mult at level zero",
         [](auto& e, auto& x, auto& y, auto& r, auto&) {
             // The lowered ciphertext sits in r when the product throws, so the comparison
             // afterwards also sees that r was left at level zero in each layout.
             e.levelDown(x, 0, r);
             e.mult(r, y, r);
         }},
    };
}

// These cases give their own ranges, because the approximations are meant for bounded real inputs
// and awkward values such as 1e300 lie far outside them. The sign inputs stay 0.01 away from zero,
// and those for inverse and log start at one.
std::vector<Case> algorithmCases() {
    return {
        {"sign", [](auto& e, auto& x, auto&, auto& r, auto&) { M::approxSign(e, x, r, 8, 3); }, 0.01, 1.0, true},
        {"min_max", [](auto& e, auto& x, auto& y, auto& a, auto& b) { M::approxMinMax(e, x, y, a, b, 6, 3); }, 0.0,
         1.0},
        {"discrete_equal", [](auto& e, auto& x, auto& y, auto& r, auto&) { M::approxDiscreteEqual(e, x, y, r); }, 0.0,
         1.0},
        {"inverse",
         [](auto& e, auto& x, auto&, auto& r, auto&) {
             M::approxInverseForGreaterThanOne(e, x, r, std::pow(2.0, -18), 23);
         },
         1.0, 1000.0},
        {"sqrt", [](auto& e, auto& x, auto&, auto& r, auto&) { M::approxSqrt(e, x, r, 17); }, 0.01, 1.0},
        {"sigmoid", [](auto& e, auto& x, auto&, auto& r, auto&) { M::approxSigmoid(e, x, r, 8.0); }, 0.0, 8.0, true},
        {"relu", [](auto& e, auto& x, auto&, auto& r, auto&) { M::approxReLU(e, x, r); }, 0.0, 1.0, true},
        {"log",
         [](auto& e, auto& x, auto&, auto& r, auto&) {
             M::approxLogForGreaterThanOne(e, x, r, std::uint64_t{18}, 1.0);
         },
         1.0, 250000.0},
        {"sort",
         [](auto& e, auto& x, auto&, auto& r, auto&) {
             // At most 8 elements, or the whole message when it is shorter: 8 values and 2048
             // values both pass 8.
             M::sort(e, x, r,
                     static_cast<std::int32_t>(std::min<std::uint64_t>(8, std::uint64_t{1} << x.getLogSlots())), true,
                     false);
         },
         0.0, 1.0},
    };
}

std::vector<kernels::Path> availablePaths() {
    std::vector<kernels::Path> paths;
    // Asks at run time, so the number of test instances depends on the processor. A path that is
    // not available is left out and does not show up as a failure.
    for (kernels::Path p : {kernels::Path::Plain, kernels::Path::Avx2, kernels::Path::Avx512})
        if (kernels::pathAvailable(p)) paths.push_back(p);
    return paths;
}

// Runs each test on one kernel path. The path is a setting of the process and not of an evaluator,
// so it is put back afterwards; otherwise later tests would run on the last path tried here.
class LayoutPaths : public ::testing::TestWithParam<kernels::Path> {
protected:
    void SetUp() override {
        // Must come before usePath, which replaces the value.
        saved_ = kernels::activePath();
        kernels::usePath(GetParam());
    }
    void TearDown() override { kernels::usePath(saved_); }

private:
    kernels::Path saved_ = kernels::Path::Plain;
};

// Gives instances readable names. Names must be unique within a suite, so a further path needs a
// branch of its own: it would otherwise also be called "avx512".
const char* pathName(const ::testing::TestParamInfo<kernels::Path>& info) {
    return info.param == kernels::Path::Plain ? "plain" : info.param == kernels::Path::Avx2 ? "avx2" : "avx512";
}

// 1, 2 (three values then span a replica and a half), 8 and 1024 values: vector remainders and whole vectors.
TEST_P(LayoutPaths, EveryOperationGivesTheValuesOfTheStoredOutLayout) {
    for (std::size_t n : {1u, 2u, 8u, 1024u}) {
        for (const Case& c : elementwiseCases()) {
            const std::string name = c.name;
            const bool spreadsZeros = name.find("three") != std::string::npos;  // of log slots 1 only
            // A message of three values fits log slots 1 and no other length used here, so of the
            // four sizes only n = 2 is expected to succeed. The remaining sizes must fail with the
            // same error in each layout.
            const bool fails = name.find("different") != std::string::npos ||
                               name.find("level zero") != std::string::npos || (spreadsZeros && n != 2);
            compareLayouts(c, n, !fails, !spreadsZeros);
        }
    }
}

// 1024 values run in tiles of the replica; 8 values run whole.
TEST_P(LayoutPaths, EveryAlgorithmGivesTheValuesOfTheStoredOutLayout) {
    // Every algorithm has to succeed and to return a replicated result at both lengths; no case is
    // exempt as the zero-filled spreads are above.
    for (std::size_t n : {8u, 2048u})
        for (const Case& c : algorithmCases()) compareLayouts(c, n, true, true);
}

INSTANTIATE_TEST_SUITE_P(EveryPath, LayoutPaths, ::testing::ValuesIn(availablePaths()), pathName);

// Operands whose replicas differ in length combine at the longer one (or stored out), as their values say.
TEST(Layout, OperandsOfDifferentReplicaLengths) {
    const World& w = world();
    // 8 divides 1024, so a's replica repeated 128 times fills b's, and the difference can be held
    // as 1024 values without storing out every slot.
    const Ciphertext a = encrypted(awkward(8, 3));
    Ciphertext b = encrypted(awkward(1024, 4));
    Ciphertext r(w.ctx), s(w.ctx);
    w.eval.sub(a, b, r);  // sub compares no log slots
    w.eval.sub(storedOut(a), storedOut(b), s);
    EXPECT_EQ(r.impl().values.size(), 1024u);
    expectSame(r, s);
    // b takes a's log slots before the copies are made, so all four operands of the sums below
    // agree in that field.
    b.setLogSlots(a.getLogSlots());
    const Ciphertext as = storedOut(a), bs = storedOut(b);
    // 1024 and 2048 are whole turns for both lengths, 4 is half of a's eight values, and 3 and 1
    // are whole turns for neither.
    for (const std::vector<std::uint64_t>& indices : {std::vector<std::uint64_t>{3, 1024}, {2048, 4, 1}}) {
        w.eval.rotSum(std::vector<const Ciphertext*>{&a, &b, &a}, indices, r);
        w.eval.rotSum(std::vector<const Ciphertext*>{&as, &bs, &as}, indices, s);
        expectSame(r, s);
        // The sum above starts with the shorter replica and this one with the longer, so a result
        // sized by the first operand would fail in one of them. r and s are reused, which also
        // checks writing over an earlier result.
        w.eval.rotSum(std::vector<const Ciphertext*>{&b, &a, &b}, indices, r);
        w.eval.rotSum(std::vector<const Ciphertext*>{&bs, &as, &bs}, indices, s);
        expectSame(r, s);
    }
}

// The average of identical replicas is a sequential sum of the same value, which rounds: the view of the
// replica must round exactly as the view of the stored-out values, for every block length the log slots give.
TEST(Layout, DecryptionAveragesTheReplicasAsTheStoredOutValues) {
    const World& w = world();
    Decryptor dec(w.ctx);
    for (std::size_t n : {1u, 16u, 1024u}) {
        const Ciphertext x = encrypted(awkward(n, 9));
        const unsigned k = static_cast<unsigned>(std::log2(n));
        // Block lengths equal to the replica, longer, shorter, and at far ends: 16 values give log
        // slots 4, 6, 2, 14 and 0. The test on k keeps the unsigned k - 2 from wrapping for a
        // single value.
        for (std::uint64_t logSlots : {std::uint64_t{k}, std::uint64_t{k + 2}, std::uint64_t{k > 1 ? k - 2 : 0},
                                       std::uint64_t{14}, std::uint64_t{0}}) {
            SCOPED_TRACE(std::to_string(n) + " values, log slots " + std::to_string(logSlots));
            Ciphertext c(x);
            c.setLogSlots(logSlots);
            // Copied after setLogSlots, so both objects carry the same block length and differ in
            // layout alone.
            const Ciphertext s = storedOut(c);
            Message mc, ms;
            dec.decrypt(c, w.sk, mc);
            dec.decrypt(s, w.sk, ms);
            EXPECT_TRUE(sameBits(mc.getData(), ms.getData()));
            EXPECT_EQ(c.toString(), s.toString());
            EXPECT_GT(c.impl().replicas, 1u);  // read without being stored out
            // Decrypting to a Plaintext is a separate overload with its own result type, so it
            // gets the same comparison as the Message.
            Plaintext pc(w.ctx), ps(w.ctx);
            dec.decrypt(c, w.sk, pc);
            dec.decrypt(s, w.sk, ps);
            EXPECT_TRUE(sameBits(pc.getSlotValues(), ps.getSlotValues()));
            EXPECT_EQ(pc.toString(), ps.toString());
        }
    }
    // The sum of a third over every slot, in order, then divided: not the third itself.
    Message third;
    dec.decrypt(encrypted({Complex(1.0 / 3.0, 0.1)}), w.sk, third);
    const std::size_t slots = w.ctx->getNumFullSlots();
    double re = 0.0;
    // Repeats the additions one by one, in slot order, since each of them rounds. The number of
    // slots is a power of two, so the division after it is exact and the whole difference from a
    // third comes from this sum.
    for (std::size_t i = 0; i < slots; ++i) re += 1.0 / 3.0;
    EXPECT_EQ(third[0].real(), re / static_cast<double>(slots));
    // Shows that the rounding is visible for this value. Without it, a decryption that just
    // returned the replica's value could pass the line above.
    EXPECT_NE(third[0].real(), 1.0 / 3.0);
}

// Reads in binary mode so that no byte is translated. A path that does not open gives an empty
// string.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names are fixed, so each test removes its files itself. The directory is joined without a
// separator because TempDir() already ends in one.
std::string tempPath(const char* name) { return ::testing::TempDir() + "qelta_layout_" + name; }

TEST(Layout, FilesHoldTheStoredOutValues) {
    const World& w = world();
    const Ciphertext x = encrypted(awkward(8, 12));
    const std::string compact = tempPath("compact.bin"), stored = tempPath("stored.bin");
    x.save(compact);
    storedOut(x).save(stored);
    EXPECT_EQ(fileBytes(compact), fileBytes(stored));
    // Saving must expand the values on their way to the file and leave the object itself compact.
    EXPECT_GT(x.impl().replicas, 1u);

    Plaintext p = w.eval.getEncoder().encode(messageOf(8, 13));
    p.save(compact);
    Plaintext ps(p);
    // Stores the copy out in the same way as storedOut does for a ciphertext; p stays as encode
    // made it.
    ps.getData();
    ps.save(stored);
    EXPECT_EQ(fileBytes(compact), fileBytes(stored));

    const Ciphertext fresh(w.ctx);
    fresh.save(compact);
    Ciphertext zeros(w.ctx);
    // Writes the zeros explicitly, as the counterpart of `fresh`, which is saved without ever
    // having been written.
    zeros.getData().assign(w.ctx->getNumFullSlots(), Complex{});
    zeros.save(stored);
    EXPECT_EQ(fileBytes(compact), fileBytes(stored));
    std::remove(compact.c_str());
    std::remove(stored.c_str());
}

// A file whose replicas differ loads as stored: its operations and its average see every replica.
TEST(Layout, LoadedReplicasThatDifferStayApart) {
    const World& w = world();
    const Ciphertext x = encrypted(awkward(8, 14));
    Ciphertext changed = storedOut(x);
    // Changes the last slot only, so one replica no longer matches the others and keeping a single
    // one would lose or spread the change.
    changed.getData().back() = Complex(5.0, -5.0);
    const std::string path = tempPath("differ.bin");
    changed.save(path);
    Ciphertext loaded = encrypted(awkward(8, 15));  // compact before the load
    // The load has to replace the replica count along with the values; a count left from the
    // compact object would repeat the wrong data.
    loaded.load(path);
    std::remove(path.c_str());
    EXPECT_TRUE(sameBits(Ciphertext(loaded).getData(), changed.getData()));
    Ciphertext a(w.ctx), b(w.ctx);
    // Adds a compact operand to one whose replicas differ, so the result must be stored out in
    // full.
    w.eval.add(loaded, x, a);
    w.eval.add(changed, storedOut(x), b);
    expectSame(a, b);
    w.eval.leftRotate(loaded, 3, a);
    w.eval.leftRotate(changed, 3, b);
    expectSame(a, b);
    Message fromLoaded;
    Decryptor(w.ctx).decrypt(loaded, w.sk, fromLoaded);
    EXPECT_TRUE(sameBits(fromLoaded.getData(), slotView(changed.getData(), 3)));
    Message fromCompact;
    Decryptor(w.ctx).decrypt(x, w.sk, fromCompact);
    // The last slot belongs to value 7 of its block of 8, so the change enters the average at that
    // index. With 4096 replicas its share is small, but it must not vanish.
    EXPECT_NE(fromLoaded[7], fromCompact[7]);
}

// A new object reads as zeros everywhere; a result into it takes a buffer of a dropped object, whose old
// values never show.
TEST(Layout, NewObjectsReadAsZeros) {
    const World& w = world();
    const std::size_t slots = w.ctx->getNumFullSlots();
    const Ciphertext fresh(w.ctx);
    EXPECT_EQ(fresh.getData(), std::vector<Complex>(slots));
    EXPECT_EQ(Plaintext(w.ctx).getData(), std::vector<Complex>(slots));
    EXPECT_EQ(Iphertext(w.ctx).getData(), std::vector<Complex>(slots));
    // Fills every slot, so there is a single replica and its buffer has the size a dropped object
    // can hand on.
    const Ciphertext full = encrypted(awkward(slots, 16));
    {
        Ciphertext dropped(full);
        // Leaves nonzero results in `dropped` just before it goes out of scope, so zeros read from
        // r below cannot come from a buffer that happened to be empty.
        w.eval.negate(full, dropped);
    }
    Ciphertext r(w.ctx);
    EXPECT_EQ(r.getData(), std::vector<Complex>(slots));
    { Ciphertext dropped(full); }
    Ciphertext s(w.ctx);
    w.eval.add(full, full, s);
    // t already holds values when the sum is written into it, while s is new. Equal results show
    // that the target's earlier state plays no part.
    Ciphertext t(full);
    w.eval.add(full, full, t);
    expectSame(s, t);
    Ciphertext half(w.ctx);
    w.eval.sub(encrypted(awkward(8, 17)), Ciphertext(w.ctx), half);
    // A new object counts as zeros of any length, so the result keeps the 8 values of the other
    // operand and is not stored out.
    EXPECT_EQ(half.impl().values.size(), 8u);
    Message m;
    Decryptor(w.ctx).decrypt(Ciphertext(w.ctx), w.sk, m);
    // The message has one zero for each slot, so a new ciphertext decrypts at the full number of
    // slots.
    EXPECT_EQ(m.getData(), std::vector<Complex>(slots));
}

}  // namespace
