// Sigmoid by Chebyshev series (plain and with domain extension) and ReLU by one polynomial.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Qelta/Approx.hpp"
#include "Qelta/Insight.hpp"
#include "eval/Kernels.hpp"
#include "math/Guard.hpp"

namespace Qelta::Math {

namespace {

using detail::constant;

// Odd-index coefficients c1, c3, ... of the series; c0 = 0.5 and the other even ones are 0.
constexpr std::array<double, 16> kSigmoidS8{
    0.619056125,  -0.1682652729, 0.0708682515, -0.0321248262, 0.0148256765, -0.0068753696, 0.0031927992, -0.0014832604,
    0.0006891477, -0.0003202001, 0.0001487766, -6.91272e-05,  3.21191e-05,  -1.49238e-05,  6.9342e-06,   -4.109e-06};
constexpr std::array<double, 16> kSigmoidS16{
    0.6324699288, -0.200219723,  0.1087283054, -0.0673726229, 0.043855958,  -0.0291554562, 0.019568449,  -0.0131925041,
    0.0089128069, -0.0060275322, 0.0040782576, -0.0027600112, 0.0018680811, -0.0012644571, 0.0008559018, -0.0010693317};
constexpr std::array<double, 32> kMiniMaxSigmoid{
    0.6351763271, -0.2079315237, 0.1203766563, -0.0815719496, 0.0592425157, -0.0446032619, 0.0342706149, -0.0266492815,
    0.020874131,  -0.0164240421, 0.0129588532, -0.0102427286, 0.008104861,  -0.0064177016, 0.0050840067, -0.0040286072,
    0.0031928707, -0.0025307954, 0.0020061531, -0.0015903439, 0.0012607549, -0.0009994898, 0.0007923757, -0.0006281845,
    0.0004980183, -0.0003948251, 0.000313015,  -0.0002481566, 0.0001967375, -0.0001559726, 0.0001236545, -0.0002639024};
// a0 .. a8. The odd ones above a1 are within 1e-8 of zero and so are applied as integer products.
constexpr std::array<double, 9> kReLU{0.0173448638,   0.5,        1.90490472,     1.07844409e-14, -5.18168132,
                                      -2.6411996e-14, 6.85988028, 1.61648617e-14, -3.11779341};

// c0 + c1 x + sum over k = 2 .. 2N - 1 of c_k T_k, summed into res in increasing k, zeros included (a
// zero is an integral constant and costs no level).
template <std::size_t N>
class SeriesSum {
public:
    SeriesSum(const HomEvaluator& eval, const std::array<double, N>& odd, Ciphertext& res)
        : eval_(eval), odd_(odd), res_(res), tmp_(detail::overwrittenTemporary(eval)) {}
    void start(const Ciphertext& x) {
        eval_.mult(x, constant(odd_[0]), res_);
        eval_.add(res_, constant(0.5), res_);
    }
    void term(std::size_t k, const Ciphertext& tk) {
        if (k >= 2 * N) return;
        eval_.mult(tk, constant(k % 2 == 1 ? odd_[k / 2] : 0.0), tmp_);
        eval_.add(res_, tmp_, res_);
    }

private:
    const HomEvaluator& eval_;
    const std::array<double, N>& odd_;
    Ciphertext& res_;
    Ciphertext tmp_;
};

// The Chebyshev basis of x by doubling, T_(q+j) = 2 T_q T_j - T_(q-j) and T_(2q) = 2 T_q^2 - 1 for
// q = 2, 4, ..., 2^(p-1), summed into the series as it grows. The entries arrive in increasing order and
// never change once made, so adding each term as soon as its entry exists gives exactly the sum taken
// after the whole basis; it saves keeping the entries of the last pass, which nothing else reads (they
// share one scratch value). T_(2^p) is built although no series uses it. afterT2 runs once T_2 exists,
// before anything builds on it and before res is first written.
// `loop`, when given, is told which operand of each product of two entries came first (the lower level does).
template <std::size_t N, class AfterT2>
void chebyshevSeries(const HomEvaluator& eval, const Ciphertext& x, double degree, AfterT2 afterT2,
                     SeriesSum<N>& series, detail::HotLoop* loop = nullptr) {
    const auto passes = static_cast<std::uint64_t>(std::ceil(std::log2(degree)));
    const std::size_t kept = std::size_t{1} << (passes - 1);
    // T_2 .. T_kept. Entries are referred to while later ones are appended: no reallocation may move them.
    std::vector<Ciphertext> entries;
    entries.reserve(kept - 1);
    const auto basis = [&](std::size_t k) -> const Ciphertext& { return k == 1 ? x : entries[k - 2]; };
    Ciphertext scratch = detail::overwrittenTemporary(eval);
    // Each entry is computed in its own place rather than in a scratch value that is then copied in.
    const auto next = [&](std::size_t k) -> Ciphertext& {
        return k <= kept ? entries.emplace_back(detail::overwrittenTemporary(eval)) : scratch;
    };

    Ciphertext& t2 = next(2);
    eval.mult(x, x, t2);
    eval.add(t2, t2, t2);
    eval.sub(t2, constant(1.0), t2);
    afterT2(t2);
    series.start(x);
    series.term(2, t2);
    for (std::uint64_t i = 1; i < passes; ++i) {
        const std::size_t q = std::size_t{1} << i;
        for (std::size_t j = 1; j < q; ++j) {
            Ciphertext& w = next(q + j);
            if (loop != nullptr) loop->note(basis(q).getLevel() <= basis(j).getLevel() ? 1 : 0);
            eval.mult(basis(q), basis(j), w);
            eval.add(w, w, w);
            eval.sub(w, basis(q - j), w);
            series.term(q + j, w);
        }
        Ciphertext& w = next(2 * q);
        eval.square(basis(q), w);
        eval.add(w, w, w);
        eval.sub(w, constant(1.0), w);
        series.term(2 * q, w);
    }
}

// The series of a later tile from the first tile's record (the order of each product of two entries), in one pass
// over the tile with the basis in registers. Real values (every imaginary part of x +0) take the real form, which
// gives the complex kernel's bits whenever the sum is finite (every entry it needs flows into it); otherwise the
// complex kernel computes the tile again from x.
template <std::size_t N>
void fusedSeries(const detail::HotLoop& loop, const Ciphertext& x, Ciphertext& res, double degree,
                 const std::array<double, N>& odd) {
    const std::size_t n = x.getData().size();
    if (res.getData().size() != n) throw std::length_error("[approxSigmoid] working values differ");
    const auto passes = static_cast<unsigned>(std::ceil(std::log2(degree)));
    const std::vector<unsigned char>& orders = loop.steps();
    static_assert(2 * N <= kernels::kChebyshevTerms, "the series' terms fit the kernel's basis");
    if (passes < 1 || passes > kernels::kChebyshevPasses || orders.size() != (std::size_t{1} << passes) - passes - 1)
        throw std::length_error("[approxSigmoid] the record differs");
    kernels::ChebyshevSeries series{passes, 2 * N, detail::realFactor(odd[0]), {}, 0};
    for (std::size_t k = 2; k < 2 * N; ++k) series.term[k] = detail::realFactor(k % 2 == 1 ? odd[k / 2] : 0.0);
    for (std::size_t m = 0; m < orders.size(); ++m) series.orders |= static_cast<std::uint32_t>(orders[m] != 0) << m;
    detail::SplitTile sx(x, detail::SplitTile::Empty{}), sres(n);
    if (kernels::realKernels() && kernels::finiteFactors(series.term + 2, 2 * N - 2) &&
        kernels::finiteFactors(&series.first, 1) && sx.loadReal(x)) {
        // The real parts alone where every sum comes out finite and nonzero; else the form that keeps the zeros.
        kernels::chebyshevSeriesParts(sx.re(), sres.re(), sx.length(), series);
        const double* sum = sres.re();
        if (std::all_of(sum, sum + n, [](double r) { return std::isfinite(r) && r != 0.0; })) {
            ++detail::realTiles();
            sres.storeReal(detail::valuesToWrite(res));
            return;
        }
        kernels::chebyshevSeriesReal(sx.re(), sres.re(), sres.im(), sx.length(), series);
        if (kernels::allFinite(sres.re(), n)) {
            ++detail::realTiles();
            sres.store(detail::valuesToWrite(res));
            return;
        }
    }
    sx.reload(x);
    kernels::chebyshevSeries(sx.re(), sx.im(), sres.re(), sres.im(), sx.length(), series);
    sres.store(detail::valuesToWrite(res));
}

// approxSigmoid after its checks. On the later tiles of a tiled run, the series is fused.
void sigmoidSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double range) {
    const bool ready = eval.getContext()->isBootstrapReady();
    const bool upTo16 = range > 8.0;
    detail::loadStraight();  // op's values go through an evaluator call; only res's are taken straight
    Ciphertext x = detail::overwrittenTemporary(eval);
    eval.mult(op, constant(upTo16 ? 1.0 / 16.0 : 1.0 / 8.0), x);
    if (ready) detail::bootstrapIfBelow(eval, x, 6);
    const std::array<double, 16>& odd = upTo16 ? kSigmoidS16 : kSigmoidS8;
    detail::HotLoop loop("sigmoid series", {upTo16 ? 16u : 8u}, {&x, &res});
    if (loop.fused()) {
        fusedSeries(loop, x, res, 32.0, odd);
    } else {
        SeriesSum<16> series(eval, odd, res);
        chebyshevSeries(
            eval, x, 32.0, [](Ciphertext&) {}, series, &loop);
    }
    loop.finish({&x, &res});
}
}  // namespace

