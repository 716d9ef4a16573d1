// The slot kernels on every code path this CPU can run (plain, AVX2, AVX-512F), against the evaluator's formulas
// written out one slot at a time, bit for bit: signed zeros, subnormals, infinities and NaNs of both signs
// included, every length around the vector widths, in place and into a separate array. A fused multiply-add
// anywhere in a path (GCC fuses the vectorised complex product once FMA is enabled) changes the last bit of the
// products and fails here, and so does an operation whose operands the compiler swapped, by its NaNs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "eval/Kernels.hpp"

namespace {

namespace k = Qelta::kernels;
using k::Path;

// The formulas of the evaluator's table on one slot: (re, im) in, (re, im) out. Where two NaNs meet, x86 keeps
// the first source's; the compiler may swap the operands of + and *, so those are single instructions here with
// the formula's first operand first, the order the kernels promise on every path.
struct Slot {
    // Brace-initialised as {re, im} throughout, and Slot{} gives two +0 parts. In the interleaved
    // arrays, slot i sits at doubles 2i and 2i + 1.
    double re, im;
};
using Unary = std::function<Slot(Slot)>;
using Binary = std::function<Slot(Slot, Slot)>;

#if defined(__x86_64__) || defined(__i386__)
// The "+x" constraint makes a both the first source and the destination, so when both inputs are
// NaN the result carries a's sign and payload: mul(nan, -nan) is nan and mul(-nan, nan) is -nan.
// Every formula below relies on this argument order, so swapping the arguments of a call changes
// the expected bits even though the product is the same number.
double mul(double a, double b) {
    asm("mulsd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
// Same contract as mul: a's NaN wins. As the result is rounded to a double here, a product handed
// to add has already been rounded once and cannot be fused with the sum.
double add(double a, double b) {
    asm("addsd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
#else
double mul(double a, double b) { return a * b; }  // the plain path's own operations elsewhere
double add(double a, double b) { return a + b; }
#endif

// With both parts non-zero, each of the four partial products of multConstRef contributes, so a
// kernel that dropped or misplaced one would give different bits. kY also serves further down as
// an ordinary negative scale factor.
constexpr double kX = 0.37, kY = -2.5;  // a constant with both parts non-zero

// The first operand goes first in both parts, so addRef(a, b) and addRef(b, a) agree on numbers
// but can differ where both hold a NaN.
Slot addRef(Slot a, Slot b) { return {add(a.re, b.re), add(a.im, b.im)}; }
// Plain operators are enough here: subtraction does not commute, so the order of the operands is
// already fixed.
Slot subRef(Slot a, Slot b) { return {a.re - b.re, a.im - b.im}; }
// Four products, each rounded, then one rounded difference and one rounded sum: (1, 2) times (3,
// 4) is (3 - 8, 4 + 6) = (-5, 10). The imaginary part takes a.re * b.im before a.im * b.re, so
// exchanging the operands swaps which NaN survives. That is what the operand-order flags of the
// later tests observe.
Slot multRef(Slot a, Slot b) { return {mul(a.re, b.re) - mul(a.im, b.im), add(mul(a.re, b.im), mul(a.im, b.re))}; }
Slot addConstRef(Slot a) { return {add(a.re, kX), add(a.im, kY)}; }
Slot subConstRef(Slot a) { return {a.re - kX, a.im - kY}; }
Slot multConstRef(Slot a) { return {mul(a.re, kX) - mul(a.im, kY), add(mul(a.re, kY), mul(a.im, kX))}; }
// The sign is flipped after the product, not moved into the constant. For the slot (0, 0) the
// imaginary part of the product is -0 + 0 = +0, so the result is -0; with kX and kY negated
// beforehand it would be 0 + -0 = +0 and fail the bit comparison.
Slot multConstNegatedRef(Slot a) {
    const Slot p = multConstRef(a);
    return {-p.re, -p.im};
}
// The imaginary part is one product doubled afterwards. The order matters near the top of the
// range: for (1e308, 0.5) it is 5e307 * 2 = 1e308, while doubling 1e308 first would overflow to
// infinity. For (3, 4) the result is (-7, 24).
Slot squareRef(Slot a) { return {mul(a.re, a.re) - mul(a.im, a.im), mul(mul(a.re, a.im), 2.0)}; }
// This multiplies by (0, 1) with the zero products kept, rather than just moving the parts. For
// (1, 0) the real part is 1 * 0 - 0 = +0, where a bare negation would give -0, and an infinite
// real part turns into a NaN through infinity * 0.
Slot iMultRef(Slot a) { return {mul(a.re, 0.0) - a.im, add(mul(a.im, 0.0), a.re)}; }
Slot negateRef(Slot a) { return {-a.re, -a.im}; }
Slot conjugateRef(Slot a) { return {a.re, -a.im}; }
// The imaginary part is replaced whatever it held, so a NaN or an infinity there disappears. The
// bootstrap flags of the later formulas all go through this function.
Slot realPartRef(Slot a) { return {a.re, 0.0}; }
// Adds the slot's conjugate and halves by the constant (0.5, 0), which is not the same as
// realPartRef on extreme values. For (1e308, 0), sr overflows to infinity, so the real part is
// infinite and the imaginary part is infinity * 0, a NaN. An infinite imaginary part makes si a
// NaN, which spreads to both parts.
Slot killImagRef(Slot a) {
    const double sr = add(a.re, a.re);
    const double si = add(a.im, -a.im);
    return {mul(sr, 0.5) - mul(si, 0.0), add(mul(sr, 0.0), mul(si, 0.5))};
}

// Values whose products and sums exercise every rounding and special case.
std::vector<double> specialValues() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Some entries matter for what their products do: 1e-160 squared is about 1e-320, a subnormal;
    // 1e160 squared overflows; 5e-324 times 0.5 lies halfway between 0 and the smallest subnormal
    // and rounds to 0. There are 22 values, from which the table sizes below follow.
    return {0.0,    -0.0,   1.0,   -1.0, 0.5,     3.7, -2.25, 1e308, -1e308, 5e-324, -5e-324,
            1e-310, 1e-160, 1e160, 0.1,  1.0 / 3, inf, -inf,  nan,   -nan,   2.0,    -1e-300};
}

// Every (re, im) pair of special values, as slots.
std::vector<Slot> specialSlots() {
    // The real part is the outer loop, so the slot for values r and m has index 22r + m, and there
    // are 22 * 22 = 484 slots.
    const std::vector<double> special = specialValues();
    std::vector<Slot> slots;
    for (double re : special)
        for (double im : special) slots.push_back({re, im});
    return slots;
}

// 2n doubles. Slot i of the first operand is special slot i / S (S special slots), of the second special slot
// i % S, so that the first S * S slots pair every special slot with every other; then normal random numbers.
std::vector<double> operandParts(std::size_t n, int which) {
    // The argument which does two jobs: it seeds the random numbers and selects how the special
    // slots are laid out. With 484 special slots and i = 485, operand 1 gets special slot (1 + 1)
    // % 484 = 2 and operand 2 gets special slot 485 % 484 = 1. The shift by which only permutes
    // the first operand's slots, so the pairing of special slots stays complete.
    const std::vector<Slot> special = specialSlots();
    const std::size_t s = special.size();
    std::mt19937_64 rng(static_cast<std::uint64_t>(which) + 11);
    std::normal_distribution<double> normal(0.0, 10.0);
    std::vector<double> parts(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // Both numbers are drawn even when a special slot then replaces them, so slot i uses the
        // same draws whatever n is. A short operand is thus a prefix of a longer one made with the
        // same which. The braces also fix that the real part is drawn first.
        Slot v{normal(rng), normal(rng)};
        if (i < s * s) v = special[which == 2 ? i % s : (i / s + static_cast<std::size_t>(which)) % s];
        parts[2 * i] = v.re;
        parts[2 * i + 1] = v.im;
    }
    return parts;
}

// An == on doubles would accept +0 for -0 and reject a NaN against itself. Comparing the copied
// 64-bit patterns separates signed zeros and lets equal NaNs match, sign and payload included.
bool sameBits(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// Bit for bit, NaNs too: every path keeps the first operand's NaN where two meet, as the formulas here do.
void expectSameBits(const std::vector<double>& got, const std::vector<Slot>& want, const std::string& what) {
    // The size check comes first because the loop indexes got by want's length. ASSERT_EQ leaves
    // this helper only; the calling test carries on with its next comparison.
    ASSERT_EQ(got.size(), 2 * want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(sameBits(got[2 * i], want[i].re))
            << what << ": real part of slot " << i << ": " << got[2 * i] << " instead of " << want[i].re;
        EXPECT_TRUE(sameBits(got[2 * i + 1], want[i].im))
            << what << ": imaginary part of slot " << i << ": " << got[2 * i + 1] << " instead of " << want[i].im;
    }
}

// Evaluates the formula on a copy of the input's slots, so the input can later be overwritten by
// an in-place kernel run without disturbing what is expected.
std::vector<Slot> reference(const std::vector<double>& a, const Unary& f) {
    std::vector<Slot> out(a.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f({a[2 * i], a[2 * i + 1]});
    return out;
}

// The length comes from a alone, so b must hold at least as many slots.
std::vector<Slot> reference(const std::vector<double>& a, const std::vector<double>& b, const Binary& f) {
    std::vector<Slot> out(a.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f({a[2 * i], a[2 * i + 1]}, {b[2 * i], b[2 * i + 1]});
    return out;
}

using UnaryKernel = std::function<void(const double*, double*, std::size_t)>;
using BinaryKernel = std::function<void(const double*, const double*, double*, std::size_t)>;

struct UnaryCase {
    const char* name;
    // The kernel's arguments are input, output and a count of slots, so each array holds twice
    // that many doubles. Input and output may be the same pointer.
    UnaryKernel kernel;
    Unary formula;
};

struct BinaryCase {
    const char* name;
    BinaryKernel kernel;
    Binary formula;
};

// Kernels that take a constant are wrapped so that kX and kY are bound; the others already have
// the right signature. A new entry needs a formula with the same order of operations and operands
// as its kernel, because the tests compare bits and not values within a tolerance.
std::vector<UnaryCase> unaryCases() {
    return {
        {"addConst", [](const double* a, double* o, std::size_t n) { k::addConst(a, kX, kY, o, n); }, addConstRef},
        {"subConst", [](const double* a, double* o, std::size_t n) { k::subConst(a, kX, kY, o, n); }, subConstRef},
        {"multConst", [](const double* a, double* o, std::size_t n) { k::multConst(a, kX, kY, o, n); }, multConstRef},
        {"multConstNegated", [](const double* a, double* o, std::size_t n) { k::multConstNegated(a, kX, kY, o, n); },
         multConstNegatedRef},
        {"square", k::square, squareRef},
        {"iMult", k::iMult, iMultRef},
        {"negate", k::negate, negateRef},
        {"conjugate", k::conjugate, conjugateRef},
        {"killImag", k::killImag, killImagRef},
        {"realPart", k::realPart, realPartRef},
    };
}

std::vector<BinaryCase> binaryCases() {
    return {{"add", k::add, addRef}, {"sub", k::sub, subRef}, {"mult", k::mult, multRef}};
}

// Every length from 0 to 9 (odd ones end with a slot outside the two-slot vectors), and one that holds every
// pair of special values.
std::vector<std::size_t> lengths() {
    // The last length is 484 * 484 + 1001 = 235257: the full table of pairs followed by 1001
    // random slots. It is odd as well, so the long run also ends in a slot outside the two-slot
    // vectors.
    std::vector<std::size_t> n;
    for (std::size_t i = 0; i <= 9; ++i) n.push_back(i);
    const std::size_t s = specialSlots().size();
    n.push_back(s * s + 1001);
    return n;
}

// The filter is needed because usePath throws for a path this CPU lacks, which would fail the
// fixture's SetUp. On a machine with neither extension the list is reduced to the plain path.
std::vector<Path> availablePaths() {
    std::vector<Path> paths;
    for (Path p : {Path::Plain, Path::Avx2, Path::Avx512})
        if (k::pathAvailable(p)) paths.push_back(p);
    return paths;
}

// The result becomes the suffix of each parameterised test's name, so the names have to be
// distinct and made of letters, digits or underscores.
const char* pathName(Path p) { return p == Path::Plain ? "plain" : p == Path::Avx2 ? "avx2" : "avx512"; }

// Runs the body on each available path and restores the path chosen at load.
class KernelPaths : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        // The active path has to be read before it is replaced. It outlives the fixture object, so
        // without the restore in TearDown a later test such as TheWidestPathIsChosenAtLoad could
        // see this parameter's path instead of the one picked at load.
        saved_ = k::activePath();
        k::usePath(GetParam());
    }
    void TearDown() override { k::usePath(saved_); }

private:
    // Only a placeholder until SetUp stores the real value.
    Path saved_ = Path::Plain;
};

TEST_P(KernelPaths, UnaryKernelsEqualTheFormulasInPlaceAndSeparately) {
    for (const UnaryCase& c : unaryCases()) {
        for (std::size_t n : lengths()) {
            const std::vector<double> a = operandParts(n, 3);
            const std::vector<Slot> want = reference(a, c.formula);
            // The fill of 7.0 makes a slot that the kernel never wrote show up in the comparison.
            // For n = 0 the vectors are empty and their data pointers may be null, so a kernel
            // must not touch them when the count is 0.
            std::vector<double> separate(2 * n, 7.0);
            c.kernel(a.data(), separate.data(), n);
            expectSameBits(separate, want, std::string(c.name) + " into another array, n = " + std::to_string(n));
            // The expected slots were computed from a, which stays intact; only this copy is
            // overwritten.
            std::vector<double> inPlace = a;
            c.kernel(inPlace.data(), inPlace.data(), n);
            expectSameBits(inPlace, want, std::string(c.name) + " in place, n = " + std::to_string(n));
        }
    }
}

TEST_P(KernelPaths, BinaryKernelsEqualTheFormulasInPlaceAndSeparately) {
    for (const BinaryCase& c : binaryCases()) {
        for (std::size_t n : lengths()) {
            const std::vector<double> a = operandParts(n, 1);
            const std::vector<double> b = operandParts(n, 2);
            const std::vector<Slot> want = reference(a, b, c.formula);
            const std::string size = ", n = " + std::to_string(n);
            // Three layouts follow for each length: output apart, output over the first operand,
            // output over the second. In the last two a kernel has to load a vector from both
            // operands before it stores the result, or later reads would see values already
            // replaced.
            std::vector<double> separate(2 * n, 7.0);
            c.kernel(a.data(), b.data(), separate.data(), n);
            expectSameBits(separate, want, std::string(c.name) + " into another array" + size);
            std::vector<double> first = a;
            c.kernel(first.data(), b.data(), first.data(), n);
            expectSameBits(first, want, std::string(c.name) + " into its first operand" + size);
            std::vector<double> second = b;
            c.kernel(a.data(), second.data(), second.data(), n);
            expectSameBits(second, want, std::string(c.name) + " into its second operand" + size);
        }
        // Both operands one array: the square through the product formula.
        const std::vector<double> a = operandParts(77, 4);
        // All three pointers are equal here, so both parts of a slot must be read before either is
        // written. The length 77 is odd and leaves a last single slot.
        std::vector<double> same = a;
        c.kernel(same.data(), same.data(), same.data(), 77);
        expectSameBits(same, reference(a, a, c.formula), std::string(c.name) + " of an array with itself in place");
    }
}

// An operand at `offset` slots past a 64-byte boundary, with guard slots on both sides.
class Placed {
public:
    // The sentinel is written everywhere first and the operand copied over its middle, so what
    // remains around it is the guard. Reaching the boundary takes at most 7 doubles and the front
    // guard is 16, so of the 24 extra doubles at least one is left behind the operand.
    Placed(const std::vector<double>& parts, std::size_t offset) : offset_(offset) {
        const std::size_t n = parts.size() / 2;
        storage_.assign(2 * (n + offset + kGuard + 4), kSentinel);
        std::copy(parts.begin(), parts.end(), data());
    }
    // The position is recomputed from the buffer's own address on each call. A copied Placed could
    // have a buffer at another distance from the boundary, where this would point beside the
    // copied values, so objects of this class are used where they were built.
    double* data() {
        const auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
        // The outer modulo turns a distance of 64 into 0 when the buffer is already aligned. With
        // base % 64 = 16 the distance is 48 bytes, or 6 doubles.
        const std::size_t toBoundary = ((64 - base % 64) % 64) / sizeof(double);  // storage is 8-byte aligned
        // The guard of 8 slots is 128 bytes, a multiple of 64, so it leaves the alignment alone.
        // The operand therefore starts exactly 16 * offset_ bytes past a boundary.
        return storage_.data() + toBoundary + 2 * (kGuard + offset_);
    }
    std::vector<double> values(std::size_t n) { return std::vector<double>(data(), data() + 2 * n); }
    // Every double outside the n slots still holds the sentinel.
    bool untouchedAround(std::size_t n) {
        // The bounds are compared by address, so the whole buffer is scanned, including the
        // stretch before the boundary. The bits are compared rather than the values, which also
        // catches a write of a NaN.
        const double* inside = data();
        for (const double& d : storage_)
            if ((&d < inside || &d >= inside + 2 * n) && !sameBits(d, kSentinel)) return false;
        return true;
    }

private:
    // Counted in slots. Keep it a multiple of 4, or data() no longer lands at the offset that was
    // asked for.
    static constexpr std::size_t kGuard = 8;
    static constexpr double kSentinel = -12345.5;
    std::size_t offset_;
    std::vector<double> storage_;
};

// Every placement of output and inputs against the 64-byte boundary (the vector paths align their stores to the
// output first), in place and apart, and no write outside the output's slots (the masked first and last slots).
TEST_P(KernelPaths, EveryAlignmentAndNothingWrittenAround) {
    // The lengths go from a single slot, where the first and last vector are the same partial one,
    // up to 100, which leaves room for whole vectors at every alignment.
    for (std::size_t n : {1, 2, 3, 5, 8, 13, 100}) {
        // A slot is 16 bytes, so the offsets 0 to 3 are all the positions a slot can take within
        // 64 bytes.
        for (std::size_t outOffset = 0; outOffset < 4; ++outOffset) {
            for (std::size_t inShift : {0, 1, 3}) {
                // A shift of 0 gives input and output the same alignment; 1 and 3 make them
                // differ, so aligned stores have to go with unaligned loads. With output 3 and
                // shift 1 the input wraps around to offset 0.
                const std::size_t inOffset = (outOffset + inShift) % 4;
                const std::string where = ", n = " + std::to_string(n) + ", output " + std::to_string(outOffset) +
                                          ", input " + std::to_string(inOffset) + " slots past 64 bytes";
                for (const UnaryCase& c : unaryCases()) {
                    const std::vector<double> a = operandParts(n, 3);
                    // The array for the in-place run sits at outOffset, because there it is the
                    // output whose alignment matters.
                    Placed in(a, inOffset), out(std::vector<double>(2 * n, 7.0), outOffset), self(a, outOffset);
                    c.kernel(in.data(), out.data(), n);
                    expectSameBits(out.values(n), reference(a, c.formula), std::string(c.name) + where);
                    EXPECT_TRUE(out.untouchedAround(n)) << c.name << where;
                    c.kernel(self.data(), self.data(), n);
                    expectSameBits(self.values(n), reference(a, c.formula), std::string(c.name) + " in place" + where);
                    EXPECT_TRUE(self.untouchedAround(n)) << c.name << " in place" << where;
                }
                for (const BinaryCase& c : binaryCases()) {
                    const std::vector<double> a = operandParts(n, 1), b = operandParts(n, 2);
                    // y takes the output's offset since it becomes the output of the second call.
                    Placed x(a, inOffset), y(b, outOffset), out(std::vector<double>(2 * n, 7.0), outOffset);
                    c.kernel(x.data(), y.data(), out.data(), n);
                    expectSameBits(out.values(n), reference(a, b, c.formula), std::string(c.name) + where);
                    EXPECT_TRUE(out.untouchedAround(n)) << c.name << where;
                    // This run destroys y, so it has to come after the one that writes to out. The
                    // expected slots are rebuilt from b, not from y.
                    c.kernel(x.data(), y.data(), y.data(), n);
                    expectSameBits(y.values(n), reference(a, b, c.formula), std::string(c.name) + " in place" + where);
                    EXPECT_TRUE(y.untouchedAround(n)) << c.name << " in place" << where;
                }
            }
        }
    }
}

TEST_P(KernelPaths, SplitPartsWritesRealThenImaginaryParts) {
    for (std::size_t n : lengths()) {
        const std::vector<double> a = operandParts(n, 5);
        std::vector<Slot> wantRe(n), wantIm(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Each part ends up as the real part of a slot of its own, with +0 beside it: (3, 4)
            // gives (3, 0) in re and (4, 0) in im.
            wantRe[i] = {a[2 * i], 0.0};
            wantIm[i] = {a[2 * i + 1], 0.0};
        }
        std::vector<double> re(2 * n, 7.0), im(2 * n, 7.0);
        k::splitParts(a.data(), re.data(), im.data(), n);
        expectSameBits(re, wantRe, "real parts, n = " + std::to_string(n));
        expectSameBits(im, wantIm, "imaginary parts, n = " + std::to_string(n));
        std::vector<double> one = a;  // re and im one array, which is also the input: im's values win
        // With all three pointers equal, a slot (3, 4) has to end as (4, 0). That works only if
        // both parts are read before the first store and the imaginary result is stored last.
        k::splitParts(one.data(), one.data(), one.data(), n);
        expectSameBits(one, wantIm, "into the input itself, n = " + std::to_string(n));
    }
}

// The fused sign iteration against the evaluator's operations in its order, one slot at a time.
Slot timesRef(Slot a, const k::RealFactor& f) {
    // A factor that does not scale leaves the slot as it is, which differs from multiplying by 1.
    // For (1, -0) a product by (1, 0) gives the imaginary part 0 + -0 = +0, while the copy keeps
    // -0. The kernels have to make the same distinction.
    Slot r = a;
    // This is the full complex product by (factor, 0), zero terms included, so an infinite part
    // brings a NaN into the other one. The negation comes afterwards and flips the signs of zeros
    // and NaNs too.
    if (f.scales) r = {mul(a.re, f.factor) - mul(a.im, 0.0), add(mul(a.re, 0.0), mul(a.im, f.factor))};
    return f.negated ? negateRef(r) : r;
}

// Computes s * x * (c1 + c3 * x^2 + c5 * x^4) + c7 * x^7. With c1 = 35, c3 = -35, c5 = 21, s =
// 0.0625 and c7 = -0.3125, x = 1 gives 21 * 0.0625 = 1.3125, less 0.3125, which is 1. The grouping
// fixes every rounding and every overflow, so an algebraically equal rearrangement would not pass.
Slot signStepRef(Slot x, const k::SignStep& s) {
    if (s.bootstrap) x = realPartRef(x);
    const Slot x2 = squareRef(x);
    const Slot x4 = squareRef(x2);
    Slot acc = addRef(timesRef(x2, s.c3), timesRef(x4, s.c5));
    acc = addRef(acc, {s.c1, 0.0});
    acc = multRef(acc, timesRef(x, s.s));
    // c7 goes into x before the powers do, so x^7 is never formed by itself. The products with x^2
    // and then x^4 each round, and each can underflow or overflow at its own point.
    Slot tmp = multRef(timesRef(x, s.c7), x2);
    tmp = multRef(tmp, x4);
    return addRef(acc, tmp);
}

// Every way a product by a constant reaches the values (scaled or copied, negated or not), with and without the
// bootstrap's real part, through the split layout and back.
TEST_P(KernelPaths, SignStepEqualsTheOperationsOneByOne) {
    // Each entry lists bootstrap, c1, c3, c5, s and c7, and a factor reads as scales, factor,
    // negated. When a factor does not scale, its number is ignored.
    const std::vector<k::SignStep> steps = {
        {false,
         4589.0,
         {true, 16577.0, true},
         {true, 25614.0, false},
         {true, 0.0009765625, false},
         {true, -12.55859375, false}},
        {true, 35.0, {false, 1.0, true}, {false, 1.0, false}, {true, 0.0625, false}, {true, -0.3125, true}},
        {true, -0.0, {true, 0.0, false}, {false, 1.0, true}, {true, kY, true}, {false, 1.0, false}},
    };
    for (std::size_t n : {k::kSplitLanes, 3 * k::kSplitLanes, k::splitLength(specialSlots().size() + 1001)}) {
        for (std::size_t which = 0; which < steps.size(); ++which) {
            const std::vector<double> a = operandParts(n, 3);
            std::vector<double> re(n, 7.0), im(n, 7.0), out(2 * n, 7.0);
            // The split layout keeps real and imaginary parts in two arrays. The step works on
            // them in place, and the result is interleaved again only for the comparison, so an
            // error in either conversion would show here too.
            k::toSplit(a.data(), re.data(), im.data(), n);
            k::signStep(re.data(), im.data(), n, steps[which]);
            k::fromSplit(re.data(), im.data(), out.data(), n);
            expectSameBits(out, reference(a, [&](Slot x) { return signStepRef(x, steps[which]); }),
                           "sign step " + std::to_string(which) + ", n = " + std::to_string(n));
        }
    }
}

// Real parts that reach every special case of the real kernels: signed zeros, subnormals, values whose powers
// underflow or overflow, infinities and NaNs of both signs and payloads, amid ordinary values of the sign's domain.
std::vector<double> realHostileParts(std::size_t n, std::mt19937_64& rng) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double payload = 0.0;
    // Copied as bits, so the sign and payload arrive unchanged. A result that took the other
    // operand's NaN then differs from this one in its pattern and not just in its sign.
    const std::uint64_t bits = 0xFFF8000000012345u;  // a negative NaN with a payload
    std::memcpy(&payload, &bits, sizeof payload);
    // The magnitudes fail at different powers: 1e-160 already becomes subnormal when squared,
    // 1e-80 at the fourth power and -3e-54 at the sixth, while 1e60 has a finite fourth power of
    // 1e240 and overflows at the sixth. Each stage of a polynomial thus meets inputs that break
    // there and not earlier.
    const std::vector<double> hostile = {
        0.0, -0.0, 5e-324, -5e-324, 1e-310, -2.2e-308, 1e-160, -1e-160, 1e-80, -3e-54, 1e-40,   -1e-20, 0.5,   -1.0,
        1.0, 2.0,  1e44,   -1e44,   1e60,   -1e160,    1e308,  inf,     -inf,  nan,    payload, -nan,   0.999, -0.0001};
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // The imaginary parts get their +0 here and are not written again. The real forms that take no
    // imaginary array depend on that.
    std::vector<double> parts(2 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = rng();
        // About one slot in three is hostile, and the same draw picks which: r = 9 is divisible by
        // 3 and selects entry 9 / 3 = 3, which is -5e-324. The others take a second draw from [-1,
        // 1).
        parts[2 * i] = r % 3 == 0 ? hostile[r / 3 % hostile.size()] : u(rng);
    }
    return parts;
}

// Steps of the real form: the sign's own, and others that reach every way a constant is applied (copied or scaled,
// negated, zero or subnormal factors), one with c1 < 0, which makes r and acc both negative for small negative r.
std::vector<std::vector<k::SignStep>> realFormSequences() {
    const k::SignStep g{false,
                        4589.0,
                        {true, 16577.0, true},
                        {true, 25614.0, false},
                        {true, 0.0009765625, false},
                        {true, -12.55859375, false}};
    // At x = 1 this step returns 1, so values near the ends of the sign's range stay there. The
    // step g above takes 1 to (4589 - 16577 + 25614) / 1024 - 12.55859375 = 0.748046875.
    const k::SignStep f{
        false, 35.0, {true, 35.0, true}, {true, 21.0, false}, {true, 0.0625, false}, {true, -0.3125, false}};
    k::SignStep gBoot = g, fBoot = f;
    gBoot.bootstrap = fBoot.bootstrap = true;
    // The sequence with the negative c1 has to stay last: the test that checks refusals singles it
    // out by its position.
    return {
        {g, g, gBoot, f, fBoot, f},
        {{true, 0.5, {false, 1.0, true}, {false, 1.0, false}, {false, 1.0, false}, {true, -0.0, false}},
         {false, 1e-300, {true, 0.0, false}, {true, -0.0, true}, {true, 0.0, false}, {true, -5e-324, false}},
         {false, 2.0, {true, -3.0, true}, {true, kY, false}, {true, 5e-324, false}, {true, kY, false}}},
        {{false, -35.0, {true, 35.0, true}, {true, 21.0, false}, {true, 0.0625, false}, {true, -0.3125, false}}},
    };
}

// Whenever the real form says it holds, every slot that comes in as (r, +0) and ends finite has the complex
// kernel's bits, its imaginary part +0; the slots that meet an infinity or a NaN end not finite. Eight slots at a
// time, so that many draws hold, and the one with c1 < 0 is refused often on finite values too.
TEST_P(KernelPaths, RealSignStepsEqualTheComplexOnesWheneverTheyHold) {
    const std::vector<std::vector<k::SignStep>> sequences = realFormSequences();
    // One group of lanes a draw. The answer of signStepReal covers the whole group, so a larger n
    // would let a single bad slot discard more good ones.
    const std::size_t n = k::kSplitLanes;
    std::mt19937_64 rng(41);
    for (std::size_t which = 0; which < sequences.size(); ++which) {
        const std::vector<k::SignStep>& steps = sequences[which];
        for (const k::SignStep& step : steps) EXPECT_TRUE(k::hasRealForm(step)) << "sequence " << which;
        std::size_t held = 0, refused = 0, compared = 0, zeros = 0, notFinite = 0;
        for (int draw = 0; draw < 3000; ++draw) {
            const std::vector<double> a = realHostileParts(n, rng);
            std::vector<double> re(n), im(n);
            k::toSplit(a.data(), re.data(), im.data(), n);
            bool holds = true;
            // The call stands to the left of && so that each step still runs after one has been
            // refused. With the operands the other way round the remaining steps would be skipped.
            for (const k::SignStep& step : steps) holds = k::signStepReal(re.data(), n, step) && holds;
            std::vector<Slot> want(n);
            bool allFinite = true;
            for (std::size_t i = 0; i < n; ++i) {
                // The complex reference starts from the same real part with an imaginary part of
                // +0, the only kind of input the real form stands for.
                want[i] = {a[2 * i], 0.0};
                for (const k::SignStep& step : steps) want[i] = signStepRef(want[i], step);
                allFinite = allFinite && std::isfinite(want[i].re) && std::isfinite(want[i].im);
            }
            if (!holds) {
                // With c1 > 0 here, acc > 0 wherever the values are finite: only a slot that is not is refused.
                if (which + 1 != sequences.size()) {
                    // A refusal is legitimate here only if some slot of the group ended with an
                    // infinity or a NaN. If all were finite, the kernel turned down work it could
                    // have done.
                    EXPECT_FALSE(allFinite) << "sequence " << which;
                }
                ++refused;
                // After a refusal the contents of re are not examined; a caller has to redo the
                // group with the complex kernel.
                continue;
            }
            ++held;
            for (std::size_t i = 0; i < n; ++i) {
                if (!std::isfinite(re[i])) {
                    // The real kernel may report a non-finite slot only where the complex result
                    // is not finite in at least one part. Its bits are not compared in that case.
                    EXPECT_FALSE(std::isfinite(want[i].re) && std::isfinite(want[i].im)) << "from " << a[2 * i];
                    ++notFinite;
                    continue;
                }
                ++compared;
                zeros += re[i] == 0.0;
                const std::string where = "sequence " + std::to_string(which) + " from " + std::to_string(a[2 * i]);
                EXPECT_TRUE(sameBits(re[i], want[i].re)) << where << ": " << re[i] << " instead of " << want[i].re;
                // The real form returns no imaginary part, so the complex kernel must have
                // produced exactly +0. A -0 fails here, since a caller would store +0.
                EXPECT_TRUE(sameBits(0.0, want[i].im))
                    << where << ": the complex kernel's imaginary part is " << want[i].im;
            }
        }
        // These counts keep the test from passing on nothing: enough slots must have been
        // compared, some must have ended as zeros or not finite, and groups of both outcomes must
        // have occurred. Since held and refused add up to the 3000 draws, changing the seed or the
        // hostile values can upset the balance.
        EXPECT_GT(compared, 100u) << "sequence " << which;
        EXPECT_GT(zeros, 3u) << "sequence " << which;
        EXPECT_GT(notFinite, 10u) << "sequence " << which;
        EXPECT_GT(refused, 100u) << "sequence " << which;
        EXPECT_GT(held, 20u) << "sequence " << which;
    }
}

// The inverse's program on one slot, as the evaluator's calls make it.
Slot inverseRef(Slot x, Slot y, const std::vector<unsigned char>& program, const k::RealFactor& init) {
    // e and w carry over from one operation to the next, while y is the running inverse. With x =
    // 2 and init = 0.3 the opening gives e = 0.6, w = 1.4, y = 0.42, and the next step gives e =
    // 0.84, w = 1.16, y = 0.4872, approaching 0.5. An empty program returns y as it came in.
    Slot e{}, w{};
    // Swapping the operands changes no number; it decides only whose NaN survives when both are
    // NaN.
    const auto product = [](bool inOrder, Slot p, Slot q) { return inOrder ? multRef(p, q) : multRef(q, p); };
    for (unsigned char op : program) {
        // An operation byte holds its code in the kInverseOp bits and two flags beside it: kEFirst
        // for the product that makes e, kZFirst for the one that makes y.
        const bool first = (op & k::kEFirst) != 0, second = (op & k::kZFirst) != 0;
        switch (op & k::kInverseOp) {
            case k::kInverseBootstrapZ: y = realPartRef(y); break;
            case k::kInverseOpening:
                e = timesRef(x, init);
                w = addRef(negateRef(e), {2.0, 0.0});
                y = timesRef(w, init);
                break;
            case k::kInverseContinuation:
                // Computes e from x and y afresh, so this operation needs nothing from the one
                // before. That is why the programs put it after a bootstrap, which changes y and
                // leaves e and w stale.
                e = product(first, x, y);
                w = addRef(negateRef(e), {2.0, 0.0});
                y = product(second, w, y);
                break;
            default:
                // A plain step gets the new e as e * w, which equals x * y without touching x. It
                // is meaningful only after an opening, a continuation or another step, since those
                // leave e and w matching y.
                e = product(first, e, w);
                w = addRef(negateRef(e), {2.0, 0.0});
                y = product(second, y, w);
        }
    }
    return y;
}

// The inverse's real form against the complex formulas, wherever z ends finite: programs with and without an
// opening, bootstraps, every operand order, init scaled, copied or negated (0 and subnormal too), z coming in as
// zeros or as hostile values with imaginary parts of either sign. Every slot ends with an imaginary part a zero.
TEST_P(KernelPaths, RealInverseProgramsEqualTheComplexOnesWhereverTheyEndFinite) {
    using namespace k;
    // Every program but the last opens from init or does nothing. The last begins with a
    // continuation and so reads z as it comes in, which is why the code below gives hostile values
    // only to that one, by its index 3.
    const std::vector<std::vector<unsigned char>> programs = {
        {},
        {kInverseOpening, kInverseStep, kInverseStep | kEFirst, kInverseStep | kZFirst},
        {kInverseOpening, kInverseStep | kEFirst | kZFirst, kInverseBootstrapZ, kInverseContinuation,
         kInverseStep | kZFirst, kInverseContinuation | kEFirst | kZFirst, kInverseBootstrapZ,
         kInverseContinuation | kZFirst, kInverseStep},
        {kInverseContinuation, kInverseStep, kInverseContinuation | kEFirst, kInverseStep | kEFirst | kZFirst},
    };
    const std::vector<RealFactor> inits = {{true, 0.3, false},     {true, std::pow(2.0, -18), false},
                                           {false, 1.0, true},     {false, 1.0, false},
                                           {true, 3.0, true},      {true, 0.0, false},
                                           {true, -5e-324, false}, {true, -0.0, true}};
    const std::size_t n = splitLength(4000);
    std::mt19937_64 rng(43);
    std::size_t allZeros = 0;
    for (std::size_t which = 0; which < programs.size(); ++which) {
        for (const RealFactor& init : inits) {
            const std::vector<double> a = realHostileParts(n, rng);
            std::vector<double> z = realHostileParts(n, rng);
            if (which != 3) std::fill(z.begin(), z.end(), 0.0);  // a fresh temporary
            // The odd positions are imaginary parts, and a stride of 6 doubles hits every third
            // slot: positions 1, 7 and 13 are slots 0, 3 and 6. Both signs of zero therefore come
            // in with z.
            for (std::size_t i = 1; i < 2 * n; i += 6) z[i] = -0.0;
            std::vector<double> ar(n), ai(n), zr(n), zi(n);
            toSplit(a.data(), ar.data(), ai.data(), n);
            toSplit(z.data(), zr.data(), zi.data(), n);
            // Only the real parts of the input are passed, so its imaginary parts are taken to be
            // +0. For z both arrays go in and out, because the sign of its zero is part of the
            // result.
            inverseProgramReal(ar.data(), zr.data(), zi.data(), n, programs[which].data(), programs[which].size(),
                               init);
            std::size_t compared = 0, zeros = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const Slot want = inverseRef({a[2 * i], 0.0}, {z[2 * i], z[2 * i + 1]}, programs[which], init);
                const std::string where = "program " + std::to_string(which) + ", init " + std::to_string(init.factor) +
                                          ", slot " + std::to_string(i) + " from " + std::to_string(a[2 * i]);
                // Comparing with 0.0 accepts either sign of zero and is checked even where the
                // real part is not finite. The exact sign is tested further down, and only for
                // finite slots.
                EXPECT_EQ(zi[i], 0.0) << where << ": the imaginary part is no zero";
                if (!std::isfinite(zr[i])) {
                    EXPECT_FALSE(std::isfinite(want.re) && std::isfinite(want.im)) << where;
                    continue;
                }
                ++compared;
                zeros += zr[i] == 0.0;
                EXPECT_TRUE(sameBits(zr[i], want.re)) << where << ": " << zr[i] << " instead of " << want.re;
                EXPECT_TRUE(sameBits(zi[i], want.im))
                    << where << ": imaginary part " << zi[i] << " instead of " << want.im;
            }
            EXPECT_GT(compared, n / 4) << "program " << which;
            allZeros += zeros;
        }
    }
    // Zeros are where a real form can most easily get a sign wrong, so the test demands that many
    // finite results were zeros.
    EXPECT_GT(allZeros, 1000u);
}

// The inverse roots' step on one slot, as the evaluator's calls make it.
Slot rootStepRef(Slot s, Slot y, const k::RootStep& step) {
    // One Newton step. Without eighth it yields s * y^3 + factor * y, with it s * y^9 + factor *
    // y. The operand s arrives already scaled: with factor 1.5, s = -2 and y = 0.5 give -0.25 +
    // 0.75 = 0.5, a fixed point, and with factor 1.125, s = -0.125 and y = 1 give 1.
    const auto product = [](bool inOrder, Slot a, Slot b) { return inOrder ? multRef(a, b) : multRef(b, a); };
    if (step.bootstrap) y = realPartRef(y);
    Slot e;
    if (step.eighth) {
        Slot u = squareRef(squareRef(y));
        // s meets y^4 first, and y^5 is formed separately and multiplied in last. The three order
        // bits 1, 2 and 4 belong to these products in this sequence; the other branch uses only
        // the first two.
        e = product(step.orders & 1, s, u);
        u = product(step.orders & 2, u, y);
        e = product(step.orders & 4, e, u);
    } else {
        e = product(step.orders & 1, s, y);
        e = product(step.orders & 2, e, multRef(y, y));
    }
    // The last term uses y as it stood after the bootstrap, so y must not be overwritten by the
    // powers above.
    return addRef(e, timesRef(y, step.factor));
}

// Both inverse roots' real steps against the complex ones, several in a row, every order of the products'
// operands, with and without the bootstrap, the factor scaled, copied or negated: wherever y ends finite, the same
// bits (an imaginary part of either sign coming in); y always ends with an imaginary part a zero.
TEST_P(KernelPaths, RealRootStepsEqualTheComplexOnesWhereverTheyEndFinite) {
    const std::size_t n = k::splitLength(3000);
    std::mt19937_64 rng(47);
    const std::vector<k::RealFactor> factors = {
        {true, 1.5, false}, {true, 1.125, false}, {false, 1.0, true}, {true, -0.0, false}, {true, 5e-324, true}};
    std::size_t allZeros = 0;
    // Bit 16 picks the root, bit 8 the bootstrap and the low three bits the operand orders, so 32
    // values cover every combination. The factor cycles separately through its list.
    for (unsigned bits = 0; bits < 32; ++bits) {
        const k::RealFactor& factor = factors[bits % factors.size()];
        const k::RootStep step{(bits & 16) != 0, (bits & 8) != 0, static_cast<unsigned char>(bits & 7), factor};
        // The second step keeps the root and the factor but inverts the bootstrap and every order
        // bit: orders 5 becomes 7 - 5 = 2. Each run therefore chains two differently built steps
        // on the result of the first.
        const k::RootStep next{step.eighth, !step.bootstrap, static_cast<unsigned char>(7 - step.orders), factor};
        const std::vector<double> s = realHostileParts(n, rng);
        std::vector<double> y = realHostileParts(n, rng);
        // The stride of 4 doubles gives every second slot an imaginary part of -0, starting with
        // slot 0.
        for (std::size_t i = 1; i < 2 * n; i += 4) y[i] = -0.0;
        std::vector<double> sr(n), si(n), yr(n), yi(n);
        k::toSplit(s.data(), sr.data(), si.data(), n);
        k::toSplit(y.data(), yr.data(), yi.data(), n);
        const k::RootStep both[] = {step, next};
        // y is updated in place by both steps in turn, and the imaginary parts of s are not passed
        // because the real form takes them to be +0.
        k::rootStepsReal(sr.data(), yr.data(), yi.data(), n, both, 2);
        std::size_t compared = 0;
        for (std::size_t i = 0; i < n; ++i) {
            Slot want{y[2 * i], y[2 * i + 1]};
            for (const k::RootStep& st : {step, next}) want = rootStepRef({s[2 * i], 0.0}, want, st);
            const double wr = want.re, wi = want.im;
            const std::string where = "step " + std::to_string(bits) + ", slot " + std::to_string(i);
            EXPECT_EQ(yi[i], 0.0) << where << ": the imaginary part is no zero";
            if (!std::isfinite(yr[i])) {
                EXPECT_FALSE(std::isfinite(wr) && std::isfinite(wi)) << where;
                continue;
            }
            ++compared;
            allZeros += yr[i] == 0.0;
            EXPECT_TRUE(sameBits(yr[i], wr)) << where << ": " << yr[i] << " instead of " << wr;
            EXPECT_TRUE(sameBits(yi[i], wi)) << where << ": imaginary part " << yi[i] << " instead of " << wi;
        }
        EXPECT_GT(compared, n / 4) << "step " << bits;
    }
    EXPECT_GT(allZeros, 500u);
}

// The steps that have no real form: the imaginary part of some slot would leave +0, or c1 leaves a zero's sign.
TEST(RealKernelGuard, StepsWithoutTheRealForm) {
    // A step that does have the real form. Each variant below changes a single field of it, so a
    // refusal can be put down to that field.
    const k::SignStep base{
        false, 35.0, {true, 35.0, true}, {true, 21.0, false}, {true, 0.0625, false}, {true, -0.3125, false}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(k::hasRealForm(base));
    std::vector<k::SignStep> without;
    for (double c1 : {0.0, -0.0, nan}) {
        without.push_back(base);
        without.back().c1 = c1;
    }
    // Each of these multiplies by something with a set sign bit, once the factor's own sign and
    // the negation are combined. That includes -0 and the plain copy that is negated.
    for (k::RealFactor s : {k::RealFactor{true, 0.0625, true}, k::RealFactor{true, -0.0625, false},
                            k::RealFactor{true, -0.0, false}, k::RealFactor{false, 1.0, true}}) {
        without.push_back(base);
        without.back().s = s;
    }
    // The same rule for a factor on its own, plus the infinite one, whose product with a zero
    // imaginary part would be a NaN.
    EXPECT_FALSE(k::plusZeroFactor({true, -1.5, false}));
    EXPECT_FALSE(k::plusZeroFactor({true, -0.0, false}));
    EXPECT_FALSE(k::plusZeroFactor({false, 1.0, true}));
    EXPECT_FALSE(k::plusZeroFactor({true, std::numeric_limits<double>::infinity(), false}));
    // For c7 the sign requirement is the opposite: positive factors, +0 and the unscaled copy are
    // refused, and so is a negative one that is negated again. The sign bit decides rather than
    // the value, since -0 as c7 is accepted in realFormSequences. Infinity is refused here as
    // well.
    for (k::RealFactor c7 :
         {k::RealFactor{true, 0.3125, false}, k::RealFactor{true, 0.0, false}, k::RealFactor{true, -0.3125, true},
          k::RealFactor{false, 1.0, false}, k::RealFactor{true, -std::numeric_limits<double>::infinity(), false}}) {
        without.push_back(base);
        without.back().c7 = c7;
    }
    for (std::size_t i = 0; i < without.size(); ++i) EXPECT_FALSE(k::hasRealForm(without[i])) << "step " << i;
}

// The guard's tests, at the bit level, and the moves they come with.
TEST(RealKernelGuard, TakesOnlyPlusZeroImaginaryPartsAndFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Five slots whose imaginary parts are all +0. The real parts include -0, an infinity and a
    // NaN, and are accepted all the same: this guard looks at the imaginary parts alone.
    const std::vector<double> real = {1.0, 0.0, -0.0, 0.0, 5e-324, 0.0, inf, 0.0, nan, 0.0};
    std::vector<double> re(5, 7.0);
    EXPECT_TRUE(k::realPartsOf(real.data(), re.data(), 5));
    EXPECT_TRUE(k::realPartsOf(real.data(), re.data(), 0));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(sameBits(re[i], real[2 * i])) << "real part " << i;
    for (double im : {-0.0, 5e-324, -5e-324, 1.0, inf, nan, -nan}) {
        std::vector<double> v = real;
        // Index 7 is the imaginary part of slot 3. With n = 5 it is seen and refused; with n = 3
        // only slots 0 to 2 are looked at, so the same array passes.
        v[7] = im;
        EXPECT_FALSE(k::realPartsOf(v.data(), re.data(), 5)) << im;
        EXPECT_TRUE(k::realPartsOf(v.data(), re.data(), 3)) << "slots past n are not read";
    }
    std::vector<double> out(10, 7.0);
    // Only the real positions of the first four slots may change. The imaginary positions and the
    // whole fifth slot keep their 7.0, so a caller has to have its +0 parts in place already.
    k::storeRealParts(re.data(), out.data(), 4);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_TRUE(sameBits(out[i], i % 2 == 0 && i < 8 ? re[i / 2] : 7.0)) << "part " << i;
    const std::vector<double> zeros = {0.0, -0.0, 0.0, -0.0};
    // Zeros of either sign count here, unlike in realPartsOf, which insists on +0.
    EXPECT_TRUE(k::allZeros(zeros.data(), zeros.size()));
    for (double bad : {5e-324, -5e-324, 1.0, inf, nan}) {
        std::vector<double> v = zeros;
        v[2] = bad;
        EXPECT_FALSE(k::allZeros(v.data(), v.size())) << bad;
        EXPECT_TRUE(k::allZeros(v.data(), 2)) << "values past n are not read";
    }
    // Includes the largest finite magnitude and the smallest subnormal, so a test based on
    // arithmetic that overflows, or on a cutoff, would fail.
    const std::vector<double> finite = {0.0, -0.0, 5e-324, -1.7976931348623157e308, 1.0};
    EXPECT_TRUE(k::allFinite(finite.data(), finite.size()));
    for (double bad : {inf, -inf, nan, -nan}) {
        std::vector<double> v = finite;
        v[3] = bad;
        EXPECT_FALSE(k::allFinite(v.data(), v.size())) << bad;
        EXPECT_TRUE(k::allFinite(v.data(), 3)) << "values past n are not read";
    }
}

// Wilkes' step on one slot's a and c, as the evaluator's calls make it.
void sqrtStepRef(Slot& x, Slot& y, const k::SqrtStep& step) {
    // Both updates use the y from before the step. With x = 0.25 and y = -0.75, w is 1.375 and x
    // becomes 0.34375; then w is -3.75 / 4 = -0.9375 and y becomes 0.5625 * -0.9375 = -0.52734375.
    // Throughout, x squared stays 0.25 * (1 + y), so x tends to 0.5 as y shrinks to 0.
    if (step.bootstrapA) x = realPartRef(x);
    if (step.bootstrapC) y = realPartRef(y);
    Slot w = addRef(negateRef(timesRef(y, step.half)), {1.0, 0.0});
    x = step.aFirst ? multRef(x, w) : multRef(w, x);
    w = timesRef(subRef(y, {3.0, 0.0}), step.quarter);
    // y is squared only after both values of w have been taken from it. Moving this line up would
    // feed the squared value into the second w.
    y = squareRef(y);
    y = step.cFirst ? multRef(y, w) : multRef(w, y);
}

// The square root's iteration and the inverse's Newton sequence, each order of the products' operands.
TEST_P(KernelPaths, SqrtAndInverseStepsEqualTheOperationsOneByOne) {
    const std::size_t n = k::splitLength(specialSlots().size() + 1001);
    const std::vector<double> a = operandParts(n, 1), c = operandParts(n, 2), z = operandParts(n, 4);
    const k::RealFactor half{true, 0.5, false}, quarter{true, 0.25, false};
    // The four bits fill the step's four flags, so the two bootstraps and the two operand orders
    // are tried in all 16 combinations.
    for (unsigned bits = 0; bits < 16; ++bits) {
        const k::SqrtStep step{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, half, quarter};
        std::vector<Slot> wantA(n), wantC(n);
        for (std::size_t i = 0; i < n; ++i) {
            wantA[i] = {a[2 * i], a[2 * i + 1]};
            wantC[i] = {c[2 * i], c[2 * i + 1]};
            sqrtStepRef(wantA[i], wantC[i], step);
        }
        std::vector<double> ar(n), ai(n), cr(n), ci(n), outA(2 * n), outC(2 * n);
        k::toSplit(a.data(), ar.data(), ai.data(), n);
        k::toSplit(c.data(), cr.data(), ci.data(), n);
        // Both pairs of arrays are updated in place by one call, so each is compared separately
        // afterwards.
        k::sqrtStep(ar.data(), ai.data(), cr.data(), ci.data(), n, step);
        k::fromSplit(ar.data(), ai.data(), outA.data(), n);
        k::fromSplit(cr.data(), ci.data(), outC.data(), n);
        expectSameBits(outA, wantA, "sqrt step " + std::to_string(bits) + ", a");
        expectSameBits(outC, wantC, "sqrt step " + std::to_string(bits) + ", c");
    }
    // The inverse's programs: an opening block, bootstraps, continuation blocks and steps, every operand order.
    const std::vector<std::vector<unsigned char>> programs = {
        {},
        {k::kInverseOpening, k::kInverseStep, k::kInverseStep | k::kEFirst},
        {k::kInverseOpening, k::kInverseStep | k::kEFirst | k::kZFirst, k::kInverseBootstrapZ, k::kInverseContinuation,
         k::kInverseStep | k::kZFirst, k::kInverseContinuation | k::kEFirst | k::kZFirst, k::kInverseBootstrapZ,
         k::kInverseContinuation | k::kZFirst, k::kInverseStep},
    };
    const k::RealFactor init{true, 0.3, false};
    for (std::size_t which = 0; which < programs.size(); ++which) {
        const std::vector<unsigned char>& program = programs[which];
        std::vector<Slot> want(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Slot x{a[2 * i], a[2 * i + 1]};
            // The same interpretation of the program as in inverseRef, here for inputs whose
            // imaginary parts are arbitrary. A change to the meaning of an operation has to be
            // made in both places.
            Slot e{}, w{}, y{z[2 * i], z[2 * i + 1]};
            const auto product = [](bool inOrder, Slot p, Slot q) { return inOrder ? multRef(p, q) : multRef(q, p); };
            for (unsigned char op : program) {
                const bool first = (op & k::kEFirst) != 0, second = (op & k::kZFirst) != 0;
                switch (op & k::kInverseOp) {
                    case k::kInverseBootstrapZ: y = realPartRef(y); break;
                    case k::kInverseOpening:
                        e = timesRef(x, init);
                        w = addRef(negateRef(e), {2.0, 0.0});
                        y = timesRef(w, init);
                        break;
                    case k::kInverseContinuation:
                        e = product(first, x, y);
                        w = addRef(negateRef(e), {2.0, 0.0});
                        y = product(second, w, y);
                        break;
                    default:
                        e = product(first, e, w);
                        w = addRef(negateRef(e), {2.0, 0.0});
                        y = product(second, y, w);
                }
            }
            want[i] = y;
        }
        std::vector<double> ar(n), ai(n), zr(n), zi(n), out(2 * n);
        k::toSplit(a.data(), ar.data(), ai.data(), n);
        k::toSplit(z.data(), zr.data(), zi.data(), n);
        // The empty program has to leave z untouched, and its data pointer may be null, so the
        // length alone tells the kernel that nothing is to be done.
        k::inverseProgram(ar.data(), ai.data(), zr.data(), zi.data(), n, program.data(), program.size(), init);
        k::fromSplit(zr.data(), zi.data(), out.data(), n);
        expectSameBits(out, want, "inverse program " + std::to_string(which));
    }
}

// A Chebyshev series on one slot, as the evaluator's calls make it, every entry computed.
Slot chebyshevSeriesRef(Slot x, const k::ChebyshevSeries& p) {
    // Holds the entries T[1] to T[2^passes]; T[0] is neither set nor read, because q - j below is
    // at least 1. Each pass fills q + 1 to 2q from the entries up to q, doubling the known range.
    std::vector<Slot> T((std::size_t{1} << p.passes) + 1);
    T[1] = x;
    Slot w = multRef(x, x);
    T[2] = subRef(addRef(w, w), {1.0, 0.0});
    // The constant 0.5 is built into the series, and the coefficient of T[1] is held apart as
    // first, so the term array is used only from index 2.
    Slot res = addRef(timesRef(x, p.first), {0.5, 0.0});
    const auto term = [&](std::size_t k) {
        // An entry past the requested terms is still computed but not added. The terms go in by
        // rising index, which fixes the roundings of the sum.
        if (k < p.terms) res = addRef(res, timesRef(T[k], p.term[k]));
    };
    term(2);
    // Counts the products that have used an order bit so far. Squares use none, so pass p uses 2^p
    // - 1 of them: five passes take 1 + 3 + 7 + 15 = 26 bits, the width of the mask 0x3FFFFFF
    // below.
    unsigned order = 0;
    for (unsigned pass = 1; pass < p.passes; ++pass) {
        const std::size_t q = std::size_t{1} << pass;
        for (std::size_t j = 1; j < q; ++j) {
            w = ((p.orders >> order++) & 1u) != 0 ? multRef(T[q], T[j]) : multRef(T[j], T[q]);
            // T[q + j] = 2 * T[q] * T[j] - T[q - j]. For x = 0.5, T[1] = 0.5 and T[2] = -0.5 give
            // T[3] = -0.5 - 0.5 = -1. The doubling is a sum of w with itself, not a product by 2.
            T[q + j] = subRef(addRef(w, w), T[q - j]);
            term(q + j);
        }
        w = squareRef(T[q]);
        T[2 * q] = subRef(addRef(w, w), {1.0, 0.0});
        term(2 * q);
    }
    return res;
}

// Series of every depth, the sigmoid's among them, with fewer terms than entries (the entries later passes read
// are still made), each order of the products, factors scaled, copied, negated or zero.
std::vector<k::ChebyshevSeries> chebyshevSeriesCases() {
    // Taken in rotation below, starting at a place that depends on the number of passes: with five
    // passes, term 2 gets entry (2 + 5) % 5 = 2, the zero factor.
    const k::RealFactor factors[] = {{true, -0.0321248262, false},
                                     {false, 1.0, false},
                                     {true, 0.0, false},
                                     {false, 1.0, true},
                                     {true, 0.1087283054, true}};
    const struct {
        unsigned passes;
        std::size_t terms;
        std::uint32_t orders;
    } shapes[] = {{5, 32, 0x2AAAAAA}, {5, 32, 0}, {5, 32, 0x3FFFFFF}, {5, 16, 0x1234567}, {4, 13, 0x6F}, {2, 3, 1}};
    std::vector<k::ChebyshevSeries> cases;
    for (const auto& shape : shapes) {
        k::ChebyshevSeries p{shape.passes, shape.terms, {true, 0.619056125, false}, {}, shape.orders};
        // Entries 0 and 1 of the term array stay at their defaults, as the formula does not read
        // them.
        for (std::size_t k = 2; k < shape.terms; ++k) p.term[k] = factors[(k + shape.passes) % 5];
        cases.push_back(p);
    }
    return cases;
}

TEST_P(KernelPaths, ChebyshevSeriesEqualsTheOperationsOneByOne) {
    const std::size_t n = k::splitLength(specialSlots().size() + 1001);
    const std::vector<double> x = operandParts(n, 4);
    const std::vector<k::ChebyshevSeries> cases = chebyshevSeriesCases();
    for (std::size_t which = 0; which < cases.size(); ++which) {
        std::vector<double> re(n), im(n), rr(n, 7.0), ri(n, 7.0), out(2 * n);
        k::toSplit(x.data(), re.data(), im.data(), n);
        // The results go to arrays apart from the inputs, filled with 7.0 so that a lane left
        // unwritten shows up.
        k::chebyshevSeries(re.data(), im.data(), rr.data(), ri.data(), n, cases[which]);
        k::fromSplit(rr.data(), ri.data(), out.data(), n);
        expectSameBits(out, reference(x, [&](Slot v) { return chebyshevSeriesRef(v, cases[which]); }),
                       "Chebyshev series " + std::to_string(which));
    }
}

// Both inverse roots' Newton steps, every order of their products' operands, with and without the bootstrap.
TEST_P(KernelPaths, RootStepEqualsTheOperationsOneByOne) {
    const std::size_t n = k::splitLength(specialSlots().size() + 1001);
    const std::vector<double> s = operandParts(n, 1), y = operandParts(n, 2);
    const auto product = [](bool inOrder, Slot a, Slot b) { return inOrder ? multRef(a, b) : multRef(b, a); };
    for (unsigned bits = 0; bits < 32; ++bits) {
        const bool eighth = (bits & 16) != 0;
        // Here the factor is the one that belongs to each root, 9/8 or 3/2, and both operands have
        // arbitrary imaginary parts.
        const k::RootStep step{
            eighth, (bits & 8) != 0, static_cast<unsigned char>(bits & 7), {true, eighth ? 1.125 : 1.5, false}};
        std::vector<Slot> want(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Slot si{s[2 * i], s[2 * i + 1]};
            Slot yi{y[2 * i], y[2 * i + 1]};
            if (step.bootstrap) yi = realPartRef(yi);
            Slot e;
            // The same arithmetic as rootStepRef, written out in place; the two have to be kept in
            // step when an order bit changes its meaning.
            if (eighth) {
                Slot u = squareRef(squareRef(yi));
                e = product(bits & 1, si, u);
                u = product(bits & 2, u, yi);
                e = product(bits & 4, e, u);
            } else {
                e = product(bits & 1, si, yi);
                e = product(bits & 2, e, multRef(yi, yi));
            }
            want[i] = addRef(e, timesRef(yi, step.factor));
        }
        std::vector<double> sr(n), si(n), yr(n), yi(n), out(2 * n);
        k::toSplit(s.data(), sr.data(), si.data(), n);
        k::toSplit(y.data(), yr.data(), yi.data(), n);
        k::rootStep(sr.data(), si.data(), yr.data(), yi.data(), n, step);
        k::fromSplit(yr.data(), yi.data(), out.data(), n);
        expectSameBits(out, want, "root step " + std::to_string(bits));
    }
}

// The logarithm's expansion, against its operations one slot at a time, for a few orders of its products.
Slot logSeriesRef(Slot e, const k::LogSeries& p) {
    // Each call of product takes the next bit of orders, so the sequence of calls is part of the
    // format: reordering two of them gives each the other's bit. The expansion makes 12 such
    // calls, while the squares take no bit.
    unsigned order = 0;
    const auto product = [&](Slot a, Slot b) {
        return ((p.orders >> order++) & 1u) != 0 ? multRef(a, b) : multRef(b, a);
    };
    const auto twice = [&](Slot x) { return timesRef(x, p.two); };
    Slot T[8];
    // Maps the input onto the Chebyshev range. With the offset 0.5625 and scale 16/7 used below, 1
    // goes to 0.4375 * 16/7 = 1 and 0.125 goes to -1.
    T[1] = timesRef(subRef(e, {p.offset, 0.0}), p.scale);
    // Odd entries come from the two neighbouring halves, even ones from a square: T[7] = 2 * T[4]
    // * T[3] - T[1] and T[6] = 2 * T[3]^2 - 1. Each half is smaller than k, so it is ready when
    // needed.
    for (int k = 2; k < 8; ++k)
        T[k] = k % 2 == 1 ? subRef(twice(product(T[(k + 1) / 2], T[(k - 1) / 2])), T[1])
                          : subRef(twice(squareRef(T[k / 2])), {1.0, 0.0});
    // g0 is T8 and g1 is T16. The 32 coefficients are grouped in blocks of eight: the first stands
    // alone, the second is multiplied by g0, the third by g1 and the fourth by both.
    const Slot g0 = subRef(twice(squareRef(T[4])), {1.0, 0.0});
    const Slot g1 = subRef(twice(squareRef(g0)), {1.0, 0.0});
    Slot res{};
    for (int j = 0; j < 3; ++j) {
        Slot acc = timesRef(T[7], p.coef[8 * j + 7]);
        // The sum runs from T[7] down to T[1] and the block's constant is added last. That is why
        // the entries of coef at multiples of 8 are not read; those values come from constants.
        for (int k = 6; k >= 1; --k) acc = addRef(acc, timesRef(T[k], p.coef[8 * j + k]));
        if (j == 0) {
            res = addRef(acc, {p.constants[0], 0.0});
            continue;
        }
        res = addRef(res, product(addRef(acc, {p.constants[j], 0.0}), j == 1 ? g0 : g1));
    }
    // The fourth block pushes its coefficients into the low entries instead of using T[7], T[6]
    // and T[5]. Here coef[31] * T7 is expanded as u * (4 * T2 * T4 - 2 * T4 - 1) with u = coef[31]
    // * T1; where all T are 1 the bracket is 4 - 2 - 1 = 1.
    Slot u = timesRef(T[1], p.coef[31]);
    Slot tmp = product(product(u, T[2]), T[4]);
    Slot acc = subRef(subRef(timesRef(tmp, p.four), twice(product(u, T[4]))), u);
    // coef[30] * T6, written as 2 * u * T4 - u with u = coef[30] * T2. The variable u is reused,
    // so the lines for coef[31] must be finished before this one.
    u = timesRef(T[2], p.coef[30]);
    acc = subRef(addRef(acc, twice(product(u, T[4]))), u);
    // coef[29] * T5 = 2 * coef[29] * T2 * T3 - coef[29] * T1. The doubled coefficient is a
    // parameter of its own, so that doubling costs no separate product.
    acc = addRef(acc, product(timesRef(T[2], p.coef29Twice), T[3]));
    acc = subRef(acc, timesRef(T[1], p.coef[29]));
    for (int k = 4; k >= 1; --k) acc = addRef(acc, timesRef(T[k], p.coef[24 + k]));
    acc = addRef(acc, {p.constants[3], 0.0});
    acc = product(acc, g0);
    return addRef(res, product(acc, g1));
}

// The sort's exchange against its products, differences and sums one kernel at a time, with either operand of
// the comparison's product first (where two NaNs meet, the first one's payload stays).
TEST_P(KernelPaths, ExchangeEqualsTheOperationsOneByOne) {
    for (std::size_t n : lengths()) {
        const std::vector<double> x = operandParts(n, 1), r = operandParts(n, 2), m = operandParts(n, 3),
                                  c = operandParts(n, 4);
        for (bool cFirst : {true, false}) {
            std::vector<double> a(2 * n), e(2 * n), larger(2 * n), smaller(2 * n);
            // The reference is put together from the single kernels on the same active path, so it
            // depends on the binary tests above holding. With m = 1, x = 3, r = 5 and c = 0,
            // larger is 0 * (3 - 5) + 5 = 5 and smaller is 3 + 5 - 5 = 3; c = 1 would select x
            // instead.
            k::mult(x.data(), m.data(), a.data(), n);
            k::mult(r.data(), m.data(), e.data(), n);
            // Until the product and the sum below are done, larger holds only the difference of
            // the two masked operands.
            k::sub(a.data(), e.data(), larger.data(), n);
            if (cFirst)
                k::mult(c.data(), larger.data(), larger.data(), n);
            else
                k::mult(larger.data(), c.data(), larger.data(), n);
            k::add(larger.data(), e.data(), larger.data(), n);
            k::add(a.data(), e.data(), smaller.data(), n);
            // Has to come last, since it subtracts the finished larger from the sum. The smaller
            // result therefore carries the rounding of the larger one.
            k::sub(smaller.data(), larger.data(), smaller.data(), n);
            std::vector<double> gotLarger(2 * n, 7.0), gotSmaller(2 * n, 7.0);
            k::exchange(x.data(), r.data(), m.data(), c.data(), gotLarger.data(), gotSmaller.data(), n, cFirst);
            const std::string what =
                std::string(cFirst ? "comparison first" : "difference first") + ", n = " + std::to_string(n);
            for (std::size_t i = 0; i < 2 * n; ++i) {
                EXPECT_TRUE(sameBits(gotLarger[i], larger[i])) << what << ", part " << i;
                EXPECT_TRUE(sameBits(gotSmaller[i], smaller[i])) << what << ", part " << i;
            }
        }
    }
}

TEST_P(KernelPaths, LogSeriesEqualsTheOperationsOneByOne) {
    const std::size_t n = k::splitLength(specialSlots().size() + 1001);
    const std::vector<double> e = operandParts(n, 3);
    k::LogSeries p{};
    p.offset = 0.5625;
    p.scale = {true, 2.2857142857142856, false};
    p.two = {true, 2.0, false};
    p.four = {true, 4.0, false};
    // The pattern mixes the ways a factor is applied: index 4 is a plain copy, index 9 a negated
    // copy, index 3 a negated product and index 1 a plain product.
    for (std::size_t i = 0; i < 32; ++i) p.coef[i] = {i % 5 != 4, 0.37 - 0.05 * i, i % 3 == 0};
    p.coef29Twice = {true, 2 * (0.37 - 0.05 * 29), true};
    for (std::size_t j = 0; j < 4; ++j) p.constants[j] = 0.1 * j - 0.2;
    // Twelve bits each, one for every ordered product: all reversed, all in order, and two
    // mixtures.
    for (unsigned orders : {0u, 0xFFFu, 0xA5Cu, 0x3A1u}) {
        p.orders = orders;
        std::vector<double> re(n), im(n), rr(n, 7.0), ri(n, 7.0), out(2 * n);
        k::toSplit(e.data(), re.data(), im.data(), n);
        k::logSeries(re.data(), im.data(), rr.data(), ri.data(), n, p);
        k::fromSplit(rr.data(), ri.data(), out.data(), n);
        expectSameBits(out, reference(e, [&](Slot x) { return logSeriesRef(x, p); }),
                       "log series, orders " + std::to_string(orders));
    }
}

// A degree 8 polynomial whose pairs even[k] + odd[k] * v are weighted by v^(2k), with top as the
// coefficient of v^8. Unlike the logarithm, each product has a fixed bit of orders: 1, 2 and 4.
Slot reluSeriesRef(Slot v, const k::ReluSeries& p) {
    const auto product = [&](unsigned bit, Slot a, Slot b) {
        return (p.orders & bit) != 0 ? multRef(a, b) : multRef(b, a);
    };
    const Slot x2 = squareRef(v), x4 = squareRef(x2);
    Slot res = timesRef(x4, p.top);
    res = addRef(res, product(1, addRef(timesRef(v, p.odd[3]), {p.even[3], 0.0}), x2));
    res = addRef(res, addRef(timesRef(v, p.odd[2]), {p.even[2], 0.0}));
    // Multiplies all that has been gathered so far by v^4, so the pairs 2 and 3 and the top term
    // must be in before this line and the pairs 0 and 1 only after it.
    res = product(2, res, x4);
    res = addRef(res, product(4, addRef(timesRef(v, p.odd[1]), {p.even[1], 0.0}), x2));
    return addRef(res, addRef(timesRef(v, p.odd[0]), {p.even[0], 0.0}));
}

TEST_P(KernelPaths, ReluSeriesEqualsTheOperationsOneByOne) {
    const std::size_t n = k::splitLength(specialSlots().size() + 1001);
    const std::vector<double> x = operandParts(n, 2);
    // The four odd factors cover a product, a negated copy, a zero factor and a negated product,
    // and one even constant is -0, so the signs of zeros count in the result.
    const k::ReluSeries base{{{true, 0.5, false}, {false, 1.0, true}, {true, 0.0, false}, {true, -5.1, true}},
                             {true, -3.1, false},
                             {0.017, 1.9, -0.0, 6.8},
                             0};
    for (unsigned orders = 0; orders < 8; ++orders) {
        k::ReluSeries p = base;
        p.orders = orders;
        const auto want = reference(x, [&](Slot v) { return reluSeriesRef(v, p); });
        std::vector<double> re(n), im(n), rr(n, 7.0), ri(n, 7.0), out(2 * n);
        k::toSplit(x.data(), re.data(), im.data(), n);
        k::reluSeries(re.data(), im.data(), rr.data(), ri.data(), n, p);
        k::fromSplit(rr.data(), ri.data(), out.data(), n);
        expectSameBits(out, want, "relu, orders " + std::to_string(orders));
    }
}

// The interleaved passes' operands: complex ones, real ones that reach every special case (the groups the real form
// keeps and those it hands back), and the two mixed group by group.
std::vector<std::vector<double>> interleavedOperands(std::size_t n, int which) {
    std::mt19937_64 rng(61 + static_cast<std::uint64_t>(which));
    const std::vector<double> complex = operandParts(n, which), real = realHostileParts(n, rng);
    std::vector<double> mixed = complex;
    // Works in doubles: a group of kSplitLanes slots takes 2 * kSplitLanes of them, and the stride
    // is twice that. The groups thus alternate between real and complex, starting with a real one,
    // and std::min keeps a short last group inside the array.
    for (std::size_t i = 0; i < 2 * n; i += 4 * k::kSplitLanes)
        std::copy(real.begin() + i, real.begin() + std::min(2 * n, i + 2 * k::kSplitLanes), mixed.begin() + i);
    return {complex, real, mixed};
}

// The interleaved pass against the formulas on every slot of those operands, into another array and in place, with
// and without the real form, at lengths that leave a short last group.
TEST_P(KernelPaths, InterleavedReluEqualsTheOperationsOneByOne) {
    const std::size_t n = specialSlots().size() + 1001;
    std::vector<k::ReluSeries> series;
    for (unsigned orders = 0; orders < 8; ++orders)
        series.push_back({{{true, 0.5, false}, {false, 1.0, true}, {true, 0.0, false}, {true, -5.1, true}},
                          {true, -3.1, false},
                          {0.017, 1.9, -0.0, 6.8},
                          orders});
    // The coefficients with only odd[0] non-zero among the odd ones; at v = 1 they add up to about
    // 0.983. This entry must stay the last, because the checks after the loops take series.back().
    series.push_back({{{true, 0.5, false}, {true, 0.0, false}, {true, 0.0, false}, {true, 0.0, false}},
                      {true, -3.11779341, false},
                      {0.0173448638, 1.90490472, -5.18168132, 6.85988028},
                      5});
    for (const std::vector<double>& x : interleavedOperands(n, 2))
        for (const k::ReluSeries& p : series)
            for (bool useReal : {false, true})
                for (std::size_t length : {n, n - 1, std::size_t{3}}) {
                    // A prefix of the full operand. The lengths n and n - 1 differ in parity, and
                    // 3 is a very short input.
                    const std::vector<double> in(x.begin(), x.begin() + 2 * length);
                    const auto want = reference(in, [&](Slot v) { return reluSeriesRef(v, p); });
                    const std::string what = "interleaved relu, orders " + std::to_string(p.orders) +
                                             (useReal ? ", real form" : "") + ", n = " + std::to_string(length);
                    std::vector<double> out(2 * length, 7.0), inPlace = in;
                    // The return value counts the groups that went through the complex pass: the
                    // checks below expect 0 for an all-real input and 1 when a single group is
                    // disqualified.
                    const std::size_t taken = k::reluSeriesInterleaved(in.data(), out.data(), length, p, useReal);
                    expectSameBits(out, want, what);
                    k::reluSeriesInterleaved(inPlace.data(), inPlace.data(), length, p, useReal);
                    expectSameBits(inPlace, want, what + " in place");
                    if (!useReal) {
                        // With the real form switched off, no group may be reported as having
                        // taken it.
                        EXPECT_GT(taken, 0u) << what;
                    }
                }
    // Moderate real values all take the real form; one imaginary part -0 hands its group back.
    std::vector<double> plain(2 * 13, 0.0);
    // Thirteen values from about -0.6 to 0.6, small enough that no power overflows, so no group
    // has a reason to be handed back.
    for (std::size_t i = 0; i < 13; ++i) plain[2 * i] = 0.1 * static_cast<double>(i) - 0.6;
    std::vector<double> out(plain.size());
    EXPECT_EQ(k::reluSeriesInterleaved(plain.data(), out.data(), 13, series.back(), true), 0u);
    // The imaginary part of slot 6. Its value is still zero, but the sign bit alone makes its
    // group unfit for the real form.
    plain[2 * 6 + 1] = -0.0;
    EXPECT_EQ(k::reluSeriesInterleaved(plain.data(), out.data(), 13, series.back(), true), 1u);
    expectSameBits(out, reference(plain, [&](Slot v) { return reluSeriesRef(v, series.back()); }), "one -0");
}

// sinc's start and steps on one slot, as the evaluator's calls make them: s, and c.
Slot sincStepsRef(Slot v, const k::SincSteps& p, Slot& c) {
    const auto product = [](bool inOrder, Slot a, Slot b) { return inOrder ? multRef(a, b) : multRef(b, a); };
    // With t = v^2 the first lines are short Taylor sums: s approximates sin(v) / v and c
    // approximates cos(v). In the last step of each, 1 is added after the product with t.
    const Slot t = multRef(v, v);
    Slot s = addRef(timesRef(t, p.sinFactor), {p.sinShift, 0.0});
    s = addRef(product(p.taylorOrders & 1, s, t), {1.0, 0.0});
    c = addRef(timesRef(t, p.cosFactor), {p.cosShift, 0.0});
    c = addRef(product(p.taylorOrders & 2, c, t), {1.0, 0.0});
    for (std::size_t k = 0; k < k::kSincSteps; ++k) {
        if ((p.steps[k] & k::kSincRefresh) != 0) {
            // The refresh packs s and i * c into one value and separates them again through its
            // conjugate. For s = 0.5 and c = 0.25, u is (0.5, 0.25) and its conjugate (0.5,
            // -0.25); half their sum is 0.5, and i times half their difference is 0.25. For finite
            // values both come out with a zero imaginary part.
            const Slot u = addRef(iMultRef(c), s);
            c = conjugateRef(u);
            // c holds the conjugate of u at this point and is needed by the next line as well, so
            // s has to be computed before c is overwritten.
            s = timesRef(addRef(c, u), p.half);
            c = timesRef(iMultRef(subRef(c, u)), p.half);
        }
        // Doubles the angle: sin(2v) / (2v) is sin(v) / v times cos(v), and cos(2v) is 2 *
        // cos(v)^2 - 1. The product must use c before it is doubled, so these two lines cannot be
        // exchanged.
        s = product((p.steps[k] & k::kSincInOrder) != 0, s, c);
        c = addRef(timesRef(squareRef(c), p.two), {-1.0, 0.0});
    }
    return s;
}

// sinc's start and double-angle steps, with the refresh at no step, at some and at every step, each product order.
TEST_P(KernelPaths, SincStepsEqualTheOperationsOneByOne) {
    const std::size_t n = k::splitLength(specialSlots().size() + 1001);
    const std::vector<double> x = operandParts(n, 3);
    const k::RealFactor half{true, 0.5, false}, two{true, 2.0, false};
    for (unsigned pattern = 0; pattern < 4; ++pattern) {
        k::SincSteps p{{true, 0.0083, false},
                       {true, 0.0416, true},
                       half,
                       two,
                       -0.16,
                       -0.5,
                       static_cast<unsigned char>(pattern),
                       {}};
        // Pattern 0 refreshes at no step, 1 at the even ones, 2 at the odd ones and 3 at all. The
        // test for 0 comes before pattern - 1, which would wrap around for an unsigned 0. The
        // second bit varies the product order independently, with a period of three steps.
        for (std::size_t s = 0; s < k::kSincSteps; ++s)
            p.steps[s] = static_cast<unsigned char>((pattern == 3 || (pattern != 0 && s % 2 == pattern - 1) ? 1 : 0) |
                                                    ((s + pattern) % 3 == 0 ? 2 : 0));
        std::vector<Slot> want(2 * n);
        // The first n expected slots are the values of s and the next n those of c, which the
        // formula writes through its reference argument.
        for (std::size_t i = 0; i < n; ++i) want[i] = sincStepsRef({x[2 * i], x[2 * i + 1]}, p, want[n + i]);
        std::vector<double> sr(n), si(n), cr(n, 7.0), ci(n, 7.0), out(4 * n);
        k::toSplit(x.data(), sr.data(), si.data(), n);
        k::sincSteps(sr.data(), si.data(), cr.data(), ci.data(), n, p);
        // Both results are interleaved into one array, c starting 2n doubles in, to match the
        // layout of want.
        k::fromSplit(sr.data(), si.data(), &out[0], n);
        k::fromSplit(cr.data(), ci.data(), &out[2 * n], n);
        expectSameBits(out, want, "sinc steps, pattern " + std::to_string(pattern));
    }
}

// The same for sinc's interleaved pass, s and c, and s alone.
TEST_P(KernelPaths, InterleavedSincStepsEqualTheOperationsOneByOne) {
    const std::size_t n = specialSlots().size() + 1001;
    const k::RealFactor half{true, 0.5, false}, two{true, 2.0, false};
    for (const std::vector<double>& x : interleavedOperands(n, 3))
        for (unsigned pattern = 0; pattern < 4; ++pattern) {
            k::SincSteps p{{true, 0.0083, false},
                           {true, 0.0416, true},
                           half,
                           two,
                           -0.16,
                           -0.5,
                           static_cast<unsigned char>(pattern),
                           {}};
            for (std::size_t s = 0; s < k::kSincSteps; ++s)
                p.steps[s] =
                    static_cast<unsigned char>((pattern == 3 || (pattern != 0 && s % 2 == pattern - 1) ? 1 : 0) |
                                               ((s + pattern) % 3 == 0 ? 2 : 0));
            for (bool useReal : {false, true})
                for (std::size_t length : {n, n - 1, std::size_t{3}}) {
                    // Two results per slot, s in the first half and c in the second, as in the
                    // array handed to the pass.
                    std::vector<Slot> want(2 * length);
                    for (std::size_t i = 0; i < length; ++i)
                        want[i] = sincStepsRef({x[2 * i], x[2 * i + 1]}, p, want[length + i]);
                    const std::string what = "interleaved sinc, pattern " + std::to_string(pattern) +
                                             (useReal ? ", real form" : "") + ", n = " + std::to_string(length);
                    std::vector<double> out(4 * length, 7.0);
                    // The pass reads its input from the array that receives s, so the input is
                    // copied there first. The second half starts as 7.0 and is output only.
                    std::copy(x.begin(), x.begin() + 2 * length, out.begin());
                    const std::size_t taken = k::sincStepsInterleaved(&out[0], &out[2 * length], length, p, useReal);
                    expectSameBits(out, want, what);
                    if (!useReal) {
                        EXPECT_GT(taken, 0u) << what;
                    }
                    std::vector<double> alone(x.begin(), x.begin() + 2 * length);
                    // A null pointer for c asks for s alone, and s must have the same bits as when
                    // both are wanted.
                    k::sincStepsInterleaved(alone.data(), nullptr, length, p, useReal);
                    expectSameBits(alone, std::vector<Slot>(want.begin(), want.begin() + length), what + ", s alone");
                }
        }
}

// The real forms of the other passes against the complex formulas, on real parts that reach every special case and
// imaginary parts +0 where the pass takes them so, zeros of either sign where it takes them as they come (the
// square root's a and c): wherever every result of a slot is finite, the
// same bits, each imaginary part a zero; a slot whose results are not all finite is not finite in the complex
// formulas either. One real form a case: its results as slots, and the formulas' beside them.
struct RealForm {
    // The name goes into the failure messages only.
    std::string name;
    // Draws its own operands from rng and fills got and want with equally many results of n slots
    // each. A pass with two outputs, such as the square root's a and c, returns two vectors.
    std::function<void(std::size_t n, std::mt19937_64& rng, std::vector<std::vector<Slot>>& got,
                       std::vector<std::vector<Slot>>& want)>
        run;
};

// Some imaginary parts of the slots turned into -0.
std::vector<double> signedZeros(std::vector<double> parts, std::mt19937_64& rng) {
    // Starts at the first imaginary part and steps over the real ones. It takes its argument by
    // value, so the caller's array is not changed.
    for (std::size_t i = 1; i < parts.size(); i += 2)
        if (rng() % 3 == 0) parts[i] = -0.0;
    return parts;
}

std::vector<Slot> slotsOf(const std::vector<double>& re, const std::vector<double>& im) {
    std::vector<Slot> v(re.size());
    for (std::size_t i = 0; i < re.size(); ++i) v[i] = {re[i], im[i]};
    return v;
}

std::vector<RealForm> realForms() {
    std::vector<RealForm> forms;
    const k::RealFactor factors[] = {{true, 0.5, false}, {true, 0.25, false},  {false, 1.0, true}, {true, -0.0, false},
                                     {true, 0.0, false}, {true, 5e-324, true}, {true, -3.1, false}};
    // Relu: the library's constants, then constants that are copied, negated, zero or subnormal.
    const k::ReluSeries relus[] = {
        {{{true, 0.5, false}, {true, 0.0, false}, {true, 0.0, false}, {true, 0.0, false}},
         {true, -3.11779341, false},
         {0.0173448638, 1.90490472, -5.18168132, 6.85988028},
         5},
        {{{false, 1.0, true}, {true, -0.0, false}, {true, 5e-324, true}, {true, -5.1, true}},
         {false, 1.0, true},
         {-0.0, 0.0, 1e-300, -6.8},
         2},
    };
    for (std::size_t which = 0; which < 2; ++which) {
        // The series is captured by value because the array it comes from is local to realForms,
        // while the function runs later in the test.
        forms.push_back({"relu " + std::to_string(which),
                         [p = relus[which]](std::size_t n, std::mt19937_64& rng, auto& got, auto& want) {
                             const std::vector<double> x = realHostileParts(n, rng);
                             std::vector<double> xr(n), xi(n), rr(n), ri(n);
                             k::toSplit(x.data(), xr.data(), xi.data(), n);
                             // The kernel sees the real parts only, yet writes both output arrays,
                             // since the sign of the zero imaginary part depends on the values.
                             k::reluSeriesReal(xr.data(), rr.data(), ri.data(), n, p);
                             got = {slotsOf(rr, ri)};
                             want = {reference(x, [&](Slot v) { return reluSeriesRef(v, p); })};
                         }});
    }
    // Wilkes' steps, several in a row: every bootstrap and order, each factor.
    forms.push_back({"sqrt steps", [factors](std::size_t n, std::mt19937_64& rng, auto& got, auto& want) {
                         // The two factors of a step come from places three apart in the list of
                         // seven, so they never coincide within one step.
                         std::vector<k::SqrtStep> steps;
                         for (unsigned bits = 0; bits < 16; ++bits)
                             steps.push_back({(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0,
                                              factors[bits % 7], factors[(bits + 3) % 7]});
                         // The start is at most 11 and the count at most 4, so the last step used
                         // has index 14 at most and stays inside the 16 that were built.
                         const std::size_t from = rng() % 12, count = 1 + rng() % 4;
                         const std::vector<double> a = signedZeros(realHostileParts(n, rng), rng);
                         const std::vector<double> c = signedZeros(realHostileParts(n, rng), rng);
                         std::vector<double> ar(n), ai(n), cr(n), ci(n);
                         k::toSplit(a.data(), ar.data(), ai.data(), n);
                         k::toSplit(c.data(), cr.data(), ci.data(), n);
                         k::sqrtStepsReal(ar.data(), ai.data(), cr.data(), ci.data(), n, &steps[from], count);
                         got = {slotsOf(ar, ai), slotsOf(cr, ci)};
                         want.assign(2, std::vector<Slot>(n));
                         for (std::size_t i = 0; i < n; ++i) {
                             Slot x{a[2 * i], a[2 * i + 1]}, y{c[2 * i], c[2 * i + 1]};
                             // Uses the same window of steps as the kernel call and lets both
                             // values run through it together, since each step changes x and y.
                             for (std::size_t s = from; s < from + count; ++s) sqrtStepRef(x, y, steps[s]);
                             want[0][i] = x;
                             want[1][i] = y;
                         }
                     }});
    // The Chebyshev series of every shape.
    for (const k::ChebyshevSeries& p : chebyshevSeriesCases()) {
        forms.push_back({"Chebyshev series of " + std::to_string(p.terms) + " terms",
                         [p](std::size_t n, std::mt19937_64& rng, auto& got, auto& want) {
                             const std::vector<double> x = realHostileParts(n, rng);
                             std::vector<double> xr(n), xi(n), rr(n), ri(n);
                             k::toSplit(x.data(), xr.data(), xi.data(), n);
                             k::chebyshevSeriesReal(xr.data(), rr.data(), ri.data(), n, p);
                             got = {slotsOf(rr, ri)};
                             want = {reference(x, [&](Slot v) { return chebyshevSeriesRef(v, p); })};
                         }});
    }
    // The sign's steps on zeros of either sign: its own sequence, and others with and without the real form.
    for (const std::vector<k::SignStep>& steps : realFormSequences()) {
        forms.push_back({"sign steps on zeros, " + std::to_string(steps.size()) + " of them",
                         [steps](std::size_t n, std::mt19937_64& rng, auto& got, auto& want) {
                             // Unlike the guarded real form, signStepZero gets and returns the
                             // imaginary parts, so zeros of either sign may come in.
                             const std::vector<double> a = signedZeros(realHostileParts(n, rng), rng);
                             std::vector<double> re(n), im(n);
                             k::toSplit(a.data(), re.data(), im.data(), n);
                             for (const k::SignStep& step : steps) k::signStepZero(re.data(), im.data(), n, step);
                             got = {slotsOf(re, im)};
                             want = {reference(a, [&](Slot x) {
                                 for (const k::SignStep& step : steps) x = signStepRef(x, step);
                                 return x;
                             })};
                         }});
    }
    // Both inverse roots' steps with every imaginary part +0, several in a row, each factor with a clear sign bit.
    forms.push_back({"inverse roots' steps on +0", [](std::size_t n, std::mt19937_64& rng, auto& got, auto& want) {
                         const k::RealFactor factors[] = {{true, 1.5, false},
                                                          {true, 1.125, false},
                                                          {false, 1.0, false},
                                                          {true, 0.0, false},
                                                          {true, 5e-324, false}};
                         // Drawn once for the whole run: all steps of a sequence share the root
                         // and the factor, and only the bootstrap and the operand orders vary
                         // between them.
                         const bool eighth = rng() % 2 != 0;
                         const k::RealFactor factor = factors[rng() % 5];
                         EXPECT_TRUE(k::plusZeroFactor(factor));
                         std::vector<k::RootStep> steps;
                         for (std::size_t i = 0, count = 1 + rng() % 4; i < count; ++i)
                             steps.push_back({eighth, rng() % 3 == 0, static_cast<unsigned char>(rng() % 8), factor});
                         const std::vector<double> s = realHostileParts(n, rng), y = realHostileParts(n, rng);
                         std::vector<double> sr(n), si(n), yr(n), yi(n);
                         k::toSplit(s.data(), sr.data(), si.data(), n);
                         k::toSplit(y.data(), yr.data(), yi.data(), n);
                         k::rootStepsPlusZero(sr.data(), yr.data(), n, steps.data(), steps.size());
                         // yi is not passed to the kernel, so it still holds the zeros that
                         // toSplit took from y. Comparing it with the formulas shows that their
                         // imaginary part is +0 after every sequence.
                         got = {slotsOf(yr, yi)};  // yi: the +0 that the kernel leaves out
                         want.assign(1, std::vector<Slot>(n));
                         for (std::size_t i = 0; i < n; ++i) {
                             Slot v{y[2 * i], 0.0};
                             for (const k::RootStep& step : steps) v = rootStepRef({s[2 * i], 0.0}, v, step);
                             want[0][i] = v;
                         }
                     }});
    // The logarithm's expansion with the library's constants (those of the natural logarithm), every order.
    forms.push_back({"log series", [](std::size_t n, std::mt19937_64& rng, auto& got, auto& want) {
                         const double coef[] = {
                             -0.78082780989,    0.95518286632,    -0.22808995415,    0.072613801481,
                             -0.02599008473,    0.0098854881722,  -0.0038322169284,  0.0013320451263,
                             -0.00067670146202, 0.00057454951269, -0.00024694765055, 0.00010719062667,
                             -4.6866237587e-05, 2.0526763511e-05, -8.8063178062e-06, 3.2676337823e-06,
                             -9.1585420985e-07, 8.2333188876e-07, -3.7134848934e-07, 1.6796501089e-07,
                             -7.6091284922e-08, 3.4357080504e-08, -1.5112794325e-08, 5.706379846e-09,
                             -3.3053920258e-09, 3.0309707979e-09, -1.3918880996e-09, 6.4013718168e-10,
                             -2.9480166942e-10, 1.3594371572e-10, -6.2760133073e-11, 3.6922291193e-11};
                         k::LogSeries p{};
                         p.offset = 0.5625;
                         p.scale = {true, 2.2857142857142856, false};
                         p.two = {true, 2.0, false};
                         p.four = {true, 4.0, false};
                         // The whole expansion is scaled by -8, so each place a coefficient
                         // appears has to carry the same factor: -8 for coef and for constants,
                         // and -16 for the doubled coef[29].
                         for (std::size_t i = 0; i < 32; ++i) p.coef[i] = {true, -8.0 * coef[i], false};
                         // This and the next line replace two coefficients by a negated copy and a
                         // zero factor, two ways of applying a factor that the other entries do
                         // not reach.
                         p.coef[1] = {false, 1.0, true};
                         p.coef[9] = {true, 0.0, false};
                         p.coef29Twice = {true, -16.0 * coef[29], false};
                         // The entries 0, 8, 16 and 24 are the constant terms of the four blocks
                         // and go here instead of into a product.
                         for (std::size_t j = 0; j < 4; ++j) p.constants[j] = -8.0 * coef[8 * j];
                         p.orders = static_cast<unsigned>(rng() & 0xFFF);
                         const std::vector<double> e = realHostileParts(n, rng);
                         std::vector<double> er(n), ei(n), rr(n), ri(n);
                         k::toSplit(e.data(), er.data(), ei.data(), n);
                         k::logSeriesReal(er.data(), rr.data(), ri.data(), n, p);
                         got = {slotsOf(rr, ri)};
                         want = {reference(e, [&](Slot x) { return logSeriesRef(x, p); })};
                     }});
    // sinc's steps with the refresh at none, some or every step, each product order.
    forms.push_back({"sinc steps", [factors](std::size_t n, std::mt19937_64& rng, auto& got, auto& want) {
                         const unsigned pattern = static_cast<unsigned>(rng() % 64);
                         k::SincSteps p{{true, 0.008333333333333333, false},
                                        {true, 0.041666666666666664, false},
                                        factors[pattern % 7],
                                        {true, 2.0, false},
                                        -0.16666666666666666,
                                        -0.5,
                                        static_cast<unsigned char>(rng() % 4),
                                        {}};
                         // Bit s of pattern sets the refresh for step s, and a separate random bit
                         // sets the order of its product.
                         for (std::size_t s = 0; s < k::kSincSteps; ++s)
                             p.steps[s] = static_cast<unsigned char>(((pattern >> s) & 1) | (rng() % 2) * 2);
                         std::vector<double> x = realHostileParts(n, rng);
                         for (std::size_t i = 0; i < 2 * n; i += 2) x[i] *= 0.05;  // pi z / 64 for |z| <= 1
                         std::vector<double> sr(n), si(n), cr(n), ci(n);
                         k::toSplit(x.data(), sr.data(), si.data(), n);
                         k::sincStepsReal(sr.data(), si.data(), cr.data(), ci.data(), n, p);
                         got = {slotsOf(sr, si), slotsOf(cr, ci)};
                         want.assign(2, std::vector<Slot>(n));
                         for (std::size_t i = 0; i < n; ++i)
                             want[0][i] = sincStepsRef({x[2 * i], x[2 * i + 1]}, p, want[1][i]);
                     }});
    return forms;
}

TEST_P(KernelPaths, RealFormsEqualTheComplexOnesWhereverTheyEndFinite) {
    const std::size_t n = k::kSplitLanes * 2;
    // One fixed seed serves every form in turn, so runs repeat exactly, but inserting a form
    // changes the draws of all that follow it.
    std::mt19937_64 rng(53);
    std::size_t zeros = 0, negativeZeros = 0;  // results whose signs of zeros come from the bit operations
    for (const RealForm& form : realForms()) {
        std::size_t compared = 0, notFinite = 0;
        for (int draw = 0; draw < 300; ++draw) {
            std::vector<std::vector<Slot>> got, want;
            form.run(n, rng, got, want);
            ASSERT_EQ(got.size(), want.size()) << form.name;
            for (std::size_t i = 0; i < n; ++i) {
                // A slot is compared only if every one of its results is finite. If one of the two
                // outputs of a pass is not, neither is checked for bits.
                bool finite = true, wantFinite = true;
                for (std::size_t r = 0; r < got.size(); ++r) {
                    finite = finite && std::isfinite(got[r][i].re);
                    wantFinite = wantFinite && std::isfinite(want[r][i].re) && std::isfinite(want[r][i].im);
                }
                if (!finite) {
                    EXPECT_FALSE(wantFinite) << form.name << ", slot " << i << " of draw " << draw;
                    ++notFinite;
                    continue;
                }
                ++compared;
                for (std::size_t r = 0; r < got.size(); ++r) {
                    const Slot g = got[r][i], w = want[r][i];
                    const std::string where = form.name + ", result " + std::to_string(r) + ", slot " +
                                              std::to_string(i) + " of draw " + std::to_string(draw);
                    EXPECT_TRUE(sameBits(g.re, w.re)) << where << ": " << g.re << " instead of " << w.re;
                    EXPECT_TRUE(sameBits(g.im, w.im)) << where << ": imaginary part " << g.im << " instead of " << w.im;
                    // Stated apart from the comparison above it: agreeing with the formulas is not
                    // enough, the imaginary part must also be a zero of one sign or the other.
                    EXPECT_EQ(g.im, 0.0) << where;
                    zeros += g.re == 0.0;
                    negativeZeros += std::signbit(g.im);
                }
            }
        }
        EXPECT_GT(compared, 300u) << form.name;
        EXPECT_GT(notFinite, 30u) << form.name;
    }
    // At least this many results must have been zeros, and this many imaginary parts -0, or the
    // sign handling of the real forms would hardly have been exercised.
    EXPECT_GT(zeros, 100u);
    EXPECT_GT(negativeZeros, 100u);
}

// Each test runs once per available path under a name ending in plain, avx2 or avx512. A path this
// CPU lacks has no test here; the refusal test at the end deals with it.
INSTANTIATE_TEST_SUITE_P(EveryPath, KernelPaths, ::testing::ValuesIn(availablePaths()),
                         [](const ::testing::TestParamInfo<Path>& info) { return std::string(pathName(info.param)); });

TEST(KernelDispatch, TheWidestPathIsChosenAtLoad) {
    // Tried from the widest down, so AVX2 counts only where AVX-512 is not available.
    const Path widest = k::pathAvailable(Path::Avx512) ? Path::Avx512
                        : k::pathAvailable(Path::Avx2) ? Path::Avx2
                                                       : Path::Plain;
    // Holds only as long as each KernelPaths test has put the path back, since all tests of the
    // binary share the same setting.
    EXPECT_EQ(k::activePath(), widest);
    EXPECT_TRUE(k::pathAvailable(Path::Plain));
}

TEST(KernelDispatch, AnUnavailablePathIsRefused) {
    const Path before = k::activePath();
    for (Path p : {Path::Avx2, Path::Avx512}) {
        // On a CPU that has both extensions the loop body never gets past this line, and the test
        // passes without having asserted anything.
        if (k::pathAvailable(p)) continue;
        EXPECT_THROW(k::usePath(p), std::invalid_argument);
        // A refused request must leave the earlier choice in force, so a caller that catches the
        // exception can go on with the kernels it had.
        EXPECT_EQ(k::activePath(), before);
    }
}

}  // namespace
