#pragma once

// Elementwise algorithms, run tile by tile.
//
// Every approximation here is elementwise per stored value, and its control flow depends only on levels and the
// other bookkeeping, never on values: run on a slice of the values, the same sequence of evaluator calls gives
// that slice of the result. Run on tiles of a few hundred values, the working values of a whole algorithm stay
// in the core's caches instead of streaming through memory at every operation.
//
// runTiled runs the body once per tile, on tile objects that stand for its inputs and outputs: every field of
// the whole object but the values, and the tile's slice of the values (one tile object per distinct object, so
// an output that is also an input stays one object). Fresh temporaries made meanwhile (temporary()) hold a tile's
// length of zeros, in buffers the tiles pass on to one another (ValueBufferScope). The tiles' outputs are gathered into buffers of their own; the outputs themselves change only
// once every tile has run and all tiles agree on every field but the values, and then each output takes those
// fields and the gathered values. In every other case the body runs once on the whole objects, exactly as if
// there were no tiles:
//  - the first tile throws. The whole run then meets the same error at the same step and leaves its outputs in
//    the same state; the key-pack loads the tile made are the ones the whole run makes first.
//  - a later tile throws, the tiles disagree on a field, a value count differs from the context's full slot
//    count (values from a file, which the evaluator would refuse to combine), or the values fit in one tile.
// Inside a tile, a nested runTiled (an approximation built on another) runs its body directly.
// An observer (Insight.hpp) is told of the first tile's evaluator calls only, as the calls of the whole run;
// a run that falls back to the whole objects withdraws them first. Unless the thread's observer reads the values
// of those calls (Observer::readsRunValues), a probe of the first kProbeSlots values comes before the first tile
// and plays its part above (the first to run, the one whose fields the tiles must agree with, whose hot loops are
// recorded and whose calls an observer is told of); its values are dropped, and every tile, the first included,
// is a later one. What a body decides depends on fields and counts, never on the number of
// values, so the probe makes the first tile's calls, meets its errors and loads its keys.
// A body must not move from its outputs (moving into them is fine).
//
// Hot loops (HotLoop) fuse on the later tiles. On the first tile an algorithm's hot loop runs as evaluator calls
// and records what its bookkeeping decided (where the level guard bootstrapped) and the fields it left. On every
// later tile the same loop, met with the same fields and counts, is computed from the record by a fused kernel
// on the tile's values in the split layout (every value as the evaluator's operations give it, one operation
// after another), and takes the recorded fields; no evaluator call is made, which the muted observer would not
// have heard of anyway. A later tile that meets another loop, other fields or other counts, or leaves a recorded
// loop unmet, counts as a disagreement: the whole run follows.

#include <cstddef>
#include <deque>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Interrupt.hpp"

namespace Qelta::Math::detail {

/// The length of the tile being computed on this thread; 0 outside a tiled run.
std::size_t& tileLength();

/// The tiles this thread has computed by a real kernel (for the tests that check the guard lets real values through).
std::size_t& realTiles();

/// Values per tile: 512 slots (8 KiB a value) keep the few working values of most approximations in L1; the
/// Chebyshev series, which keep some twenty, do best with 1024 (in L2), where the tiles' overhead weighs less.
constexpr std::size_t kTileSlots = 512;
constexpr std::size_t kSeriesTileSlots = 1024;
/// The values of a probe (TiledRun): one register group of the fused passes.
constexpr std::size_t kProbeSlots = 8;
/// Runs of at most this many values, when they fit in one tile, make their evaluator calls on their values.
constexpr std::size_t kShortRunSlots = 64;

using Inputs = std::vector<const Ciphertext*>;
using Outputs = std::vector<Ciphertext*>;

/// The hot loops of one tiled run as its first tile ran them.
struct LoopRecord {
    const char* kind = nullptr;
    std::vector<std::uint64_t> counts;
    std::vector<Ciphertext> before, after;  // the working values' fields (no values) as the loop began and ended
    std::vector<unsigned char> steps;       // one decision per iteration
    bool fusable = true;                    // the bookkeeping took only the ways the fused kernel follows
    bool complete = false;
    std::size_t end = 0;  // one past the records of the loops met inside this one
};

/// The records of the tiled run on this thread, and the position of the tile being computed in them.
struct LoopRecords {
    std::deque<LoopRecord> loops;  // a deque: a record stays where it is while later loops are added
    std::size_t count = 0;         // the records of this run: the first of loops (the others kept for reuse)
    bool replaying = false;        // a later tile
    std::size_t next = 0;          // the next record a later tile meets
    /// A new record, empty, at position count - 1 (one kept from an earlier run when there is one).
    LoopRecord& add();
};

/// Records for one run of runEachTile: those the thread keeps between runs (their lists keep their storage), or new
/// ones while another run holds them.
class RunRecords {
public:
    RunRecords();
    ~RunRecords();
    RunRecords(const RunRecords&) = delete;
    RunRecords& operator=(const RunRecords&) = delete;
    LoopRecords& get() { return *records_; }

private:
    std::unique_ptr<LoopRecords> records_;
};

/// An algorithm's hot loop over its working values (see above). Outside a tiled run, and in a whole run, it
/// records nothing and fuses nothing.
class HotLoop {
public:
    /// The loop begins on `working` (its values as they are); `kind` names the loop and `counts` its arguments.
    /// On a later tile, a loop that does not match the next record throws, which gives the whole run.
    HotLoop(const char* kind, std::initializer_list<std::uint64_t> counts,
            std::initializer_list<const Ciphertext*> working);
    HotLoop(const HotLoop&) = delete;
    HotLoop& operator=(const HotLoop&) = delete;