void approxSigmoid(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double range) {
    const Insight::Scope scope("sigmoid", {op}, {res}, {range});
    const char* tag = "[approxSigmoid]";
    const bool ready = eval.getContext()->isBootstrapReady();
    if (ready) {
        detail::requireInputLevel(op, eval.minLevelForBootstrap() + 1, tag, " is needed for bootstrappable parameter.");
        detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 6, tag,
                                       " is needed for bootstrappable parameter.");
    } else {
        detail::requireInputLevel(op, 6, tag, " is needed for not bootstrappable parameter.");
    }
    if (range > 16.0) throw std::invalid_argument("[approxSigmoid] Input range must be less or equal than 16.0");
    detail::runTiled(
        eval, {&op}, {&res}, detail::kSeriesTileSlots,
        [&](const auto& in, const auto& out) { sigmoidSequence(eval, *in[0], *out[0], range); },
        detail::OutputValues::Overwritten, detail::TileValues::Straight);
}

namespace {
// miniMaxSigmoid after its checks.
void miniMaxSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res) {
    Ciphertext b(op);
    if (op.getLevel() < eval.minLevelForBootstrap() + 6) {
        eval.mult(b, constant(0.5), b);
        eval.bootstrap(b, b, false);
        eval.mult(b, constant(2.0), b);
    }
    SeriesSum<32> series(eval, kMiniMaxSigmoid, res);
    chebyshevSeries(
        eval, b, 64.0, [&eval](Ciphertext& t2) { eval.bootstrap(t2, t2, false); }, series);
}
}  // namespace

