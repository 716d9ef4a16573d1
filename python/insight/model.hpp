#pragma once

// The error model's formulas: what each source adds to a slot, split into a part that is the same in every
// slot and a part proportional to |s_j|^2, the squared value of the secret key in slot j. The secret is a
// ternary polynomial of the preset's weight drawn once from the model's seed; its slot values come from one
// transform per dimension and weight, computed with plain arithmetic only, so that a seed gives the same
// figures on every machine.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Qelta/Context.hpp"
#include "Qelta/Message.hpp"

namespace QeltaPy::InsightModel {

using Qelta::Complex;

/// The secret's slot values, in the encoder's slot order (slot j at the root exp(i pi 5^j / N)).
struct SecretSlots {
    std::vector<double> coefficients;  // the secret itself: -1, 0 or 1
    std::vector<double> weight;        // |s_j|^2 over its mean: 1 on average over the full slots
    std::vector<Complex> bias;         // 2 (1 + s_j) / (1 - zeta_j): the slot value of a mod-down's truncation
    // |e_j|^2 over its mean, e the public key's error: the slot values of a Gaussian polynomial are
    // independent complex Gaussians, so these are independent exponential draws.
    std::vector<double> keyWeight;
};

/// A ternary polynomial of `weight` nonzero coefficients among `dimension`, from `seed`, evaluated at the
/// roots of the full slots.
SecretSlots secretSlots(std::uint64_t dimension, std::uint64_t weight, std::uint64_t seed);

/// Per-part variance of one unit of a source in slot j: flat + bySecret * weight[j] + byKey * keyWeight[j].
struct Variance {
    double flat = 0.0;
    double bySecret = 0.0;
    double byKey = 0.0;
    Variance& operator+=(const Variance& o) {
        flat += o.flat;
        bySecret += o.bySecret;
        byKey += o.byKey;
        return *this;
    }
    Variance operator*(double k) const { return {flat * k, bySecret * k, byKey * k}; }
    double mean() const { return flat + bySecret + byKey; }
};

/// How key switches and mod-downs are made.
struct KeySwitching {
    double specialPrimes = 0.0;  // k; 0: the context's numTemporaryPrimes
    double digitRatio = 1.0;     // rho = (digit / P)^2
    bool truncate = false;       // the mod-down truncates instead of rounding
};

/// Polynomial error variances (of the coefficients, before the slot transform), split as Variance.
Variance encodingVariance();
Variance encryptionVariance(const Qelta::Parameter& p, bool secretKey);
Variance rescaleVariance(const Qelta::Parameter& p);
Variance keySwitchVariance(const Qelta::Parameter& p, const KeySwitching& ks);
double specialPrimes(const Qelta::Parameter& p, const KeySwitching& ks);

/// A coefficient variance V gives each part of a slot's error the variance N V / 2 / scale^2.
double slotVariance(double coefficientVariance, const Qelta::Parameter& p, double scale);

/// The secret's slot values per (dimension, weight), made on first use.
class SecretCache {
public:
    explicit SecretCache(std::uint64_t seed) : seed_(seed) {}
    const SecretSlots& of(const Qelta::Parameter& p);

private:
    std::uint64_t seed_;
    std::mutex mutex_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<SecretSlots>> slots_;
};

}  // namespace QeltaPy::InsightModel
