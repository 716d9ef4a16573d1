#pragma once

// The error model's figures: the variance each error source adds where a real scheme adds it, and the draws
// that carry them into the values.

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Qelta/Context.hpp"
#include "Qelta/Message.hpp"
#include "model.hpp"
#include "noise_generator.hpp"

namespace QeltaPy::InsightNoise::detail {

namespace M = QeltaPy::InsightModel;

enum Source : int { Encoding, Encryption, Rescale, KeySwitch, Bootstrap, SourceCount };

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
        const std::lock_guard<std::mutex> lock(mutex_);
        const Draw d = plan(values.size(), v, p);
        add(d, reinterpret_cast<double*>(values.data()), 2 * values.size(), 0);
    }

    // The draws of addTo(values, v, p) made part by part, in order, while `lock()` is held: the same bits.
    struct Draw {
        bool none = true;
        double std = 0.0;                   // one deviation for every part, or
        const double* deviation = nullptr;  // one per slot
    };
    Draw plan(std::size_t valueCount, const M::Variance& v, const Qelta::Parameter& p) {
        Draw d;
        if (valueCount == 0) return d;
        if (v.bySecret <= 0 && v.byKey <= 0) {
            d.std = std::sqrt(v.flat);
        } else {
            const M::SecretSlots& s = secret(p);
            if (valueCount > s.weight.size())
                d.std = std::sqrt(v.mean());
            else
                d.deviation = deviations(v, s, valueCount).data();
        }
        d.none = d.deviation == nullptr && !(d.std > 0);
        return d;
    }
    // Parts [from, from + n) of the values at v - from.
    void add(const Draw& d, double* v, std::size_t n, std::size_t from) {
        if (d.none || n == 0) return;
        if (d.deviation != nullptr)
            generator_.addTo(v, n, d.deviation, from);
        else
            generator_.addTo(v, n, d.std);
    }
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

    double scaleBits_, bootstrapBits_;
    std::uint64_t seed_;
    std::array<double, SourceCount> overrides_{};
    M::KeySwitching keySwitching_;
    double scaleDrift_;
    bool decodeNoise_;

private:
    // sqrt(flat + bySecret w_j + byKey u_j) per slot: a program repeats a few kinds of call, so the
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
                p.deviation.size() >= slots)
                return p.deviation;
        if (profiles_.size() < kProfiles) profiles_.emplace_back();
        Profile& p = profiles_[nextProfile_];
        nextProfile_ = (nextProfile_ + 1) % kProfiles;
        p = Profile{v.flat, v.bySecret, v.byKey, &s, std::vector<double>(s.weight.size())};
        for (std::size_t j = 0; j < s.weight.size(); ++j)
            p.deviation[j] = std::sqrt((v.flat + v.bySecret * s.weight[j]) + v.byKey * s.keyWeight[j]);
        return p.deviation;
    }

    std::mutex mutex_;
    M::SecretCache secret_;
    Generator generator_;
    std::vector<Profile> profiles_;
    std::size_t nextProfile_ = 0;
};

}  // namespace QeltaPy::InsightNoise::detail
