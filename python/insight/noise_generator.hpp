#pragma once

// The normal draws of the error model: a pool of single-precision normals, the same bits for a seed on every
// machine.

// The AVX2 paths are x86's; elsewhere the portable loops give the same bits.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QELTA_NOISE_AVX2 1
#else
#define QELTA_NOISE_AVX2 0
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Qelta/Message.hpp"
#include "eval/CpuFeatures.hpp"

namespace QeltaPy::InsightNoise::detail {

using Qelta::Complex;

// Box–Muller in single precision from one 64-bit output: the radius from 24 of its bits and the angle from 24
// more, with polynomial log, sin and cos good to about 1e-7 relative, in plain operations only (no call to
// the platform's functions), so the same bits everywhere. The angle is a quadrant from two bits and a point
// within +-pi/4 of its middle: a rotation of a uniform angle, still uniform, and the short polynomials suffice
// there. It fills the pool below and gives the pool's scale.
namespace normal {

constexpr float kSqrtHalf = 0.707106781186547524f;
constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
constexpr float kUniform = 1.0f / 16777216.0f;            // 2^-24
constexpr float kAngle = 1.57079632679489662f / 8388608;  // pi/2 * 2^-23
constexpr std::uint32_t kSign = 0x80000000u;

inline float asFloat(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}
inline std::uint32_t asBits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Two independent normals from the 32-bit words `a` (radius) and `b` (angle).
inline void pair(std::uint32_t a, std::uint32_t b, float& x, float& y) {
    // ln u, u = (a >> 8) + 1 over 2^24, within (0, 1]: exponent and mantissa in [sqrt(1/2), sqrt(2)).
    const float u = static_cast<float>(static_cast<std::int32_t>((a >> 8) + 1)) * kUniform;
    const std::uint32_t ub = asBits(u);
    std::int32_t e = static_cast<std::int32_t>((ub >> 23) & 0xFF) - 126;
    const float m = asFloat((ub & 0x807FFFFFu) | 0x3F000000u);
    const bool low = m < kSqrtHalf;
    e -= low ? 1 : 0;
    float t = (m - 1.0f) + (low ? m : 0.0f);
    const float fe = static_cast<float>(e);
    const float z = t * t;
    float p = 7.0376836292e-2f * t - 1.1514610310e-1f;
    p = p * t + 1.1676998740e-1f;
    p = p * t - 1.2420140846e-1f;
    p = p * t + 1.4249322787e-1f;
    p = p * t - 1.6668057665e-1f;
    p = p * t + 2.0000714765e-1f;
    p = p * t - 2.4999993993e-1f;
    p = p * t + 3.3333331174e-1f;
    float l = p * t * z;
    l = l + fe * kLn2Lo;
    l = l - 0.5f * z;
    l = t + l;
    l = l + fe * kLn2Hi;
    float s = -2.0f * l;
    s = s > 0.0f ? s : 0.0f;
    const float r = std::sqrt(s);
    // The angle: quadrant b >> 30, and an odd multiple of pi/2^24 within (-pi/4, pi/4).
    const float w = static_cast<float>(static_cast<std::int32_t>(2 * ((b >> 8) & 0x3FFFFFu) + 1) - (1 << 22)) * kAngle;
    const float w2 = w * w;
    float sn = -1.9515295891e-4f * w2 + 8.3321608736e-3f;
    sn = sn * w2 - 1.6666654611e-1f;
    sn = sn * w2 * w + w;
    float cs = 2.443315711809948e-5f * w2 - 1.388731625493765e-3f;
    cs = cs * w2 + 4.166664568298827e-2f;
    cs = cs * w2 * w2;
    cs = cs - 0.5f * w2;
    cs = cs + 1.0f;
    // Rotated by the quadrant: (c, s), (-s, c), (-c, -s), (s, -c).
    const bool odd = (b & 0x40000000u) != 0;
    x = r * (odd ? sn : cs);
    y = r * (odd ? cs : sn);
    x = asFloat(asBits(x) ^ ((b ^ (b << 1)) & kSign));
    y = asFloat(asBits(y) ^ (b & kSign));
}

}  // namespace normal

// Four xoshiro256++ streams (seeded as the generator's authors advise) feed a pool of normal draws renewed by
// Wallace's method: each pass takes the pool's four quarters, each at a random offset and its lanes at a
// random rotation, and maps every four values (a, b, c, d) by the orthogonal reflection x - (a+b+c+d)/2 (two
// of them negated), which keeps four independent normals independent normals; a pass costs a few additions
// per value, with no table and no transcendental function. An orthogonal map keeps the pool's sum of
// squares, so each pass's values go out scaled by sqrt(chi2_L / L), chi2_L drawn afresh (Wilson-Hilferty
// from one Box-Muller normal): the radius of L independent normals. The pool starts from Box-Muller draws.
// The pool is in single precision (an error's draw needs no more; the values it is added to keep theirs),
// and the scalar path computes the same bits in the same order as the AVX2 one (no fused operation either
// way), so a seed gives the same draws on every machine.
class Generator {
public:
    void seed(std::uint64_t seed) {
        std::uint64_t x = seed;
        const auto splitmix = [&x] {
            x += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            return z ^ (z >> 31);
        };
        for (int lane = 0; lane < 4; ++lane)
            for (int w = 0; w < 4; ++w) s_[w][lane] = splitmix();
        float* p = pool_[0];
        for (std::size_t i = 0; i < kPool; i += 2) {
            const std::uint64_t r = step(static_cast<int>(i / 2 % 4));
            normal::pair(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(r >> 32), p[i], p[i + 1]);
        }
        current_ = 0;
        used_ = kPool;  // the first draw makes a pass
        passes_ = 0;
        normalize();
    }

