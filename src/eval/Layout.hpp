#pragma once

// Operands in their stored layout: an object holds one replica of its values, repeated (Polynomial::replicas).
// Elementwise formulas run on one replica when the operands' replicas line up, and the result takes that
// layout; a rotation of repeated values by any amount is the same rotation of the replica.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "Qelta/Polynomial.hpp"
#include "eval/Checks.hpp"

namespace Qelta::detail {

/// `period` values at `data`, repeated to `count`.
struct Span {
    const Complex* data;
    std::size_t period;
    std::size_t count;
};

inline Span spanOf(const PolynomialData& p) { return {p.values.data(), p.values.size(), p.values.size() * p.replicas}; }
inline Span spanOf(const std::vector<Complex>& v) { return {v.data(), v.size(), v.size()}; }

/// The replicas of a result of `count` values stored `period` long.
inline std::size_t replicasOf(std::size_t period, std::size_t count) { return period == 0 ? 1 : count / period; }

/// The period two spans of `count` values are combined at: the longer when it is a multiple of the shorter,
/// else every value.
inline std::size_t commonPeriod(const Span& a, const Span& b) {
    const std::size_t lo = std::min(a.period, b.period);
    const std::size_t hi = std::max(a.period, b.period);
    if (lo == hi) return hi;
    return lo != 0 && hi % lo == 0 ? hi : a.count;
}

/// The values of `s` stored `period` long (a multiple of s.period): s itself, or repeated into `buffer`.
inline const double* atPeriod(const Span& s, std::size_t period, std::vector<Complex>& buffer) {
    if (s.period == period) return reinterpret_cast<const double*>(s.data);
    buffer.resize(period);
    std::copy(s.data, s.data + s.period, buffer.begin());
    for (std::size_t done = s.period; done < period;) {  // the filled prefix doubled
        const std::size_t n = std::min(done, period - done);
        std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n),
                  buffer.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
    }
    return reinterpret_cast<const double*>(buffer.data());
}

using BinaryKernel = void (*)(const double*, const double*, double*, std::size_t);

/// res = a (op) b, slot by slot, at the operands' common period. res may hold a or b: an operand read in
/// place has the result's length already, so its buffer stays.
inline void binaryInto(BinaryKernel kernel, const Span& a, const Span& b, Polynomial& res) {
    checkSameLogSlots(a.count == b.count);
    if (a.period == b.period) {
        std::vector<Complex>& out = res.overwrite(a.period, replicasOf(a.period, a.count));
        kernel(reinterpret_cast<const double*>(a.data), reinterpret_cast<const double*>(b.data),
               reinterpret_cast<double*>(out.data()), a.period);
        return;
    }
    const std::size_t period = commonPeriod(a, b);
    std::vector<Complex> bufferA, bufferB;  // only when the operands' replicas differ
    const double* x = atPeriod(a, period, bufferA);
    const double* y = atPeriod(b, period, bufferB);
    std::vector<Complex>& out = res.overwrite(period, replicasOf(period, a.count));
    kernel(x, y, reinterpret_cast<double*>(out.data()), period);
}

}  // namespace Qelta::detail