void miniMaxSigmoid(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res) {
    const Insight::Scope scope("mini_max_sigmoid");
    const char* tag = "[miniMaxSigmoid]";
    const bool ready = eval.getContext()->isBootstrapReady();
    if (ready) {
        detail::requireInputLevel(op, eval.minLevelForBootstrap() + 1, tag, " is needed for bootstrappable parameter");
        // The bound is the one the message reports.
        detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 6, tag,
                                       " is needed for bootstrappable parameter.");
    } else {
        detail::requireInputLevel(op, 4, tag, " is needed for not bootstrappable parameter");
    }
    detail::runTiled(eval, {&op}, {&res}, detail::kSeriesTileSlots,
                     [&](const auto& in, const auto& out) { miniMaxSequence(eval, *in[0], *out[0]); });
}

namespace {
// approxSigmoidWide after its checks.
void sigmoidWideSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double domainRange,
                         std::uint64_t domainExtensionOrder, double domainExtensionRate) {
    const double r = domainExtensionRate;
    const double e = std::ceil(std::pow(r, static_cast<double>(domainExtensionOrder + 1)));
    Ciphertext x = detail::overwrittenTemporary(eval);
    eval.mult(op, constant(1.0 / domainRange), x);
    double g = 1.0 / e;
    const double rr = r * r;
    double h = 1.0 / std::pow(rr, static_cast<double>(domainExtensionOrder));

    Ciphertext t = detail::overwrittenTemporary(eval);
    Ciphertext u = detail::overwrittenTemporary(eval);
    for (std::uint64_t i = 0; i < domainExtensionOrder; ++i) {
        g = g * r;
        h = h * rr;
        // Scaled down by g before the bootstrap so the bootstrapped values stay small.
        if (x.getLevel() < eval.minLevelForBootstrap() + 3) {
            eval.mult(x, constant(g), x);
            eval.bootstrap(x, x, false);
            eval.mult(x, constant(1.0 / g), x);
        }
        // x <- x - (4/27) h x^3
        eval.square(x, t);
        eval.mult(x, constant(h * (-4.0) / 27.0), u);
        eval.mult(t, u, u);
        eval.add(x, u, u);
        std::swap(x, u);  // x := u; the old x in u is overwritten by the next step's first write to u
    }
    miniMaxSigmoid(eval, x, res);
}
}  // namespace

