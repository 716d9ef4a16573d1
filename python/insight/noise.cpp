// The error model behind qeltasim.insight.noisy(): the hook's writer (Qelta/Insight.hpp). At the end of each
// outermost evaluator call that succeeded it adds a fresh Gaussian error to every value of the call's
// ciphertext results, with the standard deviation of the error sources the call stands for on a real scheme;
// the encryptor and the encoder report what they make, which gets the encryption or encoding error.
//
// Precision: while a recording asks for it, the writer also keeps an exact shadow of the values it made
// noisy. Each call is replayed, muted, by the same evaluator on exact copies of its operands; the replay's
// results are the exact values of the call's results. Shadows are found by a hash of the noisy values they
// stand for, so copies, reassignments and reloads of a tracked object find them too; an object without one
// is exact as it is. An object seen before keeps its hash while its buffer and a sample of its values are
// unchanged (Known), so a call hashes only what it makes. They are bounded (least recently used go first).

#include "noise.hpp"

#include "model.hpp"

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include "eval/CpuFeatures.hpp"

// The AVX2 paths are x86's; elsewhere the portable loops give the same bits.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QELTA_NOISE_AVX2 1
#else
#define QELTA_NOISE_AVX2 0
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Message.hpp"
#include "../operand_casters.hpp"

namespace I = Qelta::Insight;
namespace M = QeltaPy::InsightModel;
using Qelta::Complex;

namespace QeltaPy::InsightNoise {

namespace {

bool hasAvx2() {
#if QELTA_NOISE_AVX2
    return Qelta::detail::cpuHasAvx2();
#else
    return false;
#endif
}

enum Source : int { Encoding, Encryption, Rescale, KeySwitch, Bootstrap, SourceCount };

// ---- normal draws -------------------------------------------------------------------------------------------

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

    // values[i] += deviation[i] * z_i, a deviation of its own per value part (one per slot, twice), still one
    // draw of the pool per part.
    void addTo(std::vector<Complex>& values, const double* deviation) {
        static const bool avx2 = hasAvx2();
        double* v = reinterpret_cast<double*>(values.data());
        std::size_t n = 2 * values.size();
        while (n > 0) {
            if (used_ == kPool) pass(avx2);
            const std::size_t m = std::min(n, kPool - used_);
            const float* z = pool_[current_] + used_;
            std::size_t i = 0;
#if QELTA_NOISE_AVX2
            if (avx2) i = addAvx2(v, z, deviation, m, scale_);
#endif
            for (; i < m; ++i) v[i] = v[i] + (deviation[i] * scale_) * static_cast<double>(z[i]);
            v += m;
            deviation += m;
            n -= m;
            used_ += m;
        }
    }

    // values[i] += std * (z1 + i z2), real and imaginary parts two successive draws of the pool.
    void addTo(std::vector<Complex>& values, double std) {
        static const bool avx2 = hasAvx2();
        double* v = reinterpret_cast<double*>(values.data());
        std::size_t n = 2 * values.size();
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

    // v[i] += (d[i] * f) * z[i] for the whole groups of eight; how many it did.
    __attribute__((target("avx2"))) static std::size_t addAvx2(double* v, const float* z, const double* d,
                                                               std::size_t m, double f) {
        const __m256d k = _mm256_set1_pd(f);
        std::size_t i = 0;
        for (; i + 8 <= m; i += 8) {
            const __m256 x = _mm256_loadu_ps(z + i);
            const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x)),
                          hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
            const __m256d dlo = _mm256_mul_pd(_mm256_loadu_pd(d + i), k),
                          dhi = _mm256_mul_pd(_mm256_loadu_pd(d + i + 4), k);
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
            const __m256 x = _mm256_loadu_ps(z + i);
            const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x)),
                          hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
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

// ---- the model ----------------------------------------------------------------------------------------------

class Model {
public:
    struct Options {
        double scaleBits = 40, bootstrapBits = 20;
        std::uint64_t seed = 0;
        std::array<double, SourceCount> overrides{};
        M::KeySwitching keySwitching;
        double scaleDrift = 0.0;   // relative change of the values per level a rescale consumes
        bool decodeNoise = false;  // a real-valued decoder's noise on what is taken out
    };

    explicit Model(const Options& o)
        : scaleBits_(o.scaleBits),
          bootstrapBits_(o.bootstrapBits),
          seed_(o.seed),
          overrides_(o.overrides),
          keySwitching_(o.keySwitching),
          scaleDrift_(o.scaleDrift),
          decodeNoise_(o.decodeNoise),
          secret_(o.seed) {
        generator_.seed(o.seed);
    }

    // The per-part variance of one unit of `source` (one level for rescaling, one key switch made at scale
    // Delta, one bootstrap) on `p`, flat and in proportion to the secret's slot weight; a given figure is flat.
    M::Variance variance(int source, const Qelta::Parameter& p, bool secretKey = false) const {
        const double given = overrides_[static_cast<std::size_t>(source)];
        if (!std::isnan(given)) return {given * given, 0.0, 0.0};
        M::Variance v;
        switch (source) {
            case Encoding: v = M::encodingVariance(); break;
            case Encryption: v = M::encryptionVariance(p, secretKey); break;
            case Rescale: v = M::rescaleVariance(p); break;
            case KeySwitch: v = M::keySwitchVariance(p, keySwitching_); break;
            case Bootstrap: {
                const double b = std::exp2(-bootstrapBits_);
                return {b * b, 0.0, 0.0};
            }
            default: return {};
        }
        const double delta = std::exp2(scaleBits_);
        return {M::slotVariance(v.flat, p, delta), M::slotVariance(v.bySecret, p, delta),
                M::slotVariance(v.byKey, p, delta)};
    }

    // Its standard deviation averaged over the slots.
    double std(int source, const Qelta::Parameter& p, bool secretKey = false) const {
        return std::sqrt(variance(source, p, secretKey).mean());
    }

    const M::SecretSlots& secret(const Qelta::Parameter& p) { return secret_.of(p); }

    // A mod-down's truncation: its mean, (k/2) (2 (1 + s_j) / (1 - zeta_j)) over the scale, in slot j.
    bool truncates() const { return keySwitching_.truncate; }
    double truncationFactor(const Qelta::Parameter& p) const { return M::specialPrimes(p, keySwitching_) / 2; }

    void addTo(std::vector<Complex>& values, double std) {
        if (!(std > 0) || values.empty()) return;
        const std::lock_guard<std::mutex> lock(mutex_);  // one generator, whichever thread draws
        generator_.addTo(values, std);
    }

