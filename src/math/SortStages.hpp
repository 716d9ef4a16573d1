#pragma once

// The compare-exchange stages of the sort, tile by tile where a stage allows it (StageTiles.hpp), else on the
// whole objects.
//
// A stage runs on tiles when its values are the context's full slot count and its distance (and, when it
// flips, its block size) is a power of two; every stage of sort() is. Each tile runs the stage's sequence of
// evaluator calls on tile objects that stand for x and the six temporaries, with the masks of its slots.
// As with the approximations' tiles (Tiles.hpp), x and the temporaries take the gathered values and the
// fields only once every tile has run and all agree on every field; a tile that throws or disagrees leaves them
// untouched, and the stage then runs on the whole objects, which meets the same error at the same step and
// leaves the same partial result. An observer is told of the first tile's calls only, as the stage's calls; a
// stage that falls back withdraws them first. An interruption inside a tile is let through.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Message.hpp"
#include "math/StageTiles.hpp"

namespace Qelta::Math::detail {

/// One stage's arguments, already validated: distance d, block size b of the sign pattern, flip, direction.
struct StageArgs {
    std::uint64_t d, b;
    bool flip, ascent;
};

/// A stage's exchange as its first tile ran it: the fields of the tile's temporaries and x (last) as it began and
/// ended, and whether the comparison's product took the comparison as its first operand.
struct ExchangeRecord {
    std::vector<Ciphertext> before, after;
    bool cmpFirst = true;
    bool complete = false;
};

/// The working objects of one sort, made once and used by all its stages.
class SortStages {
public:
    /// Tiles of `tile` values (0: every stage on the whole objects).
    explicit SortStages(const HomEvaluator& eval, std::size_t tile = kStageTileSlots);
    SortStages(const SortStages&) = delete;
    SortStages& operator=(const SortStages&) = delete;

    /// One stage on x.
    void run(Ciphertext& x, const StageArgs& stage);

private:
    bool runTiles(Ciphertext& x, const StageArgs& stage, const StageTiling& tiling);
    void runWhole(Ciphertext& x, const StageArgs& stage);

    ValueBufferScope keepBuffers_;  // first: the tiles' working values reuse one another's buffers
    const HomEvaluator& eval_;
    std::size_t tile_;
    // The six temporaries carry fields from stage to stage (a stage swaps x with one of them). While the
    // stages run on tiles they hold no values; the first stage on the whole objects gives them full slots.
    std::vector<Ciphertext> temps_;
    bool tempsWhole_ = false;
    Message pairMask_, signPattern_;  // of a stage on the whole objects
    // Tile objects, kept from stage to stage: x and the temporaries, the masks as factors, the masks as the
    // messages an observer is shown, and the fields of the first tile's objects.
    std::vector<Ciphertext> tiles_;
    std::vector<Ciphertext> fields_;
    Ciphertext pairFactor_, signFactor_;
    Message pairShown_, signShown_;
    std::vector<Complex> rotated_;
    std::vector<Complex> gathered_;  // the stage's result values, tile by tile
    ExchangeRecord exchange_;
};

}  // namespace Qelta::Math::detail