void approxSigmoidWide(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, double domainRange,
                       std::uint64_t domainExtensionOrder, double domainExtensionRate) {
    const Insight::Scope scope("sigmoid_wide", {op}, {res},
                               {domainRange, static_cast<double>(domainExtensionOrder), domainExtensionRate});
    const char* tag = "[approxSigmoidWide]";
    detail::requireBootstrapReady(eval, tag);
    detail::requireInputLevel(op, eval.minLevelForBootstrap() + 1, tag, "is needed.");
    if (domainExtensionOrder > 10)
        throw std::invalid_argument("[approxSigmoidWide] domainExtensionOrder should be an integer lying in [0, 10]");
    detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 6, tag, " is needed.");
    detail::runTiled(eval, {&op}, {&res}, detail::kSeriesTileSlots, [&](const auto& in, const auto& out) {
        sigmoidWideSequence(eval, *in[0], *out[0], domainRange, domainExtensionOrder, domainExtensionRate);
    });
}

namespace {
// approxReLU after its checks.
// The polynomial on a later tile from the first tile's record (the orders of its three products of two values),
// in one pass over the tile.
void fusedRelu(const detail::HotLoop& loop, const Ciphertext& x, Ciphertext& res) {
    const std::vector<unsigned char>& orders = loop.steps();
    if (res.getData().size() != x.getData().size() || orders.size() != 3)
        throw std::length_error("[approxReLU] the record differs");
    // The constants' factors and whether the real form may take them, once for every tile and call.
    static const kernels::ReluSeries constants = [] {
        const auto& a = kReLU;
        using detail::realFactor;
        return kernels::ReluSeries{{realFactor(a[1]), realFactor(a[3]), realFactor(a[5]), realFactor(a[7])},
                                   realFactor(a[8]),
                                   {a[0], a[2], a[4], a[6]},
                                   0};
    }();
    static const bool finite =
        kernels::finiteFactors(constants.odd, 4) && kernels::finiteFactors(&constants.top, 1) &&
        std::all_of(std::begin(constants.even), std::end(constants.even), [](double c) { return std::isfinite(c); });
    kernels::ReluSeries series = constants;
    series.orders = (orders[0] != 0 ? 1u : 0u) | (orders[1] != 0 ? 2u : 0u) | (orders[2] != 0 ? 4u : 0u);
    // Real values (every imaginary part +0) take the real form group by group, which gives the complex formulas'
    // bits whenever the group's results are finite; any other group is computed by those formulas.
    const bool real = finite && kernels::realKernels();
    // From the caller's object into the result's place, when the run takes them straight.
    const double* in = detail::valuesToRead(x);
    double* out = detail::valuesToWrite(res);
    if (kernels::reluSeriesInterleaved(in, out, x.getData().size(), series, real) == 0 && real) ++detail::realTiles();
}

void reluSequence(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res) {
    const bool ready = eval.getContext()->isBootstrapReady();
    // A working copy when x is refreshed first, or for the evaluator's calls: res is written from the third step on
    // while x is still read, and res may be op. The fused pass reads all of x before it writes res, so it reads op.
    std::optional<Ciphertext> copy;
    const Ciphertext* in = &op;
    if (ready && op.getLevel() < eval.minLevelForBootstrap() + 4) {
        detail::loadStraight();
        copy.emplace(op);
        detail::bootstrapIfBelow(eval, *copy, 4);
        in = &*copy;
    }
    // res first: a fused loop gives res its recorded fields and leaves x as it is.
    detail::HotLoop loop("relu", {}, {&res, in});
    if (loop.fused()) {
        fusedRelu(loop, *in, res);
        loop.finish({&res});
        return;
    }
    detail::loadStraight();
    if (!copy) copy.emplace(op);
    Ciphertext& x = *copy;
    Ciphertext x2 = detail::overwrittenTemporary(eval);
    Ciphertext x4 = detail::overwrittenTemporary(eval);
    Ciphertext tmp = detail::overwrittenTemporary(eval);
    const auto mult = [&](const Ciphertext& p, const Ciphertext& q, Ciphertext& out) {
        loop.note(p.getLevel() <= q.getLevel() ? 1 : 0);  // the lower level comes first
        eval.mult(p, q, out);
    };
    const auto& a = kReLU;
    eval.square(x, x2);
    eval.square(x2, x4);
    eval.mult(x4, constant(a[8]), res);
    eval.mult(x, constant(a[7]), tmp);
    eval.add(tmp, constant(a[6]), tmp);
    mult(tmp, x2, tmp);
    eval.add(res, tmp, res);
    eval.mult(x, constant(a[5]), tmp);
    eval.add(tmp, constant(a[4]), tmp);
    eval.add(res, tmp, res);
    mult(res, x4, res);
    eval.mult(x, constant(a[3]), tmp);
    eval.add(tmp, constant(a[2]), tmp);
    mult(tmp, x2, tmp);
    eval.add(res, tmp, res);
    eval.mult(x, constant(a[1]), tmp);
    eval.add(tmp, constant(a[0]), tmp);
    eval.add(res, tmp, res);
    loop.finish({&res, &x});
}
}  // namespace

void approxReLU(const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res) {
    const Insight::Scope scope("relu", {op}, {res});
    const char* tag = "[approxReLU]";
    const bool ready = eval.getContext()->isBootstrapReady();
    if (ready)
        detail::requireEncryptionLevel(eval, eval.minLevelForBootstrap() + 4, tag,
                                       " is needed for bootstrappbale parameter.");
    else
        detail::requireInputLevel(op, 4, tag, " is needed for not bootstrappable parameter.");
    detail::runTiled(
        eval, {&op}, {&res}, detail::kTileSlots,
        [&](const auto& in, const auto& out) { reluSequence(eval, *in[0], *out[0]); },
        detail::OutputValues::Overwritten, detail::TileValues::Straight);
}

}  // namespace Qelta::Math