    void addTo(std::vector<Complex>& values, const M::Variance& v, const Qelta::Parameter& p) {
        if (v.bySecret <= 0 && v.byKey <= 0) return addTo(values, std::sqrt(v.flat));
        if (values.empty()) return;
        const M::SecretSlots& s = secret(p);
        if (values.size() > s.weight.size()) return addTo(values, std::sqrt(v.mean()));
        const std::lock_guard<std::mutex> lock(mutex_);
        generator_.addTo(values, deviations(v, s, values.size()).data());
    }

    double scaleBits_, bootstrapBits_;
    std::uint64_t seed_;
    std::array<double, SourceCount> overrides_{};
    M::KeySwitching keySwitching_;
    double scaleDrift_;
    bool decodeNoise_;

private:
    // sqrt(flat + bySecret w_j + byKey u_j) per value part: a program repeats a few kinds of call, so the
    // last few profiles are kept rather than taking a square root per slot at every call.
    struct Profile {
        double flat, bySecret, byKey;
        const M::SecretSlots* slots;
        std::vector<double> deviation;
    };
    static constexpr std::size_t kProfiles = 8;

    const std::vector<double>& deviations(const M::Variance& v, const M::SecretSlots& s, std::size_t slots) {
        for (const Profile& p : profiles_)
            if (p.flat == v.flat && p.bySecret == v.bySecret && p.byKey == v.byKey && p.slots == &s &&
                p.deviation.size() >= 2 * slots)
                return p.deviation;
        if (profiles_.size() < kProfiles) profiles_.emplace_back();
        Profile& p = profiles_[nextProfile_];
        nextProfile_ = (nextProfile_ + 1) % kProfiles;
        p = Profile{v.flat, v.bySecret, v.byKey, &s, std::vector<double>(2 * s.weight.size())};
        for (std::size_t j = 0; j < s.weight.size(); ++j)
            p.deviation[2 * j] = p.deviation[2 * j + 1] =
                std::sqrt((v.flat + v.bySecret * s.weight[j]) + v.byKey * s.keyWeight[j]);
        return p.deviation;
    }

    std::mutex mutex_;
    M::SecretCache secret_;
    Generator generator_;
    std::vector<Profile> profiles_;
    std::size_t nextProfile_ = 0;
};

// ---- shadows ------------------------------------------------------------------------------------------------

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

std::uint64_t hashOf(const std::vector<Complex>& values) {
    [[maybe_unused]] static const bool avx2 = hasAvx2();
    const auto* w = reinterpret_cast<const std::uint64_t*>(values.data());
    const std::size_t n = 2 * values.size(), grouped = n / kHashLanes * kHashLanes;
    Hash hash;
#if QELTA_NOISE_AVX2
    if (avx2)
        hashLanesAvx2(w, grouped, hash.h);
    else
#endif
        hash.lanes(w, grouped);
    return hash.finish(w, grouped, n);
}

struct Errors {
    double max = 0.0;
    double mean = 0.0;
};

#if QELTA_NOISE_AVX2
// The error of four values, |noisy - exact| / max(1, |exact|) (absolute up to 1, relative above: an exact
// scaling keeps it), from the differences d and the exact values x, two values of each; lanes as below. One
// root of the squares' quotient, not two: the same bits as relativeError.
__attribute__((target("avx2"))) inline __m256d relative(__m256d d0, __m256d d1, __m256d x0, __m256d x1) {
    const __m256d size = _mm256_hadd_pd(_mm256_mul_pd(x0, x0), _mm256_mul_pd(x1, x1));
    const __m256d error = _mm256_hadd_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1));
    return _mm256_sqrt_pd(_mm256_div_pd(error, _mm256_max_pd(size, _mm256_set1_pd(1.0))));  // NaN size: 1
}

#endif

inline double relativeError(double dr, double di, double xr, double xi) {
    const double size = xr * xr + xi * xi;
    return std::sqrt((dr * dr + di * di) / (size > 1.0 ? size : 1.0));
}

#if QELTA_NOISE_AVX2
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

#endif

