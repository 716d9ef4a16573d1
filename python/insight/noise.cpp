// The error model behind qeltasim.insight.noisy(): the hook's writer (Qelta/Insight.hpp). At the end of each
// outermost evaluator call that succeeded it adds a fresh Gaussian error to every value of the call's
// ciphertext results, with the standard deviation of the error sources the call stands for on a real scheme;
// the encryptor and the encoder report what they make, which gets the encryption or encoding error.
//
// Precision: while a recording asks for it, the writer also keeps an exact shadow of the values it made
// noisy. Each call is replayed, muted, by the same evaluator on exact copies of its operands; the replay's
// results are the exact values of the call's results. Shadows are found by a hash of the noisy values they
// stand for, so copies, reassignments and reloads of a tracked object find them too; an object without one
// is exact as it is. Inside an approximation an object seen before keeps its hash while its buffer and a sample
// of its values are unchanged (Known), so a call hashes only what it makes; the program's own steps hash their
// operands (a load may have rewritten them meanwhile). They are bounded (least recently used go first).

#include "noise.hpp"

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/Context.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Message.hpp"
#include "../operand_casters.hpp"
#include "model.hpp"
#include "noise_model.hpp"
#include "noise_shadows.hpp"

namespace I = Qelta::Insight;
namespace M = QeltaPy::InsightModel;
using Qelta::Complex;

namespace QeltaPy::InsightNoise {

namespace {

using namespace detail;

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
    Known known{shadows};

    bool wholeRuns() const override { return true; }

    void begin(const void*, const char* name, const char* form, const I::Ref* operands, std::size_t count) override {
        if (scopes_ == 0) known.newRound();  // a step of the program's own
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
        lostOperand_ = Shadows::Kept;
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
            Changes change;
            change.variance = variance;
            if (model->truncates() && ksMean > 0) {
                change.truncation = &model->secret(p);
                change.truncationFactor = model->truncationFactor(p) * ksMean / delta;
            }
            if (levels > 0 && model->scaleDrift_ != 0.0) {
                change.drifts = true;
                for (double l = 0; l < levels; ++l) change.drift *= 1.0 + model->scaleDrift_;
            }
            addErrors(results, count, i, values, *model, p, change);
        }
        if (any && precisionUsers > 0)
            track(results, count);
        else if (precisionUsers > 0)
            forget(results, count);
        release();
    }

    void made(I::Made what, const I::Ref& object, bool fromMessage) override {
        known.newRound();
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
        Shadows::Lost lost = Shadows::Kept;
        const std::uint64_t from = fromMessage ? 0 : hashOf(values);
        if (const Shadows::Entry* e = fromMessage ? nullptr : shadows.find(from))
            exact = e->exact;
        else if ((lost = fromMessage ? Shadows::Kept : shadows.lost(from)) == Shadows::Kept)
            exact = values;
        model->addTo(values, variance, p);
        std::uint64_t key = 0;
        if (lost != Shadows::Kept) {
            key = hashOf(values);
            known.remember(object, values, key);
            shadows.markLost(key, lost);
            shadows.recycle(std::move(exact));
            return;
        }
        const Errors err = errorsOf(values, exact, &key);
        known.remember(object, values, key);
        if (err.max != 0.0)
            shadows.put(key, std::move(exact), err.max);
        else
            shadows.recycle(std::move(exact));
    }

    void taken(I::Taken, const I::Ref& source, const I::Ref& result) override {
        known.newRound();
        if (result.kind == I::Kind::Message) decodeNoise(source, *writable<Qelta::Message>(result.object));
        lastOut = Output{};
        if (precisionUsers > 0) lastOut = measure(source, &result, true);
    }

    void enter(const char*, const I::Ref*, std::size_t, const double*, std::size_t) override {
        if (scopes_++ == 0) known.newRound();
    }

    // An approximation's figure is that of what it wrote, not of the temporaries it made on the way.
    void leave(const I::Ref* outputs, std::size_t count, bool failed) override {
        if (scopes_ > 0) --scopes_;
        lastScope = std::numeric_limits<double>::quiet_NaN();
        lastScopeLost_ = 0;
        if (precisionUsers == 0 || failed) return;
        for (std::size_t i = 0; i < count; ++i) {
            const Output o = measure(outputs[i], nullptr, false);
            if (o.valid && o.lost != 0 && lastScopeLost_ == 0) lastScopeLost_ = o.lost;
            if (o.valid && o.lost == 0 && !(o.min >= lastScope)) lastScope = o.min;
        }
    }

    void tiles(I::TileStep) override {}

    int scopeLost() const { return lastScopeLost_; }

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

    // What a call does to a result's values, in this order: its errors, a truncating mod-down's mean error (the
    // same in every call: largest in the slots whose roots lie near 1), and a fixed-scale scheme's drift (it
    // divides by a prime near Delta but takes the result's scale for Delta: the values move by that ratio at
    // every level). Each is value by value.
    struct Changes {
        M::Variance variance;
        const M::SecretSlots* truncation = nullptr;
        double truncationFactor = 0.0;
        bool drifts = false;
        double drift = 1.0;
    };

    // Values [from, to) of the changes other than the errors.
    static void change(std::vector<Complex>& values, const Changes& c, std::size_t from, std::size_t to) {
        if (c.truncation != nullptr) {
            const std::vector<Complex>& bias = c.truncation->bias;
            const double factor = c.truncationFactor;
            for (std::size_t j = from, n = std::min(to, bias.size()); j < n; ++j)
                values[j] = {values[j].real() + factor * bias[j].real(), values[j].imag() + factor * bias[j].imag()};
        }
        if (c.drifts)
            for (std::size_t j = from; j < to; ++j)
                values[j] = {values[j].real() * c.drift, values[j].imag() * c.drift};
    }

