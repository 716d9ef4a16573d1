#include "eval/Kernels.hpp"

#include "Qelta/Polynomial.hpp"
#include "eval/CpuFeatures.hpp"

// The vector paths and the instructions of the plain one are x86's; any other architecture builds the plain
// path in portable C++ and offers no other.
#if defined(__x86_64__) || defined(__i386__)
#define QELTA_X86 1
#include <immintrin.h>
#else
#define QELTA_X86 0
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

// Three code paths run the kernels of KernelBodies.inc, each on its own register: one slot [re, im] in plain
// doubles (any x86-64, and the only path on other architectures), two slots in a 256-bit register (AVX2),
// four in a 512-bit one (AVX-512F). Every path makes the same operations on every part in the same order, so
// all give the same bits:
//  - a product is built from the duplicated real parts, the duplicated imaginary parts and a swapped operand,
//    and the real lanes take a difference, the imaginary ones a sum;
//  - no path enables FMA (GCC 12 fuses the vectorised complex product once FMA is on, despite
//    -ffp-contract=off), and the vector paths compute their last slots with masked loads and stores, never
//    with scalar code that GCC could vectorise into fused complex products;
//  - + and * are commutative to the compiler, which may swap their operands, but not to x86 where two NaNs
//    meet (the first source's is kept). They are single instructions in inline assembly, the formula's first
//    operand as first source (on aarch64 too); x - y and the sign and lane moves leave the compiler no such
//    choice.

