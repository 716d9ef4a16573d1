#pragma once

#include <cstdint>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/HomEvaluator.hpp"

namespace Qelta::Math {

/// Bitonic sort of every aligned block of 2^ceil(log2 n) slots; one progress line per stage on stdout.
/// std::invalid_argument for n <= 0 or n above the operand's slot count, before anything is written.
void sort(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::int32_t n, bool ascent, bool mergeOnly);
/// One compare-exchange stage at distance d; flip negates the blocks of the sign pattern around it.
void unitSort(const HomEvaluator& eval, Ciphertext& x, std::int32_t d, std::int32_t b, bool flip, bool ascent);

}  // namespace Qelta::Math