    // Result i's changes. Under precision tracking, its error before them (measured only when its operands
    // carry errors and it gets some of its own) and after them (its shadow's figures and key, for a call of one
    // result) are taken block by block as the changes are made, while each block is in cache: the values are
    // read once instead of three times, with the same bits.
    void addErrors(const I::Ref* results, std::size_t count, std::size_t i, std::vector<Complex>& values, Model& model,
                   const Qelta::Parameter& p, const Changes& c) {
        const std::vector<Complex>* exact = nullptr;
        if (precisionUsers > 0) {
            if (!replayed_.done) prepare(results, count);
            if (replayed_.ok) exact = replayed_.exact[i];
        }
        // Of exact operands no loss is counted: nothing to measure then.
        const bool before = exact != nullptr && c.variance.mean() > 0 && operandError_ != 0.0;
        const bool after = exact != nullptr && count == 1;
        const auto lock = model.lock();
        const Model::Draw draw = model.plan(values.size(), c.variance, p);
        double* v = reinterpret_cast<double*>(values.data());
        const std::size_t n = 2 * values.size();
        const auto changeParts = [&](std::size_t from, std::size_t to) {
            model.add(draw, v + from, to - from, from);
            change(values, c, from / 2, to / 2);
        };
        if (!before && !after) return changeParts(0, n);
        ErrorStream stream(values, *exact);
        for (std::size_t from = 0; from < stream.blocks(); from += ErrorStream::kBlock) {
            const std::size_t to = from + ErrorStream::kBlock;
            if (before) stream.before(from, to);
            changeParts(from, to);
            if (after) stream.after(from, to);
        }
        if (before) {
            replayed_.noised[i] = true;
            replayed_.beforeError = std::max(replayed_.beforeError, stream.largestBefore());
        }
        changeParts(stream.blocks(), n);
        if (after) {
            replayed_.measured[i] = true;
            replayed_.measuredErrors[i] = stream.errors(&replayed_.keys[i]);
        }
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

    // The precision of the slots `source` (a ciphertext or plaintext) holds, as a decryption or decoding returns
    // them (`result`, a message, when it has them already), against the exact values of its shadow.
    Output measure(const I::Ref& source, const I::Ref* result, bool full) {
        std::vector<Complex>* values = valuesOf(source);
        if (values == nullptr || (source.kind != I::Kind::Ciphertext && source.kind != I::Kind::Plaintext)) return {};
        const std::uint64_t key = known.keyOf(source, *values);
        const Shadows::Entry* e = shadows.find(key);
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
            if (const Shadows::Lost lost = shadows.lost(key)) return unknownOutput(noisy->size(), lost);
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

    static Output unknownOutput(std::size_t slots, Shadows::Lost lost) {
        Output o;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        o.valid = slots != 0;
        o.slots = slots;
        o.min = o.mean = o.median = o.max = nan;
        o.lost = lost;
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
                    if (e == nullptr && lostOperand_ == Shadows::Kept) lostOperand_ = shadows.lost(key);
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
        x.measured.assign(count, false);
        x.measuredErrors.assign(count, Errors{});
        x.keys.assign(count, 0);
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

    void track(const I::Ref* results, std::size_t count) {
        if (!replayed_.done) prepare(results, count);
        Replayed& x = replayed_;
        release();
        if (lostOperand_ != Shadows::Kept) return trackLost(results, count);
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
                Errors err;
                if (x.measured[i]) {
                    err = x.measuredErrors[i];
                    keys[i] = x.keys[i];
                } else {
                    err = errorsOf(*noisy, *x.exact[i], &keys[i]);
                }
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
            // Nothing exact is known of these results (a call the replay cannot run, or whose replay failed):
            // met later, they say so rather than count as exact.
            markResultsLost(results, count, Shadows::Unreplayed);
            for (std::vector<Complex>* v : x.exact)
                if (v != nullptr) shadows.recycle(std::move(*v));
        }
        replayed_ = Replayed{};
        last = p;
    }

    void markResultsLost(const I::Ref* results, std::size_t count, Shadows::Lost why) {
        const Replayed& x = replayed_;
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<Complex>* noisy = valuesOf(results[i]);
            if (noisy == nullptr || (results[i].kind != I::Kind::Ciphertext && results[i].kind != I::Kind::Iphertext)) {
                known.forget(results[i].object);
                continue;
            }
            const std::uint64_t key = x.measured[i] ? x.keys[i] : hashOf(*noisy);
            known.remember(results[i], *noisy, key);
            shadows.markLost(key, why);
        }
    }

    // Of an operand whose exact values were dropped nothing is known: nor of the results, which say so when
    // they are met in turn.
    void trackLost(const I::Ref* results, std::size_t count) {
        Replayed& x = replayed_;
        markResultsLost(results, count, lostOperand_);
        for (std::vector<Complex>* v : x.exact)
            if (v != nullptr) shadows.recycle(std::move(*v));
        replayed_ = Replayed{};
        lastKeys_.clear();
        Precision p;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        p.valid = true;
        p.maxError = p.meanError = p.beforeError = nan;
        p.lost = lostOperand_;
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
    int scopes_ = 0;  // the approximations open: inside one, no program step writes anything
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
    Shadows::Lost lostOperand_ = Shadows::Kept;  // why the first operand without its shadow lost it
    int lastScopeLost_ = 0;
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
        std::vector<bool> noised;    // it got an error of its own
        std::vector<bool> measured;  // its figures and key were taken as its changes were made
        std::vector<Errors> measuredErrors;
        std::vector<std::uint64_t> keys;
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

int lastScopeLost() { return threadWriter == nullptr ? 0 : threadWriter->scopeLost(); }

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
