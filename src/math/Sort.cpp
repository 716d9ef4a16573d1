#include "Qelta/Sort.hpp"
#include "Qelta/Insight.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "Qelta/Approx.hpp"
#include "Qelta/Interrupt.hpp"
#include "eval/Kernels.hpp"
#include "math/Guard.hpp"
#include "math/SortStages.hpp"
#include "math/StageTiles.hpp"
#include "math/Tiles.hpp"

namespace Qelta::Math {

namespace detail {

namespace {

// The temporaries of a stage, by their place in SortStages::temps_ (and in a tile's objects after x).
enum Temp : std::size_t { kCmp, kT, kA, kE, kV0, kV1, kTemps };

bool isPowerOfTwo(std::uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

unsigned log2Of(std::uint64_t powerOfTwo) {
    unsigned r = 0;
    while (powerOfTwo >>= 1) ++r;
    return r;
}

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

// The pair mask: 1.0 where slot i leads a pair (i, i + d), that is floor(i / d) is even; else 0.0.
// The sign pattern: 1.0 where floor(i / (2b)) is odd, else -1.0; it negates the even-numbered blocks of 2b slots.
constexpr double kLeads = 1.0, kFollows = 0.0, kEvenBlock = -1.0, kOddBlock = 1.0;

// The steps of a stage on the whole objects: the masks as messages of the slot count, the evaluator's rotations.
class WholeSteps {
public:
    WholeSteps(const HomEvaluator& eval, const Ciphertext& x, const StageArgs& s, Message& pairMask,
               Message& signPattern)
        : eval_(eval), d_(s.d), pairMask_(pairMask), signPattern_(signPattern) {
        const std::uint64_t slots = std::uint64_t{1} << x.getLogSlots();
        fillAlternating(pairMask.getData(), slots, s.d, kLeads, kFollows);
        if (s.flip) fillAlternating(signPattern.getData(), slots, 2 * s.b, kEvenBlock, kOddBlock);
    }
    void leftRotate(const Ciphertext& op, Ciphertext& res) { eval_.leftRotate(op, d_, res); }
    void rightRotate(const Ciphertext& op, Ciphertext& res) { eval_.rightRotate(op, d_, res); }
    void pairProduct(const Ciphertext& op, Ciphertext& res) { eval_.mult(op, pairMask_, res); }
    void signProduct(const Ciphertext& op, Ciphertext& res) { eval_.mult(op, signPattern_, res); }
    bool fusedExchange(Ciphertext&, Ciphertext*, const StageArgs&) { return false; }
    void beginExchange(const Ciphertext&, const Ciphertext*) {}
    void noteProductOrder(bool) {}
    void endExchange(const Ciphertext&, const Ciphertext*) {}

private:
    const HomEvaluator& eval_;
    std::uint64_t d_;
    const Message& pairMask_;
    const Message& signPattern_;
};

// The steps of a stage on tile t. The evaluator makes each rotation and masked product for everything but the
// values: its checks, the keys it asks for, the bookkeeping of its result, what an observer sees. The values
// come from the tiling: a rotation's from the tile's window, a masked product's from the mask's values at the
// tile's slots, taken as a factor of op's device above every level, so that op is the product's first operand
// with its own level, counter and rescale, exactly as in the product with the message. An observer is shown
// that product, with the tile's share of the mask as its message.
class TileSteps {
public:
    TileSteps(const HomEvaluator& eval, const StageTiling& tiling, std::size_t t, const Ciphertext& whole,
              const StageArgs& s, Ciphertext& pairFactor, Ciphertext& signFactor, Message& pairShown,
              Message& signShown, std::vector<Complex>& rotated, ExchangeRecord& exchange)
        : eval_(eval),
          tiling_(tiling),
          replaying_(t != 0),
          exchange_(exchange),
          d_(s.d),
          pairFactor_(pairFactor),
          signFactor_(signFactor),
          pairShown_(pairShown),
          signShown_(signShown),
          rotated_(rotated) {
        const std::uint64_t slots = std::uint64_t{1} << whole.getLogSlots();
        const unsigned pairShift = log2Of(s.d);
        if (t == 0 || !tiling.patternRepeats(slots, pairShift))
            tiling.fillPattern(t, slots, pairShift, Complex(kLeads, 0.0), Complex(kFollows, 0.0), pairFactor.getData());
        const unsigned signShift = s.flip ? log2Of(2 * s.b) : 0;
        if (s.flip && (t == 0 || !tiling.patternRepeats(slots, signShift)))
            tiling.fillPattern(t, slots, signShift, Complex(kEvenBlock, 0.0), Complex(kOddBlock, 0.0),
                               signFactor.getData());
        if (Insight::observing()) {  // the first tile only: the later ones are muted
            pairShown.getData() = pairFactor.getData();
            if (s.flip) signShown.getData() = signFactor.getData();
        }
    }
    void leftRotate(const Ciphertext& op, Ciphertext& res) { rotate(op, res, true); }
    void rightRotate(const Ciphertext& op, Ciphertext& res) { rotate(op, res, false); }
    void pairProduct(const Ciphertext& op, Ciphertext& res) { product(op, pairFactor_, pairShown_, res); }
    void signProduct(const Ciphertext& op, Ciphertext& res) { product(op, signFactor_, signShown_, res); }

    // The exchange: the first tile runs it as evaluator calls and records the fields they leave; a later tile met
    // with the same fields computes its values in one pass of the same operations and takes those fields.
    bool fusedExchange(Ciphertext& x, Ciphertext* w, const StageArgs& s) {
        if (!replaying_) return false;
        if (!exchange_.complete || !sameFields(exchange_.before, x, w))
            throw std::logic_error("the exchange met other fields");  // the whole stage follows
        Ciphertext& larger = s.ascent ? w[kV1] : w[kV0];
        Ciphertext& smaller = s.ascent ? w[kV0] : w[kV1];
        const std::size_t n = x.getData().size();
        tiling_.rotate(x.getData(), true, rotated_);
        larger.getData().resize(n);
        smaller.getData().resize(n);
        kernels::exchange(kernels::parts(x.getData()), kernels::parts(rotated_), kernels::parts(pairFactor_.getData()),
                          kernels::parts(w[kCmp].getData()), kernels::parts(larger.getData()),
                          kernels::parts(smaller.getData()), n, exchange_.cmpFirst);
        x.getData().swap(rotated_);  // x as its rotation left it
        std::swap(x, w[kV0]);
        tiling_.rotate(w[kV1].getData(), false, rotated_);
        w[kV1].getData().swap(rotated_);
        kernels::add(kernels::parts(x.getData()), kernels::parts(w[kV1].getData()), kernels::parts(x.getData()), n);
        assignAllButValues(x.impl(), exchange_.after[kTemps].impl());
        for (std::size_t i = 0; i < kTemps; ++i) assignAllButValues(w[i].impl(), exchange_.after[i].impl());
        return true;
    }
    void beginExchange(const Ciphertext& x, const Ciphertext* w) {
        if (replaying_) return;
        record(exchange_.before, x, w);
    }
    void noteProductOrder(bool cmpFirst) { exchange_.cmpFirst = cmpFirst; }
    void endExchange(const Ciphertext& x, const Ciphertext* w) {
        if (replaying_) return;
        record(exchange_.after, x, w);
        exchange_.complete = true;
    }

private:
    static void record(std::vector<Ciphertext>& fields, const Ciphertext& x, const Ciphertext* w) {
        for (std::size_t i = 0; i < kTemps; ++i) assignAllButValues(fields[i].impl(), w[i].impl());
        assignAllButValues(fields[kTemps].impl(), x.impl());
    }
    static bool sameFields(const std::vector<Ciphertext>& fields, const Ciphertext& x, const Ciphertext* w) {
        for (std::size_t i = 0; i < kTemps; ++i)
            if (!sameAllButValues(fields[i].impl(), w[i].impl())) return false;
        return sameAllButValues(fields[kTemps].impl(), x.impl());
    }

    void rotate(const Ciphertext& op, Ciphertext& res, bool left) {
        tiling_.rotate(op.getData(), left, rotated_);  // before res, which may be op, changes
        if (left)
            eval_.leftRotate(op, d_, res);
        else
            eval_.rightRotate(op, d_, res);
        res.getData().swap(rotated_);
    }
    void product(const Ciphertext& op, Ciphertext& factor, const Message& shown, Ciphertext& res) {
        const Insight::Call call(eval_, "mult", {op, shown}, {res});
        factor.toDevice(op.getDevice());
        factor.impl().logSlots = op.getLogSlots();
        eval_.mult(op, factor, res);
    }

    const HomEvaluator& eval_;
    const StageTiling& tiling_;
    bool replaying_;
    ExchangeRecord& exchange_;
    std::uint64_t d_;
    Ciphertext& pairFactor_;
    Ciphertext& signFactor_;
    const Message& pairShown_;
    const Message& signShown_;
    std::vector<Complex>& rotated_;
};

template <class Steps>
void signFlip(const HomEvaluator& eval, Ciphertext& x, Steps& steps) {
    bootstrapIfBelow(eval, x, 1);
    steps.signProduct(x, x);
}

// One compare-exchange stage at distance d on x with the temporaries w[0 .. kTemps).
template <class Steps>
void stageSequence(const HomEvaluator& eval, Ciphertext& x, Ciphertext* w, const StageArgs& s, Steps& steps) {
    if (s.flip) signFlip(eval, x, steps);

    // Each leader's partner, moved onto the leader's slot; the other slots compare against 0.
    steps.leftRotate(x, w[kT]);
    bootstrapIfBelow(eval, w[kT], 1);
    steps.pairProduct(w[kT], w[kT]);
    approxCompare(eval, x, w[kT], w[kCmp], 6, 3);
    bootstrapIfBelow(eval, x, 2);
    bootstrapIfBelow(eval, w[kCmp], 1);

    if (!steps.fusedExchange(x, w, s)) {
        steps.beginExchange(x, w);
        steps.pairProduct(x, w[kA]);
        steps.leftRotate(x, x);
        steps.pairProduct(x, w[kE]);

        // larger = cmp * (a - e) + e; smaller = a + e - larger. The leading slot keeps v0.
        Ciphertext& larger = s.ascent ? w[kV1] : w[kV0];
        Ciphertext& smaller = s.ascent ? w[kV0] : w[kV1];
        eval.sub(w[kA], w[kE], larger);
        steps.noteProductOrder(w[kCmp].getLevel() <= larger.getLevel());  // mult's first operand, as it picks it
        eval.mult(w[kCmp], larger, larger);
        eval.add(larger, w[kE], larger);
        eval.add(w[kA], w[kE], smaller);
        eval.sub(smaller, larger, smaller);

        // x := v0 as a copy-assignment would leave it; swapping saves the copy, and v0 is rewritten next stage.
        std::swap(x, w[kV0]);
        steps.rightRotate(w[kV1], w[kV1]);
        eval.add(x, w[kV1], x);
        steps.endExchange(x, w);
    }

    if (s.flip) signFlip(eval, x, steps);
}

}  // namespace

SortStages::SortStages(const HomEvaluator& eval, std::size_t tile)
    : eval_(eval),
      tile_(tileLength() == 0 ? tile : 0),
      pairFactor_(Ciphertext::withValueCount(eval.getContext(), 0)),
      signFactor_(Ciphertext::withValueCount(eval.getContext(), 0)) {
    const Context& context = eval.getContext();
    // Fresh temporaries of the context: their fields, with the values added when a stage runs whole.
    for (std::size_t i = 0; i < kTemps; ++i) temps_.push_back(Ciphertext::withValueCount(context, 0));
    for (std::size_t i = 0; i <= kTemps; ++i) {
        tiles_.push_back(Ciphertext::withValueCount(context, 0));
        fields_.push_back(Ciphertext::withValueCount(context, 0));
    }
    for (std::size_t i = 0; i <= kTemps; ++i) {
        exchange_.before.push_back(Ciphertext::withValueCount(context, 0));
        exchange_.after.push_back(Ciphertext::withValueCount(context, 0));
    }
    pairFactor_.setLevel(std::numeric_limits<std::uint64_t>::max());
    signFactor_.setLevel(std::numeric_limits<std::uint64_t>::max());
}

void SortStages::run(Ciphertext& x, const StageArgs& stage) {
    const std::size_t slots = eval_.getContext()->getNumFullSlots();
    // An observer that must see every call (an error model) has the stage run on the whole objects; a message
    // repeated over the slots is sorted on its one stored copy.
    if (tile_ != 0 && !Insight::wholeRuns() && x.impl().replicas == 1 && x.impl().values.size() == slots &&
        isPowerOfTwo(stage.d) && (!stage.flip || isPowerOfTwo(stage.b))) {
        const StageTiling tiling(slots, stage.d, tile_);
        if (tiling.usable() && runTiles(x, stage, tiling)) return;
    }
    runWhole(x, stage);
}

bool SortStages::runTiles(Ciphertext& x, const StageArgs& stage, const StageTiling& tiling) {
    const std::size_t length = tiling.length();
    gathered_.resize(x.getData().size());
    Ciphertext& tileX = tiles_[kTemps];
    Ciphertext* tileTemps = tiles_.data();
    Insight::TiledCalls calls;
    exchange_.complete = false;
    try {
        // The comparisons' hot loops as the first tile ran them: later tiles compute them by the fused kernels.
        LoopRecords records;
        const RecordingLoops recording(records);
        for (std::size_t t = 0; t < tiling.count(); ++t) {
            if (t == 1) calls.mute();  // the first tile's calls are the stage's
            records.replaying = t != 0;
            records.next = 0;
            assignAllButValues(tileX.impl(), x.impl());
            tiling.load(t, x.getData(), tileX.getData());
            for (std::size_t i = 0; i < kTemps; ++i) {
                assignAllButValues(tileTemps[i].impl(), temps_[i].impl());
                tileTemps[i].getData().resize(length);  // every temporary is written before it is read
            }
            TileSteps steps(eval_, tiling, t, x, stage, pairFactor_, signFactor_, pairShown_, signShown_, rotated_,
                            exchange_);
            {
                const InTile inside(length);
                stageSequence(eval_, tileX, tileTemps, stage, steps);
            }
            if (tileX.getData().size() != length || (records.replaying && records.next != records.loops.size())) {
                calls.discard();
                return false;
            }
            for (std::size_t i = 0; i <= kTemps; ++i) {
                if (t == 0) {
                    assignAllButValues(fields_[i].impl(), tiles_[i].impl());
                } else if (!sameAllButValues(fields_[i].impl(), tiles_[i].impl())) {
                    calls.discard();
                    return false;
                }
            }
            tiling.gather(t, tileX.getData(), gathered_);
        }
    } catch (const Interrupted&) {
        throw;  // asked to stop: not something the whole stage would meet again
    } catch (...) {
        calls.discard();
        return false;  // the whole stage follows, and meets whatever this was
    }
    assignAllButValues(x.impl(), fields_[kTemps].impl());
    x.getData().swap(gathered_);  // the old values take the next stage's result
    for (std::size_t i = 0; i < kTemps; ++i) assignAllButValues(temps_[i].impl(), fields_[i].impl());
    return true;
}

void SortStages::runWhole(Ciphertext& x, const StageArgs& stage) {
    if (!tempsWhole_) {
        // Written before read: they need the slot count, not its values, so one zero repeated (a new object's
        // form) rather than a full buffer the first operation would overwrite.
        const std::size_t slots = eval_.getContext()->getNumFullSlots();
        for (Ciphertext& c : temps_) c.impl().overwrite(1, slots)[0] = Complex(0.0, 0.0);
        tempsWhole_ = true;
    }
    WholeSteps steps(eval_, x, stage, pairMask_, signPattern_);
    stageSequence(eval_, x, temps_.data(), stage, steps);
}

}  // namespace detail

namespace {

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
        throw std::invalid_argument("[sort] n must not exceed the number of slots " + std::to_string(slots) + ", got " +
                                    std::to_string(n) + ".");

    if (&res != &op) res = op;
    const auto k = static_cast<std::uint64_t>(std::ceil(std::log2(static_cast<double>(n))));
    if (k == 0) return;

    detail::SortStages stages(eval);
    for (std::uint64_t p = mergeOnly ? k - 1 : 0; p < k; ++p) {
        const auto b = static_cast<std::uint64_t>(static_cast<std::int32_t>(std::pow(2.0, static_cast<double>(p))));
        const bool flip = p != k - 1;
        for (auto d = static_cast<std::uint64_t>(std::pow(2.0, static_cast<double>(p))); d >= 1; d /= 2) {
            // Native stdout, flushed, so the line is out before a long stage (or its failure) follows.
            checkInterrupt();
            std::cout << "index pair in unitSort :" << p << ", " << d << std::endl;
            stages.run(res, {d, b, flip, ascent});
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
    detail::SortStages stages(eval);
    stages.run(x, {static_cast<std::uint64_t>(d), static_cast<std::uint64_t>(b), flip, ascent});
}

}  // namespace Qelta::Math
