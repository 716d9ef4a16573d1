// The shadows' hash and the errors of noisy values against exact ones, in AVX2 where present and the same bits
// either way.

#include "noise_shadows.hpp"

#include "eval/CpuFeatures.hpp"

// The AVX2 paths are x86's; elsewhere the portable loops give the same bits.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QELTA_NOISE_AVX2 1
#else
#define QELTA_NOISE_AVX2 0
#endif

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace QeltaPy::InsightNoise::detail {

namespace {

// A hash of the values' bits, sixteen lanes of add-rotate-xor (in AVX2 where present, the same bits either
// way): about what reading the values costs. Not for adversaries: it tells a tracked value from another.
constexpr std::size_t kHashLanes = 16;

#if QELTA_NOISE_AVX2
__attribute__((target("avx2"))) void hashLanesAvx2(const std::uint64_t* w, std::size_t n, std::uint64_t* h) {
    __m256i acc[4];
    for (int k = 0; k < 4; ++k) acc[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 4 * k));
    for (std::size_t i = 0; i + kHashLanes <= n; i += kHashLanes)
        for (int k = 0; k < 4; ++k) {
            const __m256i x =
                _mm256_add_epi64(acc[k], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i + 4 * k)));
            acc[k] = _mm256_xor_si256(_mm256_or_si256(_mm256_slli_epi64(x, 29), _mm256_srli_epi64(x, 35)),
                                      _mm256_srli_epi64(acc[k], 7));
        }
    for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4 * k), acc[k]);
}
#else
// Not reached without AVX2: the portable loops run instead.
[[noreturn]] void withoutAvx2() { std::abort(); }
void hashLanesAvx2(const std::uint64_t*, std::size_t, std::uint64_t*) { withoutAvx2(); }
#endif

struct Hash {
    std::uint64_t h[kHashLanes];
    Hash() {
        for (std::size_t l = 0; l < kHashLanes; ++l) h[l] = 0x243F6A8885A308D3ull * (2 * l + 1);
    }
    void lanes(const std::uint64_t* w, std::size_t grouped) {
        for (std::size_t i = 0; i < grouped; i += kHashLanes)
            for (std::size_t l = 0; l < kHashLanes; ++l) {
                const std::uint64_t x = h[l] + w[i + l];
                h[l] = ((x << 29) | (x >> 35)) ^ (h[l] >> 7);
            }
    }
    // The words past the last whole group, and the lanes folded.
    std::uint64_t finish(const std::uint64_t* w, std::size_t grouped, std::size_t n) const {
        std::uint64_t r = n;
        for (std::size_t i = grouped; i < n; ++i) r = (r ^ w[i]) * 0x9E3779B97F4A7C15ull;
        for (std::uint64_t x : h) r = (r ^ (x ^ (x >> 29))) * 0xBF58476D1CE4E5B9ull;
        return r ^ (r >> 32);
    }
};

}  // namespace

std::uint64_t hashOf(const std::vector<Complex>& values) {
    static const bool avx2 = Qelta::detail::cpuHasAvx2();
    const auto* w = reinterpret_cast<const std::uint64_t*>(values.data());
    const std::size_t n = 2 * values.size(), grouped = n / kHashLanes * kHashLanes;
    Hash hash;
    if (avx2)
        hashLanesAvx2(w, grouped, hash.h);
    else
        hash.lanes(w, grouped);
    return hash.finish(w, grouped, n);
}

namespace {

#if QELTA_NOISE_AVX2
// |d|^2 / max(1, |x|^2) of four values, lanes as below (a NaN size divides by 1).
__attribute__((target("avx2"))) inline __m256d quotient(__m256d d0, __m256d d1, __m256d x0, __m256d x1) {
    const __m256d size = _mm256_hadd_pd(_mm256_mul_pd(x0, x0), _mm256_mul_pd(x1, x1));
    const __m256d error = _mm256_hadd_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1));
    return _mm256_div_pd(error, _mm256_max_pd(size, _mm256_set1_pd(1.0)));
}

