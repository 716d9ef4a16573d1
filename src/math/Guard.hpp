#pragma once

// Conventions shared by every approximation: the precondition pattern, the level guard, temporaries
// and constants. The approximations use only public evaluator operations, never the slot values.

#include <cstdint>
#include <string>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "eval/Kernels.hpp"
#include "math/Tiles.hpp"

namespace Qelta::Math::detail {

/// std::invalid_argument: tag + " Parameter should be bootstrappable." unless the context is bootstrap-ready.
void requireBootstrapReady(const HomEvaluator& eval, const char* tag);

/// std::invalid_argument: tag + " The encryption level >= " + bound + closing, unless encryptionLevel >= bound.
void requireEncryptionLevel(const HomEvaluator& eval, std::uint64_t bound, const char* tag, const char* closing);

/// std::invalid_argument: tag + " The input ciphertext level >= " + bound + closing, unless level(op) >= bound.
void requireInputLevel(const Ciphertext& op, std::uint64_t bound, const char* tag, const char* closing);

/// The level guard: x := bootstrap(x) in its real form when level(x) < minLevelForBootstrap() + k; whether it did.
bool bootstrapIfBelow(const HomEvaluator& eval, Ciphertext& x, std::uint64_t k);

/// A fresh temporary of the evaluator's context (level chainLength - 1, full slots of zeros); inside a tile of a
/// tiled run (Tiles.hpp), a tile's length of zeros.
inline Ciphertext temporary(const HomEvaluator& eval) {
    const std::size_t tile = tileLength();
    return tile == 0 ? Ciphertext(eval.getContext()) : Ciphertext::withValueCount(eval.getContext(), tile);
}

/// A temporary whose first use overwrites every value (the result of an evaluator operation): as temporary(),
/// but inside a tile its reused buffer is not zeroed first. A run tile by tile and the same run whole would
/// differ if it were read before being written, which the tile tests would see.
inline Ciphertext overwrittenTemporary(const HomEvaluator& eval) {
    const std::size_t tile = tileLength();
    return tile == 0 ? Ciphertext(eval.getContext()) : Ciphertext::withValueCount(eval.getContext(), tile, false);
}

/// Every constant is complex with zero imaginary part.
inline Complex constant(double re) { return Complex(re, 0.0); }

/// How mult(x, constant(c)) changes the values, for the fused kernels: a constant within 1e-8 of an integer X
/// costs no level and is integerMult by |X| (a copy when |X| is 1), negated when X < 0; any other is the constant
/// product.
kernels::RealFactor realFactor(double c);

}  // namespace Qelta::Math::detail

namespace Qelta::Math::detail {

/// The sign's iteration as a fused step (Sign.cpp): g's polynomial or f's, after the level guard's bootstrap or
/// not; and whether the constants of every step are finite, as the forms on zeros need.
const kernels::SignStep& signStepOf(bool g, bool bootstrap);
bool finiteSignSteps();

/// The Newton routines take their working copy of the input through extended bootstrapping when its level is
/// below this: 15 on "FVa" (whose bootstrap gives 16), the encryption level elsewhere.
std::uint64_t newtonThreshold(const HomEvaluator& eval);

/// k = ceil(1 / init) as an unsigned 64-bit count, the integer scaling of the less-than-one entry points.
/// Nothing validates init; values the count cannot hold saturate (NaN and negatives give 0, 2^64 and more the
/// largest count) rather than converting with undefined behaviour.
std::uint64_t ceilInverseCount(double init);

}  // namespace Qelta::Math::detail