    /// Whether this loop is to be computed by its fused kernel, from steps().
    bool fused() const { return replay_ != nullptr && replay_->fusable; }
    const std::vector<unsigned char>& steps() const { return replay_->steps; }
    /// For a fused loop: the record of the k-th loop the first tile met inside it, or null. A fused loop that
    /// computes those too meets none of them (finish() passes them by).
    const LoopRecord* nested(std::size_t k) const {
        return index_ + 1 + k < replay_->end ? &records_->loops[index_ + 1 + k] : nullptr;
    }
    /// On the first tile: the decision of the iteration just run, or that the loop took a way the fused
    /// kernel does not follow.
    void note(unsigned char step) {
        if (record_ == nullptr) return;
        if (record_->steps.size() < kMaxSteps)
            record_->steps.push_back(step);
        else
            record_->fusable = false;  // a record that long would cost more memory than the fusing saves time
    }
    void unfusable() {
        if (record_ != nullptr) record_->fusable = false;
    }
    /// The loop has ended: the first tile records the working values' fields, a fused loop takes the recorded
    /// ones.
    void finish(std::initializer_list<Ciphertext*> working);

private:
    static constexpr std::size_t kMaxSteps = std::size_t{1} << 16;
    LoopRecord* record_ = nullptr;
    const LoopRecord* replay_ = nullptr;
    LoopRecords* records_ = nullptr;
    std::size_t index_ = 0;  // this loop's record in records_
};

/// A tile's values in the split layout (Kernels.hpp), in buffers this thread keeps between tiles. Several may live
/// at once, each in its own buffer.
class SplitTile {
public:
    explicit SplitTile(const Ciphertext& x);
    /// x's length, with no values yet.
    struct Empty {};
    SplitTile(const Ciphertext& x, Empty);
    /// n slots of no particular values.
    explicit SplitTile(std::size_t n);
    ~SplitTile();
    SplitTile(const SplitTile&) = delete;
    SplitTile& operator=(const SplitTile&) = delete;
    double* re() { return re_; }
    double* im() { return im_; }
    /// The padded length a fused pass runs over.
    std::size_t length() const { return padded_; }
    /// The values back into x (of the length it had).
    void store(Ciphertext& x) const;
    /// x's values again (x of the length it had).
    void reload(const Ciphertext& x);
    /// For a real kernel: the real parts of x alone, with zeros in the padding; false (and no values) unless every
    /// imaginary part is +0. storeReal writes them back into x (of the length it had) with imaginary parts +0.
    bool loadReal(const Ciphertext& x);
    void storeReal(Ciphertext& x) const;
    /// The same on the tile's length of interleaved slots at `values` (a tile object's, or straightValues()).
    void store(double* values) const;
    void reload(const double* values);
    bool loadReal(const double* values);
    void storeReal(double* values) const;

private:
    std::size_t n_ = 0, padded_ = 0;
    double* re_ = nullptr;
    double* im_ = nullptr;
};

LoopRecords*& currentLoops();

/// What a body does with its outputs' values: may read them (Read: each tile takes its slice of them), or
/// writes every output before reading it (Overwritten: the tiles skip them; an output that is also an input is
/// still read).
enum class OutputValues { Read, Overwritten };

/// Where the fused tiles of a run find their inputs' values and leave their results: in the tile objects (Copied),
/// or, for a body that asks for them (Straight), in the caller's objects and the gathered results themselves,
/// which saves a copy in and a copy out of every tile. On the fused tiles of a Straight run (every tile after the
/// first run, which makes the evaluator calls) the inputs' tile objects hold no values until loadStraight(); a
/// fused pass reads straightValues() and writes straightResult() instead. A Straight body calls loadStraight()
/// before anything else (an evaluator call, a copy) reads an input's tile object, and never reads a tile object
/// after writing its values through straightResult(). Nested runs, and bodies run on the whole objects, see no
/// Straight values.
enum class TileValues { Copied, Straight };

struct RunLists;

/// The tile objects, the slicing and the gathering of one tiled run.
class TiledRun {
public:
    TiledRun(const HomEvaluator& eval, const Inputs& inputs, const Outputs& outputs, std::size_t tile,
             OutputValues outputValues = OutputValues::Read, TileValues tileValues = TileValues::Copied);
    ~TiledRun();
    TiledRun(const TiledRun&) = delete;
    TiledRun& operator=(const TiledRun&) = delete;

