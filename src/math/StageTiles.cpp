#include "math/StageTiles.hpp"

#include <algorithm>

namespace Qelta::Math::detail {

namespace {

bool isPowerOfTwo(std::uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// Windows hold twice a column tile's result slots, so that the 2d slots a window reads beyond them cost at
// most 1/16 more work: d <= W / 32.
constexpr std::size_t kWindowFactor = 2;
constexpr std::size_t kWindowWaste = 32;

}  // namespace

StageTiling::StageTiling(std::size_t slots, std::uint64_t d, std::size_t tile) : slots_(slots), d_(d) {
    if (tile == 0 || !isPowerOfTwo(tile) || !isPowerOfTwo(slots) || d == 0 || d >= slots) return;
    if (isPowerOfTwo(d) && slots / d <= tile && tile < slots) {
        columns_ = true;
        runs_ = static_cast<std::size_t>(slots / d);
        run_ = static_cast<std::size_t>(tile / runs_);
        length_ = tile;
        count_ = static_cast<std::size_t>(d / run_);
        return;
    }
    const std::size_t window = kWindowFactor * tile;
    if (window < slots && d <= window / kWindowWaste) {
        run_ = window;
        length_ = window + 2 * static_cast<std::size_t>(d);
        count_ = slots / window;
    }
}

std::uint64_t StageTiling::runStart(std::size_t t, std::size_t r) const {
    if (columns_) return r * d_ + t * run_;
    return (t * run_ + slots_ - d_) % slots_;
}

void StageTiling::load(std::size_t t, const std::vector<Complex>& whole, std::vector<Complex>& tile) const {
    tile.resize(length_);
    if (columns_) {
        for (std::size_t r = 0; r < runs_; ++r) {
            const auto from = whole.begin() + static_cast<std::ptrdiff_t>(runStart(t, r));
            std::copy(from, from + static_cast<std::ptrdiff_t>(run_),
                      tile.begin() + static_cast<std::ptrdiff_t>(r * run_));
        }
        return;
    }
    // One run of consecutive slots, which may wrap around the end.
    const std::size_t start = static_cast<std::size_t>(runStart(t, 0));
    const std::size_t first = std::min(length_, slots_ - start);
    std::copy(whole.begin() + static_cast<std::ptrdiff_t>(start),
              whole.begin() + static_cast<std::ptrdiff_t>(start + first), tile.begin());
    std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length_ - first),
              tile.begin() + static_cast<std::ptrdiff_t>(first));
}

void StageTiling::gather(std::size_t t, const std::vector<Complex>& tile, std::vector<Complex>& whole) const {
    if (columns_) {
        for (std::size_t r = 0; r < runs_; ++r) {
            const auto from = tile.begin() + static_cast<std::ptrdiff_t>(r * run_);
            std::copy(from, from + static_cast<std::ptrdiff_t>(run_),
                      whole.begin() + static_cast<std::ptrdiff_t>(runStart(t, r)));
        }
        return;
    }
    const auto from = tile.begin() + static_cast<std::ptrdiff_t>(d_);
    std::copy(from, from + static_cast<std::ptrdiff_t>(run_), whole.begin() + static_cast<std::ptrdiff_t>(t * run_));
}

void StageTiling::rotate(const std::vector<Complex>& in, bool left, std::vector<Complex>& out) const {
    const std::size_t n = in.size();
    out.resize(n);
    const std::size_t shift = columns_ ? run_ : static_cast<std::size_t>(d_);
    if (shift >= n) {  // not a tile of this stage: nothing sensible to move
        std::copy(in.begin(), in.end(), out.begin());
        return;
    }
    const auto k = static_cast<std::ptrdiff_t>(shift);
    const auto rest = static_cast<std::ptrdiff_t>(n - shift);
    if (columns_) {
        // Cyclic: the last run of columns moves on to the first.
        if (left)
            std::rotate_copy(in.begin(), in.begin() + k, in.end(), out.begin());
        else
            std::rotate_copy(in.begin(), in.begin() + rest, in.end(), out.begin());
        return;
    }
    // A shift: the positions nothing moves onto keep their own values.
    if (left) {
        std::copy(in.begin() + k, in.end(), out.begin());
        std::copy(in.begin() + rest, in.end(), out.begin() + rest);
    } else {
        std::copy(in.begin(), in.begin() + rest, out.begin() + k);
        std::copy(in.begin(), in.begin() + k, out.begin());
    }
}

void StageTiling::fillPattern(std::size_t t, std::uint64_t n, unsigned shift, Complex even, Complex odd,
                              std::vector<Complex>& out) const {
    out.resize(length_);
    const std::uint64_t slotMask = n - 1;
    const std::size_t runs = columns_ ? runs_ : 1;
    const std::size_t runLength = columns_ ? run_ : length_;
    Complex* o = out.data();
    for (std::size_t r = 0; r < runs; ++r) {
        // F is a multiple of n, so a window that wraps around F keeps counting slots modulo n.
        std::uint64_t q = runStart(t, r);
        std::size_t left = runLength;
        while (left != 0) {
            const std::uint64_t i = q & slotMask;
            const std::uint64_t block = shift >= 48 ? 0 : i >> shift;  // blocks beyond any slot count: one
            const std::uint64_t end = shift >= 48 ? n : std::min(n, (block + 1) << shift);
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, end - i));
            std::fill(o, o + k, (block & 1) != 0 ? odd : even);
            o += k;
            q += k;
            left -= k;
        }
    }
}

bool StageTiling::patternRepeats(std::uint64_t n, unsigned shift) const {
    if (shift >= 48 || (std::uint64_t{1} << shift) >= n) return true;  // one block: the same value everywhere
    const std::uint64_t block = std::uint64_t{1} << shift;
    // Columns: a run starts at m d + c with c < d, so blocks of d slots or more do not see c. Windows start W
    // slots apart, a whole number of periods of 2^(shift + 1).
    return columns_ ? block >= d_ : run_ % (2 * block) == 0;
}

}  // namespace Qelta::Math::detail