namespace Qelta::kernels {

namespace {

namespace plain {

#define QELTA_TARGET

constexpr std::size_t kWidth = 1;

struct V {
    double re, im;
};

#if QELTA_X86
inline double mulFirst(double a, double b) {
    asm("mulsd %1, %0" : "+x"(a) : "xm"(b));
    return a;
}
inline double addFirst(double a, double b) {
    asm("addsd %1, %0" : "+x"(a) : "xm"(b));
    return a;
}
#elif defined(__aarch64__)
// aarch64 keeps the first operand's NaN too (FPCR.DN is off on Linux), once the compiler cannot swap them.
inline double mulFirst(double a, double b) {
    asm("fmul %d0, %d0, %d1" : "+w"(a) : "w"(b));
    return a;
}
inline double addFirst(double a, double b) {
    asm("fadd %d0, %d0, %d1" : "+w"(a) : "w"(b));
    return a;
}
#else
// Elsewhere the compiler's own + and *: the same values, though where two NaNs meet which one is kept follows
// the architecture and the compiler's operand order.
inline double mulFirst(double a, double b) { return a * b; }
inline double addFirst(double a, double b) { return a + b; }
#endif
inline double xorBits(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    x ^= y;
    std::memcpy(&a, &x, sizeof a);
    return a;
}

inline double andBits(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    x &= y;
    std::memcpy(&a, &x, sizeof a);
    return a;
}

inline double orBits(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    x |= y;
    std::memcpy(&a, &x, sizeof a);
    return a;
}

inline V load(const double* p) { return {p[0], p[1]}; }
inline void store(double* p, V v) {
    p[0] = v.re;
    p[1] = v.im;
}
// Never called: one slot per register leaves no leading or last slots.
inline V loadFirst(const double* p, std::size_t) { return load(p); }
inline void storeFirst(double* p, std::size_t, V v) { store(p, v); }
inline V mul(V a, V b) { return {mulFirst(a.re, b.re), mulFirst(a.im, b.im)}; }
inline V add(V a, V b) { return {addFirst(a.re, b.re), addFirst(a.im, b.im)}; }
inline V sub(V a, V b) { return {a.re - b.re, a.im - b.im}; }
inline V subAdd(V a, V b) { return {a.re - b.re, addFirst(a.im, b.im)}; }
inline V reals(V v) { return {v.re, v.re}; }
inline V imags(V v) { return {v.im, v.im}; }
inline V swapped(V v) { return {v.im, v.re}; }
inline V flipSigns(V v, V signs) { return {xorBits(v.re, signs.re), xorBits(v.im, signs.im)}; }
inline V keepBits(V v, V mask) { return {andBits(v.re, mask.re), andBits(v.im, mask.im)}; }
inline V eitherBits(V a, V b) { return {orBits(a.re, b.re), orBits(a.im, b.im)}; }
inline V realsOf(V a, V b) { return {a.re, b.im}; }
inline V zeroImags(V v) { return {v.re, 0.0}; }
inline V pairs(double x, double y) { return {x, y}; }
inline V allSigns() { return {-0.0, -0.0}; }
inline V imagSigns() { return {0.0, -0.0}; }
// The real parts of two registers of interleaved slots, and their imaginary parts; the same two of a real-part
// and an imaginary-part register give the slots back.
inline V evens(V a, V b) { return {a.re, b.re}; }
inline V odds(V a, V b) { return {a.im, b.im}; }
inline bool anyBits(V v) {
    const double both = orBits(v.re, v.im);
    std::uint64_t bits;
    std::memcpy(&bits, &both, sizeof bits);
    return bits != 0;
}

#include "eval/KernelBodies.inc"
#include "eval/KernelsSplit.inc"

#undef QELTA_TARGET

}  // namespace plain

#if QELTA_X86
namespace avx2 {

#define QELTA_TARGET __attribute__((target("avx2")))

constexpr std::size_t kWidth = 2;
using V = __m256d;

QELTA_TARGET inline V load(const double* p) { return _mm256_loadu_pd(p); }
QELTA_TARGET inline void store(double* p, V v) { _mm256_storeu_pd(p, v); }
// The first slot only (slots is 1 here).
QELTA_TARGET inline __m256i firstSlot() { return _mm256_set_epi64x(0, 0, -1, -1); }
QELTA_TARGET inline V loadFirst(const double* p, std::size_t) { return _mm256_maskload_pd(p, firstSlot()); }
QELTA_TARGET inline void storeFirst(double* p, std::size_t, V v) { _mm256_maskstore_pd(p, firstSlot(), v); }
QELTA_TARGET inline V mul(V a, V b) {
    V r;
    asm("vmulpd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
}
QELTA_TARGET inline V add(V a, V b) {
    V r;
    asm("vaddpd %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
}
QELTA_TARGET inline V sub(V a, V b) { return _mm256_sub_pd(a, b); }
QELTA_TARGET inline V subAdd(V a, V b) { return _mm256_addsub_pd(a, b); }
QELTA_TARGET inline V reals(V v) { return _mm256_movedup_pd(v); }
QELTA_TARGET inline V imags(V v) { return _mm256_permute_pd(v, 0xF); }
QELTA_TARGET inline V swapped(V v) { return _mm256_permute_pd(v, 0x5); }
QELTA_TARGET inline V flipSigns(V v, V signs) { return _mm256_xor_pd(v, signs); }
QELTA_TARGET inline V keepBits(V v, V mask) { return _mm256_and_pd(v, mask); }
QELTA_TARGET inline V eitherBits(V a, V b) { return _mm256_or_pd(a, b); }
QELTA_TARGET inline V realsOf(V a, V b) { return _mm256_blend_pd(a, b, 0xA); }  // lanes 1 and 3 from b
QELTA_TARGET inline V zeroImags(V v) { return _mm256_blend_pd(v, _mm256_setzero_pd(), 0xA); }
QELTA_TARGET inline V pairs(double x, double y) { return _mm256_set_pd(y, x, y, x); }
QELTA_TARGET inline V allSigns() { return _mm256_set1_pd(-0.0); }
QELTA_TARGET inline V imagSigns() { return _mm256_set_pd(-0.0, 0.0, -0.0, 0.0); }
QELTA_TARGET inline V evens(V a, V b) { return _mm256_unpacklo_pd(a, b); }
QELTA_TARGET inline V odds(V a, V b) { return _mm256_unpackhi_pd(a, b); }
QELTA_TARGET inline bool anyBits(V v) {
    const __m256i bits = _mm256_castpd_si256(v);
    return _mm256_testz_si256(bits, bits) == 0;
}

#include "eval/KernelBodies.inc"
#include "eval/KernelsSplit.inc"

#undef QELTA_TARGET

}  // namespace avx2

namespace avx512 {

#define QELTA_TARGET __attribute__((target("avx512f")))

constexpr std::size_t kWidth = 4;
using V = __m512d;
constexpr __mmask8 kImagLanes = 0xAA;  // lanes 1, 3, 5, 7
constexpr __mmask8 kRealLanes = 0x55;

QELTA_TARGET inline V load(const double* p) { return _mm512_loadu_pd(p); }
QELTA_TARGET inline void store(double* p, V v) { _mm512_storeu_pd(p, v); }
// The parts of the first `slots` slots (slots < 4).
QELTA_TARGET inline __mmask8 firstSlots(std::size_t slots) { return static_cast<__mmask8>((1u << (2 * slots)) - 1); }
QELTA_TARGET inline V loadFirst(const double* p, std::size_t slots) {
    return _mm512_maskz_loadu_pd(firstSlots(slots), p);
}
QELTA_TARGET inline void storeFirst(double* p, std::size_t slots, V v) {
    _mm512_mask_storeu_pd(p, firstSlots(slots), v);
}
QELTA_TARGET inline V mul(V a, V b) {
    V r;
    asm("vmulpd %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
    return r;
}
QELTA_TARGET inline V add(V a, V b) {
    V r;
    asm("vaddpd %2, %1, %0" : "=v"(r) : "v"(a), "vm"(b));
    return r;
}
QELTA_TARGET inline V sub(V a, V b) { return _mm512_sub_pd(a, b); }
// AVX-512 has no vaddsubpd: the difference everywhere, then the sum over it on the imaginary lanes.
QELTA_TARGET inline V subAdd(V a, V b) {
    V r = _mm512_sub_pd(a, b);
    asm("vaddpd %2, %1, %0%{%3%}" : "+v"(r) : "v"(a), "vm"(b), "Yk"(kImagLanes));
    return r;
}
// The zero-masking forms with every lane kept: the same instructions, without GCC 12's false
// "may be used uninitialized" on the plain forms' undefined source register.
QELTA_TARGET inline V reals(V v) { return _mm512_maskz_movedup_pd(0xFF, v); }
QELTA_TARGET inline V imags(V v) { return _mm512_maskz_permute_pd(0xFF, v, 0xFF); }
QELTA_TARGET inline V swapped(V v) { return _mm512_maskz_permute_pd(0xFF, v, 0x55); }
QELTA_TARGET inline V flipSigns(V v, V signs) {
    return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(v), _mm512_castpd_si512(signs)));
}
// The integer forms: AVX-512F has no floating-point logic (that is AVX-512DQ's).
QELTA_TARGET inline V keepBits(V v, V mask) {
    return _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(v), _mm512_castpd_si512(mask)));
}
QELTA_TARGET inline V eitherBits(V a, V b) {
    return _mm512_castsi512_pd(_mm512_or_si512(_mm512_castpd_si512(a), _mm512_castpd_si512(b)));
}
QELTA_TARGET inline V realsOf(V a, V b) { return _mm512_mask_mov_pd(a, kImagLanes, b); }
QELTA_TARGET inline V zeroImags(V v) { return _mm512_maskz_mov_pd(kRealLanes, v); }
QELTA_TARGET inline V pairs(double x, double y) { return _mm512_set_pd(y, x, y, x, y, x, y, x); }
QELTA_TARGET inline V allSigns() { return _mm512_set1_pd(-0.0); }
QELTA_TARGET inline V imagSigns() { return _mm512_set_pd(-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0); }
QELTA_TARGET inline V evens(V a, V b) { return _mm512_maskz_unpacklo_pd(0xFF, a, b); }
QELTA_TARGET inline V odds(V a, V b) { return _mm512_maskz_unpackhi_pd(0xFF, a, b); }
QELTA_TARGET inline bool anyBits(V v) {
    const __m512i bits = _mm512_castpd_si512(v);
    return _mm512_test_epi64_mask(bits, bits) != 0;
}

#include "eval/KernelBodies.inc"
#include "eval/KernelsSplit.inc"

#undef QELTA_TARGET

}  // namespace avx512
#endif

using BinaryKernel = void (*)(const double*, const double*, double*, std::size_t);
using ConstantKernel = void (*)(const double*, double, double, double*, std::size_t);
using UnaryKernel = void (*)(const double*, double*, std::size_t);
using SplitKernel = void (*)(const double*, double*, double*, std::size_t);
using SignKernel = void (*)(double*, double*, std::size_t, const SignStep&);
using RealSignKernel = bool (*)(double*, std::size_t, const SignStep&);
using SqrtKernel = void (*)(double*, double*, double*, double*, std::size_t, const SqrtStep&);
using InverseKernel = void (*)(const double*, const double*, double*, double*, std::size_t, const unsigned char*,
                               std::size_t, const RealFactor&);
using RealInverseKernel = void (*)(const double*, double*, double*, std::size_t, const unsigned char*, std::size_t,
                                   const RealFactor&);
using ChebyshevKernel = void (*)(const double*, const double*, double*, double*, std::size_t, const ChebyshevSeries&);
using RealChebyshevKernel = void (*)(const double*, double*, double*, std::size_t, const ChebyshevSeries&);
using PartsChebyshevKernel = void (*)(const double*, double*, std::size_t, const ChebyshevSeries&);
using RootKernel = void (*)(const double*, const double*, double*, double*, std::size_t, const RootStep&);
using RealRootKernel = void (*)(const double*, double*, double*, std::size_t, const RootStep*, std::size_t);
using PlusZeroRootKernel = void (*)(const double*, double*, std::size_t, const RootStep*, std::size_t);
using RealSqrtKernel = void (*)(double*, double*, double*, double*, std::size_t, const SqrtStep*, std::size_t);
using RealLogKernel = void (*)(const double*, double*, double*, std::size_t, const LogSeries&);
using RealReluKernel = void (*)(const double*, double*, double*, std::size_t, const ReluSeries&);
using InterleavedReluKernel = std::size_t (*)(const double*, double*, std::size_t, const ReluSeries&, bool);
using LogKernel = void (*)(const double*, const double*, double*, double*, std::size_t, const LogSeries&);
using ReluKernel = void (*)(const double*, const double*, double*, double*, std::size_t, const ReluSeries&);
using SincKernel = void (*)(double*, double*, double*, double*, std::size_t, const SincSteps&);
using InterleavedSincKernel = std::size_t (*)(double*, double*, std::size_t, const SincSteps&, bool);
using EqualityKernel = std::size_t (*)(const double*, double*, std::size_t, const DiscreteEquality&, bool);
using ExchangeKernel = void (*)(const double*, const double*, const double*, const double*, double*, double*,
                                std::size_t, bool);

struct Table {
    Path path;
    BinaryKernel add, sub;
    ConstantKernel addConst, subConst;
    BinaryKernel mult;
    ConstantKernel multConst, multConstNegated;
    UnaryKernel square, iMult, negate, conjugate, killImag, realPart;
    SplitKernel splitParts;
    SignKernel signStep;
    RealSignKernel signStepReal;
    SignKernel signStepZero;
    SqrtKernel sqrtStep;
    RealSqrtKernel sqrtStepsReal;
    InverseKernel inverseProgram;
    RealInverseKernel inverseProgramReal;
    ChebyshevKernel chebyshevSeries;
    RealChebyshevKernel chebyshevSeriesReal;
    RootKernel rootStep;
    RealRootKernel rootStepsReal;
    PlusZeroRootKernel rootStepsPlusZero;
    LogKernel logSeries;
    RealLogKernel logSeriesReal;
    ReluKernel reluSeries;
    RealReluKernel reluSeriesReal;
    InterleavedReluKernel reluSeriesInterleaved;
    SincKernel sincSteps, sincStepsReal;
    InterleavedSincKernel sincStepsInterleaved;
    EqualityKernel discreteEqualityInterleaved;
    PartsChebyshevKernel chebyshevSeriesParts;
    ExchangeKernel exchange;
};

#define QELTA_TABLE(P, ns)                                                                                          \
    Table {                                                                                                         \
        P, ns::add, ns::sub, ns::addConst, ns::subConst, ns::mult, ns::multConst, ns::multConstNegated, ns::square, \
            ns::iMult, ns::negate, ns::conjugate, ns::killImag, ns::realPart, ns::splitParts, ns::signStep,         \
            ns::signStepReal, ns::signStepZero, ns::sqrtStep, ns::sqrtStepsReal, ns::inverseProgram,                \
            ns::inverseProgramReal, ns::chebyshevSeries, ns::chebyshevSeriesReal, ns::rootStep, ns::rootStepsReal,  \
            ns::rootStepsPlusZero, ns::logSeries, ns::logSeriesReal, ns::reluSeries, ns::reluSeriesReal,            \
            ns::reluSeriesInterleaved, ns::sincSteps, ns::sincStepsReal, ns::sincStepsInterleaved,                  \
            ns::discreteEqualityInterleaved, ns::chebyshevSeriesParts, ns::exchange                                 \
    }
constexpr Table kPlain = QELTA_TABLE(Path::Plain, plain);
#if QELTA_X86
constexpr Table kAvx2 = QELTA_TABLE(Path::Avx2, avx2);
constexpr Table kAvx512 = QELTA_TABLE(Path::Avx512, avx512);
#endif
#undef QELTA_TABLE

// Whether the CPU, and the operating system's saving of the wider registers, allow a path.
bool cpuRuns(Path path) {
#if QELTA_X86
    switch (path) {
        case Path::Plain: return true;
        case Path::Avx2: return detail::cpuHasAvx2();
        case Path::Avx512: return detail::cpuHasAvx512f();
    }
    return false;
#else
    return path == Path::Plain;
#endif
}

#if QELTA_X86
const Table* tableOf(Path path) { return path == Path::Avx512 ? &kAvx512 : path == Path::Avx2 ? &kAvx2 : &kPlain; }
#else
const Table* tableOf(Path) { return &kPlain; }
#endif

// Starts as the plain path (constant-initialised) and is widened once the CPU has been asked.
const Table* active = &kPlain;
[[maybe_unused]] const bool chosen = (active = tableOf(cpuRuns(Path::Avx512) ? Path::Avx512
                                                       : cpuRuns(Path::Avx2) ? Path::Avx2
                                                                             : Path::Plain),
                                      true);

}  // namespace