Errors errorsOf(const std::vector<Complex>& noisy, const std::vector<Complex>& exact, std::uint64_t* key = nullptr) {
    static const bool avx2 = hasAvx2();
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
#if QELTA_NOISE_AVX2
    if (key != nullptr) {
        // The same sums in the same order as below, the hash's groups of sixteen words holding two of eight.
        const std::size_t hashed = n / kHashLanes * kHashLanes;
        Hash hash;
        hashAndErrorsAvx2(a, b, hashed, hash.h, top, sum);
        errorLanesAvx2(a + hashed, b + hashed, grouped - hashed, top, sum);
        *key = hash.finish(reinterpret_cast<const std::uint64_t*>(a), hashed, n);
    } else if (avx2) {
        errorLanesAvx2(a, b, grouped, top, sum);
    } else
#endif
    {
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

class Shadows {
public:
    static constexpr std::size_t kBudget = std::size_t{128} << 20;  // bytes of exact values kept

    struct Entry {
        std::vector<Complex> exact;
        double maxError;
        std::list<std::uint64_t>::iterator use;
        Worst worst;    // the step that lost the most bits on the way to these values
        bool ownWorst;  // that step is the call that made them, not yet named (nameLastCall)
    };

    Entry* find(std::uint64_t key) {
        const auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second.use);
        return &it->second;
    }

    void put(std::uint64_t key, std::vector<Complex>&& exact, double maxError, const Worst& worst = {},
             bool ownWorst = false) {
        const auto it = map_.find(key);
        if (it != map_.end()) {
            bytes_ -= bytesOf(it->second.exact);
            order_.erase(it->second.use);
            recycle(std::move(it->second.exact));
            map_.erase(it);
        }
        bytes_ += bytesOf(exact);
        order_.push_front(key);
        map_.emplace(key, Entry{std::move(exact), maxError, order_.begin(), worst, ownWorst});
        while (bytes_ > kBudget && order_.size() > 1) {
            const auto last = map_.find(order_.back());
            bytes_ -= bytesOf(last->second.exact);
            recycle(std::move(last->second.exact));
            map_.erase(last);
            order_.pop_back();
        }
    }

    // A buffer for the next exact result: one a forgotten shadow left, so that memory is not taken anew at
    // every call (fresh pages cost a fault each on first touch).
    std::vector<Complex> buffer() {
        if (spare_.empty()) return {};
        std::vector<Complex> b = std::move(spare_.back());
        spare_.pop_back();
        return b;  // its old values: the replay overwrites every one, and a buffer of the right size is not refilled
    }

    void clear() {
        map_.clear();
        order_.clear();
        spare_.clear();
        bytes_ = 0;
    }

    // A buffer no longer needed, for buffer() to hand out again (the last one first: likely still cached).
    void recycle(std::vector<Complex>&& b) {
        if (spare_.size() < kSpares && b.capacity() != 0) spare_.push_back(std::move(b));
    }

private:
    static constexpr std::size_t kSpares = 8;
    static std::size_t bytesOf(const std::vector<Complex>& v) { return v.size() * sizeof(Complex); }
    std::vector<std::vector<Complex>> spare_;
    std::unordered_map<std::uint64_t, Entry> map_;
    std::list<std::uint64_t> order_;
    std::size_t bytes_ = 0;
};

// The hash of an object's values as last computed, by the object's address: an object seen again with the same
// buffer, size and values at a few places has the same values (every call that writes it is seen and updates
// it), so its hash need not be computed again; anything else is hashed anew.
class Known {
public:
    std::uint64_t keyOf(const I::Ref& r, const std::vector<Complex>& values) {
        const std::uint64_t print = printOf(values);
        const auto it = map_.find(r.object);
        if (it != map_.end() && it->second.kind == r.kind && it->second.data == values.data() &&
            it->second.size == values.size() && it->second.print == print)
            return it->second.key;
        const std::uint64_t key = hashOf(values);
        remember(r, values, key, print);
        return key;
    }
    void remember(const I::Ref& r, const std::vector<Complex>& values, std::uint64_t key) {
        remember(r, values, key, printOf(values));
    }
    void forget(const void* object) { map_.erase(object); }
    void clear() { map_.clear(); }

private:
    struct Seen {
        I::Kind kind;
        const void* data;
        std::size_t size;
        std::uint64_t print;
        std::uint64_t key;
    };
    static constexpr std::size_t kLimit = std::size_t{1} << 14;  // objects remembered before starting over

    void remember(const I::Ref& r, const std::vector<Complex>& values, std::uint64_t key, std::uint64_t print) {
        if (map_.size() >= kLimit && map_.find(r.object) == map_.end()) map_.clear();
        map_[r.object] = Seen{r.kind, values.data(), values.size(), print, key};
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
    std::unordered_map<const void*, Seen> map_;
};

// ---- the writer ---------------------------------------------------------------------------------------------

struct Activation {
    std::shared_ptr<Model> model;
    bool anyContext;
    Qelta::Context context;  // the one it applies to (its copies share the handle); held so no other takes its place
};

// An operand as the replay takes it: the object itself when it is exact and the call does not overwrite it,
// else a copy holding its exact values (a shadow's buffer, lent for the call and given back at its end).
struct Held {
    I::Kind kind = I::Kind::None;
    const void* object = nullptr;    // what the replay reads
    const void* original = nullptr;  // the operand itself
    std::unique_ptr<Qelta::Ciphertext> ownCt;
    std::unique_ptr<Qelta::Iphertext> ownIt;
    std::unique_ptr<Qelta::Plaintext> ownPt;
    bool borrowing = false;
    std::uint64_t key = 0;  // the shadow whose values it holds
    Complex constant;
    std::uint64_t integer = 0;

    const Qelta::Ciphertext& ct() const { return *static_cast<const Qelta::Ciphertext*>(object); }
    const Qelta::Iphertext& it() const { return *static_cast<const Qelta::Iphertext*>(object); }
    const Qelta::Plaintext& pt() const { return *static_cast<const Qelta::Plaintext*>(object); }
    const Qelta::Message& message() const { return *static_cast<const Qelta::Message*>(object); }
    std::vector<Complex>* ownValues() {
        if (ownCt) return &ownCt->getData();
        if (ownIt) return &ownIt->getData();
        if (ownPt) return &ownPt->getData();
        return nullptr;
    }
};

bool named(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// The values of an operand or result, to write: the objects are the caller's, the hook's const is a promise the
// writer alone may break (Insight.hpp).
template <class T>
std::vector<Complex>* writable(const void* object) {
    return &const_cast<T*>(static_cast<const T*>(object))->getData();
}

std::vector<Complex>* valuesOf(const I::Ref& r) {
    switch (r.kind) {
        case I::Kind::Ciphertext: return writable<Qelta::Ciphertext>(r.object);
        case I::Kind::Iphertext: return writable<Qelta::Iphertext>(r.object);
        case I::Kind::Plaintext: return writable<Qelta::Plaintext>(r.object);
        default: return nullptr;
    }
}

Qelta::Context contextOf(const I::Ref& r) {
    switch (r.kind) {
        case I::Kind::Ciphertext: return static_cast<const Qelta::Ciphertext*>(r.object)->getContext();
        case I::Kind::Iphertext: return static_cast<const Qelta::Iphertext*>(r.object)->getContext();
        case I::Kind::Plaintext: return static_cast<const Qelta::Plaintext*>(r.object)->getContext();
        default: return nullptr;
    }
}

std::uint64_t levelOf(const I::Ref& r) {
    if (r.kind == I::Kind::Ciphertext) return static_cast<const Qelta::Ciphertext*>(r.object)->getLevel();
    if (r.kind == I::Kind::Iphertext) return static_cast<const Qelta::Iphertext*>(r.object)->getLevel();
    return std::numeric_limits<std::uint64_t>::max();
}

thread_local Precision last;
thread_local Output lastOut;
thread_local double lastScope = std::numeric_limits<double>::quiet_NaN();
thread_local int precisionUsers = 0;

double bitsOf(double error) { return error == 0.0 ? std::numeric_limits<double>::infinity() : -std::log2(error); }

// The precision of `noisy` against `exact`, value by value (errors as errorsOf); min only unless `full`. The
// median is that of the values' bits, the middle two averaged for an even count; the mean is that of the errors.
Output statsOf(const std::vector<Complex>& noisy, const std::vector<Complex>& exact, bool full) {
    Output o;
    const std::size_t n = std::min(noisy.size(), exact.size());
    o.valid = n != 0;
    o.slots = n;
    if (n == 0) return o;
    std::vector<double> errors(n);
    double top = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double xr = exact[i].real(), xi = exact[i].imag();
        errors[i] = relativeError(noisy[i].real() - xr, noisy[i].imag() - xi, xr, xi);
        top = std::max(top, errors[i]);
        sum += errors[i];
    }
    o.min = bitsOf(top);
    if (!full) return o;
    o.mean = bitsOf(sum / static_cast<double>(n));
    o.max = bitsOf(*std::min_element(errors.begin(), errors.end()));
    // Bits fall as errors rise: the k-th lowest error is the k-th highest bits.
    const auto nth = [&](std::size_t k) {
        std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(k), errors.end());
        return bitsOf(errors[k]);
    };
    o.median = n % 2 == 1 ? nth(n / 2) : (nth(n / 2 - 1) + nth(n / 2)) / 2;
    return o;
}

class Writer final : public I::Observer {
public:
    std::vector<Activation> stack;
    Shadows shadows;
    Known known;

    bool wholeRuns() const override { return true; }

    void begin(const void*, const char* name, const char* form, const I::Ref* operands, std::size_t count) override {
        last.valid = false;
        open_ = true;
        name_ = name;
        form_ = form;
        switches_ = 0;
        boot_ = named(name, "bootstrap") || named(name, "bootstrap_extended");
        leveled_ = !boot_ && !named(name, "level_down") && !named(name, "level_down_one");
        minLevel_ = std::numeric_limits<std::uint64_t>::max();
        int ciphertexts = 0;
        // A key switch's error is over the scale of what it is added to, Delta^(1 + rescale counter): a
        // rotation's that of its operand, a relinearization's that of the product before its rescale.
        operandScale_ = 0;
        productScale_ = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const I::Ref& r = operands[i];
            if (r.kind == I::Kind::Ciphertext || r.kind == I::Kind::Iphertext) {
                minLevel_ = std::min(minLevel_, levelOf(r));
                const int scale = 1 + rescaleCounterOf(r);
                if (r.kind == I::Kind::Ciphertext) {
                    ++ciphertexts;
                    productScale_ += scale;
                } else {
                    productScale_ = scale;  // relinearize: the product is the operand
                }
                if (operandScale_ == 0) operandScale_ = scale;
            } else if (r.kind == I::Kind::Ciphertexts) {
                for (const Qelta::Ciphertext& c : *static_cast<const std::vector<Qelta::Ciphertext>*>(r.object))
                    minLevel_ = std::min(minLevel_, c.getLevel());
            } else if (r.kind == I::Kind::CiphertextPointers) {
                for (const Qelta::Ciphertext* c : *static_cast<const std::vector<const Qelta::Ciphertext*>*>(r.object))
                    minLevel_ = std::min(minLevel_, c->getLevel());
            }
        }
        // The relinearizations a real scheme makes: ciphertext products and squares, and relinearize itself.
        const bool product = named(name, "mult") || named(name, "mult_without_rescale");
        relinearizes_ =
            (product && ciphertexts >= 2) || (named(name, "square") && ciphertexts >= 1) || named(name, "relinearize");
        if (named(name, "square")) productScale_ = 2 * operandScale_;
        held_.clear();
        operandError_ = 0.0;
        inherited_ = Worst{};
        lastKeys_.clear();
        if (precisionUsers > 0) hold(operands, count);
    }

    void key(I::KeyKind kind, std::uint64_t, bool held) override {
        if (open_ && !boot_ && held && (kind == I::KeyKind::Rotation || kind == I::KeyKind::Conjugation)) ++switches_;
    }

    void end(const I::Ref* results, std::size_t count, bool failed) override {
        if (!open_) return;
        open_ = false;
        replayed_ = Replayed{};
        if (failed) {
            if (precisionUsers > 0) forget(results, count);
            release();
            return;
        }
        std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t i = 0; i < count; ++i) low = std::min(low, levelOf(results[i]));
        const double levels = (leveled_ && minLevel_ != std::numeric_limits<std::uint64_t>::max() && low < minLevel_)
                                  ? static_cast<double>(minLevel_ - low)
                                  : 0.0;
        const double switches = static_cast<double>(switches_);
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) {
            const I::Ref& r = results[i];
            if (r.kind != I::Kind::Ciphertext && r.kind != I::Kind::Iphertext) continue;
            const Qelta::Context ctx = contextOf(r);
            Model* model = modelFor(ctx);
            if (model == nullptr) continue;
            any = true;
            const Qelta::Parameter& p = ctx->getParameter();
            std::vector<Complex>& values = *valuesOf(r);
            M::Variance variance;
            if (levels > 0) variance += model->variance(Rescale, p) * levels;
            // Per key switch at scale Delta^e: the figure at Delta over Delta^(e-1).
            const double delta = std::exp2(model->scaleBits_);
            double ksVariance = 0.0, ksMean = 0.0;  // in units of one key switch at Delta
            if (switches > 0) {
                const double over = power(delta, operandScale_ - 1);
                ksVariance += switches / (over * over);
                ksMean += switches / over;
            }
            if (relinearizes_) {
                const double over = power(delta, productScale_ - 1);
                ksVariance += 1.0 / (over * over);
                ksMean += 1.0 / over;
            }
            if (ksVariance > 0) variance += model->variance(KeySwitch, p) * ksVariance;
            if (boot_) variance += model->variance(Bootstrap, p);
            measureBefore(results, count, i, variance.mean());
            model->addTo(values, variance, p);
            if (model->truncates() && ksMean > 0)
                truncation(values, model->secret(p), model->truncationFactor(p) * ksMean / delta);
            if (levels > 0 && model->scaleDrift_ != 0.0) drift(values, model->scaleDrift_, levels);
        }
        if (any && precisionUsers > 0)
            track(results, count);
        else if (precisionUsers > 0)
            forget(results, count);
        release();
    }

    void made(I::Made what, const I::Ref& object, bool fromMessage) override {
        const Qelta::Context ctx = contextOf(object);
        Model* model = ctx ? modelFor(ctx) : nullptr;
        if (model == nullptr) {
            if (precisionUsers > 0) known.forget(object.object);  // new values, none of ours
            return;
        }
        const Qelta::Parameter& p = ctx->getParameter();
        M::Variance variance;
        if (fromMessage) variance += model->variance(Encoding, p);
        if (what != I::Made::Encoding) variance += model->variance(Encryption, p, what == I::Made::SecretEncryption);
        std::vector<Complex>& values = *valuesOf(object);
        if (precisionUsers == 0) {
            model->addTo(values, variance, p);
            return;
        }
        // A plaintext encrypted keeps the plaintext's shadow; a message is exact.
        std::vector<Complex> exact = shadows.buffer();
        if (const Shadows::Entry* e = fromMessage ? nullptr : shadows.find(hashOf(values)))
            exact = e->exact;
        else
            exact = values;
        model->addTo(values, variance, p);
        std::uint64_t key = 0;
        const Errors err = errorsOf(values, exact, &key);
        known.remember(object, values, key);
        if (err.max != 0.0)
            shadows.put(key, std::move(exact), err.max);
        else
            shadows.recycle(std::move(exact));
    }

    void taken(I::Taken, const I::Ref& source, const I::Ref& result) override {
        if (result.kind == I::Kind::Message) decodeNoise(source, *writable<Qelta::Message>(result.object));
        lastOut = Output{};
        if (precisionUsers > 0) lastOut = measure(source, &result, true);
    }

    void enter(const char*, const I::Ref*, std::size_t, const double*, std::size_t) override {}

    // An approximation's figure is that of what it wrote, not of the temporaries it made on the way.
    void leave(const I::Ref* outputs, std::size_t count, bool failed) override {
        lastScope = std::numeric_limits<double>::quiet_NaN();
        if (precisionUsers == 0 || failed) return;
        for (std::size_t i = 0; i < count; ++i) {
            const Output o = measure(outputs[i], nullptr, false);
            if (o.valid && !(o.min >= lastScope)) lastScope = o.min;
        }
    }

    void tiles(I::TileStep) override {}

    void nameLast(std::uint64_t step) {
        for (std::uint64_t k : lastKeys_) {
            Shadows::Entry* e = shadows.find(k);
            if (e != nullptr && e->ownWorst) {
                e->worst.step = step;
                e->ownWorst = false;
            }
        }
        lastKeys_.clear();
    }

    // How far the values of `r` may lie from the exact ones, per unit of max(1, |value|).
    double tolerance(const I::Ref& r) {
        if (r.kind != I::Kind::Ciphertext && r.kind != I::Kind::Plaintext) return 0.0;
        const Qelta::Context ctx = contextOf(r);
        Model* model = ctx ? modelFor(ctx) : nullptr;
        if (model == nullptr) return 0.0;
        if (precisionUsers > 0)
            if (const Shadows::Entry* e = shadows.find(known.keyOf(r, *valuesOf(r)))) return e->maxError;
        // Untracked: a few standard deviations of one unit of every source at once (per unit of
        // max(1, |value|), an absolute figure such as bootstrapping's is at most itself).
        constexpr double kSpread = 6.0;
        const Qelta::Parameter& p = ctx->getParameter();
        double variance = 0.0;
        for (int source = 0; source < SourceCount; ++source) variance += square(model->std(source, p));
        return kSpread * std::sqrt(variance);
    }

