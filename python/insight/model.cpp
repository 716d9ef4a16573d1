#include "model.hpp"

#include <cmath>
#include <stdexcept>

namespace QeltaPy::InsightModel {

namespace {

// exp(2 pi i k / m) from additions, products and one division, folded to an angle within [0, pi/4]: the
// platform's sin and cos may differ in their last bit from one machine to the next, these do not.
Complex root(std::uint64_t k, std::uint64_t m) {
    k %= m;
    // Octant o of the angle and the remaining fraction of an octant, exactly when m is a multiple of 8.
    const std::uint64_t scaled = 8 * k;
    std::uint64_t o = scaled / m;
    double f = static_cast<double>(scaled % m) / static_cast<double>(m);  // within [0, 1)
    const bool mirror = (o & 1) != 0;
    if (mirror) f = 1.0 - f;
    const double x = f * 0.785398163397448309616;  // pi/4
    const double x2 = x * x;
    double s = 0.0, c = 0.0, ts = x, tc = 1.0;
    for (int n = 1; n <= 12; ++n) {
        s = s + ts;
        c = c + tc;
        ts = -ts * x2 / static_cast<double>((2 * n) * (2 * n + 1));
        tc = -tc * x2 / static_cast<double>((2 * n - 1) * (2 * n));
    }
    // Within the octant the angle is x (or pi/4 - x mirrored); the octant then rotates by multiples of pi/4.
    double re = mirror ? s : c, im = mirror ? c : s;  // the angle within [0, pi/2)
    switch (o / 2) {
        case 0: return {re, im};
        case 1: return {-im, re};
        case 2: return {-re, -im};
        default: return {im, -re};
    }
}

// ln x for x > 0: x = m 2^e exactly, and ln m = 2 atanh((m - 1)/(m + 1)) by its series.
double logOf(double x) {
    int e = 0;
    double m = std::frexp(x, &e);  // within [1/2, 1)
    if (m < 0.70710678118654752) {
        m *= 2;
        --e;
    }
    const double t = (m - 1) / (m + 1), t2 = t * t;  // |t| < 0.172
    double sum = 0.0, p = t;
    for (int k = 0; k < 14; ++k) {
        sum = sum + p / static_cast<double>(2 * k + 1);
        p *= t2;
    }
    return 2 * sum + static_cast<double>(e) * 0.693147180559945309417;
}

std::uint64_t splitmix(std::uint64_t& x) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// A[m] = sum_i a[i] exp(2 pi i m i / n), in place (radix 2, n a power of two).
void transform(std::vector<Complex>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    std::vector<Complex> w(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) w[k] = root(k, n);
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t stride = n / len;
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; ++k) {
                const Complex u = a[i + k];
                const Complex v = mul(a[i + k + len / 2], w[k * stride]);
                a[i + k] = {u.real() + v.real(), u.imag() + v.imag()};
                a[i + k + len / 2] = {u.real() - v.real(), u.imag() - v.imag()};
            }
    }
}

}  // namespace

