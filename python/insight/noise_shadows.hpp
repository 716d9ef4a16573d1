#pragma once

// Exact shadows of the values the error model made noisy: found by a hash of the noisy values they stand for,
// so that copies, reassignments and reloads of a tracked object find them too.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Qelta/Insight.hpp"
#include "Qelta/Message.hpp"
#include "noise.hpp"

namespace QeltaPy::InsightNoise::detail {

namespace I = Qelta::Insight;
using Qelta::Complex;

/// A hash of the values' bits: it tells a tracked value from another (not for adversaries).
std::uint64_t hashOf(const std::vector<Complex>& values);

struct Errors {
    double max = 0.0;
    double mean = 0.0;
};

// |noisy - exact| / max(1, |exact|) of one value from its difference and its exact value.
inline double relativeError(double dr, double di, double xr, double xi) {
    const double size = xr * xr + xi * xi;
    return std::sqrt((dr * dr + di * di) / (size > 1.0 ? size : 1.0));
}

/// The largest and the mean error of `noisy` against `exact`; with `key`, also the hash of `noisy` (as hashOf)
/// in the same pass.
Errors errorsOf(const std::vector<Complex>& noisy, const std::vector<Complex>& exact, std::uint64_t* key = nullptr);

/// errorsOf(noisy, exact).max, bit for bit, at a fraction of its cost (no root per value).
double largestErrorOf(const std::vector<Complex>& noisy, const std::vector<Complex>& exact);

/// errorsOf(noisy, exact, &key) and largestErrorOf(noisy, exact) taken block by block while the noisy values
/// are written, each block while it is still in cache: feed() the blocks in order, each once its noisy values
/// are final (after()) or before they change (before()), then take the figures. The same bits as in one pass.
class ErrorStream {
public:
    /// Blocks start and end at multiples of this many parts (two per value), the last one at blocks().
    static constexpr std::size_t kBlock = 2048;
    ErrorStream(const std::vector<Complex>& noisy, const std::vector<Complex>& exact);
    /// Where the blocks end: the parts after it are taken by the figures at the end.
    std::size_t blocks() const { return blocks_; }
    void before(std::size_t from, std::size_t to);
    void after(std::size_t from, std::size_t to);
    double largestBefore() const;
    Errors errors(std::uint64_t* key) const;

private:
    const std::vector<Complex>& noisy_;
    const std::vector<Complex>& exact_;
    bool streams_ = false;
    std::size_t blocks_ = 0;
    std::uint64_t hash_[16];
    double top_[4] = {0, 0, 0, 0}, sum_[4] = {0, 0, 0, 0};    // after
    double qTop_[4] = {0, 0, 0, 0}, qSum_[4] = {0, 0, 0, 0};  // before
};

class Shadows {
public:
    static constexpr std::size_t kBudget = std::size_t{128} << 20;  // bytes of exact values kept

    struct Entry {
        std::vector<Complex> exact;
        double maxError;
        std::list<std::uint64_t>::iterator use;
        Worst worst;            // the step that lost the most bits on the way to these values
        bool ownWorst;          // that step is the call that made them, not yet named (nameLastCall)
        bool orphaned = false;  // no object seen holds these values now
    };

    /// Why values have no shadow although they had one: the figures that depend on them are not known.
    enum Lost : std::uint8_t {
        Kept = 0,
        Recycled = 1,    // an orphan whose buffer took a later result
        Budget = 2,      // the least recently used, past the budget
        Forgotten = 3,   // more were lost than are remembered: any value without a shadow may be one
        Unreplayed = 4,  // made by a call the exact replay could not run (rot_sum) or that failed on exact values
    };
    static constexpr std::size_t kLostKept = std::size_t{1} << 16;  // lost keys remembered, the oldest go first

    // Found: an object holds these values again, so they are no orphan any more.
    Entry* find(std::uint64_t key) {
        const auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second.use);
        it->second.orphaned = false;
        return &it->second;
    }

    // The last object seen holding these values now holds others. A copy made outside any call may still
    // hold them, so the shadow stays findable while a few more are orphaned after it; then its buffer holds
    // the next exact result. Without this every result would take fresh memory until the budget is spent.
    void orphan(std::uint64_t key) {
        const auto it = map_.find(key);
        if (it == map_.end() || it->second.orphaned) return;
        it->second.orphaned = true;
        orphans_.push_back(key);
        while (orphans_.size() > kOrphans) {
            const auto old = map_.find(orphans_.front());
            orphans_.pop_front();
            if (old != map_.end() && old->second.orphaned) drop(old, Recycled);
        }
    }