// The error of four values, |noisy - exact| / max(1, |exact|) (absolute up to 1, relative above: an exact
// scaling keeps it), from the differences d and the exact values x, two values of each; lanes as below. One
// root of the squares' quotient, not two: the same bits as relativeError.
__attribute__((target("avx2"))) inline __m256d relative(__m256d d0, __m256d d1, __m256d x0, __m256d x1) {
    return _mm256_sqrt_pd(quotient(d0, d1, x0, x1));
}

// The largest and the mean error, over four lanes (AVX2 where present, the same sums either way):
// of each four values, lane 0 takes the first, lane 1 the third, lane 2 the second, lane 3 the fourth.
__attribute__((target("avx2"))) void errorLanesAvx2(const double* a, const double* b, std::size_t n, double* top,
                                                    double* sum) {
    __m256d t = _mm256_loadu_pd(top), s = _mm256_loadu_pd(sum);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const __m256d x0 = _mm256_loadu_pd(b + i), x1 = _mm256_loadu_pd(b + i + 4);
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(a + i), x0);
        const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(a + i + 4), x1);
        const __m256d m = relative(d0, d1, x0, x1);
        t = _mm256_max_pd(m, t);
        s = _mm256_add_pd(s, m);
    }
    _mm256_storeu_pd(top, t);
    _mm256_storeu_pd(sum, s);
}

// The hash of the noisy values (as hashOf) and their errors (as errorsOf) in one pass over them.
__attribute__((target("avx2"))) void hashAndErrorsAvx2(const double* a, const double* b, std::size_t n,
                                                       std::uint64_t* h, double* top, double* sum) {
    __m256i acc[4];
    for (int k = 0; k < 4; ++k) acc[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 4 * k));
    __m256d t = _mm256_loadu_pd(top), s = _mm256_loadu_pd(sum);
    for (std::size_t i = 0; i + kHashLanes <= n; i += kHashLanes) {
        __m256d x[4];
        for (int k = 0; k < 4; ++k) {
            x[k] = _mm256_loadu_pd(a + i + 4 * k);
            const __m256i y = _mm256_add_epi64(acc[k], _mm256_castpd_si256(x[k]));
            acc[k] = _mm256_xor_si256(_mm256_or_si256(_mm256_slli_epi64(y, 29), _mm256_srli_epi64(y, 35)),
                                      _mm256_srli_epi64(acc[k], 7));
        }
        for (int k = 0; k < 4; k += 2) {
            const __m256d e0 = _mm256_loadu_pd(b + i + 4 * k), e1 = _mm256_loadu_pd(b + i + 4 * k + 4);
            const __m256d m = relative(_mm256_sub_pd(x[k], e0), _mm256_sub_pd(x[k + 1], e1), e0, e1);
            t = _mm256_max_pd(m, t);
            s = _mm256_add_pd(s, m);
        }
    }
    for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4 * k), acc[k]);
    _mm256_storeu_pd(top, t);
    _mm256_storeu_pd(sum, s);
}

// The largest squared quotient |d|^2 / max(1, |x|^2) over the groups of eight words, into top, and their sum
// (only to tell a NaN), into sum.
__attribute__((target("avx2"))) void quotientLanesAvx2(const double* a, const double* b, std::size_t n, double* top,
                                                       double* sum) {
    __m256d t = _mm256_loadu_pd(top), s = _mm256_loadu_pd(sum);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const __m256d x0 = _mm256_loadu_pd(b + i), x1 = _mm256_loadu_pd(b + i + 4);
        const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(a + i), x0);
        const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(a + i + 4), x1);
        const __m256d q = quotient(d0, d1, x0, x1);
        t = _mm256_max_pd(q, t);
        s = _mm256_add_pd(s, q);
    }
    _mm256_storeu_pd(top, t);
    _mm256_storeu_pd(sum, s);
}
#else
// Not reached without AVX2: no stream runs, and errorsOf and largestErrorOf take their portable loops.
void errorLanesAvx2(const double*, const double*, std::size_t, double*, double*) { withoutAvx2(); }
void hashAndErrorsAvx2(const double*, const double*, std::size_t, std::uint64_t*, double*, double*) { withoutAvx2(); }
void quotientLanesAvx2(const double*, const double*, std::size_t, double*, double*) { withoutAvx2(); }
#endif

}  // namespace