void add(const double* a, const double* b, double* out, std::size_t n) { active->add(a, b, out, n); }
void exchange(const double* x, const double* r, const double* m, const double* c, double* larger, double* smaller,
              std::size_t n, bool cFirst) {
    active->exchange(x, r, m, c, larger, smaller, n, cFirst);
}
void sub(const double* a, const double* b, double* out, std::size_t n) { active->sub(a, b, out, n); }
void addConst(const double* a, double x, double y, double* out, std::size_t n) { active->addConst(a, x, y, out, n); }
void subConst(const double* a, double x, double y, double* out, std::size_t n) { active->subConst(a, x, y, out, n); }
void mult(const double* a, const double* b, double* out, std::size_t n) { active->mult(a, b, out, n); }
void multConst(const double* a, double x, double y, double* out, std::size_t n) { active->multConst(a, x, y, out, n); }
void multConstNegated(const double* a, double x, double y, double* out, std::size_t n) {
    active->multConstNegated(a, x, y, out, n);
}
void square(const double* a, double* out, std::size_t n) { active->square(a, out, n); }
void iMult(const double* a, double* out, std::size_t n) { active->iMult(a, out, n); }
void negate(const double* a, double* out, std::size_t n) { active->negate(a, out, n); }
void conjugate(const double* a, double* out, std::size_t n) { active->conjugate(a, out, n); }
void killImag(const double* a, double* out, std::size_t n) { active->killImag(a, out, n); }
void realPart(const double* a, double* out, std::size_t n) { active->realPart(a, out, n); }
void splitParts(const double* a, double* re, double* im, std::size_t n) { active->splitParts(a, re, im, n); }