    /// Why values of `key`, found without a shadow, have none: Kept when they never had one (exact as they are).
    Lost lost(std::uint64_t key) const {
        const auto it = lost_.find(key);
        if (it != lost_.end()) return it->second.first;
        return forgotten_ ? Forgotten : Kept;
    }

    /// Values whose exact ones are not known (made from lost ones): lookups tell why.
    void markLost(std::uint64_t key, Lost why) {
        const auto it = map_.find(key);
        if (it != map_.end()) drop(it, Kept);
        tombstone(key, why);
    }

    void put(std::uint64_t key, std::vector<Complex>&& exact, double maxError, const Worst& worst = {},
             bool ownWorst = false) {
        const auto it = map_.find(key);
        if (it != map_.end()) drop(it, Kept);
        if (!lost_.empty()) lost_.erase(key);
        bytes_ += bytesOf(exact);
        order_.push_front(key);
        map_.emplace(key, Entry{std::move(exact), maxError, order_.begin(), worst, ownWorst});
        while (bytes_ > kBudget && order_.size() > 1) drop(map_.find(order_.back()), Budget);
    }

    // A buffer for the next exact result: one a forgotten shadow left, so that memory is not taken anew at
    // every call (fresh pages cost a fault each on first touch).
    std::vector<Complex> buffer() {
        std::vector<std::vector<Complex>>& from = spare_.empty() ? reserve() : spare_;
        if (from.empty()) return {};
        std::vector<Complex> b = std::move(from.back());
        from.pop_back();
        return b;  // its old values: the replay overwrites every one, and a buffer of the right size is not refilled
    }

    // A few buffers stay with the thread for the next recording (a sweep of seeds records again and again).
    void clear() {
        for (std::vector<Complex>& b : spare_) keep(std::move(b));
        for (auto& [key, entry] : map_) keep(std::move(entry.exact));
        map_.clear();
        order_.clear();
        orphans_.clear();
        spare_.clear();
        lost_.clear();
        lostOrder_.clear();
        lostCount_ = 0;
        forgotten_ = false;
        bytes_ = 0;
    }
    ~Shadows() { clear(); }
    Shadows() = default;
    Shadows(const Shadows&) = delete;
    Shadows& operator=(const Shadows&) = delete;

    // A buffer no longer needed, for buffer() to hand out again (the last one first: likely still cached).
    void recycle(std::vector<Complex>&& b) {
        if (spare_.size() < kSpares && b.capacity() != 0) spare_.push_back(std::move(b));
    }

private:
    static constexpr std::size_t kSpares = 8;
    static constexpr std::size_t kOrphans = 4;  // orphans kept findable, the oldest dropped first
    static std::size_t bytesOf(const std::vector<Complex>& v) { return v.size() * sizeof(Complex); }
    // The thread's buffers between recordings, at most kSpares.
    static std::vector<std::vector<Complex>>& reserve();
    static void keep(std::vector<Complex>&& b) {
        if (reserve().size() < kSpares && b.capacity() != 0) reserve().push_back(std::move(b));
    }
    void drop(std::unordered_map<std::uint64_t, Entry>::iterator it, Lost why) {
        if (why != Kept) tombstone(it->first, why);
        bytes_ -= bytesOf(it->second.exact);
        order_.erase(it->second.use);
        recycle(std::move(it->second.exact));
        map_.erase(it);
    }
    // Keys only, the oldest forgotten first; a key lost again is counted by its latest loss.
    void tombstone(std::uint64_t key, Lost why) {
        const std::uint64_t n = ++lostCount_;
        lost_[key] = {why, n};
        lostOrder_.emplace_back(key, n);
        if (lostOrder_.size() <= kLostKept) return;
        const auto [old, at] = lostOrder_.front();
        lostOrder_.pop_front();
        const auto it = lost_.find(old);
        if (it != lost_.end() && it->second.second == at) {
            lost_.erase(it);
            forgotten_ = true;
        }
    }
    std::vector<std::vector<Complex>> spare_;
    std::unordered_map<std::uint64_t, Entry> map_;
    std::list<std::uint64_t> order_;
    std::deque<std::uint64_t> orphans_;  // in the order they were orphaned; some found again since
    std::size_t bytes_ = 0;
    std::unordered_map<std::uint64_t, std::pair<Lost, std::uint64_t>> lost_;  // why, and when
    std::deque<std::pair<std::uint64_t, std::uint64_t>> lostOrder_;
    std::uint64_t lostCount_ = 0;
    bool forgotten_ = false;
};

