// Inverse 1/x of positive real slots: the Newton iteration y <- y(2 - xy) scheduled in blocks that each end at
// the bootstrapping minimum, and three entry points on it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Qelta/Approx.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Interrupt.hpp"
#include "eval/Kernels.hpp"
#include "math/Guard.hpp"

namespace Qelta::Math {

namespace {
using detail::constant;

// One Newton step y <- y(2 - ay) carried on e = a·y: e <- e·w, w <- 2 - e, z <- z·w. `loop` is told which operand
// of each product came first (the lower level does).
void newtonStep(const HomEvaluator& eval, Ciphertext& e, Ciphertext& w, Ciphertext& z, detail::HotLoop& loop) {
    unsigned char orders = e.getLevel() <= w.getLevel() ? kernels::kEFirst : 0;
    eval.mult(e, w, e);
    eval.negate(e, w);
    eval.add(w, constant(2.0), w);
    if (z.getLevel() <= w.getLevel()) orders |= kernels::kZFirst;
    eval.mult(z, w, z);
    loop.note(kernels::kInverseStep | orders);
}

// Whether one step left `after` as `before` was, bit for bit, but for a level exactly one lower.
bool onlyLevelMoved(const Ciphertext& before, const Ciphertext& after) {
    const std::vector<Complex>& a = before.getData();
    const std::vector<Complex>& b = after.getData();
    return after.getLevel() + 1 == before.getLevel() && after.getRescaleCounter() == before.getRescaleCounter() &&
           after.getLogSlots() == before.getLogSlots() && after.getDevice() == before.getDevice() &&
           a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0);
}

// `count` steps. The count comes from the input's level, which nothing bounds (a plaintext may be encoded at
// any level, a file may say anything), and 2^64 - 1 steps would never end. A long run settles, though: once a
// step leaves every value and counter as it was (converged, or stuck at 0, infinity or NaN), each later step
// only lowers the three levels by one. Those steps are then taken at once, stopping a few levels short of
// where a step could fail; the rest run for real, so results and errors are those of the whole sequence.
// Runs of up to kLongRun steps, which is every input at a level a context can have, never look for this.
void newtonSteps(const HomEvaluator& eval, Ciphertext& e, Ciphertext& w, Ciphertext& z, std::uint64_t count,
                 detail::HotLoop& loop) {
    constexpr std::uint64_t kLongRun = 64;
    constexpr std::uint64_t kLookEvery = 16;  // a look copies the three operands: not at every step
    if (count > kLongRun) loop.unfusable();   // its shortcut looks at values
    for (std::uint64_t left = count; left > 0; --left) {
        checkInterrupt();
        if (left <= kLongRun || left % kLookEvery != 0) {
            newtonStep(eval, e, w, z, loop);
            continue;
        }
        const Ciphertext e0(e), w0(w), z0(z);
        newtonStep(eval, e, w, z, loop);
        if (!onlyLevelMoved(e0, e) || !onlyLevelMoved(w0, w) || !onlyLevelMoved(z0, z)) continue;
        const std::uint64_t lowest = std::min({e.getLevel(), w.getLevel(), z.getLevel()});
        if (lowest <= 3) continue;
        const std::uint64_t skip = std::min(left - 1, lowest - 3);
        for (Ciphertext* c : {&e, &w, &z}) c->setLevel(c->getLevel() - skip);
        left -= skip;
    }
}

// From y0 = init: 1 + extra steps. The first costs two levels on z, every further one one level.
void openingBlock(const HomEvaluator& eval, const Ciphertext& a, double init, std::uint64_t extra, Ciphertext& e,
                  Ciphertext& w, Ciphertext& z, detail::HotLoop& loop) {
    loop.note(kernels::kInverseOpening);
    eval.mult(a, constant(init), e);
    eval.negate(e, w);
    eval.add(w, constant(2.0), w);
    eval.mult(w, constant(init), z);
    newtonSteps(eval, e, w, z, extra, loop);
}

// From the current z (just bootstrapped): e = a·z is formed afresh, then 1 + extra steps.
void continuationBlock(const HomEvaluator& eval, const Ciphertext& a, std::uint64_t extra, Ciphertext& e, Ciphertext& w,
                       Ciphertext& z, detail::HotLoop& loop) {
    unsigned char orders = a.getLevel() <= z.getLevel() ? kernels::kEFirst : 0;  // the lower level comes first
    eval.mult(a, z, e);
    eval.negate(e, w);
    eval.add(w, constant(2.0), w);
    if (w.getLevel() <= z.getLevel()) orders |= kernels::kZFirst;
    eval.mult(w, z, z);
    loop.note(kernels::kInverseContinuation | orders);
    newtonSteps(eval, e, w, z, extra, loop);
}

// Whether the program's only opening block, if any, comes first (so no slot's infinity or NaN is written over).
bool openingFirst(const std::vector<unsigned char>& program) {
    for (std::size_t k = 1; k < program.size(); ++k)
        if ((program[k] & kernels::kInverseOp) == kernels::kInverseOpening) return false;
    return true;
}

// The whole sequence of a later tile from the first tile's program, in registers from a to z.
void fusedNewton(const detail::HotLoop& loop, const Ciphertext& a, Ciphertext& z, double init) {
    if (z.getData().size() != a.getData().size())
        throw std::length_error("[approxInverseNewton] working values differ");
    const std::vector<unsigned char>& program = loop.steps();
    detail::InterruptPace(a.getData().size()).next(program.size());
    const kernels::RealFactor factor = detail::realFactor(init);
    detail::SplitTile sa(a, detail::SplitTile::Empty{}), sz(z, detail::SplitTile::Empty{});
    // Real values (every imaginary part of a and z +0) take the real form, which gives the complex kernel's bits
    // whenever every result is finite; otherwise the tile starts again from a and z, which are still as they were.
    if (kernels::realKernels() && std::isfinite(factor.factor) && openingFirst(program) && sa.loadReal(a) &&
        sz.loadReal(z)) {
        std::fill(sz.im(), sz.im() + sz.length(), 0.0);
        kernels::inverseProgramReal(sa.re(), sz.re(), sz.im(), sa.length(), program.data(), program.size(), factor);
        if (kernels::allFinite(sz.re(), z.getData().size())) {
            ++detail::realTiles();
            sz.store(z);
            return;
        }
    }
    sa.reload(a);
    sz.reload(z);
    kernels::inverseProgram(sa.re(), sa.im(), sz.re(), sz.im(), sa.length(), program.data(), program.size(), factor);
    sz.store(z);
}

// approxInverseNewton after its check.
void newtonSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                    std::uint64_t numIter) {
    const std::uint64_t minLevel = eval.minLevelForBootstrap();
    // The working copy of the input: its extended bootstrap below the threshold, else op itself (only read;
    // res is written after its last use, so res may be op).
    std::optional<Ciphertext> extended;
    if (op.getLevel() < detail::newtonThreshold(eval)) {
        extended.emplace(detail::temporary(eval));
        eval.bootstrapExtended(op, *extended, false);
    }
    const Ciphertext& a = extended ? *extended : op;
    Ciphertext z = detail::temporary(eval);
    Ciphertext e = detail::temporary(eval);
    Ciphertext w = detail::temporary(eval);

    // Extra steps per block: with t, a block takes z from level(a) down to exactly the bootstrapping minimum.
    // A working copy at level 4 affords none; its blocks still make (and count) their first step, so a count
    // of 0 steps can never repeat the opening block forever when an integral init spends no level.
    const std::uint64_t t = a.getLevel() > minLevel + 2 ? a.getLevel() - minLevel - 2 : 0;
    detail::HotLoop loop("inverse", {numIter}, {&a, &z});
    if (loop.fused()) {
        fusedNewton(loop, a, z, init);
    } else {
        std::uint64_t done = 0;
        while (done < numIter) {
            checkInterrupt();
            if (z.getLevel() < a.getLevel()) {
                eval.bootstrap(z, z, false);
                loop.note(kernels::kInverseBootstrapZ);
            }
            if (done == 0) {
                openingBlock(eval, a, init, t, e, w, z, loop);
            } else if (numIter - done <= t) {
                continuationBlock(eval, a, numIter - done, e, w, z, loop);
                break;
            } else {
                continuationBlock(eval, a, t, e, w, z, loop);
            }
            done += t + 1;
        }
    }
    loop.finish({&z});
    res = std::move(z);
}
}  // namespace