    // values[i] += deviation[i / 2] * z_i, a deviation of its own per slot (for both its parts), still one draw
    // of the pool per part. Parts [from, from + n) at v, deviations from slot 0.
    void addTo(std::vector<Complex>& values, const double* deviation) {
        addTo(reinterpret_cast<double*>(values.data()), 2 * values.size(), deviation, 0);
    }
    void addTo(double* v, std::size_t n, const double* deviation, std::size_t from) {
        static const bool avx2 = Qelta::detail::cpuHasAvx2();
        while (n > 0) {
            if (used_ == kPool) pass(avx2);
            const std::size_t m = std::min(n, kPool - used_);
            const float* z = pool_[current_] + used_;
            std::size_t i = 0;
#if QELTA_NOISE_AVX2
            if (avx2 && from % 2 == 0) i = addAvx2(v, z, deviation + from / 2, m, scale_);
#endif
            for (; i < m; ++i) v[i] = v[i] + (deviation[(from + i) / 2] * scale_) * static_cast<double>(z[i]);
            v += m;
            from += m;
            n -= m;
            used_ += m;
        }
    }

    // values[i] += std * (z1 + i z2), real and imaginary parts two successive draws of the pool.
    void addTo(std::vector<Complex>& values, double std) {
        addTo(reinterpret_cast<double*>(values.data()), 2 * values.size(), std);
    }
    void addTo(double* v, std::size_t n, double std) {
        static const bool avx2 = Qelta::detail::cpuHasAvx2();
        while (n > 0) {
            if (used_ == kPool) pass(avx2);
            const std::size_t m = std::min(n, kPool - used_);
            const double f = std * scale_;
            const float* z = pool_[current_] + used_;
            std::size_t i = 0;
#if QELTA_NOISE_AVX2
            if (avx2) i = addAvx2(v, z, m, f);
#endif
            for (; i < m; ++i) v[i] = v[i] + f * static_cast<double>(z[i]);
            v += m;
            n -= m;
            used_ += m;
        }
    }

private:
    static constexpr std::size_t kPool = 4096, kQuarter = kPool / 4, kVectors = kQuarter / 8;
    static constexpr unsigned kRenormalize = 64;  // passes between corrections of the pool's rounding drift

    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    // One output of stream `lane`.
    std::uint64_t step(int lane) {
        std::uint64_t &s0 = s_[0][lane], &s1 = s_[1][lane], &s2 = s_[2][lane], &s3 = s_[3][lane];
        const std::uint64_t result = rotl(s0 + s3, 23) + s0;
        const std::uint64_t t = s1 << 17;
        s2 ^= s0;
        s3 ^= s1;
        s1 ^= s2;
        s0 ^= s3;
        s2 ^= t;
        s3 = rotl(s3, 45);
        return result;
    }