void signStep(double* re, double* im, std::size_t n, const SignStep& step) { active->signStep(re, im, n, step); }
bool signStepReal(double* re, std::size_t n, const SignStep& step) { return active->signStepReal(re, n, step); }
void signStepZero(double* re, double* im, std::size_t n, const SignStep& step) {
    active->signStepZero(re, im, n, step);
}

bool hasRealForm(const SignStep& step) {
    // c1 non-zero: the sum it ends keeps no sign of a zero. s copied or scaled by a factor of clear sign bit, c7
    // scaled by one of set sign bit, neither negated: the imaginary parts of x s and x c7 x2 x4 then stay what the
    // real form assumes.
    const bool c1 = std::isfinite(step.c1) && step.c1 != 0.0;
    const bool s =
        !step.s.negated && (!step.s.scales || (std::isfinite(step.s.factor) && !std::signbit(step.s.factor)));
    const bool c7 = step.c7.scales && !step.c7.negated && std::isfinite(step.c7.factor) && std::signbit(step.c7.factor);
    return c1 && s && c7 && std::isfinite(step.c3.factor) && std::isfinite(step.c5.factor);
}

void sqrtStep(double* aRe, double* aIm, double* cRe, double* cIm, std::size_t n, const SqrtStep& step) {
    active->sqrtStep(aRe, aIm, cRe, cIm, n, step);
}
void inverseProgram(const double* aRe, const double* aIm, double* zRe, double* zIm, std::size_t n,
                    const unsigned char* program, std::size_t length, const RealFactor& init) {
    active->inverseProgram(aRe, aIm, zRe, zIm, n, program, length, init);
}

