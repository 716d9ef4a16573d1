// The slot kernels on every code path this CPU can run, against the evaluator's formulas written out one slot
// at a time, bit for bit: signed zeros, subnormals, infinities and NaNs of both signs included, every length
// around the two-slot vector width, in place and into a separate array. A fused multiply-add anywhere in a
// path (GCC fuses the vectorised complex product once FMA is enabled) changes the last bit of the products
// and fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

// The formulas of the evaluator's table on one slot: (re, im) in, (re, im) out.
struct Slot {
    double re, im;
};
using Unary = std::function<Slot(Slot)>;
using Binary = std::function<Slot(Slot, Slot)>;

constexpr double kX = 0.37, kY = -2.5;  // a constant with both parts non-zero

Slot addRef(Slot a, Slot b) { return {a.re + b.re, a.im + b.im}; }
Slot subRef(Slot a, Slot b) { return {a.re - b.re, a.im - b.im}; }
Slot multRef(Slot a, Slot b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Slot addConstRef(Slot a) { return {a.re + kX, a.im + kY}; }
Slot subConstRef(Slot a) { return {a.re - kX, a.im - kY}; }
Slot multConstRef(Slot a) { return {a.re * kX - a.im * kY, a.re * kY + a.im * kX}; }
Slot multConstNegatedRef(Slot a) { return {-(a.re * kX - a.im * kY), -(a.re * kY + a.im * kX)}; }
Slot squareRef(Slot a) { return {a.re * a.re - a.im * a.im, (a.re * a.im) * 2.0}; }
Slot iMultRef(Slot a) { return {a.re * 0.0 - a.im, a.im * 0.0 + a.re}; }
Slot negateRef(Slot a) { return {-a.re, -a.im}; }
Slot conjugateRef(Slot a) { return {a.re, -a.im}; }
Slot realPartRef(Slot a) { return {a.re, 0.0}; }
Slot killImagRef(Slot a) {
    const double sr = a.re + a.re;
    const double si = a.im + (-a.im);
    return {sr * 0.5 - si * 0.0, sr * 0.0 + si * 0.5};
}

// Values whose products and sums exercise every rounding and special case.
std::vector<double> specialValues() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {0.0,    -0.0,   1.0,   -1.0,    0.5,     3.7,     -2.25,  1e308, -1e308, 5e-324, -5e-324,
            1e-310, 1e-160, 1e160, 0.1,     1.0 / 3, inf,     -inf,   nan,   -nan,   2.0,    -1e-300};
}

// Every (re, im) pair of special values, as slots.
std::vector<Slot> specialSlots() {
    const std::vector<double> special = specialValues();
    std::vector<Slot> slots;
    for (double re : special)
        for (double im : special) slots.push_back({re, im});
    return slots;
}

// 2n doubles. Slot i of the first operand is special slot i / S (S special slots), of the second special slot
// i % S, so that the first S * S slots pair every special slot with every other; then normal random numbers.
std::vector<double> operandParts(std::size_t n, int which) {
    const std::vector<Slot> special = specialSlots();
    const std::size_t s = special.size();
    std::mt19937_64 rng(static_cast<std::uint64_t>(which) + 11);
    std::normal_distribution<double> normal(0.0, 10.0);
    std::vector<double> parts(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        Slot v{normal(rng), normal(rng)};
        if (i < s * s) v = special[which == 2 ? i % s : (i / s + static_cast<std::size_t>(which)) % s];
        parts[2 * i] = v.re;
        parts[2 * i + 1] = v.im;
    }
    return parts;
}