    // The pool's sum of squares back to kPool exactly (in double, in a fixed order).
    void normalize() {
        float* p = pool_[current_];
        double sum = 0.0;
        for (std::size_t i = 0; i < kPool; ++i) sum = sum + static_cast<double>(p[i]) * static_cast<double>(p[i]);
        const double k = std::sqrt(static_cast<double>(kPool) / sum);
        for (std::size_t i = 0; i < kPool; ++i) p[i] = static_cast<float>(static_cast<double>(p[i]) * k);
    }

    void pass([[maybe_unused]] bool avx2) {
        if (++passes_ % kRenormalize == 0) normalize();
        // Each quarter q is read at vector (v * stride + offset) for the pass's vector v, its lanes in a random
        // order: no two values keep their relative place from pass to pass, so no correlation carries over.
        Mix mix;
        const std::uint64_t r = step(0);
        for (int q = 0; q < 4; ++q) {
            mix.offset[q] = static_cast<std::uint32_t>(r >> (13 * q)) & (kVectors - 1);
            mix.stride[q] = (2 * (static_cast<std::uint32_t>(r >> (13 * q + 7)) & 63) + 1) & (kVectors - 1);
        }
        std::uint64_t bits = 0;
        int left = 0;
        for (int q = 0; q < 4; ++q) {
            for (std::uint32_t l = 0; l < 8; ++l) mix.lane[q][l] = l;
            for (std::uint32_t i = 7; i > 0; --i) {  // Fisher-Yates, 8 bits a choice
                if (left == 0) {
                    bits = step(static_cast<int>(2 + (q & 1)));
                    left = 8;
                }
                const std::uint32_t j = (static_cast<std::uint32_t>(bits & 0xFF) * (i + 1)) >> 8;
                bits >>= 8;
                --left;
                std::swap(mix.lane[q][i], mix.lane[q][j]);
            }
        }
        const float* src = pool_[current_];
        float* dst = pool_[1 - current_];
#if QELTA_NOISE_AVX2
        if (avx2) {
            passAvx2(src, dst, mix, s_);
        } else
#endif
        {
            std::uint32_t at[4] = {mix.offset[0], mix.offset[1], mix.offset[2], mix.offset[3]};
            std::uint32_t signs[8] = {};
            for (std::size_t v = 0; v < kVectors; ++v) {
                if (v % 8 == 0)
                    for (int lane = 0; lane < 4; ++lane) {
                        const std::uint64_t w = step(lane);
                        signs[2 * lane] = static_cast<std::uint32_t>(w);
                        signs[2 * lane + 1] = static_cast<std::uint32_t>(w >> 32);
                    }
                for (std::size_t l = 0; l < 8; ++l) {
                    float x[4];
                    for (std::size_t q = 0; q < 4; ++q) {
                        const float y = src[q * kQuarter + at[q] * 8 + mix.lane[q][l]];
                        x[q] = normal::asFloat(normal::asBits(y) ^ ((signs[l] << q) & normal::kSign));
                    }
                    signs[l] <<= 4;
                    const float t = ((x[0] + x[1]) + (x[2] + x[3])) * 0.5f;
                    dst[v * 8 + l] = x[0] - t;
                    dst[kQuarter + v * 8 + l] = x[1] - t;
                    dst[2 * kQuarter + v * 8 + l] = t - x[2];
                    dst[3 * kQuarter + v * 8 + l] = t - x[3];
                }
                for (int q = 0; q < 4; ++q) at[q] = (at[q] + mix.stride[q]) & (kVectors - 1);
            }
        }
        current_ = 1 - current_;
        used_ = 0;
        // sqrt(chi2_L / L) by Wilson-Hilferty: chi2_L / L ~ c^3, c = 1 - 2/(9L) + z sqrt(2/(9L)).
        const std::uint64_t u = step(1);
        float z, unused;
        normal::pair(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 32), z, unused);
        const double w = 2.0 / (9.0 * kPool);
        const double c = (1.0 - w) + static_cast<double>(z) * std::sqrt(w);
        scale_ = c * std::sqrt(c);
    }