private:
    static double square(double x) { return x * x; }

    static double power(double x, int e) {
        double r = 1.0;
        for (int i = 0; i < e; ++i) r *= x;
        return r;
    }

    static int rescaleCounterOf(const I::Ref& r) {
        if (r.kind == I::Kind::Ciphertext) return static_cast<const Qelta::Ciphertext*>(r.object)->getRescaleCounter();
        if (r.kind == I::Kind::Iphertext) return static_cast<const Qelta::Iphertext*>(r.object)->getRescaleCounter();
        return 0;
    }

    // A fixed-scale scheme divides by a prime near Delta but takes the result's scale for Delta: the values
    // move by that ratio at every level.
    static void drift(std::vector<Complex>& values, double perLevel, double levels) {
        double f = 1.0;
        for (double l = 0; l < levels; ++l) f *= 1.0 + perLevel;
        for (Complex& v : values) v = {v.real() * f, v.imag() * f};
    }

    // A real-valued decoder estimates the error from the imaginary parts (a real program's are nothing else)
    // and adds as much to the real parts, at least N/(8 Delta): its output then tells nothing of the secret.
    void decodeNoise(const I::Ref& source, std::vector<Complex>& values) {
        const Qelta::Context ctx = contextOf(source);
        Model* model = ctx ? modelFor(ctx) : nullptr;
        if (model == nullptr || !model->decodeNoise_ || values.empty()) return;
        double sum = 0.0;
        for (const Complex& v : values) sum = sum + v.imag() * v.imag();
        const double now = std::sqrt(sum / static_cast<double>(values.size()));
        const double floor = static_cast<double>(ctx->getParameter().dimension) / (8 * std::exp2(model->scaleBits_));
        std::vector<Complex> draws(values.size());
        model->addTo(draws, std::max(now, floor));  // the imaginary draws are left unused
        for (std::size_t j = 0; j < values.size(); ++j)
            values[j] = {values[j].real() + draws[j].real(), values[j].imag()};
    }

    // A truncating mod-down's mean error, the same in every call: largest in the slots whose roots lie near 1.
    static void truncation(std::vector<Complex>& values, const M::SecretSlots& s, double factor) {
        const std::size_t n = std::min(values.size(), s.bias.size());
        for (std::size_t j = 0; j < n; ++j)
            values[j] = {values[j].real() + factor * s.bias[j].real(), values[j].imag() + factor * s.bias[j].imag()};
    }

    // The precision of the slots `source` (a ciphertext or plaintext) holds, as a decryption or decoding returns
    // them (`result`, a message, when it has them already), against the exact values of its shadow.
    Output measure(const I::Ref& source, const I::Ref* result, bool full) {
        std::vector<Complex>* values = valuesOf(source);
        if (values == nullptr || (source.kind != I::Kind::Ciphertext && source.kind != I::Kind::Plaintext)) return {};
        const Shadows::Entry* e = shadows.find(known.keyOf(source, *values));
        const bool ct = source.kind == I::Kind::Ciphertext;
        const auto* c = static_cast<const Qelta::Ciphertext*>(source.object);
        const auto* pt = static_cast<const Qelta::Plaintext*>(source.object);
        const std::uint64_t logSlots = ct ? c->getLogSlots() : pt->getLogSlots();
        std::vector<Complex> own;
        const std::vector<Complex>* noisy = &own;
        if (result != nullptr && result->kind == I::Kind::Message)
            noisy = &static_cast<const Qelta::Message*>(result->object)->getData();
        else
            own = ct ? c->getSlotValues() : pt->getSlotValues();
        if (e == nullptr) {
            Output o = statsOf(*noisy, *noisy, full);  // no shadow: exact as it is
            return o;
        }
        Qelta::Ciphertext exact = Qelta::Ciphertext::withValueCount(contextOf(source), 0);
        exact.getData() = e->exact;
        exact.setLogSlots(logSlots);
        Output o = statsOf(*noisy, exact.getSlotValues(), full);
        o.worst = e->worst;
        return o;
    }

    Model* modelFor(const Qelta::Context& ctx) const {
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            if (it->anyContext || (ctx && ctx == it->context)) return it->model.get();
        }
        return nullptr;
    }

    // What the replay needs of each operand, taken before the call can overwrite any.
    void hold(const I::Ref* operands, std::size_t count) {
        replayable_ = true;
        std::size_t resultCount = 0;
        const I::Ref* results = I::callResults(resultCount);
        const auto overwritten = [&](const void* object) {
            for (std::size_t i = 0; i < resultCount; ++i)
                if (results[i].object == object) return true;
            return false;
        };
        for (std::size_t i = 0; i < count; ++i) {
            const I::Ref& r = operands[i];
            Held h;
            h.kind = r.kind;
            h.object = r.object;
            switch (r.kind) {
                case I::Kind::Ciphertext:
                case I::Kind::Iphertext:
                case I::Kind::Plaintext: {
                    // The same object twice (a square written as a product) is held once.
                    const Held* same = nullptr;
                    for (const Held& o : held_)
                        if (o.kind == r.kind && r.object == o.original) same = &o;
                    if (same != nullptr) {
                        h.object = same->object;
                        h.original = r.object;
                        break;
                    }
                    h.original = r.object;
                    const std::uint64_t key = known.keyOf(r, *valuesOf(r));
                    // Copies of one value share its shadow: the first holder lends it to the others (an
                    // object of another kind with the same values, a plaintext and its encryption, copies it).
                    Held* lender = nullptr;
                    for (Held& o : held_)
                        if (o.borrowing && o.key == key) lender = &o;
                    if (lender != nullptr && lender->kind == r.kind) {
                        h.object = lender->object;
                        break;
                    }
                    if (lender != nullptr) {
                        copy(h, r, false);
                        *h.ownValues() = *lender->ownValues();
                        break;
                    }
                    Shadows::Entry* e = shadows.find(key);
                    if (e == nullptr && !overwritten(r.object)) break;  // exact, and still there at the end
                    copy(h, r, e == nullptr);
                    if (e != nullptr) {
                        operandError_ = std::max(operandError_, e->maxError);
                        if (e->worst.bits > inherited_.bits) inherited_ = e->worst;
                        h.ownValues()->swap(e->exact);
                        h.borrowing = true;
                        h.key = key;
                    }
                    break;
                }
                case I::Kind::Message: break;
                case I::Kind::Constant: h.constant = *static_cast<const Complex*>(r.object); break;
                case I::Kind::Integer: h.integer = r.value; break;
                default: replayable_ = false; break;  // lists (rot_sum): their indices are not reported
            }
            held_.push_back(std::move(h));
        }
    }

    // A copy of the operand: its values when the call overwrites it, none when a shadow lends its own.
    void copy(Held& h, const I::Ref& r, bool values) {
        if (r.kind == I::Kind::Ciphertext) {
            const auto& c = *static_cast<const Qelta::Ciphertext*>(r.object);
            if (values) {
                h.ownCt = std::make_unique<Qelta::Ciphertext>(c);
            } else {
                h.ownCt = std::make_unique<Qelta::Ciphertext>(Qelta::Ciphertext::withValueCount(c.getContext(), 0));
                h.ownCt->setLogSlots(c.getLogSlots());
                h.ownCt->setLevel(c.getLevel());
                h.ownCt->setRescaleCounter(c.getRescaleCounter());
                if (h.ownCt->getDevice() != c.getDevice()) h.ownCt->toDevice(c.getDevice());
            }
            h.object = h.ownCt.get();
        } else if (r.kind == I::Kind::Iphertext) {
            h.ownIt = std::make_unique<Qelta::Iphertext>(*static_cast<const Qelta::Iphertext*>(r.object));
            h.object = h.ownIt.get();
        } else {
            h.ownPt = std::make_unique<Qelta::Plaintext>(*static_cast<const Qelta::Plaintext*>(r.object));
            h.object = h.ownPt.get();
        }
    }

    void forget(const I::Ref* results, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) known.forget(results[i].object);
    }

    // The lent buffers go back to their shadows.
    void release() {
        for (Held& h : held_)
            if (h.borrowing)
                if (Shadows::Entry* e = shadows.find(h.key)) h.ownValues()->swap(e->exact);
        held_.clear();
    }

    // The exact replay of the call into fresh results, once per call, before any error goes into its results.
    void prepare(const I::Ref* results, std::size_t count) {
        Replayed& x = replayed_;
        x.done = true;
        for (std::size_t i = 0; i < count; ++i) {
            if (results[i].kind == I::Kind::Ciphertext) {
                const Qelta::Context ctx = static_cast<const Qelta::Ciphertext*>(results[i].object)->getContext();
                x.cts.push_back(std::make_unique<Qelta::Ciphertext>(Qelta::Ciphertext::withValueCount(ctx, 0)));
                x.cts.back()->getData() = shadows.buffer();
                x.exact.push_back(&x.cts.back()->getData());
            } else if (results[i].kind == I::Kind::Iphertext) {
                const Qelta::Context ctx = static_cast<const Qelta::Iphertext*>(results[i].object)->getContext();
                x.its.push_back(std::make_unique<Qelta::Iphertext>(ctx));
                x.exact.push_back(&x.its.back()->getData());
            } else {
                x.exact.push_back(nullptr);
            }
        }
        x.noised.assign(count, false);
        const Qelta::HomEvaluator* eval = I::callEvaluator();
        if (replayable_ && eval != nullptr) {
            try {
                const I::Muted muted;
                x.ok = replay(*eval, x.cts, x.its);
            } catch (...) {
                x.ok = false;  // the exact values met an error the noisy ones did not: no shadow
            }
        }
    }

    // Before result i gets its error: how far its operands' errors alone put it from the exact result.
    void measureBefore(const I::Ref* results, std::size_t count, std::size_t i, double variance) {
        if (precisionUsers == 0) return;
        if (!replayed_.done) prepare(results, count);
        // Of exact operands no loss is counted: nothing to measure then.
        if (!(variance > 0) || operandError_ == 0.0 || !replayed_.ok || replayed_.exact[i] == nullptr) return;
        if (const std::vector<Complex>* noisy = valuesOf(results[i])) {
            replayed_.noised[i] = true;
            replayed_.beforeError = std::max(replayed_.beforeError, errorsOf(*noisy, *replayed_.exact[i]).max);
        }
    }

    void track(const I::Ref* results, std::size_t count) {
        if (!replayed_.done) prepare(results, count);
        Replayed& x = replayed_;
        release();
        Precision p;
        p.valid = x.ok;
        if (x.ok) {
            double before = x.beforeError;
            std::vector<std::uint64_t> keys(count, 0);
            std::vector<bool> kept(count, false);
            for (std::size_t i = 0; i < count; ++i) {
                std::vector<Complex>* noisy = valuesOf(results[i]);
                if (noisy == nullptr || x.exact[i] == nullptr) {
                    known.forget(results[i].object);
                    continue;
                }
                const Errors err = errorsOf(*noisy, *x.exact[i], &keys[i]);
                known.remember(results[i], *noisy, keys[i]);
                p.maxError = std::max(p.maxError, err.max);
                p.meanError = std::max(p.meanError, err.mean);
                if (!x.noised[i]) before = std::max(before, err.max);  // no error of its own: as it came
                if (err.max != 0.0) {
                    kept[i] = true;
                    x.errors.push_back(err.max);
                } else {
                    shadows.recycle(std::move(*x.exact[i]));
                }
            }
            // What a call lost is counted from operands that carry an error: a result of exact operands
            // (constants, fresh values) only starts where its own errors put it.
            p.beforeError = operandError_ == 0.0 ? 0.0 : std::max(before, operandError_);
            Worst own;
            if (p.beforeError > 0.0 && p.maxError > p.beforeError) {
                own.before = static_cast<float>(-std::log2(p.beforeError));
                own.after = static_cast<float>(-std::log2(p.maxError));
                own.bits = own.before - own.after;
            }
            const bool mine = own.bits > inherited_.bits;
            lastKeys_.clear();
            std::size_t e = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (!kept[i]) continue;
                shadows.put(keys[i], std::move(*x.exact[i]), x.errors[e++], mine ? own : inherited_, mine);
                if (mine) lastKeys_.push_back(keys[i]);
            }
        } else {
            forget(results, count);
            for (std::vector<Complex>* v : x.exact)
                if (v != nullptr) shadows.recycle(std::move(*v));
        }
        replayed_ = Replayed{};
        last = p;
    }

    // The call once more on the exact operands, by the same evaluator: the operations' meaning stays theirs.
    bool replay(const Qelta::HomEvaluator& e, std::vector<std::unique_ptr<Qelta::Ciphertext>>& cts,
                std::vector<std::unique_ptr<Qelta::Iphertext>>& its) {
        const auto kinds = [&](std::initializer_list<I::Kind> k) {
            if (k.size() != held_.size()) return false;
            std::size_t i = 0;
            for (I::Kind x : k)
                if (held_[i++].kind != x) return false;
            return true;
        };
        using K = I::Kind;
        const char* n = name_;
        Held* h = held_.data();
        const auto ct = [&](std::size_t i) -> Qelta::Ciphertext& { return *cts.at(i); };
        if (named(n, "add") || named(n, "sub")) {
            const bool add = named(n, "add");
            if (kinds({K::Iphertext, K::Iphertext}) && !its.empty()) {
                add ? e.add(h[0].it(), h[1].it(), *its[0]) : e.sub(h[0].it(), h[1].it(), *its[0]);
                return true;
            }
            if (cts.size() != 1) return false;
            const Qelta::Ciphertext& a = h[0].ct();
            Qelta::Ciphertext& r = ct(0);
            if (kinds({K::Ciphertext, K::Ciphertext}))
                add ? e.add(a, h[1].ct(), r) : e.sub(a, h[1].ct(), r);
            else if (kinds({K::Ciphertext, K::Constant}))
                add ? e.add(a, h[1].constant, r) : e.sub(a, h[1].constant, r);
            else if (kinds({K::Ciphertext, K::Message}))
                add ? e.add(a, h[1].message(), r) : e.sub(a, h[1].message(), r);
            else if (kinds({K::Ciphertext, K::Plaintext}))
                add ? e.add(a, h[1].pt(), r) : e.sub(a, h[1].pt(), r);
            else
                return false;
            return true;
        }
        if (named(n, "negate")) {
            if (kinds({K::Iphertext}) && !its.empty()) return e.negate(h[0].it(), *its[0]), true;
            if (kinds({K::Ciphertext}) && cts.size() == 1) return e.negate(h[0].ct(), ct(0)), true;
            return false;
        }
        if (named(n, "mult") || named(n, "mult_without_rescale")) {
            if (cts.size() != 1) return false;
            const bool rescaled = named(n, "mult");
            const Qelta::Ciphertext& a = h[0].ct();
            Qelta::Ciphertext& r = ct(0);
            if (kinds({K::Ciphertext, K::Ciphertext}))
                rescaled ? e.mult(a, h[1].ct(), r) : e.multWithoutRescale(a, h[1].ct(), r);
            else if (kinds({K::Ciphertext, K::Constant}))
                rescaled ? e.mult(a, h[1].constant, r) : e.multWithoutRescale(a, h[1].constant, r);
            else if (kinds({K::Ciphertext, K::Plaintext}))
                rescaled ? e.mult(a, h[1].pt(), r) : e.multWithoutRescale(a, h[1].pt(), r);
            else if (rescaled && kinds({K::Ciphertext, K::Message}))
                e.mult(a, h[1].message(), r);
            else
                return false;
            return true;
        }
        if (cts.empty() && !(named(n, "tensor") && its.size() == 1)) return false;
        if (kinds({K::Ciphertext})) {
            const Qelta::Ciphertext& a = h[0].ct();
            if (named(n, "i_mult")) return e.iMult(a, ct(0)), true;
            if (named(n, "square")) return e.square(a, ct(0)), true;
            if (named(n, "conjugate")) return e.conjugate(a, ct(0)), true;
            if (named(n, "kill_imag")) return e.killImag(a, ct(0)), true;
            if (named(n, "level_down_one")) return e.levelDownOne(a, ct(0)), true;
            if (named(n, "rescale")) {
                ct(0) = a;
                e.rescale(ct(0));
                return true;
            }
            if (named(n, "bootstrap") && cts.size() == 2) return e.bootstrap(a, ct(0), ct(1)), true;
            if (named(n, "bootstrap")) return e.bootstrap(a, ct(0), named(form_, "complex")), true;
            if (named(n, "bootstrap_extended"))
                return e.bootstrapExtended(a, ct(0), named(form_, "extended_complex")), true;
            return false;
        }
        if (kinds({K::Ciphertext, K::Integer})) {
            const Qelta::Ciphertext& a = h[0].ct();
            if (named(n, "left_rotate")) return e.leftRotate(a, h[1].integer, ct(0)), true;
            if (named(n, "right_rotate")) return e.rightRotate(a, h[1].integer, ct(0)), true;
            if (named(n, "integer_mult")) return e.integerMult(a, h[1].integer, ct(0)), true;
            if (named(n, "level_down")) return e.levelDown(a, h[1].integer, ct(0)), true;
            return false;
        }
        if (kinds({K::Ciphertext, K::Integer, K::Integer})) {
            const Qelta::Ciphertext& a = h[0].ct();
            if (named(n, "left_rotate_reduce")) return e.leftRotateReduce(a, h[1].integer, h[2].integer, ct(0)), true;
            if (named(n, "right_rotate_reduce")) return e.rightRotateReduce(a, h[1].integer, h[2].integer, ct(0)), true;
            return false;
        }
        if (kinds({K::Ciphertext, K::Ciphertext})) {
            if (named(n, "tensor") && its.size() == 1) return e.tensor(h[0].ct(), h[1].ct(), *its[0]), true;
            if (named(n, "bootstrap") && cts.size() == 2) return e.bootstrap(h[0].ct(), h[1].ct(), ct(0), ct(1)), true;
            return false;
        }
        if (kinds({K::Iphertext}) && named(n, "relinearize")) return e.relinearize(h[0].it(), ct(0)), true;
        return false;
    }

    bool open_ = false;
    const char* name_ = nullptr;
    const char* form_ = nullptr;
    bool boot_ = false;
    bool leveled_ = false;
    bool relinearizes_ = false;
    bool replayable_ = false;
    std::uint64_t minLevel_ = 0;
    std::uint64_t switches_ = 0;
    int operandScale_ = 0;
    int productScale_ = 0;
    double operandError_ = 0.0;
    Worst inherited_;                      // the worst step on the way to the operands
    std::vector<std::uint64_t> lastKeys_;  // results of the last call whose worst step is that call
    std::vector<Held> held_;

    // The exact results of the open call.
    struct Replayed {
        bool done = false;
        bool ok = false;
        std::vector<std::unique_ptr<Qelta::Ciphertext>> cts;
        std::vector<std::unique_ptr<Qelta::Iphertext>> its;
        std::vector<std::vector<Complex>*> exact;
        std::vector<bool> noised;  // it got an error of its own
        std::vector<double> errors;
        double beforeError = 0.0;
    };
    Replayed replayed_;
};

