/*
 * Declares free functions that evaluate approximations on encrypted values: each takes the
 * evaluator that supplies the arithmetic, one or two read-only operands and the caller's result
 * objects, and returns nothing. State lives in the evaluator, whose copies share one key pack and
 * one scratch buffer, so calls through the same evaluator or its copies must not run on two
 * threads at once. Iteration counts, ranges and starting values are plain arguments, not
 * encrypted, so the sequence of operations is chosen without looking at the slot values. An
 * evaluator error can arrive after the precondition checks, so after one do not rely on the
 * contents of a result.
 */
#pragma once

#include <cstdint>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/HomEvaluator.hpp"

/// Approximations of non-polynomial functions as fixed sequences of evaluator operations.
/// Each checks its preconditions first (std::invalid_argument, nothing written), then runs;
/// evaluator errors propagate unchanged.
namespace Qelta::Math {

// The two counts share one type, so swapping them compiles silently; keep numiterG before
// numiterF.
void approxSign(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t numiterG,
                std::uint64_t numiterF);
void approxCompare(const HomEvaluator& eval, const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res,
                   std::uint64_t numiterG, std::uint64_t numiterF);
/// Any aliasing of min/max with op1/op2 gives the same results as separate objects.
void approxMinMax(const HomEvaluator& eval, const Ciphertext& op1, const Ciphertext& op2, Ciphertext& min,
                  Ciphertext& max, std::uint64_t numiterG, std::uint64_t numiterF);

void approxDiscreteEqualZero(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res);
void approxDiscreteEqual(const HomEvaluator& eval, const Ciphertext& op1, const Ciphertext& op2, Ciphertext& res);

// The starting value comes before the count, and both convert implicitly: passing 5, 0.1 means
// init 5.0 and numIter 0.
void approxInverseNewton(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                         std::uint64_t numIter);
void approxInverseForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                                    std::uint64_t numIter);
void approxInverseForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                                 std::uint64_t numIter);
// deIterNum is signed, so a negative argument arrives negative, while a negative numIter would
// wrap to a huge count.
void approxInverseWide(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                       std::uint64_t numIter, double deRate, std::int32_t deIterNum);

void approxSqrt(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t numIter);
void approxSqrtInverseNewton(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                             std::uint64_t numIter);
void approxSqrtInverseForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                                        std::uint64_t numIter);
void approxSqrtInverseForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                                     std::uint64_t numIter);
void approx8thRootInverse(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                          std::uint64_t numIter);

void approxSigmoid(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double range);
void miniMaxSigmoid(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res);
// The order is an integer between two doubles: passing 2.45, 3 for the last two truncates the
// order to 2 and makes the rate 3.0.
void approxSigmoidWide(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double domainRange,
                       std::uint64_t domainExtensionOrder, double domainExtensionRate);
void approxReLU(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res);

// Logarithms: scale forms (res = scale * ln op) and base forms (scale = 1 / ln base).
void approxLogForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange,
                                double scale);
// For slots between 0 and 1 the logarithm is negative, so a positive scale gives negative results.
void approxLogForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange,
                             double scale);
void approxLogForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double base,
                                std::uint64_t logRange);
void approxLogForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double base,
                             std::uint64_t logRange);
void approxLog2ForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res,
                                 std::uint64_t logRange);
void approxLog2ForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange);
void approxLog10ForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res,
                                  std::uint64_t logRange);
void approxLog10ForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::uint64_t logRange);

}  // namespace Qelta::Math