    struct Mix {
        std::uint32_t offset[4], stride[4];
        alignas(32) std::uint32_t lane[4][8];
    };

#if QELTA_NOISE_AVX2
    // One step of the four streams, as step(0) to step(3).
    __attribute__((target("avx2"))) static __m256i next(__m256i& s0, __m256i& s1, __m256i& s2, __m256i& s3) {
        const __m256i sum = _mm256_add_epi64(s0, s3);
        const __m256i out =
            _mm256_add_epi64(_mm256_or_si256(_mm256_slli_epi64(sum, 23), _mm256_srli_epi64(sum, 41)), s0);
        const __m256i t = _mm256_slli_epi64(s1, 17);
        s2 = _mm256_xor_si256(s2, s0);
        s3 = _mm256_xor_si256(s3, s1);
        s1 = _mm256_xor_si256(s1, s2);
        s0 = _mm256_xor_si256(s0, s3);
        s2 = _mm256_xor_si256(s2, t);
        s3 = _mm256_or_si256(_mm256_slli_epi64(s3, 45), _mm256_srli_epi64(s3, 19));
        return out;
    }

    // x with the sign bits of `bits` shifted by q.
    __attribute__((target("avx2"))) static __m256 flip(__m256 x, __m256i bits, int q, __m256i sign) {
        return _mm256_xor_ps(x,
                             _mm256_castsi256_ps(_mm256_and_si256(_mm256_sll_epi32(bits, _mm_cvtsi32_si128(q)), sign)));
    }