thread_local Writer* threadWriter = nullptr;

// One noisy() block: its model applies while it is the innermost active one on its thread.
class Noisy {
public:
    Noisy(std::shared_ptr<Model> model, bool anyContext, Qelta::Context context)
        : activation{std::move(model), anyContext, std::move(context)} {}
    Activation activation;
    bool active = false;
    bool done = false;
    Writer* thread = nullptr;
};

void start(const std::shared_ptr<Noisy>& n) {
    if (n->done || n->active) throw std::runtime_error("a noisy() block runs once");
    if (threadWriter == nullptr) {
        threadWriter = new Writer();
        I::setWriter(threadWriter);
    }
    threadWriter->stack.push_back(n->activation);
    n->thread = threadWriter;
    n->active = true;
}

void stop(const std::shared_ptr<Noisy>& n) {
    if (!n->active) return;
    if (n->thread != threadWriter) throw std::runtime_error("a noisy() block ends on the thread that started it");
    std::vector<Activation>& stack = threadWriter->stack;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (it->model == n->activation.model && it->anyContext == n->activation.anyContext &&
            it->context == n->activation.context) {
            stack.erase(std::next(it).base());
            break;
        }
    n->active = false;
    n->done = true;
    n->thread = nullptr;
    // The last block of the thread: the hook is then as if never used, and the shadows go.
    if (stack.empty()) {
        I::setWriter(nullptr);
        delete threadWriter;
        threadWriter = nullptr;
        last = Precision{};
        lastOut = Output{};
        lastScope = std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace

const Precision& lastPrecision() { return last; }

const Output& lastOutput() { return lastOut; }

double lastScopeBits() { return lastScope; }

void nameLastCall(std::uint64_t step) {
    if (threadWriter != nullptr) threadWriter->nameLast(step);
}

double toleranceOf(const I::Ref& object) { return threadWriter == nullptr ? 0.0 : threadWriter->tolerance(object); }

bool active() { return threadWriter != nullptr; }

void trackPrecision(bool on) {
    precisionUsers += on ? 1 : -1;
    if (precisionUsers == 0 && threadWriter != nullptr) {
        threadWriter->shadows.clear();
        threadWriter->known.clear();
    }
}

void addToModule(py::module_& m) {
    py::class_<Model, std::shared_ptr<Model>>(m, "ErrorModel")
        .def(py::init([](double scaleBits, double bootstrapBits, std::uint64_t seed, std::vector<double> overrides,
                         double specialPrimes, double digitRatio, bool truncate, double scaleDrift, bool decodeNoise) {
                 if (overrides.size() != SourceCount) throw std::invalid_argument("five overrides are needed");
                 Model::Options o;
                 o.scaleBits = scaleBits;
                 o.bootstrapBits = bootstrapBits;
                 o.seed = seed;
                 std::copy(overrides.begin(), overrides.end(), o.overrides.begin());
                 o.keySwitching.specialPrimes = specialPrimes;
                 o.keySwitching.digitRatio = digitRatio;
                 o.keySwitching.truncate = truncate;
                 o.scaleDrift = scaleDrift;
                 o.decodeNoise = decodeNoise;
                 return std::make_shared<Model>(o);
             }),
             py::arg("scale_bits"), py::arg("bootstrap_bits"), py::arg("seed"), py::arg("overrides"),
             py::arg("special_primes"), py::arg("digit_ratio"), py::arg("truncate"), py::arg("scale_drift"),
             py::arg("decode_noise"))
        .def(
            "variance",
            [](Model& model, int source, const Qelta::Context& ctx, bool secretKey) {
                if (source < 0 || source >= SourceCount) throw std::invalid_argument("unknown error source");
                const M::Variance v = model.variance(source, ctx->getParameter(), secretKey);
                return py::make_tuple(v.flat, v.bySecret, v.byKey);
            },
            py::arg("source"), py::arg("context"), py::arg("secret_key") = false)
        .def(
            "secret_slots",
            [](Model& model, const Qelta::Context& ctx) {
                const M::SecretSlots& s = model.secret(ctx->getParameter());
                return py::make_tuple(s.weight, s.bias, s.coefficients, s.keyWeight);
            },
            py::arg("context"))
        .def(
            "std",
            [](const Model& model, int source, const Qelta::Context& ctx, bool secretKey) {
                if (source < 0 || source >= SourceCount) throw std::invalid_argument("unknown error source");
                return model.std(source, ctx->getParameter(), secretKey);
            },
            py::arg("source"), py::arg("context"), py::arg("secret_key") = false);
    py::class_<Noisy, std::shared_ptr<Noisy>>(m, "Noisy")
        .def(py::init([](std::shared_ptr<Model> model, py::object context) {
                 if (context.is_none()) return std::make_shared<Noisy>(std::move(model), true, Qelta::Context{});
                 return std::make_shared<Noisy>(std::move(model), false, context.cast<Qelta::Context>());
             }),
             py::arg("model"), py::arg("context"))
        .def("start", &start)
        .def("stop", &stop)
        .def_property_readonly("active", [](const Noisy& n) { return n.active; });
    m.def("noisy_active", &active);
}

}  // namespace QeltaPy::InsightNoise