void approxInverseNewton(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                         std::uint64_t numIter) {
    const Insight::Scope scope("inverse_newton");
    const std::uint64_t minLevel = eval.minLevelForBootstrap();
    detail::requireInputLevel(op, minLevel + 1, "[approxInverseNewton]", " is needed.");
    detail::runTiled(eval, {&op}, {&res}, detail::kTileSlots,
                     [&](const auto& in, const auto& out) { newtonSequence(eval, *in[0], *out[0], init, numIter); });
}

void approxInverseForGreaterThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                                    std::uint64_t numIter) {
    const Insight::Scope scope("inverse", {op}, {res}, {1.0, init, static_cast<double>(numIter)});
    const char* tag = "[approxInverseForGreaterThanOne]";
    const std::uint64_t minLevel = eval.minLevelForBootstrap();
    detail::requireBootstrapReady(eval, tag);
    detail::requireInputLevel(op, minLevel + 1, tag, " is needed.");
    detail::requireEncryptionLevel(eval, minLevel + 2, tag, " is needed.");
    approxInverseNewton(eval, op, res, init, numIter);
}

namespace {
// approxInverseForLessThanOne after its checks.
void lessThanOneSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                         std::uint64_t numIter) {
    Ciphertext x(op);
    detail::bootstrapIfBelow(eval, x, 1);
    // Scale by the integer k so that k·op >= 1 (integral: no level spent), invert, then take twice the real
    // part and multiply by k/2, which also drops the imaginary residue.
    const std::uint64_t k = detail::ceilInverseCount(init);
    eval.mult(x, constant(static_cast<double>(k)), x);
    approxInverseNewton(eval, x, res, init, numIter);
    eval.conjugate(res, x);
    eval.add(res, x, res);
    eval.mult(res, constant(static_cast<double>(k) / 2.0), res);
}
}  // namespace