    // The values are read with random signs too (four bits of a step's output per vector, 32 per value of
    // the streams): a sign flip is orthogonal as well, and it keeps no pairwise sum of the pool from pass to
    // pass (a permutation alone would keep the sums over lanes and quarters, and their correlations with them).
    __attribute__((target("avx2"))) static void passAvx2(const float* src, float* dst, const Mix& mix,
                                                         std::uint64_t (*state)[4]) {
        __m256i s0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[0]));
        __m256i s1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[1]));
        __m256i s2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[2]));
        __m256i s3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[3]));
        const __m256i sign = _mm256_set1_epi32(static_cast<int>(normal::kSign));
        __m256i bits = _mm256_setzero_si256();
        const __m256i p0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(mix.lane[0]));
        const __m256i p1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(mix.lane[1]));
        const __m256i p2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(mix.lane[2]));
        const __m256i p3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(mix.lane[3]));
        const __m256 half = _mm256_set1_ps(0.5f);
        std::uint32_t a0 = mix.offset[0], a1 = mix.offset[1], a2 = mix.offset[2], a3 = mix.offset[3];
        for (std::size_t v = 0; v < kVectors; ++v) {
            if (v % 8 == 0) bits = next(s0, s1, s2, s3);
            const __m256 a = flip(_mm256_permutevar8x32_ps(_mm256_load_ps(src + a0 * 8), p0), bits, 0, sign);
            const __m256 b = flip(_mm256_permutevar8x32_ps(_mm256_load_ps(src + kQuarter + a1 * 8), p1), bits, 1, sign);
            const __m256 c =
                flip(_mm256_permutevar8x32_ps(_mm256_load_ps(src + 2 * kQuarter + a2 * 8), p2), bits, 2, sign);
            const __m256 d =
                flip(_mm256_permutevar8x32_ps(_mm256_load_ps(src + 3 * kQuarter + a3 * 8), p3), bits, 3, sign);
            bits = _mm256_slli_epi32(bits, 4);
            const __m256 t = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d)), half);
            _mm256_store_ps(dst + v * 8, _mm256_sub_ps(a, t));
            _mm256_store_ps(dst + kQuarter + v * 8, _mm256_sub_ps(b, t));
            _mm256_store_ps(dst + 2 * kQuarter + v * 8, _mm256_sub_ps(t, c));
            _mm256_store_ps(dst + 3 * kQuarter + v * 8, _mm256_sub_ps(t, d));
            a0 = (a0 + mix.stride[0]) & (kVectors - 1);
            a1 = (a1 + mix.stride[1]) & (kVectors - 1);
            a2 = (a2 + mix.stride[2]) & (kVectors - 1);
            a3 = (a3 + mix.stride[3]) & (kVectors - 1);
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(state[0]), s0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(state[1]), s1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(state[2]), s2);
        _mm256_store_si256(reinterpret_cast<__m256i*>(state[3]), s3);
    }

    // v[i] += (d[i / 2] * f) * z[i] for the whole groups of eight; how many it did. One deviation per slot
    // reads half the memory one per part would. The draws are widened straight from memory and each slot's
    // d f is formed once before it is spread to its two parts: fewer shuffles, which bound this loop, and the
    // same products.
    __attribute__((target("avx2"))) static std::size_t addAvx2(double* v, const float* z, const double* d,
                                                               std::size_t m, double f) {
        const __m256d k = _mm256_set1_pd(f);
        std::size_t i = 0;
        for (; i + 8 <= m; i += 8) {
            const __m256d lo = _mm256_cvtps_pd(_mm_loadu_ps(z + i)), hi = _mm256_cvtps_pd(_mm_loadu_ps(z + i + 4));
            const __m256d slots = _mm256_mul_pd(_mm256_loadu_pd(d + i / 2), k);
            const __m256d dlo = _mm256_permute4x64_pd(slots, 0x50), dhi = _mm256_permute4x64_pd(slots, 0xFA);
            _mm256_storeu_pd(v + i, _mm256_add_pd(_mm256_loadu_pd(v + i), _mm256_mul_pd(dlo, lo)));
            _mm256_storeu_pd(v + i + 4, _mm256_add_pd(_mm256_loadu_pd(v + i + 4), _mm256_mul_pd(dhi, hi)));
        }
        return i;
    }

    // v[i] += f * z[i] for the whole groups of eight; how many it did.
    __attribute__((target("avx2"))) static std::size_t addAvx2(double* v, const float* z, std::size_t m, double f) {
        const __m256d k = _mm256_set1_pd(f);
        std::size_t i = 0;
        for (; i + 8 <= m; i += 8) {
            const __m256d lo = _mm256_cvtps_pd(_mm_loadu_ps(z + i)), hi = _mm256_cvtps_pd(_mm_loadu_ps(z + i + 4));
            _mm256_storeu_pd(v + i, _mm256_add_pd(_mm256_loadu_pd(v + i), _mm256_mul_pd(k, lo)));
            _mm256_storeu_pd(v + i + 4, _mm256_add_pd(_mm256_loadu_pd(v + i + 4), _mm256_mul_pd(k, hi)));
        }
        return i;
    }

#endif

    alignas(32) std::uint64_t s_[4][4] = {};
    alignas(32) float pool_[2][kPool] = {};
    int current_ = 0;
    std::size_t used_ = kPool;
    unsigned passes_ = 0;
    double scale_ = 1.0;
};

}  // namespace QeltaPy::InsightNoise::detail