void inverseProgramReal(const double* aRe, double* zRe, double* zIm, std::size_t n, const unsigned char* program,
                        std::size_t length, const RealFactor& init) {
    active->inverseProgramReal(aRe, zRe, zIm, n, program, length, init);
}

void chebyshevSeries(const double* xRe, const double* xIm, double* resRe, double* resIm, std::size_t n,
                     const ChebyshevSeries& series) {
    active->chebyshevSeries(xRe, xIm, resRe, resIm, n, series);
}

void rootStep(const double* sRe, const double* sIm, double* yRe, double* yIm, std::size_t n, const RootStep& step) {
    active->rootStep(sRe, sIm, yRe, yIm, n, step);
}

void rootStepsReal(const double* sRe, double* yRe, double* yIm, std::size_t n, const RootStep* steps,
                   std::size_t count) {
    active->rootStepsReal(sRe, yRe, yIm, n, steps, count);
}

void rootStepsPlusZero(const double* sRe, double* yRe, std::size_t n, const RootStep* steps, std::size_t count) {
    active->rootStepsPlusZero(sRe, yRe, n, steps, count);
}

bool plusZeroFactor(const RealFactor& factor) {
    return !factor.negated && (!factor.scales || (std::isfinite(factor.factor) && !std::signbit(factor.factor)));
}