void approxInverseForLessThanOne(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                                 std::uint64_t numIter) {
    const Insight::Scope scope("inverse", {op}, {res}, {0.0, init, static_cast<double>(numIter)});
    const char* tag = "[approxInverseForLessThanOne]";
    detail::requireBootstrapReady(eval, tag);
    detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 2, tag, " is needed.");
    detail::runTiled(eval, {&op}, {&res}, detail::kTileSlots, [&](const auto& in, const auto& out) {
        lessThanOneSequence(eval, *in[0], *out[0], init, numIter);
    });
}

namespace {
// approxInverseWide after its checks.
void wideSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init, std::uint64_t numIter,
                  double deRate, std::int32_t deIterNum) {
    const std::uint64_t minLevel = eval.minLevelForBootstrap();
    const double rate = deRate;
    const double n = static_cast<double>(deIterNum);  // negated as a double: -INT32_MIN does not overflow
    const double gainLimit = std::pow(2.0, -20.0);
    Ciphertext c = detail::temporary(eval);
    Ciphertext x(op);
    Ciphertext y(x);
    double scale = std::pow(rate, -n) * init;
    double gain = std::pow(rate * rate, -n) * init * init * 16.0;
    std::uint64_t margin = 4;

    if (deIterNum > 0) {
        Ciphertext u = detail::temporary(eval);
        Ciphertext v = detail::temporary(eval);
        for (std::int32_t step = 0; step < deIterNum; ++step) {
            checkInterrupt();
            if (x.getLevel() < minLevel + margin) {
                // x := Re(y), brought through bootstrapping at the small scale.
                eval.multWithoutRescale(y, constant(scale), x);
                eval.rescale(x);
                eval.bootstrap(x, x, false);
                eval.mult(x, constant(0.5 / scale), x);
                eval.conjugate(x, c);
                eval.add(x, c, x);
            }
            // x - (4/27)·gain·x³. Below 2^-20 the gain is split between x and the constant, at one more level.
            double factor = gain;
            const Ciphertext* base = &x;
            if (gain < gainLimit) {
                eval.multWithoutRescale(x, constant(std::pow(gain, 0.5) * std::pow(2.0, 10.0)), u);
                eval.rescale(u);
                base = &u;
                factor = gainLimit;
            }
            eval.square(*base, v);
            eval.multWithoutRescale(x, constant(factor * (-4.0) / 27.0), res);  // res serves as a temporary
            eval.rescale(res);
            eval.mult(v, res, res);
            eval.add(x, res, x);
            eval.add(y, res, y);

            gain = gain * rate * rate;
            scale = scale * rate;
            margin = gain < gainLimit ? 4 : 3;
        }
    }
    eval.conjugate(y, c);
    eval.add(y, c, y);
    approxInverseForGreaterThanOne(eval, y, res, init, numIter);
    eval.conjugate(res, c);
    eval.add(res, c, res);
}
}  // namespace

void approxInverseWide(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double init,
                       std::uint64_t numIter, double deRate, std::int32_t deIterNum) {
    const Insight::Scope scope("inverse_wide", {op}, {res},
                               {init, deRate, static_cast<double>(deIterNum), static_cast<double>(numIter)});
    const char* tag = "[approxInverseWide]";
    const std::uint64_t minLevel = eval.minLevelForBootstrap();
    detail::requireBootstrapReady(eval, tag);
    detail::requireInputLevel(op, minLevel + 1, tag, " is needed.");
    detail::runTiled(eval, {&op}, {&res}, detail::kTileSlots, [&](const auto& in, const auto& out) {
        wideSequence(eval, *in[0], *out[0], init, numIter, deRate, deIterNum);
    });
}

}  // namespace Qelta::Math