SecretSlots secretSlots(std::uint64_t dimension, std::uint64_t weight, std::uint64_t seed) {
    if (dimension < 8 || (dimension & (dimension - 1)) != 0) throw std::invalid_argument("dimension: a power of two");
    weight = std::min(weight, dimension);
    // The secret: `weight` places chosen by a partial shuffle, each +1 or -1.
    std::uint64_t state = seed ^ 0x5EC2E7C0FFEE1234ull;
    std::vector<std::uint32_t> places(dimension);
    for (std::uint64_t i = 0; i < dimension; ++i) places[i] = static_cast<std::uint32_t>(i);
    std::vector<double> s(dimension, 0.0);
    for (std::uint64_t i = 0; i < weight; ++i) {
        const std::uint64_t r = splitmix(state);
        const std::uint64_t j = i + (r >> 1) % (dimension - i);  // a bias below 2^-40: no matter here
        std::swap(places[i], places[j]);
        s[places[i]] = (r & 1) != 0 ? 1.0 : -1.0;
    }
    // s at the odd powers of omega = exp(i pi / N): s(omega^(2m+1)) = sum_i (s_i omega^i) exp(2 pi i m i / N).
    const std::uint64_t n = dimension, twoN = 2 * dimension;
    std::vector<Complex> a(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const Complex w = root(i, twoN);
        a[i] = {s[i] * w.real(), s[i] * w.imag()};
    }
    transform(a);
    SecretSlots out;
    out.coefficients = s;
    const std::uint64_t slots = n / 2;
    out.weight.resize(slots);
    out.bias.resize(slots);
    std::uint64_t r = 1;
    double total = 0.0;
    for (std::uint64_t j = 0; j < slots; ++j) {
        const Complex sj = a[(r - 1) / 2];
        const double w = sj.real() * sj.real() + sj.imag() * sj.imag();
        out.weight[j] = w;
        total = total + w;
        // 2 (1 + s_j) / (1 - zeta_j), the division written out.
        const Complex z = root(r, twoN);
        const double dr = 1.0 - z.real(), di = -z.imag(), d = dr * dr + di * di;
        const double nr = 2.0 * (1.0 + sj.real()), ni = 2.0 * sj.imag();
        out.bias[j] = {(nr * dr + ni * di) / d, (ni * dr - nr * di) / d};
        r = r * 5 % twoN;
    }
    const double mean = total / static_cast<double>(slots);
    for (double& w : out.weight) w = mean > 0 ? w / mean : 1.0;
    out.keyWeight.resize(slots);
    double keyTotal = 0.0;
    for (double& w : out.keyWeight) {
        w = -logOf((static_cast<double>(splitmix(state) >> 11) + 0.5) * 0x1p-53);
        keyTotal = keyTotal + w;
    }
    const double keyMean = keyTotal / static_cast<double>(slots);
    for (double& w : out.keyWeight) w /= keyMean;
    return out;
}

Variance encodingVariance() { return {1.0 / 12, 0.0, 0.0}; }

Variance encryptionVariance(const Qelta::Parameter& p, bool secretKey) {
    const double n = static_cast<double>(p.dimension), h = static_cast<double>(p.hammingWeight);
    const double sigma2 = p.errorStdDev * p.errorStdDev;
    // e0 + v e + e1 s with a public key (v ternary, 2N/3 nonzero on average; e the key's own error, the same
    // in every encryption, so its slots' sizes stay), e with a secret key.
    if (secretKey) return {sigma2, 0.0, 0.0};
    return {sigma2, sigma2 * h, sigma2 * 2 * n / 3};
}

Variance rescaleVariance(const Qelta::Parameter& p) {
    // The rounding of c0 and of c1 s.
    return {1.0 / 12, static_cast<double>(p.hammingWeight) / 12, 0.0};
}

double specialPrimes(const Qelta::Parameter& p, const KeySwitching& ks) {
    return ks.specialPrimes > 0 ? ks.specialPrimes : static_cast<double>(p.numTemporaryPrimes);
}

Variance keySwitchVariance(const Qelta::Parameter& p, const KeySwitching& ks) {
    const double n = static_cast<double>(p.dimension), h = static_cast<double>(p.hammingWeight);
    const double sigma2 = p.errorStdDev * p.errorStdDev;
    const double k = specialPrimes(p, ks);
    // The digits times the keys' errors over P, and the mod-down's rounding per special prime.
    return {static_cast<double>(p.gadgetRank) * n * sigma2 / 12 * ks.digitRatio + k / 12, k * h / 12, 0.0};
}

double slotVariance(double coefficientVariance, const Qelta::Parameter& p, double scale) {
    return static_cast<double>(p.dimension) * coefficientVariance / 2 / (scale * scale);
}

const SecretSlots& SecretCache::of(const Qelta::Parameter& p) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = slots_[{p.dimension, p.hammingWeight}];
    if (!slot) slot = std::make_unique<SecretSlots>(secretSlots(p.dimension, p.hammingWeight, seed_));
    return *slot;
}

}  // namespace QeltaPy::InsightModel