// The root is monotonic and correctly rounded: the root of the largest quotient is the largest root, so one
// root in all gives errorsOf's max bit for bit.
namespace {

// The quotients of values [from, count) into lane 0, and the largest root of all four lanes.
double largestFrom(const double* a, const double* b, std::size_t from, std::size_t count, double* top, double* sum) {
    for (std::size_t v = from; v < count; ++v) {
        const double xr = b[2 * v], xi = b[2 * v + 1], dr = a[2 * v] - xr, di = a[2 * v + 1] - xi;
        const double size = xr * xr + xi * xi;
        const double q = (dr * dr + di * di) / (size > 1.0 ? size : 1.0);
        top[0] = q > top[0] ? q : top[0];
        sum[0] = sum[0] + q;
    }
    const double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    if (std::isnan(total)) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(std::max(std::max(top[0], top[1]), std::max(top[2], top[3])));
}

const bool kAvx2 = Qelta::detail::cpuHasAvx2();

}  // namespace

double largestErrorOf(const std::vector<Complex>& noisy, const std::vector<Complex>& exact) {
    const std::size_t count = std::min(noisy.size(), exact.size());
    if (count == 0) return 0.0;
    const double* a = reinterpret_cast<const double*>(noisy.data());
    const double* b = reinterpret_cast<const double*>(exact.data());
    const std::size_t grouped = kAvx2 ? 2 * count / 8 * 8 : 0;
    double top[4] = {0, 0, 0, 0}, sum[4] = {0, 0, 0, 0};
    if (kAvx2) quotientLanesAvx2(a, b, grouped, top, sum);
    return largestFrom(a, b, grouped / 2, count, top, sum);
}

// Streams only where errorsOf takes its one-pass way (equal sizes, AVX2); elsewhere the figures take one pass
// at the end.
ErrorStream::ErrorStream(const std::vector<Complex>& noisy, const std::vector<Complex>& exact)
    : noisy_(noisy), exact_(exact) {
    streams_ = kAvx2 && !noisy.empty() && noisy.size() == exact.size();
    if (streams_) blocks_ = 2 * noisy.size() / kBlock * kBlock;  // whole groups of sixteen and of eight
    const Hash h;
    std::copy(h.h, h.h + kHashLanes, hash_);
}

void ErrorStream::before(std::size_t from, std::size_t to) {
    if (streams_)
        quotientLanesAvx2(reinterpret_cast<const double*>(noisy_.data()) + from,
                          reinterpret_cast<const double*>(exact_.data()) + from, to - from, qTop_, qSum_);
}

void ErrorStream::after(std::size_t from, std::size_t to) {
    if (streams_)
        hashAndErrorsAvx2(reinterpret_cast<const double*>(noisy_.data()) + from,
                          reinterpret_cast<const double*>(exact_.data()) + from, to - from, hash_, top_, sum_);
}

double ErrorStream::largestBefore() const {
    if (!streams_) return largestErrorOf(noisy_, exact_);
    const double* a = reinterpret_cast<const double*>(noisy_.data());
    const double* b = reinterpret_cast<const double*>(exact_.data());
    const std::size_t n = 2 * noisy_.size(), grouped = n / 8 * 8;
    double top[4], sum[4];
    std::copy(qTop_, qTop_ + 4, top);
    std::copy(qSum_, qSum_ + 4, sum);
    quotientLanesAvx2(a + blocks_, b + blocks_, grouped - blocks_, top, sum);
    return largestFrom(a, b, grouped / 2, noisy_.size(), top, sum);
}

std::vector<std::vector<Complex>>& Shadows::reserve() {
    thread_local std::vector<std::vector<Complex>> buffers;
    return buffers;
}

