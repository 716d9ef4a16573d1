#pragma once

// The tiles of one compare-exchange stage of the sort.
//
// A stage is not elementwise: its two left rotations by d bring slot i + d onto slot i, and its right rotation
// takes slot i back to i + d. Every other step works slot by slot and, like the approximations, is steered by
// levels alone. So slot i of the stage's result depends on the input at i - d, i and i + d (modulo the slot
// count F), and a tile computes its share of the stage from a window of the input that holds those slots.
// Two shapes cover every power-of-two distance d with little waste:
//  - columns, where F / d <= tile: slot m d + c + j (every m, a run of columns c .. c + L - 1 with j < L) sits
//    at position m L + j of the tile. The rotation by d is then exactly the tile's rotation by L, with nothing
//    read twice.
//  - windows, where d is small: the tile holds slots s - d .. s + W + d - 1 for W result slots starting at s.
//    The rotation by d is the tile's shift by d; the d positions it leaves at the far end hold values of no
//    use to the result (they keep their unrotated values, which keeps them ordinary numbers), and only the W
//    middle positions are gathered.
// The evaluator's own rotation cannot serve inside a tile (it rotates the tile's values modulo their count);
// the stage asks it for everything but the values (checks, keys, bookkeeping, what an observer sees) and takes
// the values from rotate() here. The masks of a stage are functions of the slot index, filled per tile.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Qelta/Message.hpp"

namespace Qelta::Math::detail {

/// Values per stage tile: columns of 1024 values, windows of 2048 result slots (at most 64 more read twice).
constexpr std::size_t kStageTileSlots = 1024;

class StageTiling {
public:
    /// The tiles of a stage at distance d on `slots` values, `tile` values each (a power of two, 0: none).
    /// usable() is false when no shape fits: the stage then runs on the whole objects.
    StageTiling(std::size_t slots, std::uint64_t d, std::size_t tile);

    bool usable() const { return count_ != 0; }
    std::size_t count() const { return count_; }
    /// The number of values of every tile.
    std::size_t length() const { return length_; }

    /// Tile t's values of `whole` (F values) into `tile`.
    void load(std::size_t t, const std::vector<Complex>& whole, std::vector<Complex>& tile) const;
    /// The positions of tile t that hold result slots, from `tile` into `whole`.
    void gather(std::size_t t, const std::vector<Complex>& tile, std::vector<Complex>& whole) const;
    /// `out` := the values the rotation by d (left or right) of the whole object gives at the tile's positions,
    /// from the tile's values `in` (out must not be in).
    void rotate(const std::vector<Complex>& in, bool left, std::vector<Complex>& out) const;
    /// `out` := at every position of tile t, `even` where floor((slot mod n) / 2^shift) is even, else `odd`,
    /// for the slot the position holds (n a power of two).
    void fillPattern(std::size_t t, std::uint64_t n, unsigned shift, Complex even, Complex odd,
                     std::vector<Complex>& out) const;
    /// Whether fillPattern(t, n, shift, ...) gives every tile the same values as tile 0.
    bool patternRepeats(std::uint64_t n, unsigned shift) const;

private:
    // The slots of tile t as runs of consecutive slots (modulo F): run r starts at start(t, r).
    std::uint64_t runStart(std::size_t t, std::size_t r) const;

    std::size_t slots_ = 0;
    std::uint64_t d_ = 0;
    bool columns_ = false;
    std::size_t count_ = 0;
    std::size_t length_ = 0;
    std::size_t run_ = 0;   // columns: L, the values per run; windows: the W result slots
    std::size_t runs_ = 0;  // columns: F / d
};

}  // namespace Qelta::Math::detail
