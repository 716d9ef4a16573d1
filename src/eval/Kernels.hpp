#pragma once

// Elementwise slot kernels on interleaved (re, im) doubles, `n` counting complex slots.
//
// Each one is a single pass over contiguous doubles with the exact real formulas of the evaluator
// (never std::complex operators, whose product may differ in the last bit). `out` may be the very
// array of an input (an in-place call) but never a partial overlap of it: every slot is read before
// it is written, so in-place and separate results agree bit for bit.
//
// Three code paths compute them: plain loops for any x86-64, AVX2 and AVX-512F where the CPU has them (never
// FMA, which would fuse the products and change the last bit). The widest available path is chosen once, when
// the library is loaded; all give the same bits, which the kernel tests check on each path.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Qelta/Message.hpp"

namespace Qelta::kernels {

/// std::complex<double> is array-compatible with double[2]: the values of a vector as 2n doubles.
inline double* parts(std::vector<Complex>& v) { return reinterpret_cast<double*>(v.data()); }
inline const double* parts(const std::vector<Complex>& v) { return reinterpret_cast<const double*>(v.data()); }

void add(const double* a, const double* b, double* out, std::size_t n);
void sub(const double* a, const double* b, double* out, std::size_t n);
/// a + (x, y), a - (x, y).
void addConst(const double* a, double x, double y, double* out, std::size_t n);
void subConst(const double* a, double x, double y, double* out, std::size_t n);
/// (a.re b.re - a.im b.im, a.re b.im + a.im b.re).
void mult(const double* a, const double* b, double* out, std::size_t n);
/// The sort's compare-exchange on n slots: a = x m, e = r m, larger = c (a - e) + e (the product with c as its
/// first operand when cFirst), smaller = (a + e) - larger, each as mult, sub and add give it.
void exchange(const double* x, const double* r, const double* m, const double* c, double* larger, double* smaller,
              std::size_t n, bool cFirst);
/// (a.re x - a.im y, a.re y + a.im x).
void multConst(const double* a, double x, double y, double* out, std::size_t n);
/// The product by (x, y) with both signs flipped afterwards, in the same pass.
void multConstNegated(const double* a, double x, double y, double* out, std::size_t n);
/// (a.re a.re - a.im a.im, (a.re a.im) 2).
void square(const double* a, double* out, std::size_t n);
/// (a.re 0 - a.im, a.im 0 + a.re): multiplies by zero rather than swapping, for infinities and NaN.
void iMult(const double* a, double* out, std::size_t n);
/// Both sign bits flipped (0 becomes -0, NaN changes sign).
void negate(const double* a, double* out, std::size_t n);
/// The sign bit of the imaginary part flipped.
void conjugate(const double* a, double* out, std::size_t n);
/// (a + conj(a)) times (0.5, 0) by the constant product: the fused values of killImag.
void killImag(const double* a, double* out, std::size_t n);
/// (a.re, 0).
void realPart(const double* a, double* out, std::size_t n);
/// re <- (a.re, 0), then im <- (a.im, 0), slot by slot; when re and im are one array it ends with im's.
void splitParts(const double* a, double* re, double* im, std::size_t n);

// The split layout of the fused passes: a tile's real parts in one array and its imaginary parts in another,
// each padded to a multiple of kSplitLanes doubles (the widest register's), so a pass needs no partial registers.
// The padding's values are computed like any others and mean nothing.
constexpr std::size_t kSplitLanes = 8;
inline std::size_t splitLength(std::size_t n) { return (n + kSplitLanes - 1) / kSplitLanes * kSplitLanes; }

/// re[i] = a[i].re, im[i] = a[i].im for the n slots (the padding is left as it is).
void toSplit(const double* a, double* re, double* im, std::size_t n);
/// The n slots back to interleaved (re, im).
void fromSplit(const double* re, const double* im, double* out, std::size_t n);
/// out[i] = (re[i], +0) for the n slots.
void fromReal(const double* re, double* out, std::size_t n);
/// The n slots of a into out (not overlapping), as memcpy would.
void copySlots(const double* a, double* out, std::size_t n);

/// How a product by a real constant reaches the values: times (factor, 0) by the constant product when
/// `scales` (else unchanged), then both signs flipped when `negated`.
struct RealFactor {
    bool scales;
    double factor;
    bool negated;
};

/// One iteration of x <- s x (c1 + c3 x^2 + c5 x^4) + c7 x^7, with the evaluator's operations in their order,
/// each slot on its own: x <- (x.re, 0) first when `bootstrap`; x2 = x x, x4 = x2 x2 (the square formula);
/// acc = x2 c3, tmp = x4 c5, acc = acc + tmp, acc = acc + (c1, 0), tmp = x s, acc = acc tmp, tmp = x c7,
/// tmp = tmp x2, tmp = tmp x4, x = acc + tmp (products of two values by the product formula, first operand
/// first).
struct SignStep {
    bool bootstrap;
    double c1;
    RealFactor c3, c5, s, c7;
};
/// The step on n split slots in place; n a multiple of kSplitLanes.
void signStep(double* re, double* im, std::size_t n, const SignStep& step);
/// The step's real form, on the real parts alone (9 products a slot instead of 34), for a step of hasRealForm (the
/// constants of the sign's two polynomials have it): the bits of signStep for every slot that comes in as (r, +0)
/// and comes out finite, with the imaginary part +0 again, whenever it returns true. False when in some slot r and
/// c1 + c3 x^2 + c5 x^4 are both negative, where the imaginary part would become -0: the values then mean nothing.
/// A slot that meets an infinity or a NaN comes out not finite, and so do its later steps.
bool signStepReal(double* re, std::size_t n, const SignStep& step);
bool hasRealForm(const SignStep& step);
/// The step's form on zero imaginary parts of either sign (a difference of two values whose imaginary parts are
/// zeros has such parts), for finite constants: the bits of signStep wherever the result is finite (see realForms).
void signStepZero(double* re, double* im, std::size_t n, const SignStep& step);

/// One iteration of Wilkes' square root on a and c: each first (x.re, 0) when its `bootstrap` is set; then
/// w = c half, w = -w, w = w + (1, 0), a = a w (w a unless aFirst), w = c - (3, 0), w = w quarter, c = c c (the
/// square formula), c = c w (w c unless cFirst).
struct SqrtStep {
    bool bootstrapA, bootstrapC, aFirst, cFirst;
    RealFactor half, quarter;
};
void sqrtStep(double* aRe, double* aIm, double* cRe, double* cIm, std::size_t n, const SqrtStep& step);
/// `count` steps at the cost of their real products, each slot group's a and c in registers throughout, for a and c
/// whose imaginary parts are zeros and finite factors: the bits of sqrtStep, step after step, for every slot whose a
/// and c come out finite (see realForms below).
void sqrtStepsReal(double* aRe, double* aIm, double* cRe, double* cIm, std::size_t n, const SqrtStep* steps,
                   std::size_t count);

/// The inverse's Newton sequence from a into z, as a program of the evaluator's calls, one byte each (the kind
/// in the high bits): kInverseBootstrapZ: z = (z.re, 0); kInverseOpening: e = a init, w = -e, w = w + (2, 0),
/// z = w init; kInverseContinuation: e = a z, w = -e, w = w + (2, 0), z = w z; kInverseStep: e = e w, w = -e,
/// w = w + (2, 0), z = z w. kEFirst and kZFirst: the first and the second product take their operands in the
/// order written (else the other way round).
constexpr unsigned char kEFirst = 1, kZFirst = 2;
constexpr unsigned char kInverseOp = 0xF0, kInverseBootstrapZ = 0x10, kInverseOpening = 0x20,
                        kInverseContinuation = 0x30, kInverseStep = 0x40;
void inverseProgram(const double* aRe, const double* aIm, double* zRe, double* zIm, std::size_t n,
                    const unsigned char* program, std::size_t length, const RealFactor& init);
/// The program at the cost of its real products, for a whose imaginary parts are all +0 (not passed), a finite init
/// and a program whose only opening comes first: the bits of inverseProgram for every slot whose z comes in with a
/// zero imaginary part and comes out finite (its imaginary part a zero, kept in zIm). A slot that meets an infinity
/// or a NaN comes out not finite; the caller checks and otherwise recomputes with inverseProgram.
void inverseProgramReal(const double* aRe, double* zRe, double* zIm, std::size_t n, const unsigned char* program,
                        std::size_t length, const RealFactor& init);

/// A Chebyshev series of x into res as the evaluator's calls make it, one register group at a time with the basis
/// in registers (and the stack): T_1 = x, T_2 = (x x) + (x x) - (1, 0) (the product formula); for q = 2, 4, ...,
/// 2^(passes - 1): T_(q+j) = w + w - T_(q-j) with w = T_q T_j (T_j T_q unless bit m of `orders`, m counting these
/// products) for j = 1 .. q - 1, then T_(2q) = w + w - (1, 0) with w = T_q T_q (the square formula). The sum:
/// res = x first + (0.5, 0), then res = res + T_k term[k] for k = 2 .. terms - 1, each as soon as T_k exists.
/// An entry that no term reads is not computed.
constexpr unsigned kChebyshevPasses = 5;
constexpr std::size_t kChebyshevTerms = std::size_t{1} << kChebyshevPasses;
struct ChebyshevSeries {
    unsigned passes;    // 1 .. kChebyshevPasses
    std::size_t terms;  // at most kChebyshevTerms
    RealFactor first;
    RealFactor term[kChebyshevTerms];
    std::uint32_t orders;
};
void chebyshevSeries(const double* xRe, const double* xIm, double* resRe, double* resIm, std::size_t n,
                     const ChebyshevSeries& series);
/// The series' real form, for x whose imaginary parts are all +0 (not passed) and finite factors: the bits of
/// chebyshevSeries wherever res comes out finite (see realForms below).
void chebyshevSeriesReal(const double* xRe, double* resRe, double* resIm, std::size_t n, const ChebyshevSeries& series);
/// The series on real parts alone, for the same x and finite factors: each slot of res whose real part comes out
/// finite and nonzero has chebyshevSeries's bits, (resRe, +0). While every real part is finite and every imaginary
/// part a zero, a zero imaginary term changes at most the sign of a zero real part, and a zero's sign reaches no
/// nonzero value through sums and products; the sum's imaginary part is +0 from its first (+0.5, 0) on, as +0 plus a
/// zero is +0. Every entry computed flows into the sum, a product by a zero term included, and none of its operations
/// makes an infinity or a NaN finite again: a finite sum proves every entry finite. Any other slot the caller computes
/// again with chebyshevSeriesReal (a zero sum, whose sign that pass gets right) or chebyshevSeries.
void chebyshevSeriesParts(const double* xRe, double* resRe, std::size_t n, const ChebyshevSeries& series);

/// One Newton step of an inverse root on s (read only) and y: y = (y.re, 0) first when `bootstrap`. The eighth
/// root: u = y y, u = u u (the square formula), e = s u, u = u y, e = e u; the square root: e = s y, u = y y
/// (the product formula), e = e u. Bit k of `orders` set when the k-th product of two values takes them in the
/// order written (else the other way round). Then u = y factor, y = e + u.
struct RootStep {
    bool eighth, bootstrap;
    unsigned char orders;
    RealFactor factor;
};
void rootStep(const double* sRe, const double* sIm, double* yRe, double* yIm, std::size_t n, const RootStep& step);
/// `count` steps at the cost of their real products, each slot group's y in registers throughout, for s whose
/// imaginary parts are all +0 (not passed) and finite factors: the bits of rootStep, step after step, for every slot
/// whose y comes in with a zero imaginary part and comes out finite (its imaginary part a zero). A slot that meets an
/// infinity or a NaN comes out not finite, and so do its later steps; the caller checks the last and otherwise
/// recomputes with rootStep.
void rootStepsReal(const double* sRe, double* yRe, double* yIm, std::size_t n, const RootStep* steps,
                   std::size_t count);
/// The same steps for s and y whose imaginary parts are all +0 and a factor that is not negated and has a clear sign
/// bit (1.5, 1.125): y's imaginary part then stays +0 (y + y factor adds an imaginary part +0 to that of the
/// product), which leaves the real parts alone to compute, the signs of the few zeros that reach them included:
/// the bits of rootStep for every slot that comes out finite, its imaginary part +0 (not stored).
void rootStepsPlusZero(const double* sRe, double* yRe, std::size_t n, const RootStep* steps, std::size_t count);
/// Whether a factor is one rootStepsPlusZero takes.
bool plusZeroFactor(const RealFactor& factor);

/// The Chebyshev expansion of the logarithm from e into res, as the evaluator's calls make it: T_1 = (e - offset)
/// scale; T_k = 2 T_(h+1) T_h - T_1 for odd k (h = (k - 1) / 2), 2 T_(k/2)^2 - 1 for even k, up to T_7;
/// G_0 = 2 T_4^2 - 1, G_1 = 2 G_0^2 - 1 (each "2 x" a product by `two`, "-1" a real constant); three chunks
/// acc = T_7 coef[8j+7] + ... + T_1 coef[8j+1], res = acc + constants[0] for j = 0, else res + (acc + constants[j])
/// G_(j-1); then the last chunk (see logSequence). Bit k of `orders` tells whether the k-th product of two values
/// takes them in the order written, counted from T_3.
struct LogSeries {
    double offset;
    RealFactor scale, two, four;
    RealFactor coef[32];
    RealFactor coef29Twice;
    double constants[4];  // coef[0], coef[8], coef[16], coef[24]
    unsigned orders;
};
void logSeries(const double* eRe, const double* eIm, double* resRe, double* resIm, std::size_t n,
               const LogSeries& series);
/// The expansion's real form, for e whose imaginary parts are all +0 (not passed) and finite constants: the bits of
/// logSeries wherever res comes out finite (see realForms below).
void logSeriesReal(const double* eRe, double* resRe, double* resIm, std::size_t n, const LogSeries& series);

/// The ReLU polynomial from x into res as the evaluator's calls make it: x2 = x x, x4 = x2 x2 (the square
/// formula); res = x4 a8; res = res + (x a7 + a6) x2; res = res + (x a5 + a4); res = res x4;
/// res = res + (x a3 + a2) x2; res = res + (x a1 + a0). odd: a1, a3, a5, a7; even: a0, a2, a4, a6. Bits 0-2 of
/// `orders`: whether the three products of two values take them in the order written.
struct ReluSeries {
    RealFactor odd[4], top;
    double even[4];
    unsigned orders;
};
void reluSeries(const double* xRe, const double* xIm, double* resRe, double* resIm, std::size_t n,
                const ReluSeries& series);
/// The polynomial's real form, for x whose imaginary parts are all +0 (not passed) and finite constants: the bits of
/// reluSeries wherever res comes out finite (see realForms below).
void reluSeriesReal(const double* xRe, double* resRe, double* resIm, std::size_t n, const ReluSeries& series);
/// The polynomial on n interleaved slots at x into out (x itself, or not overlapping it), with no split layout: the
/// bits of reluSeries for every slot. Each register group takes the real form when `real` (finite constants) and its
/// slots come in as (r, +0) and come out finite, else the complex formulas. The number of groups that took these.
std::size_t reluSeriesInterleaved(const double* x, double* out, std::size_t n, const ReluSeries& series, bool real);

/// sinc's start and its double-angle steps as the evaluator's calls make them, from x (in s) into s and c:
/// t = x x; s = ((t sinFactor + sinShift) t) + 1 and c = ((t cosFactor + cosShift) t) + 1 (bits 0 and 1 of
/// taylorOrders: those two products in the order written); then kSincSteps steps: when kSincRefresh, u = iMult(c)
/// + s, c = conj(u), s = (c + u) half, c = iMult(c - u) half; then s = s c (in order when kSincInOrder),
/// c = (c c) two + (-1) (the square formula; adding -1 differs from subtracting 1 in the sign of a zero imaginary
/// part). The constants are real ("+ k" adds (k, 0)).
constexpr std::size_t kSincSteps = 6;
constexpr unsigned char kSincRefresh = 1, kSincInOrder = 2;
struct SincSteps {
    RealFactor sinFactor, cosFactor, half, two;
    double sinShift, cosShift;
    unsigned char taylorOrders;
    unsigned char steps[kSincSteps];
};
void sincSteps(double* sRe, double* sIm, double* cRe, double* cIm, std::size_t n, const SincSteps& steps);
/// Their form on two reals, for x (in s) whose imaginary parts are all +0 (not passed) and finite constants: s and c
/// as real values, each with its zero imaginary part, and the refresh's s + i c in full; the bits of sincSteps
/// wherever s and c come out finite (see realForms below).
void sincStepsReal(double* sRe, double* sIm, double* cRe, double* cIm, std::size_t n, const SincSteps& steps);
/// Both on n interleaved slots, x in s, with no split layout: the bits of sincSteps for every slot of s and of c (null
/// when its values are not wanted). Each register group takes the form on two reals when `real` (finite factors) and
/// its slots of x come in as (r, +0) and s and c come out finite, else the complex formulas. The number of groups
/// that took these.
std::size_t sincStepsInterleaved(double* s, double* c, std::size_t n, const SincSteps& steps, bool real);

/// Discrete equality with zero after its checks, from op into out (op itself, or not overlapping it), on n
/// interleaved slots as the evaluator's calls make it: x = op scale, then (x.re, 0) when headBootstrap; sinc from x
/// as sincSteps (s only); s = s - (0.5, 0); the sign's steps on s as signStep, one after another; s = s + (1, 0);
/// (s.re, 0) when tailBootstrap; out = s half. Each register group takes the forms on zeros (sinc's on two reals,
/// the sign's on zeros) when `real` (finite factors) and its x comes in as (r, +0) and every result is finite, else
/// the complex formulas. The number of groups that took these.
constexpr std::size_t kEqualitySignSteps = 3;
struct DiscreteEquality {
    RealFactor scale, half;
    bool headBootstrap, tailBootstrap;
    SincSteps sinc;
    SignStep sign[kEqualitySignSteps];
};
std::size_t discreteEqualityInterleaved(const double* op, double* out, std::size_t n, const DiscreteEquality& p,
                                        bool real);

// realForms: the real forms of the square root's, the inverse roots', the Chebyshev, the logarithm's, ReLU's and
// sinc's passes, and the sign's form on zeros, compute every value of the complex pass as its real part and its imaginary part, a zero as long as
// the real parts are finite, whose sign then follows from the operands' by bit operations (a finite part times a
// zero is the zero of the exclusive or of their signs; a sum of two zeros is -0 only when both are), so that each
// product costs one multiplication. Each real part is the complex formula's, from the same real parts and the same
// zeros: by induction over the operations every value has the complex pass's bits while the real parts stay finite.
// The first real part that does not is the complex pass's too, and it reaches every result that depends on it
// through sums, differences and products, none of which makes an infinity or a NaN finite again: the caller checks
// the results and otherwise recomputes them with the complex pass. The order of a product's operands changes
// nothing between finite values. (sinc's refresh, whose s + i c is no real value, takes the complex formulas.)
/// Whether every constant these passes use is finite, as their real forms need.
bool finiteFactors(const RealFactor* factors, std::size_t count);

/// The guard of the real kernels, in the moves of their values: realPartsOf copies the n real parts of a to re and
/// tells whether every imaginary part is +0 (bit for bit: -0 is refused); allFinite whether all n doubles of x are
/// finite; storeRealParts writes the n real parts back into out, leaving its imaginary parts.
bool realPartsOf(const double* a, double* re, std::size_t n);
void storeRealParts(const double* re, double* out, std::size_t n);
bool allFinite(const double* x, std::size_t n);
/// Whether all n doubles of x are zeros of either sign.
bool allZeros(const double* x, std::size_t n);

/// Whether the fused loops may take their real kernels (on unless a test turns them off to compare both ways).
/// Not for use while another thread computes.
bool realKernels();
void useRealKernels(bool on);

/// The code paths of the kernels.
enum class Path { Plain, Avx2, Avx512 };

/// Whether this CPU (and its operating system) can run the path; Plain always.
bool pathAvailable(Path path);
/// The path every kernel call takes.
Path activePath();
/// For the kernel tests: makes `path` the one every later call takes. std::invalid_argument when the CPU
/// cannot run it. Not for use while another thread computes.
void usePath(Path path);

}  // namespace Qelta::kernels