bool sameBits(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// Which slots have a NaN among the parts of their operands.
std::vector<bool> nanInputs(std::initializer_list<const std::vector<double>*> operands, std::size_t n) {
    std::vector<bool> nan(n, false);
    for (const std::vector<double>* op : operands)
        for (std::size_t i = 0; i < n; ++i) nan[i] = nan[i] || std::isnan((*op)[2 * i]) || std::isnan((*op)[2 * i + 1]);
    return nan;
}

// Bit for bit, with one allowance the hardware forces: when a NaN operand meets another NaN inside a formula,
// which of the two comes out (its sign, its payload) depends on the order the compiler gave the operands of a
// commutative + or *, in the reference as in the kernels. So where a slot has a NaN operand and the formula
// gives NaN, any NaN matches, unless the kernel only moves sign bits (exactNaN), which no order can change.
void expectSameBits(const std::vector<double>& got, const std::vector<Slot>& want, const std::vector<bool>& nanIn,
                    bool exactNaN, const std::string& what) {
    ASSERT_EQ(got.size(), 2 * want.size()) << what;
    const auto matches = [&](double g, double w, std::size_t i) {
        return sameBits(g, w) || (!exactNaN && nanIn[i] && std::isnan(g) && std::isnan(w));
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(matches(got[2 * i], want[i].re, i))
            << what << ": real part of slot " << i << ": " << got[2 * i] << " instead of " << want[i].re;
        EXPECT_TRUE(matches(got[2 * i + 1], want[i].im, i))
            << what << ": imaginary part of slot " << i << ": " << got[2 * i + 1] << " instead of " << want[i].im;
    }
}

std::vector<Slot> reference(const std::vector<double>& a, const Unary& f) {
    std::vector<Slot> out(a.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f({a[2 * i], a[2 * i + 1]});
    return out;
}

std::vector<Slot> reference(const std::vector<double>& a, const std::vector<double>& b, const Binary& f) {
    std::vector<Slot> out(a.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f({a[2 * i], a[2 * i + 1]}, {b[2 * i], b[2 * i + 1]});
    return out;
}

using UnaryKernel = std::function<void(const double*, double*, std::size_t)>;
using BinaryKernel = std::function<void(const double*, const double*, double*, std::size_t)>;

struct UnaryCase {
    const char* name;
    UnaryKernel kernel;
    Unary formula;
    bool exactNaN = false;  // moves sign bits only
};

struct BinaryCase {
    const char* name;
    BinaryKernel kernel;
    Binary formula;
};

std::vector<UnaryCase> unaryCases() {
    return {
        {"addConst", [](const double* a, double* o, std::size_t n) { k::addConst(a, kX, kY, o, n); }, addConstRef},
        {"subConst", [](const double* a, double* o, std::size_t n) { k::subConst(a, kX, kY, o, n); }, subConstRef},
        {"multConst", [](const double* a, double* o, std::size_t n) { k::multConst(a, kX, kY, o, n); }, multConstRef},
        {"multConstNegated", [](const double* a, double* o, std::size_t n) { k::multConstNegated(a, kX, kY, o, n); },
         multConstNegatedRef},
        {"square", k::square, squareRef},
        {"iMult", k::iMult, iMultRef},
        {"negate", k::negate, negateRef, true},
        {"conjugate", k::conjugate, conjugateRef, true},
        {"killImag", k::killImag, killImagRef},
        {"realPart", k::realPart, realPartRef, true},
    };
}

std::vector<BinaryCase> binaryCases() {
    return {{"add", k::add, addRef}, {"sub", k::sub, subRef}, {"mult", k::mult, multRef}};
}

// Every length from 0 to 9 (odd ones end with a slot outside the two-slot vectors), and one that holds every
// pair of special values.
std::vector<std::size_t> lengths() {
    std::vector<std::size_t> n;
    for (std::size_t i = 0; i <= 9; ++i) n.push_back(i);
    const std::size_t s = specialSlots().size();
    n.push_back(s * s + 1001);
    return n;
}

std::vector<Path> availablePaths() {
    std::vector<Path> paths{Path::Plain};
    if (k::pathAvailable(Path::Avx2)) paths.push_back(Path::Avx2);
    return paths;
}

const char* pathName(Path p) { return p == Path::Plain ? "plain" : "avx2"; }

// Runs the body on each available path and restores the path chosen at load.
class KernelPaths : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        saved_ = k::activePath();
        k::usePath(GetParam());
    }
    void TearDown() override { k::usePath(saved_); }

private:
    Path saved_ = Path::Plain;
};

TEST_P(KernelPaths, UnaryKernelsEqualTheFormulasInPlaceAndSeparately) {
    for (const UnaryCase& c : unaryCases()) {
        for (std::size_t n : lengths()) {
            const std::vector<double> a = operandParts(n, 3);
            const std::vector<Slot> want = reference(a, c.formula);
            const std::vector<bool> nan = nanInputs({&a}, n);
            std::vector<double> separate(2 * n, 7.0);
            c.kernel(a.data(), separate.data(), n);
            expectSameBits(separate, want, nan, c.exactNaN,
                           std::string(c.name) + " into another array, n = " + std::to_string(n));
            std::vector<double> inPlace = a;
            c.kernel(inPlace.data(), inPlace.data(), n);
            expectSameBits(inPlace, want, nan, c.exactNaN, std::string(c.name) + " in place, n = " + std::to_string(n));
        }
    }
}

TEST_P(KernelPaths, BinaryKernelsEqualTheFormulasInPlaceAndSeparately) {
    for (const BinaryCase& c : binaryCases()) {
        for (std::size_t n : lengths()) {
            const std::vector<double> a = operandParts(n, 1);
            const std::vector<double> b = operandParts(n, 2);
            const std::vector<Slot> want = reference(a, b, c.formula);
            const std::vector<bool> nan = nanInputs({&a, &b}, n);
            const std::string size = ", n = " + std::to_string(n);
            std::vector<double> separate(2 * n, 7.0);
            c.kernel(a.data(), b.data(), separate.data(), n);
            expectSameBits(separate, want, nan, false, std::string(c.name) + " into another array" + size);
            std::vector<double> first = a;
            c.kernel(first.data(), b.data(), first.data(), n);
            expectSameBits(first, want, nan, false, std::string(c.name) + " into its first operand" + size);
            std::vector<double> second = b;
            c.kernel(a.data(), second.data(), second.data(), n);
            expectSameBits(second, want, nan, false, std::string(c.name) + " into its second operand" + size);
        }
        // Both operands one array: the square through the product formula.
        const std::vector<double> a = operandParts(77, 4);
        std::vector<double> same = a;
        c.kernel(same.data(), same.data(), same.data(), 77);
        expectSameBits(same, reference(a, a, c.formula), nanInputs({&a}, 77), false,
                       std::string(c.name) + " of an array with itself in place");
    }
}

TEST_P(KernelPaths, SplitPartsWritesRealThenImaginaryParts) {
    for (std::size_t n : lengths()) {
        const std::vector<double> a = operandParts(n, 5);
        std::vector<Slot> wantRe(n), wantIm(n);
        for (std::size_t i = 0; i < n; ++i) {
            wantRe[i] = {a[2 * i], 0.0};
            wantIm[i] = {a[2 * i + 1], 0.0};
        }
        std::vector<double> re(2 * n, 7.0), im(2 * n, 7.0);
        const std::vector<bool> nan(n, false);  // moves parts only: exact
        k::splitParts(a.data(), re.data(), im.data(), n);
        expectSameBits(re, wantRe, nan, true, "real parts, n = " + std::to_string(n));
        expectSameBits(im, wantIm, nan, true, "imaginary parts, n = " + std::to_string(n));
        std::vector<double> one = a;  // re and im one array, which is also the input: im's values win
        k::splitParts(one.data(), one.data(), one.data(), n);
        expectSameBits(one, wantIm, nan, true, "into the input itself, n = " + std::to_string(n));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, KernelPaths, ::testing::ValuesIn(availablePaths()),
                         [](const ::testing::TestParamInfo<Path>& info) { return std::string(pathName(info.param)); });

TEST(KernelDispatch, TheWidestPathIsChosenAtLoad) {
    EXPECT_EQ(k::activePath(), k::pathAvailable(Path::Avx2) ? Path::Avx2 : Path::Plain);
    EXPECT_TRUE(k::pathAvailable(Path::Plain));
}

TEST(KernelDispatch, AnUnavailablePathIsRefused) {
    if (k::pathAvailable(Path::Avx2)) GTEST_SKIP() << "this CPU runs every path";
    EXPECT_THROW(k::usePath(Path::Avx2), std::invalid_argument);
    EXPECT_EQ(k::activePath(), Path::Plain);
}

}  // namespace
