#include "math/Tiles.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "eval/Kernels.hpp"

namespace Qelta::Math::detail {

namespace {

// A few value buffers kept between runs on this thread (the library starts no threads of its own), so that
// gathering needs no fresh memory: freed buffers of a megabyte may go back to the system, memory taken anew costs a
// page fault per 4 KiB on first touch, and a new vector is filled with zeros first. Those of a message of 2^10
// values or more, one for each of three sizes.
constexpr std::size_t kKeptBuffers = 3;
constexpr std::size_t kKeptMinimum = 1024;

std::vector<std::vector<Complex>>& keptBuffers() {
    static thread_local std::vector<std::vector<Complex>> kept;
    return kept;
}

// The smallest kept buffer that holds n, and not twice as large: when runs of two sizes alternate, a short run
// that took the long one's buffer would leave the next long run to fresh memory.
std::vector<Complex> takeBuffer(std::size_t n) {
    std::vector<std::vector<Complex>>& kept = keptBuffers();
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->capacity() >= n && it->capacity() / 2 <= n && (best == kept.end() || it->capacity() < best->capacity()))
            best = it;
    if (best == kept.end()) return std::vector<Complex>(n);
    std::vector<Complex> buffer = std::move(*best);
    kept.erase(best);
    buffer.resize(n);
    return buffer;
}

// When every place is taken, a larger buffer takes the smallest one's.
void keepBuffer(std::vector<Complex>&& buffer) {
    if (buffer.capacity() < kKeptMinimum) return;
    std::vector<std::vector<Complex>>& kept = keptBuffers();
    if (kept.size() < kKeptBuffers) {
        kept.push_back(std::move(buffer));
        return;
    }
    auto smallest = kept.begin();
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->capacity() < smallest->capacity()) smallest = it;
    if (smallest->capacity() < buffer.capacity()) *smallest = std::move(buffer);
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

std::size_t& tileLength() {
    static thread_local std::size_t length = 0;
    return length;
}

std::size_t& realTiles() {
    static thread_local std::size_t count = 0;
    return count;
}

LoopRecords*& currentLoops() {
    static thread_local LoopRecords* records = nullptr;
    return records;
}

TiledRun*& straightRun() {
    static thread_local TiledRun* run = nullptr;
    return run;
}

namespace {

std::size_t& pacedSlots() {
    static thread_local std::size_t slots = 0;
    return slots;
}

}  // namespace

InterruptPace::InterruptPace(std::size_t slots) : slots_(slots), done_(pacedSlots()) {}

InterruptPace::~InterruptPace() { pacedSlots() = done_; }

namespace {

// A later tile met a loop other than the first tile's: the tiles disagree (runEachTile gives the whole run).
struct LoopMismatch : std::runtime_error {
    LoopMismatch() : std::runtime_error("a later tile's loop differs from the first tile's") {}
};

Ciphertext fieldsOf(const Ciphertext& c) {
    Ciphertext fields = Ciphertext::withValueCount(c.getContext(), 0);
    assignAllButValues(fields.impl(), c.impl());
    return fields;
}

}  // namespace

LoopRecord& LoopRecords::add() {
    if (count == loops.size()) loops.emplace_back();
    LoopRecord& r = loops[count++];
    r.kind = nullptr;
    r.counts.clear();
    r.before.clear();
    r.after.clear();
    r.steps.clear();
    r.fusable = true;
    r.complete = false;
    r.end = 0;
    return r;
}

namespace {

std::unique_ptr<LoopRecords>& spareRecords() {
    static thread_local std::unique_ptr<LoopRecords> spare;
    return spare;
}

}  // namespace

RunRecords::RunRecords() : records_(std::move(spareRecords())) {
    if (records_ == nullptr) records_ = std::make_unique<LoopRecords>();
}

// The kept records hold no fields (nor the context they refer to) between runs.
RunRecords::~RunRecords() {
    LoopRecords& r = *records_;
    for (std::size_t i = 0; i < r.count; ++i) {
        r.loops[i].before.clear();
        r.loops[i].after.clear();
    }
    r.count = 0;
    r.next = 0;
    r.replaying = false;
    std::unique_ptr<LoopRecords>& spare = spareRecords();
    if (spare == nullptr) spare = std::move(records_);
}

HotLoop::HotLoop(const char* kind, std::initializer_list<std::uint64_t> counts,
                 std::initializer_list<const Ciphertext*> working) {
    LoopRecords* records = currentLoops();
    if (records == nullptr || tileLength() == 0) return;
    records_ = records;
    if (!records->replaying) {
        index_ = records->count;
        record_ = &records->add();
        record_->kind = kind;
        record_->counts = counts;
        record_->steps.reserve(64);  // one allocation for most loops' decisions
        for (const Ciphertext* c : working) record_->before.push_back(fieldsOf(*c));
        return;
    }
    if (records->next >= records->count) throw LoopMismatch();
    index_ = records->next;
    const LoopRecord& r = records->loops[records->next++];
    bool same = r.complete && r.kind == kind &&
                std::equal(r.counts.begin(), r.counts.end(), counts.begin(), counts.end()) &&
                r.before.size() == working.size();
    std::size_t i = 0;
    for (const Ciphertext* c : working) same = same && sameAllButValues(r.before[i++].impl(), c->impl());
    if (!same) throw LoopMismatch();
    replay_ = &r;
}

void HotLoop::finish(std::initializer_list<Ciphertext*> working) {
    if (record_ != nullptr) {
        for (const Ciphertext* c : working) record_->after.push_back(fieldsOf(*c));
        record_->complete = true;
        record_->end = records_->count;
    } else if (fused()) {
        std::size_t i = 0;
        for (Ciphertext* c : working) assignAllButValues(c->impl(), replay_->after.at(i++).impl());
        records_->next = std::max(records_->next, replay_->end);
    }
}

namespace {

// The split buffers of this thread, one per live SplitTile (they live and die in stack order): a tile's real
// parts, then its imaginary parts, each 64-byte aligned.
struct SplitBuffers {
    std::vector<std::vector<double>> buffers;
    std::size_t inUse = 0;
};

SplitBuffers& splitBuffers() {
    static thread_local SplitBuffers b;
    return b;
}

double* splitBuffer(std::size_t padded) {
    SplitBuffers& b = splitBuffers();
    if (b.inUse == b.buffers.size()) b.buffers.emplace_back();
    std::vector<double>& buffer = b.buffers[b.inUse++];
    if (buffer.size() < 2 * padded + 8) buffer.assign(2 * padded + 8, 0.0);
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
    return buffer.data() + ((64 - address % 64) % 64) / sizeof(double);
}

}  // namespace

SplitTile::SplitTile(const Ciphertext& x) : n_(x.getData().size()), padded_(kernels::splitLength(n_)) {
    re_ = splitBuffer(padded_);
    im_ = re_ + padded_;
    reload(x);
}

SplitTile::SplitTile(std::size_t n) : n_(n), padded_(kernels::splitLength(n_)) {
    re_ = splitBuffer(padded_);
    im_ = re_ + padded_;
}

SplitTile::~SplitTile() { --splitBuffers().inUse; }

void SplitTile::store(Ciphertext& x) const { store(kernels::parts(x.getData())); }

void SplitTile::store(double* values) const { kernels::fromSplit(re_, im_, values, n_); }

void SplitTile::reload(const Ciphertext& x) { reload(kernels::parts(x.getData())); }

// Zeros in the padding rather than an earlier tile's values: a pass that checks its lanes then sees none it would
// refuse.
void SplitTile::reload(const double* values) {
    kernels::toSplit(values, re_, im_, n_);
    std::fill(re_ + n_, re_ + padded_, 0.0);
    std::fill(im_ + n_, im_ + padded_, 0.0);
}

SplitTile::SplitTile(const Ciphertext& x, Empty) : SplitTile(x.getData().size()) {}

bool SplitTile::loadReal(const Ciphertext& x) { return loadReal(kernels::parts(x.getData())); }

bool SplitTile::loadReal(const double* values) {
    std::fill(re_ + n_, re_ + padded_, 0.0);
    return kernels::realPartsOf(values, re_, n_);
}

void SplitTile::storeReal(Ciphertext& x) const { storeReal(kernels::parts(x.getData())); }

void SplitTile::storeReal(double* values) const { kernels::fromReal(re_, values, n_); }

// The lists of a tiled run, whose storage the thread keeps from one run to the next (runs do not overlap on a
// thread, and one that found none taken makes its own): a small message's run is mostly bookkeeping, and taking
// fresh memory for a dozen short lists was a tenth of it.
struct RunLists {
    std::vector<const Ciphertext*> distinct;
    std::vector<Ciphertext*> outputs;
    std::vector<std::size_t> outputIndex, inputIndex, outputSlots;
    std::vector<Ciphertext> tiles, probes, fields;
    std::vector<std::vector<Complex>> gathered;
    std::vector<unsigned char> unloaded, written;
    Inputs tileInputs, probeInputs;
    Outputs tileOutputs, probeOutputs;
};

namespace {

std::unique_ptr<RunLists>& spareLists() {
    static thread_local std::unique_ptr<RunLists> spare;
    return spare;
}

// The storage of a and b exchanged, both emptied.
template <class T>
void trade(std::vector<T>& a, std::vector<T>& b) {
    a.swap(b);
    a.clear();
    b.clear();
}

}  // namespace

void TiledRun::tradeLists() {
    RunLists& l = *lists_;
    trade(l.distinct, distinct_);
    trade(l.outputs, outputs_);
    trade(l.outputIndex, outputIndex_);
    trade(l.tiles, tiles_);
    trade(l.probes, probes_);
    trade(l.fields, fields_);
    trade(l.gathered, gathered_);
    trade(l.unloaded, unloaded_);
    trade(l.written, written_);
    trade(l.tileInputs, tileInputs_);
    trade(l.probeInputs, probeInputs_);
    trade(l.tileOutputs, tileOutputs_);
    trade(l.probeOutputs, probeOutputs_);
}

TiledRun::TiledRun(const HomEvaluator& eval, const Inputs& inputs, const Outputs& outputs, std::size_t tile,
                   OutputValues outputValues, TileValues tileValues)
    : lists_(std::move(spareLists())),
      slots_(eval.getContext()->getNumFullSlots()),
      tile_(tile),
      straight_(tileValues == TileValues::Straight) {
    if (lists_ == nullptr) lists_ = std::make_unique<RunLists>();
    tradeLists();  // the members take the kept storage
    // An observer that must see every call of the run (an error model) has it run on the whole objects.
    if (tile_ == 0 || slots_ <= tile_ || Insight::wholeRuns()) return;
    const auto indexOf = [this](const Ciphertext* c) {
        const auto it = std::find(distinct_.begin(), distinct_.end(), c);
        return it == distinct_.end() ? kNone : static_cast<std::size_t>(it - distinct_.begin());
    };
    const auto add = [&](const Ciphertext* c) {
        const std::size_t i = indexOf(c);
        if (i != kNone) return i;
        distinct_.push_back(c);
        return distinct_.size() - 1;
    };
    std::vector<std::size_t>& inputIndex = lists_->inputIndex;
    std::vector<std::size_t>& outputSlots = lists_->outputSlots;
    inputIndex.clear();
    outputSlots.clear();
    for (const Ciphertext* c : inputs) inputIndex.push_back(add(c));
    loaded_ = outputValues == OutputValues::Overwritten ? distinct_.size() : kNone;
    for (Ciphertext* c : outputs) {
        const std::size_t i = add(c);
        outputSlots.push_back(i);
        if (std::find(outputIndex_.begin(), outputIndex_.end(), i) == outputIndex_.end()) {
            outputIndex_.push_back(i);
            outputs_.push_back(c);
        }
    }
    // The tiles cover one period of the values: the longest stored replica when every other divides it (the
    // values then repeat with that period, and so do the results), else every value. Outputs whose values are
    // overwritten take no part: a result object that held a longer message must not lengthen the run.
    for (std::size_t i = 0; i < distinct_.size(); ++i) {
        if (distinct_[i]->impl().valueCount() != slots_) return;
        if (i < loaded_) period_ = std::max(period_, distinct_[i]->impl().values.size());
    }
    for (std::size_t i = 0; i < distinct_.size() && i < loaded_; ++i)
        if (period_ % distinct_[i]->impl().values.size() != 0) period_ = slots_;
    // The first tile's evaluator calls matter only for what they decide, which no value changes: a probe of a few
    // values makes them, and every tile is then fused. An observer that reads the values of the calls it is told
    // of hears them on a whole tile instead.
    const bool probed = !Insight::readsRunValues() && tile_ > kProbeSlots;
    // A run as short as a tile is its own first tile, unless a probe makes its calls: then its one tile is fused
    // (a message of a few hundred values costs what two tiles do), but for so few values that the calls cost no
    // more than the probe.
    if (period_ <= tile_ && (!probed || period_ <= kShortRunSlots)) return;
    count_ = (period_ + tile_ - 1) / tile_;
    if (probed) probe_ = kProbeSlots;
    tiles_.reserve(distinct_.size());
    for (std::size_t i = 0; i < distinct_.size(); ++i) {
        tiles_.push_back(Ciphertext::withValueCount(eval.getContext(), 0));
        tiles_.back().getData() = ValueBufferScope::take(tile_);
    }
    for (std::size_t i : inputIndex) tileInputs_.push_back(&tiles_[i]);
    for (std::size_t i : outputSlots) tileOutputs_.push_back(&tiles_[i]);
    // Objects of its own, so that the tiles' keep their length.
    if (probe_ != 0) {
        probes_.reserve(distinct_.size());
        for (std::size_t i = 0; i < distinct_.size(); ++i)
            probes_.push_back(Ciphertext::withValueCount(eval.getContext(), 0));
        for (std::size_t i : inputIndex) probeInputs_.push_back(&probes_[i]);
        for (std::size_t i : outputSlots) probeOutputs_.push_back(&probes_[i]);
    }
    for (std::size_t j = 0; j < outputs_.size(); ++j) {
        fields_.push_back(Ciphertext::withValueCount(eval.getContext(), 0));
        gathered_.push_back(takeBuffer(period_));
    }
    unloaded_.assign(distinct_.size(), 0);
    written_.assign(outputs_.size(), 0);
    usable_ = true;
}

TiledRun::~TiledRun() {
    for (std::vector<Complex>& buffer : gathered_) keepBuffer(std::move(buffer));
    tradeLists();  // the kept lists take the members' storage back, the tile objects dropped
    std::unique_ptr<RunLists>& spare = spareLists();
    if (spare == nullptr) spare = std::move(lists_);
}

std::size_t TiledRun::lengthOf(std::size_t step) const {
    if (isProbe(step)) return probe_;
    const std::size_t t = tileOf(step);
    return std::min(tile_, period_ - t * tile_);
}

void TiledRun::load(std::size_t step) {
    step_ = step;
    const std::size_t length = lengthOf(step);
    std::vector<Ciphertext>& objects = isProbe(step) ? probes_ : tiles_;
    std::fill(written_.begin(), written_.end(), 0);
    for (std::size_t i = 0; i < distinct_.size(); ++i) {
        CiphertextImpl& tile = objects[i].impl();
        const CiphertextImpl& whole = distinct_[i]->impl();
        assignAllButValues(tile, whole);
        tile.values.resize(length);
        unloaded_[i] = 0;
        if (i >= loaded_) continue;  // written before it is read
        // A fused tile of a Straight run reads a replica as long as the period where it lies.
        if (straight_ && step != 0 && whole.values.size() == period_)
            unloaded_[i] = 1;
        else
            copyIn(i);
    }
}

void TiledRun::copyIn(std::size_t i) {
    const std::size_t offset = isProbe(step_) ? 0 : tileOf(step_) * tile_;
    const std::size_t length = lengthOf(step_);
    CiphertextImpl& tile = (isProbe(step_) ? probes_ : tiles_)[i].impl();
    const CiphertextImpl& whole = distinct_[i]->impl();
    // Values offset.. of the repeated replica: one replica's length of them, then that prefix doubled (it
    // repeats with the replica's period).
    const std::size_t stored = whole.values.size();
    const std::size_t first = std::min(length, stored);
    for (std::size_t done = 0; done < first;) {
        const std::size_t at = (offset + done) % stored;
        const std::size_t n = std::min(first - done, stored - at);
        kernels::copySlots(kernels::parts(whole.values) + 2 * at, kernels::parts(tile.values) + 2 * done, n);
        done += n;
    }
    for (std::size_t done = first; done < length;) {
        const std::size_t n = std::min(done, length - done);
        kernels::copySlots(kernels::parts(tile.values), kernels::parts(tile.values) + 2 * done, n);
        done += n;
    }
}

bool TiledRun::gather(std::size_t step) {
    const std::size_t length = lengthOf(step);
    for (std::size_t j = 0; j < outputs_.size(); ++j) {
        const CiphertextImpl& tile = (isProbe(step) ? probes_ : tiles_)[outputIndex_[j]].impl();
        if (tile.values.size() != length || tile.replicas != 1) return false;
        if (step == 0)
            assignAllButValues(fields_[j].impl(), tile);
        else if (!sameAllButValues(fields_[j].impl(), tile))
            return false;
        if (!isProbe(step) && written_[j] == 0)  // the probe's values are the first tile's again
            kernels::copySlots(kernels::parts(tile.values), kernels::parts(gathered_[j]) + 2 * tileOf(step) * tile_,
                               length);
    }
    return true;
}

const double* TiledRun::straightValues(const Ciphertext& tile) const {
    if (isProbe(step_)) return nullptr;
    for (std::size_t i = 0; i < loaded_ && i < distinct_.size(); ++i)
        if (&tiles_[i] == &tile)
            return unloaded_[i] != 0 ? kernels::parts(distinct_[i]->impl().values) + 2 * tileOf(step_) * tile_
                                     : nullptr;
    return nullptr;
}

void TiledRun::loadStraight() {
    for (std::size_t i = 0; i < distinct_.size(); ++i)
        if (unloaded_[i] != 0) {
            copyIn(i);
            unloaded_[i] = 0;
        }
}

double* TiledRun::straightResult(const Ciphertext& tile) {
    if (isProbe(step_) || step_ == 0) return nullptr;
    for (std::size_t j = 0; j < outputs_.size(); ++j)
        if (&tiles_[outputIndex_[j]] == &tile) {
            if (tile.getData().size() != lengthOf(step_)) return nullptr;
            written_[j] = 1;
            return kernels::parts(gathered_[j]) + 2 * tileOf(step_) * tile_;
        }
    return nullptr;
}

void TiledRun::commit() {
    for (std::size_t j = 0; j < outputs_.size(); ++j) {
        assignAllButValues(outputs_[j]->impl(), fields_[j].impl());
        CiphertextImpl& out = outputs_[j]->impl();
        out.values.swap(gathered_[j]);  // the old values go back to the kept buffers
        out.replicas = slots_ / period_;
    }
}

}  // namespace Qelta::Math::detail
