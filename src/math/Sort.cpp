#include "Qelta/Sort.hpp"
#include "Qelta/Insight.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "Qelta/Approx.hpp"
#include "Qelta/Interrupt.hpp"
#include "math/Guard.hpp"

namespace Qelta::Math {

namespace {

using detail::bootstrapIfBelow;
using detail::temporary;

// Every stage needs the same six temporaries and two masks; a sort allocates them once and reuses them
// for all its stages. Each temporary is fully overwritten by the operation that first writes it in a stage.
struct StageBuffers {
    explicit StageBuffers(const HomEvaluator& eval)
        : cmp(temporary(eval)), t(temporary(eval)), a(temporary(eval)), e(temporary(eval)), v0(temporary(eval)),
          v1(temporary(eval)) {}
    Ciphertext cmp, t, a, e, v0, v1;
    Message pairMask, signPattern;
};

// `even` where floor(i / block) is even, `odd` where it is odd: runs of `block` slots filled in turn rather than a
// division per slot.
void fillAlternating(std::vector<Complex>& data, std::uint64_t slots, std::uint64_t block, double even, double odd) {
    data.resize(slots);
    bool isEven = true;
    for (std::uint64_t start = 0; start < slots; start += block, isEven = !isEven) {
        const std::uint64_t end = block < slots - start ? start + block : slots;
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(end),
                  Complex(isEven ? even : odd, 0.0));
    }
}

// 1.0 where slot i leads a pair (i, i + d), that is floor(i / d) is even; else 0.0.
void fillPairMask(Message& mask, std::uint64_t slots, std::uint64_t d) {
    fillAlternating(mask.getData(), slots, d, 1.0, 0.0);
}

// 1.0 where floor(i / (2b)) is odd, else -1.0: negates the even-numbered blocks of 2b slots.
void fillSignPattern(Message& pattern, std::uint64_t slots, std::uint64_t b) {
    fillAlternating(pattern.getData(), slots, 2 * b, -1.0, 1.0);
}

void signFlip(const HomEvaluator& eval, Ciphertext& x, const Message& pattern) {
    bootstrapIfBelow(eval, x, 1);
    eval.mult(x, pattern, x);
}

// One compare-exchange stage at distance d; arguments already validated.
void runStage(const HomEvaluator& eval, Ciphertext& x, std::uint64_t d, std::uint64_t b, bool flip, bool ascent,
              StageBuffers& w) {
    const std::uint64_t slots = std::uint64_t{1} << x.getLogSlots();
    fillPairMask(w.pairMask, slots, d);
    if (flip) {
        fillSignPattern(w.signPattern, slots, b);
        signFlip(eval, x, w.signPattern);
    }

    // Each leader's partner, moved onto the leader's slot; the other slots compare against 0.
    eval.leftRotate(x, d, w.t);
    bootstrapIfBelow(eval, w.t, 1);
    eval.mult(w.t, w.pairMask, w.t);
    approxCompare(eval, x, w.t, w.cmp, 6, 3);
    bootstrapIfBelow(eval, x, 2);
    bootstrapIfBelow(eval, w.cmp, 1);

    eval.mult(x, w.pairMask, w.a);
    eval.leftRotate(x, d, x);
    eval.mult(x, w.pairMask, w.e);

    // larger = cmp * (a - e) + e; smaller = a + e - larger. The leading slot keeps v0.
    Ciphertext& larger = ascent ? w.v1 : w.v0;
    Ciphertext& smaller = ascent ? w.v0 : w.v1;
    eval.sub(w.a, w.e, larger);
    eval.mult(w.cmp, larger, larger);
    eval.add(larger, w.e, larger);
    eval.add(w.a, w.e, smaller);
    eval.sub(smaller, larger, smaller);

    // x := v0 as a copy-assignment would leave it; swapping saves the copy, and v0 is rewritten next stage.
    std::swap(x, w.v0);
    eval.rightRotate(w.v1, d, w.v1);
    eval.add(x, w.v1, x);

    if (flip) signFlip(eval, x, w.signPattern);
}

// The slot count 2^logSlots of x, refused above the context's full slots: the masks hold that many values
// and could not be encoded anyway.
std::uint64_t slotCount(const HomEvaluator& eval, const Ciphertext& x, const char* tag) {
    const std::uint64_t fullSlots = eval.getContext()->getNumFullSlots();
    if (x.getLogSlots() > getLogFullSlots(eval.getContext()))
        throw std::invalid_argument(std::string(tag) + " The ciphertext has more slots than the " +
                                    std::to_string(fullSlots) + " full slots of the context.");
    return std::uint64_t{1} << x.getLogSlots();
}

}  // namespace

void sort(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::int32_t n, bool ascent,
          bool mergeOnly) {
    const Insight::Scope scope("sort", {op}, {res}, {static_cast<double>(n)});
    if (n <= 0) throw std::invalid_argument("[sort] n must be at least 1, got " + std::to_string(n) + ".");
    const std::uint64_t slots = slotCount(eval, op, "[sort]");
    if (static_cast<std::uint64_t>(n) > slots)
        throw std::invalid_argument("[sort] n must not exceed the number of slots " + std::to_string(slots) +
                                    ", got " + std::to_string(n) + ".");

    if (&res != &op) res = op;
    const auto k = static_cast<std::uint64_t>(std::ceil(std::log2(static_cast<double>(n))));
    if (k == 0) return;

    StageBuffers buffers(eval);
    for (std::uint64_t p = mergeOnly ? k - 1 : 0; p < k; ++p) {
        const auto b = static_cast<std::uint64_t>(static_cast<std::int32_t>(std::pow(2.0, static_cast<double>(p))));
        const bool flip = p != k - 1;
        for (auto d = static_cast<std::uint64_t>(std::pow(2.0, static_cast<double>(p))); d >= 1; d /= 2) {
            // Native stdout, flushed, so the line is out before a long stage (or its failure) follows.
            checkInterrupt();
            std::cout << "index pair in unitSort :" << p << ", " << d << std::endl;
            runStage(eval, res, d, b, flip, ascent, buffers);
        }
    }
}

void unitSort(const HomEvaluator& eval, Ciphertext& x, std::int32_t d, std::int32_t b, bool flip, bool ascent) {
    const Insight::Scope scope("unit_sort");
    const std::uint64_t slots = slotCount(eval, x, "[unitSort]");
    if (d < 1 || static_cast<std::uint64_t>(d) >= slots)
        throw std::invalid_argument("[unitSort] d must be in [1, " + std::to_string(slots) + "), got " +
                                    std::to_string(d) + ".");
    if (flip && b < 1)
        throw std::invalid_argument("[unitSort] b must be at least 1 when flipping, got " + std::to_string(b) + ".");
    StageBuffers buffers(eval);
    runStage(eval, x, static_cast<std::uint64_t>(d), static_cast<std::uint64_t>(b), flip, ascent, buffers);
}

}  // namespace Qelta::Math