namespace {

// errorsOf's sums past `hashed` (parts hashed and summed already into hash, top and sum), and its figures.
Errors errorsFrom(const double* a, const double* b, std::size_t count, std::size_t hashed, Hash& hash, double* top,
                  double* sum, std::uint64_t* key) {
    const std::size_t n = 2 * count, grouped = n / 8 * 8;
    errorLanesAvx2(a + hashed, b + hashed, grouped - hashed, top, sum);
    *key = hash.finish(reinterpret_cast<const std::uint64_t*>(a), n / kHashLanes * kHashLanes, n);
    for (std::size_t v = grouped / 2; v < count; ++v) {
        const double xr = b[2 * v], xi = b[2 * v + 1];
        const double m = relativeError(a[2 * v] - xr, a[2 * v + 1] - xi, xr, xi);
        top[0] = m > top[0] ? m : top[0];
        sum[0] = sum[0] + m;
    }
    Errors e;
    const double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    e.max = std::isnan(total) ? std::numeric_limits<double>::quiet_NaN()
                              : std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
    e.mean = total / static_cast<double>(count);
    return e;
}

}  // namespace

Errors ErrorStream::errors(std::uint64_t* key) const {
    if (!streams_) return errorsOf(noisy_, exact_, key);
    const double* a = reinterpret_cast<const double*>(noisy_.data());
    const double* b = reinterpret_cast<const double*>(exact_.data());
    const std::size_t n = 2 * noisy_.size(), hashed = n / kHashLanes * kHashLanes;
    Hash hash;
    std::copy(hash_, hash_ + kHashLanes, hash.h);
    double top[4], sum[4];
    std::copy(top_, top_ + 4, top);
    std::copy(sum_, sum_ + 4, sum);
    hashAndErrorsAvx2(a + blocks_, b + blocks_, hashed - blocks_, hash.h, top, sum);
    return errorsFrom(a, b, noisy_.size(), hashed, hash, top, sum, key);
}

Errors errorsOf(const std::vector<Complex>& noisy, const std::vector<Complex>& exact, std::uint64_t* key) {
    static const bool avx2 = Qelta::detail::cpuHasAvx2();
    Errors e;
    const std::size_t count = std::min(noisy.size(), exact.size());
    if (count == 0 || (key != nullptr && (noisy.size() != exact.size() || !avx2))) {
        if (key != nullptr) *key = hashOf(noisy);
        if (count == 0) return e;
        key = nullptr;
    }
    const double* a = reinterpret_cast<const double*>(noisy.data());
    const double* b = reinterpret_cast<const double*>(exact.data());
    const std::size_t n = 2 * count, grouped = n / 8 * 8;
    double top[4] = {0, 0, 0, 0}, sum[4] = {0, 0, 0, 0};
    const auto add = [&](std::size_t lane, std::size_t value) {
        const double xr = b[2 * value], xi = b[2 * value + 1];
        const double m = relativeError(a[2 * value] - xr, a[2 * value + 1] - xi, xr, xi);
        top[lane] = m > top[lane] ? m : top[lane];  // as max_pd: the second operand when either is NaN
        sum[lane] = sum[lane] + m;
    };
    if (key != nullptr) {
        // The same sums in the same order as below, the hash's groups of sixteen words holding two of eight.
        const std::size_t hashed = n / kHashLanes * kHashLanes;
        Hash hash;
        hashAndErrorsAvx2(a, b, hashed, hash.h, top, sum);
        errorLanesAvx2(a + hashed, b + hashed, grouped - hashed, top, sum);
        *key = hash.finish(reinterpret_cast<const std::uint64_t*>(a), hashed, n);
    } else if (avx2) {
        errorLanesAvx2(a, b, grouped, top, sum);
    } else {
        static constexpr std::size_t kLaneOf[4] = {0, 2, 1, 3};
        for (std::size_t v = 0; v < grouped / 2; v += 4)
            for (std::size_t k = 0; k < 4; ++k) add(kLaneOf[k], v + k);
    }
    for (std::size_t v = grouped / 2; v < count; ++v) add(0, v);
    const double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    e.max = std::isnan(total) ? std::numeric_limits<double>::quiet_NaN()
                              : std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
    e.mean = total / static_cast<double>(count);
    return e;
}

}  // namespace QeltaPy::InsightNoise::detail