// The hash of an object's values as last computed, by the object's address. Inside an approximation every write
// is a call's, seen and remembered here: an object met again there with the same buffer, size and values at a
// few places has the same values, and its hash need not be computed again. Between the program's own steps a
// load may have written any object unseen, into the buffer it had two loads before (a value and its negation,
// or values one slot apart, look the same at those places): each step begins a new round (newRound), and what
// was seen in an earlier one is hashed anew.
class Known {
public:
    // The shadows told when the last object seen holding some values holds others.
    explicit Known(Shadows& shadows) : shadows_(shadows) {}

    std::uint64_t keyOf(const I::Ref& r, const std::vector<Complex>& values) {
        const std::uint64_t print = printOf(values);
        const auto it = map_.find(r.object);
        if (it != map_.end() && it->second.round == round_ && it->second.kind == r.kind &&
            it->second.data == values.data() && it->second.size == values.size() && it->second.print == print)
            return it->second.key;
        const std::uint64_t key = hashOf(values);
        // Values that moved to another buffer (a swap, a move, a reassignment) may live on in another object:
        // only values rewritten in their own buffer are surely gone from everywhere the object was seen.
        remember(r, values, key, print, it != map_.end() && it->second.data == values.data());
        return key;
    }
    /// `object` holds the values of `key` now, written by a call or by the encryptor: its old ones are gone.
    void remember(const I::Ref& r, const std::vector<Complex>& values, std::uint64_t key) {
        remember(r, values, key, printOf(values), true);
    }
    void forget(const void* object) {
        const auto it = map_.find(object);
        if (it == map_.end()) return;
        release(it->second.key, true);
        map_.erase(it);
    }
    void clear() {
        map_.clear();
        holders_.clear();
    }
    /// The program may have written objects outside any call since the last step: nothing seen is trusted.
    void newRound() { ++round_; }

private:
    struct Seen {
        I::Kind kind;
        const void* data;
        std::size_t size;
        std::uint64_t print;
        std::uint64_t key;
        std::uint64_t round;
    };
    static constexpr std::size_t kLimit = std::size_t{1} << 14;  // objects remembered before starting over

    void remember(const I::Ref& r, const std::vector<Complex>& values, std::uint64_t key, std::uint64_t print,
                  bool overwritten) {
        // Starting over forgets who holds what: no shadow is orphaned then, the budget alone bounds them.
        if (map_.size() >= kLimit && map_.find(r.object) == map_.end()) clear();
        const auto [it, added] = map_.try_emplace(r.object);
        if (!added && it->second.key == key) {
            it->second = Seen{r.kind, values.data(), values.size(), print, key, round_};
            return;
        }
        ++holders_[key];
        if (!added) release(it->second.key, overwritten);
        it->second = Seen{r.kind, values.data(), values.size(), print, key, round_};
    }
    // One object fewer holds `key`; when none is left and the values were overwritten, they are orphans.
    void release(std::uint64_t key, bool overwritten) {
        const auto it = holders_.find(key);
        if (it == holders_.end() || --it->second != 0) return;
        holders_.erase(it);
        if (overwritten) shadows_.orphan(key);
    }
    // Sixteen words spread over the values.
    static std::uint64_t printOf(const std::vector<Complex>& values) {
        const auto* w = reinterpret_cast<const std::uint64_t*>(values.data());
        const std::size_t n = 2 * values.size();
        std::uint64_t r = n;
        if (n == 0) return r;
        for (std::size_t k = 0; k < 16; ++k) r = (r ^ w[(n - 1) / 15 * k]) * 0x9E3779B97F4A7C15ull;
        return r ^ (r >> 29);
    }
    Shadows& shadows_;
    std::unordered_map<const void*, Seen> map_;
    std::unordered_map<std::uint64_t, std::uint32_t> holders_;  // objects seen holding each key
    std::uint64_t round_ = 0;
};

}  // namespace QeltaPy::InsightNoise::detail