    /// False when the body must run once on the whole objects instead.
    bool usable() const { return usable_; }
    /// The body's runs: one per tile, after a probe when there is one. A probe runs the body on the first few
    /// values only, to record what it decides, and gives no values (the first tile gives them again).
    std::size_t count() const { return count_ + (probe_ != 0); }
    /// Run `step`: fills the tile objects; the body then takes tileInputs() and tileOutputs().
    void load(std::size_t step);
    const Inputs& tileInputs() const { return isProbe(step_) ? probeInputs_ : tileInputs_; }
    const Outputs& tileOutputs() const { return isProbe(step_) ? probeOutputs_ : tileOutputs_; }
    /// Gathers the outputs of run `step`; false when they disagree with the first run's fields or value count.
    bool gather(std::size_t step);
    /// Hands the gathered values and the fields to the outputs.
    void commit();
    /// The number of values of run `step` (the last tile may be shorter).
    std::size_t lengthOf(std::size_t step) const;
    /// Whether the fused tiles take their values straight (TileValues::Straight).
    bool straight() const { return straight_; }
    /// For the tile loaded last (see TileValues): the values of `tile` in the caller's object when it is an input's
    /// tile object still without them, else null; every input's values into its tile object; the gathered place
    /// of `tile`'s values when it is an output's tile object (gather then copies none), else null.
    const double* straightValues(const Ciphertext& tile) const;
    void loadStraight();
    double* straightResult(const Ciphertext& tile);

private:
    ValueBufferScope keepBuffers_;     // first: the tiles' values and temporaries reuse one another's buffers
    std::unique_ptr<RunLists> lists_;  // the storage of the lists below between runs
    bool usable_ = false;
    std::size_t slots_ = 0;
    std::size_t period_ = 0;  // the values the tiles cover
    std::size_t tile_ = 0;
    std::size_t count_ = 0;  // tiles
    std::size_t probe_ = 0;  // the probe's values; 0 for none
    bool isProbe(std::size_t step) const { return probe_ != 0 && step == 0; }
    std::size_t tileOf(std::size_t step) const { return step - (probe_ != 0); }
    std::vector<const Ciphertext*> distinct_;  // every distinct object, inputs first
    std::size_t loaded_ = 0;                   // the first of distinct_ whose values the tiles skip
    std::vector<Ciphertext*> outputs_;         // the distinct outputs
    std::vector<std::size_t> outputIndex_;     // position of each distinct output in distinct_
    std::size_t step_ = 0;                     // the run loaded last
    std::vector<Ciphertext> tiles_;            // one per distinct object
    std::vector<Ciphertext> probes_;           // the same for the probe, of its length
    std::vector<Ciphertext> fields_;           // the first tile's output fields, one per distinct output
    std::vector<std::vector<Complex>> gathered_;
    bool straight_ = false;
    std::vector<unsigned char> unloaded_;  // per distinct object: its tile object still lacks its values
    std::vector<unsigned char> written_;   // per distinct output: the tile's values are in gathered_ already
    void copyIn(std::size_t i);
    void tradeLists();
    Inputs tileInputs_, probeInputs_;
    Outputs tileOutputs_, probeOutputs_;
};

/// Paces the interrupt checks of fused passes, which are too short to ask at each: one check for every
/// kSlotPassesPerCheck values computed on the thread (some 2^16 slots of one pass, a few tiles' worth: well under a
/// millisecond of the heaviest kernel), counted across tiles and runs.
class InterruptPace {
public:
    /// Passes over `slots` values each.
    explicit InterruptPace(std::size_t slots);
    ~InterruptPace();
    InterruptPace(const InterruptPace&) = delete;
    InterruptPace& operator=(const InterruptPace&) = delete;
    /// Before `passes` more passes: checkInterrupt() when their turn has come.
    void next(std::size_t passes = 1) {
        done_ += passes * slots_;
        if (done_ >= kSlotPassesPerCheck) {
            done_ = 0;
            checkInterrupt();
        }
    }

private:
    static constexpr std::size_t kSlotPassesPerCheck = std::size_t{1} << 16;
    std::size_t slots_, done_;
};

/// Marks the thread as inside a tile of `length` values for as long as it lives.
class InTile {
public:
    explicit InTile(std::size_t length) { tileLength() = length; }
    ~InTile() { tileLength() = 0; }
    InTile(const InTile&) = delete;
    InTile& operator=(const InTile&) = delete;
};

/// Makes `records` the thread's for as long as it lives.
class RecordingLoops {
public:
    explicit RecordingLoops(LoopRecords& records) { currentLoops() = &records; }
    ~RecordingLoops() { currentLoops() = nullptr; }
    RecordingLoops(const RecordingLoops&) = delete;
    RecordingLoops& operator=(const RecordingLoops&) = delete;
};

/// The run whose Straight values (TileValues) the body being run on this thread may take; null for none.
TiledRun*& straightRun();

/// Makes `run` the thread's straightRun() for as long as it lives.
class StraightValues {
public:
    explicit StraightValues(TiledRun* run) : saved_(straightRun()) { straightRun() = run; }
    ~StraightValues() { straightRun() = saved_; }
    StraightValues(const StraightValues&) = delete;
    StraightValues& operator=(const StraightValues&) = delete;

private:
    TiledRun* saved_;
};

/// For a Straight body (TileValues), on the thread's straightRun() when there is one.
inline const double* straightValues(const Ciphertext& tile) {
    return straightRun() == nullptr ? nullptr : straightRun()->straightValues(tile);
}
inline void loadStraight() {
    if (straightRun() != nullptr) straightRun()->loadStraight();
}
inline double* straightResult(const Ciphertext& tile) {
    return straightRun() == nullptr ? nullptr : straightRun()->straightResult(tile);
}
/// x's interleaved values for a fused pass to read: straight from the caller's object, or x's own.
inline const double* valuesToRead(const Ciphertext& x) {
    const double* straight = straightValues(x);
    return straight != nullptr ? straight : reinterpret_cast<const double*>(x.getData().data());
}
/// Where a fused pass that writes every value of x (its values of the right length already) puts them.
inline double* valuesToWrite(Ciphertext& x) {
    double* straight = straightResult(x);
    return straight != nullptr ? straight : reinterpret_cast<double*>(x.getData().data());
}

/// Runs the body on every tile of `run` and gathers each; false when a tile throws or disagrees.
template <class Body>
bool runEachTile(TiledRun& run, Body& body, Insight::TiledCalls& calls) {
    try {
        RunRecords kept;
        LoopRecords& records = kept.get();
        const RecordingLoops recording(records);
        for (std::size_t t = 0; t < run.count(); ++t) {
            if (t == 1) calls.mute();  // the first tile's calls are the run's
            records.replaying = t != 0;
            records.next = 0;
            run.load(t);
            {
                const InTile inside(run.lengthOf(t));
                const StraightValues straight(records.replaying && run.straight() ? &run : nullptr);
                body(run.tileInputs(), run.tileOutputs());
            }
            if (records.replaying && records.next != records.count) return false;
            if (!run.gather(t)) return false;
        }
        return true;
    } catch (const Interrupted&) {
        throw;  // asked to stop: not something the whole run would meet again
    } catch (...) {
        return false;  // the whole run follows, and meets whatever this was
    }
}

/// body(inputs, outputs) on each tile, or once on the whole objects (see above).
template <class Body>
void runTiled(const HomEvaluator& eval, const Inputs& inputs, const Outputs& outputs, std::size_t tile, Body&& body,
              OutputValues outputValues = OutputValues::Read, TileValues tileValues = TileValues::Copied) {
    if (tileLength() == 0) {
        TiledRun run(eval, inputs, outputs, tile, outputValues, tileValues);
        if (run.usable()) {
            Insight::TiledCalls calls;
            if (runEachTile(run, body, calls)) {
                run.commit();
                return;
            }
            calls.discard();
        }
    }
    const StraightValues none(nullptr);
    body(inputs, outputs);
}

}  // namespace Qelta::Math::detail