void sqrtStepsReal(double* aRe, double* aIm, double* cRe, double* cIm, std::size_t n, const SqrtStep* steps,
                   std::size_t count) {
    active->sqrtStepsReal(aRe, aIm, cRe, cIm, n, steps, count);
}

void chebyshevSeriesReal(const double* xRe, double* resRe, double* resIm, std::size_t n,
                         const ChebyshevSeries& series) {
    active->chebyshevSeriesReal(xRe, resRe, resIm, n, series);
}

void logSeriesReal(const double* eRe, double* resRe, double* resIm, std::size_t n, const LogSeries& series) {
    active->logSeriesReal(eRe, resRe, resIm, n, series);
}

void reluSeriesReal(const double* xRe, double* resRe, double* resIm, std::size_t n, const ReluSeries& series) {
    active->reluSeriesReal(xRe, resRe, resIm, n, series);
}

std::size_t reluSeriesInterleaved(const double* x, double* out, std::size_t n, const ReluSeries& series, bool real) {
    return active->reluSeriesInterleaved(x, out, n, series, real);
}

void sincStepsReal(double* sRe, double* sIm, double* cRe, double* cIm, std::size_t n, const SincSteps& steps) {
    active->sincStepsReal(sRe, sIm, cRe, cIm, n, steps);
}

std::size_t sincStepsInterleaved(double* s, double* c, std::size_t n, const SincSteps& steps, bool real) {
    return active->sincStepsInterleaved(s, c, n, steps, real);
}

void chebyshevSeriesParts(const double* xRe, double* resRe, std::size_t n, const ChebyshevSeries& series) {
    active->chebyshevSeriesParts(xRe, resRe, n, series);
}

std::size_t discreteEqualityInterleaved(const double* op, double* out, std::size_t n, const DiscreteEquality& p,
                                        bool real) {
    return active->discreteEqualityInterleaved(op, out, n, p, real);
}

bool finiteFactors(const RealFactor* factors, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(factors[i].factor)) return false;
    return true;
}

void logSeries(const double* eRe, const double* eIm, double* resRe, double* resIm, std::size_t n,
               const LogSeries& series) {
    active->logSeries(eRe, eIm, resRe, resIm, n, series);
}

void reluSeries(const double* xRe, const double* xIm, double* resRe, double* resIm, std::size_t n,
                const ReluSeries& series) {
    active->reluSeries(xRe, xIm, resRe, resIm, n, series);
}

void sincSteps(double* sRe, double* sIm, double* cRe, double* cIm, std::size_t n, const SincSteps& steps) {
    active->sincSteps(sRe, sIm, cRe, cIm, n, steps);
}

// Moves only: no path of its own.
void toSplit(const double* a, double* re, double* im, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        re[i] = a[2 * i];
        im[i] = a[2 * i + 1];
    }
}

void fromSplit(const double* re, const double* im, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = re[i];
        out[2 * i + 1] = im[i];
    }
}

void fromReal(const double* re, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = re[i];
        out[2 * i + 1] = 0.0;
    }
}

// The values' own copy (Polynomial.hpp), which avoids memcpy's slow distances.
void copySlots(const double* a, double* out, std::size_t n) {
    copyValues(reinterpret_cast<const Complex*>(a), n, reinterpret_cast<Complex*>(out));
}

namespace {

std::uint64_t bitsOf(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

bool realPartsOf(const double* a, double* re, std::size_t n) {
    // By blocks, so that complex values (refused at once, most often) cost no pass over the tile.
    constexpr std::size_t kBlock = 16;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t end = start + kBlock < n ? start + kBlock : n;
        std::uint64_t any = 0;
        for (std::size_t i = start; i < end; ++i) {
            re[i] = a[2 * i];
            any |= bitsOf(a[2 * i + 1]);
        }
        if (any != 0) return false;
    }
    return true;
}

void storeRealParts(const double* re, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[2 * i] = re[i];
}

bool allFinite(const double* x, std::size_t n) {
    // The exponent field all ones is an infinity or a NaN: adding its lowest bit then carries into the sign bit,
    // which no other exponent reaches. Or-ed over the doubles, in a loop the compiler vectorises.
    constexpr std::uint64_t kExponent = 0x7FF0000000000000u, kLowest = 0x0010000000000000u;
    std::uint64_t carried = 0;
    for (std::size_t i = 0; i < n; ++i) carried |= (bitsOf(x[i]) & kExponent) + kLowest;
    return (carried >> 63) == 0;
}

bool allZeros(const double* x, std::size_t n) {
    // By blocks, so that values that are not (refused at once, most often) cost no pass.
    constexpr std::size_t kBlock = 16;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t end = start + kBlock < n ? start + kBlock : n;
        std::uint64_t any = 0;
        for (std::size_t i = start; i < end; ++i) any |= bitsOf(x[i]) << 1;  // all but the sign bit
        if (any != 0) return false;
    }
    return true;
}

bool realKernelsOn = true;

bool realKernels() { return realKernelsOn; }

void useRealKernels(bool on) { realKernelsOn = on; }

bool pathAvailable(Path path) { return cpuRuns(path); }

Path activePath() { return active->path; }

void usePath(Path path) {
    if (!pathAvailable(path)) throw std::invalid_argument("[kernels] this CPU cannot run the requested path");
    active = tableOf(path);
}

}  // namespace Qelta::kernels
