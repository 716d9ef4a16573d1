// The recorder behind qeltasim.insight: an observer of the library's hook (Qelta/Insight.hpp) that keeps
// compact events and their aggregates in C++ and hands them to Python when asked.
//
// Its Python face is a module made on first use and returned by qelta_insight_native(), which the Python
// package reaches through ctypes: importing qeltasim registers nothing new, and a program that never records
// pays only the hook's flag test.
//
// Per operation the recorder stores a few integers: interned ids of the operation, the scope chain, the Python
// line and the list of keys fetched, and the level and rescale counter of each operand and result. Strings,
// file names and line numbers are made only when Python reads the record.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <frameobject.h>

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Qelta/Ciphertext.hpp"
#include "Qelta/HomEvaluator.hpp"
#include "Qelta/Insight.hpp"
#include "Qelta/Keys.hpp"
#include "checks.hpp"
#include "files.hpp"
#include "noise.hpp"
// The module's own casters, so that this file casts evaluators as every other file of the module does.
#include "../operand_casters.hpp"
#include "../bindings.hpp"  // refusePickling, refuseBareInstances

namespace py = pybind11;
namespace I = Qelta::Insight;

namespace QeltaPy::InsightRecorder {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint64_t kNoLevel = ~std::uint64_t{0};
constexpr std::size_t kMaxOperands = 64;  // a rot_sum of more keeps the levels of its first 64
constexpr std::size_t kMaxWrites = 1 << 16;

// One operand or result: kind, and for ciphertexts and iphertexts level and rescale counter (an integer
// argument keeps its value in `level`).
struct Slot {
    std::uint64_t level;
    std::int32_t rescaleCounter;
    I::Kind kind;
};

struct KeyUse {
    I::KeyKind kind;
    bool held;
    std::uint64_t index;
    bool operator<(const KeyUse& o) const { return std::tie(kind, held, index) < std::tie(o.kind, o.held, o.index); }
    bool operator==(const KeyUse& o) const { return kind == o.kind && held == o.held && index == o.index; }
};

struct Event {
    std::uint32_t op;
    std::uint32_t scope;
    std::uint32_t site;
    std::uint32_t keys;     // key list id; 0: none fetched
    std::uint32_t slots;    // first operand in the recording's slot array
    std::uint32_t failure;  // index into failures, or kNone
    std::uint8_t operands;
    std::uint8_t results;
    std::uint8_t lost = 0;  // an operand's exact values were dropped: the bits are NaN, unknown
    // Precision in bits against the exact shadow (precision recordings; NaN otherwise): of the largest and
    // of the mean error of the results, and what the result's would have been had the call added no error
    // (its operands' errors carried through it, at most their own precision; inf for exact operands).
    float bits = NAN;
    float meanBits = NAN;
    float beforeBits = NAN;
};

// -log2 of an error: infinite for none, NaN for an unknown one.
float bitsOf(double error) {
    if (std::isnan(error)) return NAN;
    return error == 0.0 ? std::numeric_limits<float>::infinity() : static_cast<float>(-std::log2(error));
}

// One write of a ciphertext by a program line (an outermost call, an approximation the program called, or an
// encryption): the line, the level it left, and the write of the lowest input it was made from. Following
// `from` gives the history of a value, which a level failure's explanation walks back to where a bootstrap fits.
struct Write {
    std::uint32_t site;
    std::uint64_t level;
    std::uint32_t from;  // index of the input's write, or kNone
    const char* name;    // the operation or approximation (a string literal of the hook), or "encrypt"
};

struct Step {
    std::uint64_t level;
    std::uint32_t site;
    const char* name;
};
// A value's history as a failure keeps it: from the operand back, a few steps.
using History = std::vector<Step>;
constexpr std::size_t kHistorySteps = 16;

// A ciphertext operand and its level when the call or approximation took it.
struct Held {
    const void* object;
    std::uint64_t level;
};

// The approximation the program called, as its entry reported it: what the level planner needs to measure other
// arguments of it on the same context.
struct Called {
    Qelta::Context context;          // of its first ciphertext input; null for a program call
    std::vector<double> parameters;  // the arguments its domain depends on, in the order it reports them
    std::uint64_t logSlots = 0;      // of that input
};

struct Failure {
    std::uint32_t op;    // kNone: an approximation refused before any operation (then `name`)
    std::uint32_t name;  // the approximation's name id when op is kNone
    std::uint32_t scope;
    std::uint32_t site;
    std::uint32_t event;  // index among all events of the recording, or kNone
    std::string kind;
    std::string text;
    std::vector<std::uint64_t> levels;  // of the ciphertext operands
    std::uint64_t count = 1;            // the failures it stands for (keep_events=False folds equal ones)
    std::vector<History> histories;     // of the ciphertext operands of the program's own call
    Called called;                      // the approximation it failed in or was; the first's when folded
};

struct OpInfo {
    const char* name;
    const char* form;
    bool bootstrap;
    bool product;  // mult or mult_without_rescale: a relinearization when both operands are ciphertexts
    bool square;
    bool relinearize;
};

struct Site {
    PyObject* code;  // strong reference
    int lasti;
};

// What a thread's recordings share: interned operations, names, scope chains, sites and key lists. Freed
// with the last recording that uses it, with the interpreter lock held (the code objects are released).
struct Tables {
    std::vector<OpInfo> ops;
    std::map<std::pair<const char*, const char*>, std::uint32_t> opIndex;
    std::vector<std::string> names;
    std::map<const char*, std::uint32_t> nameIndex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> scopes{{kNone, kNone}};  // (parent, name); 0: none
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> scopeIndex;
    std::vector<Site> sites{{nullptr, 0}};  // 0: no Python frame
    std::unordered_map<std::uint64_t, std::uint32_t> siteIndex;
    std::vector<std::vector<KeyUse>> keyLists{{}};
    std::map<std::vector<KeyUse>, std::uint32_t> keyListIndex;
    // Per key list: rotations and conjugations it switched keys with (held keys only).
    std::vector<std::uint32_t> keySwitches{0};

    Tables() = default;
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;
    ~Tables() {
        for (const Site& s : sites) Py_XDECREF(s.code);
    }

    std::uint32_t op(const char* name, const char* form) {
        const auto [it, fresh] = opIndex.try_emplace({name, form}, static_cast<std::uint32_t>(ops.size()));
        if (fresh) {
            const std::string n(name);
            ops.push_back({name, form, n == "bootstrap" || n == "bootstrap_extended",
                           n == "mult" || n == "mult_without_rescale", n == "square", n == "relinearize"});
        }
        return it->second;
    }
    std::uint32_t name(const char* text) {
        const auto [it, fresh] = nameIndex.try_emplace(text, static_cast<std::uint32_t>(names.size()));
        if (fresh) names.emplace_back(text);
        return it->second;
    }
    std::uint32_t scope(std::uint32_t parent, std::uint32_t nameId) {
        const auto [it, fresh] = scopeIndex.try_emplace({parent, nameId}, static_cast<std::uint32_t>(scopes.size()));
        if (fresh) scopes.emplace_back(parent, nameId);
        return it->second;
    }
    std::uint32_t keyList(const std::vector<KeyUse>& keys) {
        if (keys.empty()) return 0;
        const auto [it, fresh] = keyListIndex.try_emplace(keys, static_cast<std::uint32_t>(keyLists.size()));
        if (fresh) {
            keyLists.push_back(keys);
            std::uint32_t switches = 0;
            for (const KeyUse& k : keys)
                if (k.held && (k.kind == I::KeyKind::Rotation || k.kind == I::KeyKind::Conjugation)) ++switches;
            keySwitches.push_back(switches);
        }
        return it->second;
    }

    py::tuple scopeTuple(std::uint32_t id) const {
        std::vector<std::uint32_t> chain;
        for (std::uint32_t s = id; s != 0 && s != kNone; s = scopes[s].first) chain.push_back(scopes[s].second);
        py::tuple out(chain.size());
        for (std::size_t i = 0; i < chain.size(); ++i) out[i] = py::str(names[chain[chain.size() - 1 - i]]);
        return out;
    }
    std::pair<py::object, py::object> siteOf(std::uint32_t id) const {
        const Site& s = sites[id];
        if (s.code == nullptr) return {py::none(), py::none()};
        auto* code = reinterpret_cast<PyCodeObject*>(s.code);
#if PY_VERSION_HEX < 0x030B0000
        const int line = PyCode_Addr2Line(code, s.lasti * 2);
#else
        const int line = PyCode_Addr2Line(code, s.lasti);
#endif
        return {py::reinterpret_borrow<py::object>(code->co_filename), py::int_(line)};
    }
};

// The aggregate of the calls of one operation at one scope and one line.
struct Row {
    std::uint64_t calls = 0;
    std::uint64_t keySwitches = 0;
    std::uint64_t failures = 0;
    std::uint64_t minLevel = kNoLevel;
    float minBits = NAN;  // the lowest precision of a result (precision recordings)
    bool lost = false;    // a result's precision is not known: neither is the lowest
};

// The calls and outputs that met values whose exact ones were dropped, for one reason (Shadows::Lost), and
// the first of them.
struct LostRecord {
    std::uint64_t count = 0;
    std::uint32_t name = kNone;
    std::uint32_t site = 0;
};

// The call that lost the most bits: from its operands' precision to its result's.
struct Loss {
    float bits = 0.0f;
    float from = NAN;
    float to = NAN;
    std::uint32_t op = kNone;
    std::uint32_t scope = 0;
    std::uint32_t site = 0;
};

struct BootstrapRecord {
    std::uint32_t op;
    std::uint32_t scope;
    std::uint32_t site;
    std::uint64_t input;
    std::uint64_t output;
    std::uint64_t count;  // the bootstraps it stands for (keep_events=False folds equal ones)
};

// What makes two failures the same one when they are folded: all but the event and the count.
using FailureKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::string, std::string,
                              std::vector<std::uint64_t>>;
using BootstrapKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>;

struct Mark {
    std::size_t events, slots, failures;
};

// A decryption or decoding in a precision recording: what the program took out, and the step that lost the
// most bits on the way to it (bits 0: none known).
struct OutputRecord {
    std::uint32_t name;
    std::uint32_t site;
    double min, mean, median, max;
    std::uint64_t slots;
    Loss worst;
};

// The row key of a call: also the tag that names a step to the error model's shadows.
std::uint64_t rowKey(std::uint32_t scope, std::uint32_t site, std::uint32_t op) {
    return (std::uint64_t{scope} << 40) | (std::uint64_t{site} << 12) | op;
}

}  // namespace

// One recording: a window of the thread's calls, on every evaluator or on one.
class Recording {
public:
    Recording(const void* evaluator, bool keepEvents, bool precision)
        : evaluator_(evaluator), keepEvents_(keepEvents), precision_(precision) {}

    const void* evaluator_;
    bool keepEvents_;
    bool precision_;
    Loss loss_;
    std::shared_ptr<Tables> tables_;
    bool active_ = false;
    bool done_ = false;
    void* thread_ = nullptr;  // the hub it records on while active

    std::vector<Event> events_;  // committed (kept) events, then the pending ones of an open tiled run
    std::vector<Slot> slots_;
    std::size_t committed_ = 0;
    std::uint64_t foldedEvents_ = 0;  // events folded and dropped (keep_events=False)
    std::vector<Failure> failures_;
    std::vector<Mark> marks_;
    // Each approximation the program called: the event count where it began, and its outputs' levels (none
    // when it failed).
    std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> entries_;

    std::unordered_map<std::uint64_t, Row> rows_;
    std::vector<BootstrapRecord> bootstraps_;
    // keep_events=False: an entry per distinct failure and per distinct bootstrap, with its count, so that
    // nothing grows with the number of calls. failures_[0, foldedFailures_) are distinct.
    std::map<FailureKey, std::size_t> failureIndex_;
    std::size_t foldedFailures_ = 0;
    std::map<BootstrapKey, std::size_t> bootstrapIndex_;
    std::set<std::uint32_t> keyLists_;
    std::set<std::uint32_t> bootstrapKeyLists_;
    std::vector<OutputRecord> outputs_;
    // The lowest precision of what the approximations wrote, per scope and per line that called them.
    std::unordered_map<std::uint32_t, float> scopeBits_;
    std::unordered_map<std::uint32_t, float> lineBits_;
    LostRecord lost_[5];
    bool encryptionKey_ = false;
    bool relinearized_ = false;
    std::uint32_t presets_ = 0;  // bit per preset value of the evaluators of the recorded calls
    std::string presetName_;     // of the first of them

    std::uint64_t eventCount() const { return foldedEvents_ + events_.size(); }

    // Aggregates every pending event once no tiled run can withdraw it.
    void commit() {
        if (!marks_.empty()) return;
        for (std::size_t i = committed_; i < events_.size(); ++i) fold(events_[i]);
        if (keepEvents_) {
            committed_ = events_.size();
        } else {
            foldedEvents_ += events_.size();
            events_.clear();
            slots_.clear();
            committed_ = 0;
        }
    }

    // Folds the failures recorded since the last fold into the equal ones before them (keep_events=False),
    // once their kind and text are known and no tiled run can withdraw them.
    void foldFailures(bool textsPending) {
        if (keepEvents_ || textsPending || !marks_.empty() || foldedFailures_ == failures_.size()) return;
        for (std::size_t i = foldedFailures_; i < failures_.size(); ++i) {
            Failure& f = failures_[i];
            FailureKey key{f.op, f.name, f.scope, f.site, f.kind, f.text, f.levels};
            const auto [it, fresh] = failureIndex_.try_emplace(std::move(key), foldedFailures_);
            if (fresh) {
                if (i != foldedFailures_) failures_[foldedFailures_] = std::move(f);
                ++foldedFailures_;
            } else {
                failures_[it->second].count += f.count;
            }
        }
        failures_.resize(foldedFailures_);
    }

    void noteLost(int why, std::uint32_t name, std::uint32_t site) {
        if (why <= 0 || why > 4) return;
        LostRecord& l = lost_[why];
        if (l.count++ == 0) {
            l.name = name;
            l.site = site;
        }
    }

    void rollback() {
        const Mark m = marks_.back();
        events_.resize(m.events);
        slots_.resize(m.slots);
        failures_.resize(m.failures);
    }

private:
    void fold(const Event& e) {
        const OpInfo& info = tables_->ops[e.op];
        const Slot* s = slots_.data() + e.slots;
        std::uint64_t switches = 0;
        if (!info.bootstrap) {
            switches = tables_->keySwitches[e.keys];
            const bool ciphertexts =
                e.operands >= 2 && s[0].kind == I::Kind::Ciphertext && s[1].kind == I::Kind::Ciphertext;
            if ((info.product && ciphertexts) || (info.square && e.operands >= 1 && s[0].kind == I::Kind::Ciphertext) ||
                info.relinearize) {
                ++switches;
                relinearized_ = true;
            }
        }
        std::uint64_t low = kNoLevel;
        for (std::uint8_t r = 0; r < e.results; ++r) {
            const Slot& out = s[e.operands + r];
            if (out.kind == I::Kind::Ciphertext || out.kind == I::Kind::Iphertext) low = std::min(low, out.level);
        }
        Row& row = rows_[rowKey(e.scope, e.site, e.op)];
        ++row.calls;
        row.keySwitches += switches;
        if (e.failure != kNone) ++row.failures;
        row.minLevel = std::min(row.minLevel, low);
        if (e.lost != 0) row.lost = true;
        if (!std::isnan(e.bits)) {
            if (std::isnan(row.minBits) || e.bits < row.minBits) row.minBits = e.bits;
            // A loss is what the call's own error cost: an exact scaling, which carries its operands' errors
            // unchanged, loses nothing; a result of exact operands only starts where its own errors put it.
            if (std::isfinite(e.beforeBits)) {
                const float lost = e.beforeBits - e.bits;
                if (lost > loss_.bits) loss_ = {lost, e.beforeBits, e.bits, e.op, e.scope, e.site};
            }
        }
        if (e.keys != 0) (info.bootstrap ? bootstrapKeyLists_ : keyLists_).insert(e.keys);
        if (info.bootstrap && e.failure == kNone && e.results > 0) {
            std::uint64_t in = kNoLevel;
            for (std::uint8_t o = 0; o < e.operands; ++o)
                if (s[o].kind == I::Kind::Ciphertext) in = std::min(in, s[o].level);
            const std::uint64_t out = s[e.operands].level;
            if (keepEvents_) {
                bootstraps_.push_back({e.op, e.scope, e.site, in, out, 1});
            } else {
                const auto [it, fresh] =
                    bootstrapIndex_.try_emplace(BootstrapKey{e.op, e.scope, e.site, in, out}, bootstraps_.size());
                if (fresh)
                    bootstraps_.push_back({e.op, e.scope, e.site, in, out, 1});
                else
                    ++bootstraps_[it->second].count;
            }
        }
    }
};

// One checks() span: its settings apply while it is the innermost active one.
class Checks {
public:
    Checks(bool strict, double maxAbs, py::object warning, py::object error) {
        settings.strict = strict;
        settings.maxAbs = maxAbs;
        settings.warning = std::move(warning);
        settings.error = std::move(error);
    }
    InsightChecks::Settings settings;
    bool active_ = false;
    bool done_ = false;
    void* thread_ = nullptr;
};

namespace {

// The failures whose exception has not yet been seen: the translator below gives them its kind and text.
struct PendingFailure {
    std::weak_ptr<Recording> recording;
    std::size_t index;
};
thread_local std::vector<PendingFailure> pendingFailures;

std::string pythonKind(const std::exception_ptr& p) {
    try {
        std::rethrow_exception(p);
    } catch (const py::error_already_set& e) {
        return py::str(e.type().attr("__name__"));
    } catch (const std::invalid_argument&) {
        return "ValueError";
    } catch (const std::domain_error&) {
        return "ValueError";
    } catch (const std::length_error&) {
        return "ValueError";
    } catch (const std::out_of_range&) {
        return "IndexError";
    } catch (const std::range_error&) {
        return "ValueError";
    } catch (const std::overflow_error&) {
        return "OverflowError";
    } catch (const std::bad_alloc&) {
        return "MemoryError";
    } catch (...) {
        return "RuntimeError";
    }
}

std::string textOf(const std::exception_ptr& p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "";
    }
}

// Whether a failure of `r` still waits for the translator to give it its kind and text.
bool textsPending(const Recording* r) {
    for (const PendingFailure& f : pendingFailures)
        if (f.recording.lock().get() == r) return true;
    return false;
}

// Tried first for every exception a bound function lets out; it only takes note, and passes the exception on.
void noteException(std::exception_ptr p) {
    if (!pendingFailures.empty()) {
        const std::string kind = pythonKind(p);
        const std::string text = textOf(p);
        for (const PendingFailure& f : pendingFailures) {
            if (const std::shared_ptr<Recording> r = f.recording.lock()) {
                if (f.index < r->failures_.size()) {
                    r->failures_[f.index].kind = kind;
                    r->failures_[f.index].text = text;
                }
            }
        }
        pendingFailures.clear();
    }
    std::rethrow_exception(p);
}

// The observer of one thread while it has active recordings.
class Hub final : public I::Observer {
public:
    Hub() : tables_(std::make_shared<Tables>()) {}

    std::vector<std::shared_ptr<Recording>> recordings;
    std::vector<std::shared_ptr<Checks>> checks;
    std::shared_ptr<Tables> tables_;

    const InsightChecks::Settings* settings() const { return checks.empty() ? nullptr : &checks.back()->settings; }
    // The program's own calls and approximations, not those an approximation makes.
    bool outermost() const { return frames_.size() == 1; }

    // Levels, keys and counts are all a recording reads of a call; the checks read values, but only of the
    // program's own calls and approximations, and a tiled run is made inside an approximation.
    bool readsRunValues() const override { return settings() != nullptr && outermost(); }

    void begin(const void* evaluator, const char* name, const char* form, const I::Ref* operands,
               std::size_t count) override {
        pendingFailures.clear();  // an exception that reached no Python caller
        // Checks alone (no recording, no model to name the call for) look at the program's own calls only: of a
        // call an approximation makes, all that counts is whether it fails (which tells the approximation's own
        // failure apart).
        if (recordings.empty() && !outermost() && !InsightNoise::active()) {
            quiet_ = true;
            return;
        }
        for (const std::shared_ptr<Recording>& r : recordings) r->foldFailures(false);
        checked_ = settings() != nullptr && outermost();
        open_ = true;
        evaluator_ = evaluator;
        keys_.clear();
        cur_.clear();
        // Most calls repeat the operation before them: skip the table then.
        if (name != lastName_ || form != lastForm_) {
            lastName_ = name;
            lastForm_ = form;
            lastOp_ = tables_->op(name, form);
        }
        op_ = lastOp_;
        if (evaluator != presetEvaluator_) {
            presetEvaluator_ = evaluator;
            const Qelta::HomEvaluator* e = I::callEvaluator();
            const Qelta::ContextContent* c = e != nullptr ? e->getContext().get() : nullptr;
            preset_ = c != nullptr ? static_cast<std::uint32_t>(c->getPreset()) : kNone;
            presetName_ = c != nullptr ? c->getParameterName() : std::string();
        }
        site_ = site();
        operandCount_ = 0;
        objects_.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const I::Ref& r = operands[i];
            if (r.kind == I::Kind::Ciphertext && outermost())
                objects_.push_back({r.object, static_cast<const Qelta::Ciphertext*>(r.object)->getLevel()});
            if (r.kind == I::Kind::Ciphertexts) {
                for (const Qelta::Ciphertext& c : *static_cast<const std::vector<Qelta::Ciphertext>*>(r.object))
                    addSlot(Qelta::Insight::Ref(c));
            } else if (r.kind == I::Kind::CiphertextPointers) {
                for (const Qelta::Ciphertext* c : *static_cast<const std::vector<const Qelta::Ciphertext*>*>(r.object))
                    addSlot(Qelta::Insight::Ref(*c));
            } else {
                addSlot(r);
            }
        }
        operandCount_ = static_cast<std::uint8_t>(cur_.size());
        if (!checked_) return;
        try {
            before_ = InsightChecks::begin(*settings(), name, operands, count);
        } catch (...) {
            // Refused: a failed call with the refusal's own kind and text. The hook never ends a call its
            // begin refused, so it ends here.
            const Refusal refusal(std::current_exception());
            checked_ = false;
            finish(nullptr, 0, true, &refusal);
            throw;
        }
    }

    void end(const I::Ref* results, std::size_t count, bool failed) override {
        if (quiet_) {
            quiet_ = false;
            if (failed) ++failureCount_;
            return;
        }
        if (!open_) return;
        if (checked_ && !failed) {
            try {
                InsightChecks::end(*settings(), tables_->ops[op_].name, before_, results, count);
            } catch (...) {
                const Refusal refusal(std::current_exception());
                finish(results, count, true, &refusal);
                throw;
            }
        }
        finish(results, count, failed, nullptr);
    }

    void taken(I::Taken what, const I::Ref&, const I::Ref&) override {
        const InsightNoise::Output& o = InsightNoise::lastOutput();  // the writer, told first, measured it
        if (!o.valid) return;
        const std::uint32_t name = tables_->name(what == I::Taken::Decryption ? "decrypt" : "decode");
        OutputRecord out{name, site(), o.min, o.mean, o.median, o.max, o.slots, {}};
        if (o.worst.known()) {
            const std::uint64_t step = o.worst.step;
            out.worst = {o.worst.bits,
                         o.worst.before,
                         o.worst.after,
                         step == 0 ? kNone : static_cast<std::uint32_t>(step & 0xFFF),
                         static_cast<std::uint32_t>(step >> 40),
                         static_cast<std::uint32_t>((step >> 12) & 0xFFFFFFF)};
        }
        for (const std::shared_ptr<Recording>& r : recordings)
            if (r->precision_) {
                r->outputs_.push_back(out);
                if (o.lost != 0) r->noteLost(o.lost, name, site());
            }
    }

    void key(I::KeyKind kind, std::uint64_t index, bool held) override {
        if (open_) {
            keys_.push_back({kind, held, index});
        } else if (kind == I::KeyKind::Encryption && held) {
            // Outside any operation only the encryptor fetches a key a program needs.
            for (const std::shared_ptr<Recording>& r : recordings) r->encryptionKey_ = true;
        }
    }

    void enter(const char* name, const I::Ref* inputs, std::size_t inputCount, const double* parameters,
               std::size_t parameterCount) override {
        const std::uint32_t id = tables_->name(name);
        std::vector<std::uint64_t> levels;
        std::vector<Held> objects;
        Called called;
        for (std::size_t i = 0; i < inputCount; ++i)
            if (inputs[i].kind == I::Kind::Ciphertext) {
                const auto* c = static_cast<const Qelta::Ciphertext*>(inputs[i].object);
                levels.push_back(c->getLevel());
                objects.push_back({inputs[i].object, levels.back()});
                if (outermost() && !called.context) {
                    called.context = c->getContext();
                    called.logSlots = c->getLogSlots();
                }
            }
        if (outermost()) called.parameters.assign(parameters, parameters + parameterCount);
        if (settings() != nullptr && outermost()) {  // may refuse the inputs: nothing is entered then
            try {
                InsightChecks::enter(*settings(), name, inputs, inputCount, parameters, parameterCount);
            } catch (...) {
                const Refusal refusal(std::current_exception());
                refuse(id, levels, refusal, historiesOf(objects), called);
                throw;
            }
        }
        const Frame& top = frames_.back();
        // An entry point that hands over to another of the same name (the inverse's two forms) is one scope.
        const std::uint32_t s =
            (top.scope != 0 && tables_->scopes[top.scope].second == id) ? top.scope : tables_->scope(top.scope, id);
        if (outermost())
            for (const std::shared_ptr<Recording>& r : recordings)  // kept with the events only
                if (r->keepEvents_) r->entries_.push_back({r->eventCount(), {}});
        frames_.push_back({s, id, failureCount_, std::move(levels), std::move(objects), name, std::move(called)});
    }

    void leave(const I::Ref* outputs, std::size_t outputCount, bool failed) override {
        if (frames_.size() <= 1) return;
        const Frame f = frames_.back();
        frames_.pop_back();
        // The writer's, told first; an output of unknown precision makes the lowest unknown (NaN).
        const float bits = InsightNoise::lastScopeLost() != 0 ? NAN : static_cast<float>(InsightNoise::lastScopeBits());
        if (!failed && (!std::isnan(bits) || InsightNoise::lastScopeLost() != 0)) {
            const std::uint32_t line = outermost() ? site() : 0;
            const auto lower = [bits](std::unordered_map<std::uint32_t, float>& m, std::uint32_t k) {
                const auto [it, fresh] = m.try_emplace(k, bits);
                if (!fresh && !std::isnan(it->second) && !(bits >= it->second)) it->second = bits;
            };
            for (const std::shared_ptr<Recording>& r : recordings) {
                if (!r->precision_) continue;
                lower(r->scopeBits_, f.scope);
                if (outermost()) lower(r->lineBits_, line);
            }
        }
        if (!failed && settings() != nullptr && outermost()) {
            try {
                InsightChecks::leave(*settings(), tables_->names[f.name].c_str(), outputs, outputCount);
            } catch (...) {
                const Refusal refusal(std::current_exception());
                refuse(f.name, f.levels, refusal, historiesOf(f.objects), f.called);
                throw;
            }
        }
        if (!failed && outermost()) {
            const std::uint32_t at = site();
            std::vector<std::uint64_t> levels;
            for (std::size_t i = 0; i < outputCount; ++i) {
                noteWriter(outputs[i], at, f.objects, f.literal);
                if (outputs[i].kind == I::Kind::Ciphertext)
                    levels.push_back(static_cast<const Qelta::Ciphertext*>(outputs[i].object)->getLevel());
            }
            for (const std::shared_ptr<Recording>& r : recordings)
                if (r->keepEvents_ && !r->entries_.empty()) r->entries_.back().second = levels;
        }
        if (!failed || f.failures != failureCount_) return;
        // Refused before (or between) its operations: the approximation's own check failed.
        ++failureCount_;
        const std::uint32_t s = frames_.back().scope;
        const std::vector<History> histories = historiesOf(outermost() ? f.objects : frames_[1].objects);
        for (const std::shared_ptr<Recording>& r : recordings) {
            r->failures_.push_back({kNone, f.name, s, site(), kNone, "", "", f.levels, 1, histories,
                                    outermost() ? f.called : approximationCalled()});
            pendingFailures.push_back({r, r->failures_.size() - 1});
        }
    }

private:
    // What the checks threw: its Python kind and text, as a failure records them.
    struct Refusal {
        explicit Refusal(const std::exception_ptr& p) : kind(pythonKind(p)), text(messageOf(p)) {}
        std::string kind, text;
    };

    static std::string messageOf(const std::exception_ptr& p) {
        try {
            std::rethrow_exception(p);
        } catch (const py::error_already_set& e) {
            return py::str(e.value());
        } catch (...) {
            return textOf(p);
        }
    }

    // An approximation the checks refused, on entry or on exit: a failure of the approximation itself.
    void refuse(std::uint32_t name, const std::vector<std::uint64_t>& levels, const Refusal& refusal,
                const std::vector<History>& histories, const Called& approximation) {
        ++failureCount_;
        const std::uint32_t s = frames_.back().scope;
        for (const std::shared_ptr<Recording>& r : recordings)
            r->failures_.push_back(
                {kNone, name, s, site(), kNone, refusal.kind, refusal.text, levels, 1, histories, approximation});
    }

    // The approximation the program called, while one runs (empty otherwise).
    Called approximationCalled() const { return outermost() ? Called{} : frames_[1].called; }

    // Records the open call in every recording that watches its evaluator. `refusal`: the checks refused it,
    // and gave the failure its kind and text (otherwise the exception translator gives them).
    void finish(const I::Ref* results, std::size_t count, bool failed, const Refusal* refusal) {
        open_ = false;
        if (!failed)
            for (std::size_t i = 0; i < count; ++i) cur_.push_back(slotOf(results[i]));
        const std::uint32_t keys = tables_->keyList(keys_);
        if (failed) ++failureCount_;
        // The writer, told first, left the precision of this call.
        const InsightNoise::Precision& precision = InsightNoise::lastPrecision();
        for (const std::shared_ptr<Recording>& r : recordings) {
            if (r->evaluator_ != nullptr && r->evaluator_ != evaluator_) continue;
            Event e{op_,
                    scope(),
                    site_,
                    keys,
                    static_cast<std::uint32_t>(r->slots_.size()),
                    kNone,
                    operandCount_,
                    static_cast<std::uint8_t>(cur_.size() - operandCount_)};
            if (r->precision_ && !failed && precision.valid) {
                e.bits = bitsOf(precision.maxError);
                e.meanBits = bitsOf(precision.meanError);
                e.beforeBits = bitsOf(precision.beforeError);
                if (precision.lost != 0) {
                    e.lost = static_cast<std::uint8_t>(precision.lost);
                    r->noteLost(precision.lost, tables_->name(tables_->ops[op_].name), site_);
                }
            }
            r->slots_.insert(r->slots_.end(), cur_.begin(), cur_.end());
            if (preset_ < 32 && (r->presets_ & (1u << preset_)) == 0) {
                if (r->presets_ == 0) r->presetName_ = presetName_;
                r->presets_ |= 1u << preset_;
            }
            if (failed) {
                e.failure = static_cast<std::uint32_t>(r->failures_.size());
                r->failures_.push_back({op_, kNone, e.scope, site_, static_cast<std::uint32_t>(r->eventCount()),
                                        refusal != nullptr ? refusal->kind : "",
                                        refusal != nullptr ? refusal->text : "", operandLevels(), 1, programHistories(),
                                        approximationCalled()});
                if (refusal == nullptr) pendingFailures.push_back({r, r->failures_.size() - 1});
            }
            r->events_.push_back(e);
            r->commit();
        }
        if (!failed && precision.valid) InsightNoise::nameLastCall(rowKey(scope(), site_, op_));
        if (!failed && outermost())
            for (std::size_t i = 0; i < count; ++i) noteWriter(results[i], site_, objects_, tables_->ops[op_].name);
    }

public:
    // An encryption is where a value's history starts.
    void made(I::Made what, const I::Ref& object, bool) override {
        noteWriter(object, site(), {}, what == I::Made::Encoding ? "encode" : "encrypt");
    }

    // The hook tells nothing from muted tiles (a run inside one never opens): every run reported here marks
    // the recordings, and keeps or withdraws what was recorded since.
    void tiles(I::TileStep step) override {
        switch (step) {
            case I::TileStep::Begin:
                for (const std::shared_ptr<Recording>& r : recordings)
                    r->marks_.push_back({r->events_.size(), r->slots_.size(), r->failures_.size()});
                return;
            case I::TileStep::Mute: return;
            case I::TileStep::Commit:
            case I::TileStep::Discard:
                for (const std::shared_ptr<Recording>& r : recordings) {
                    if (r->marks_.empty()) continue;
                    if (step == I::TileStep::Discard) {
                        r->rollback();
                        pendingFailures.clear();
                    }
                    r->marks_.pop_back();
                    r->commit();
                }
                return;
        }
    }

private:
    struct Frame {
        std::uint32_t scope;
        std::uint32_t name;
        std::uint64_t failures;
        std::vector<std::uint64_t> levels;  // of its ciphertext inputs
        std::vector<Held> objects;          // and the inputs themselves
        const char* literal = nullptr;      // its name as the hook gave it
        Called called;                      // for one the program called
    };

    // Only ciphertexts are followed; the table forgets everything when it grows large (addresses are reused).
    void noteWriter(const I::Ref& r, std::uint32_t at, const std::vector<Held>& from, const char* name) {
        if (r.kind != I::Kind::Ciphertext) return;
        if (writes_.size() >= kMaxWrites) {  // forgets all at once, so that no `from` points at a reused entry
            writes_.clear();
            written_.clear();
        }
        Write w{at, static_cast<const Qelta::Ciphertext*>(r.object)->getLevel(), kNone, name};
        // Made from the lowest of its inputs, as it was on the way in (the result may be an input).
        std::uint64_t low = kNoLevel;
        for (const Held& h : from)
            if (h.level < low) {
                low = h.level;
                const auto it = written_.find(h.object);
                w.from = it == written_.end() ? kNone : it->second;
            }
        written_[r.object] = static_cast<std::uint32_t>(writes_.size());
        writes_.push_back(w);
    }

    std::vector<History> historiesOf(const std::vector<Held>& objects) const {
        std::vector<History> out;
        for (const Held& h : objects) {
            History chain{{h.level, 0, nullptr}};
            const auto it = written_.find(h.object);
            std::uint32_t at = it == written_.end() ? kNone : it->second;
            if (at != kNone) {
                chain[0].site = writes_[at].site;
                chain[0].name = writes_[at].name;
            }
            while (at != kNone && (at = writes_[at].from) != kNone && chain.size() < kHistorySteps)
                chain.push_back({writes_[at].level, writes_[at].site, writes_[at].name});
            out.push_back(std::move(chain));
        }
        return out;
    }

    // A failure inside an approximation points at that approximation's inputs, which the program wrote.
    std::vector<History> programHistories() const { return historiesOf(outermost() ? objects_ : frames_[1].objects); }

    std::uint32_t scope() const { return frames_.back().scope; }

    std::vector<std::uint64_t> operandLevels() const {
        std::vector<std::uint64_t> levels;
        for (std::uint8_t i = 0; i < operandCount_; ++i)
            if (cur_[i].kind == I::Kind::Ciphertext || cur_[i].kind == I::Kind::Iphertext)
                levels.push_back(cur_[i].level);
        return levels;
    }

    Slot slotOf(const I::Ref& r) const {
        switch (r.kind) {
            case I::Kind::Ciphertext: {
                const auto* c = static_cast<const Qelta::Ciphertext*>(r.object);
                return {c->getLevel(), c->getRescaleCounter(), r.kind};
            }
            case I::Kind::Iphertext: {
                const auto* c = static_cast<const Qelta::Iphertext*>(r.object);
                return {c->getLevel(), c->getRescaleCounter(), r.kind};
            }
            case I::Kind::Plaintext: return {static_cast<const Qelta::Plaintext*>(r.object)->getLevel(), 0, r.kind};
            case I::Kind::Integer: return {r.value, 0, r.kind};
            default: return {0, 0, r.kind};
        }
    }

    void addSlot(const I::Ref& r) {
        if (cur_.size() < kMaxOperands) cur_.push_back(slotOf(r));
    }

    // The Python line that called into the library (the same for every operation of an approximation).
    std::uint32_t site() {
        PyFrameObject* frame = PyEval_GetFrame();
        if (frame == nullptr) return 0;
#if PY_VERSION_HEX < 0x030B0000
        PyObject* code = reinterpret_cast<PyObject*>(frame->f_code);
        const int lasti = frame->f_lasti;
#else
        PyCodeObject* owned = PyFrame_GetCode(frame);
        PyObject* code = reinterpret_cast<PyObject*>(owned);
        const int lasti = PyFrame_GetLasti(frame);
        Py_DECREF(owned);  // the frame keeps it alive; the table takes its own reference below
#endif
        if (code == lastCode_ && lasti == lastLasti_) return lastSite_;
        const std::uint64_t key = (reinterpret_cast<std::uintptr_t>(code) << 20) ^ static_cast<std::uint32_t>(lasti);
        std::uint32_t id;
        const auto it = tables_->siteIndex.find(key);
        if (it != tables_->siteIndex.end() && tables_->sites[it->second].code == code &&
            tables_->sites[it->second].lasti == lasti) {
            id = it->second;
        } else {
            id = static_cast<std::uint32_t>(tables_->sites.size());
            Py_INCREF(code);
            tables_->sites.push_back({code, lasti});
            tables_->siteIndex[key] = id;
        }
        lastCode_ = code;
        lastLasti_ = lasti;
        lastSite_ = id;
        return id;
    }

    bool open_ = false;
    bool quiet_ = false;  // a call only the failure of which counts (begin)
    bool checked_ = false;
    InsightChecks::Operands before_;
    const void* evaluator_ = nullptr;
    const void* presetEvaluator_ = nullptr;  // the evaluator preset_ is of
    std::uint32_t preset_ = kNone;
    std::string presetName_;
    std::uint32_t op_ = 0;
    std::uint32_t site_ = 0;
    std::uint8_t operandCount_ = 0;
    std::vector<Slot> cur_;
    std::vector<KeyUse> keys_;
    std::vector<Frame> frames_{{0, kNone, 0, {}, {}, nullptr, {}}};
    std::vector<Held> objects_;  // the ciphertext operands of the open outermost call
    std::vector<Write> writes_;
    std::unordered_map<const void*, std::uint32_t> written_;  // a ciphertext's last write
    std::uint64_t failureCount_ = 0;
    const char* lastName_ = nullptr;
    const char* lastForm_ = nullptr;
    std::uint32_t lastOp_ = 0;
    PyObject* lastCode_ = nullptr;
    int lastLasti_ = -1;
    std::uint32_t lastSite_ = 0;
};

thread_local Hub* threadHub = nullptr;

Hub* acquireHub() {
    if (threadHub == nullptr) {
        threadHub = new Hub();
        I::setObserver(threadHub);
    }
    return threadHub;
}

// The hub goes with the last recording and checks span of its thread: the hook is then as if never used.
void releaseHub() {
    if (threadHub != nullptr && threadHub->recordings.empty() && threadHub->checks.empty()) {
        I::setObserver(nullptr);
        delete threadHub;
        threadHub = nullptr;
    }
}

void startChecks(const std::shared_ptr<Checks>& c) {
    if (c->done_ || c->active_) throw std::runtime_error("a checks() span runs once");
    c->thread_ = acquireHub();
    c->active_ = true;
    threadHub->checks.push_back(c);
}

void stopChecks(const std::shared_ptr<Checks>& c) {
    if (!c->active_) return;
    if (c->thread_ != threadHub) throw std::runtime_error("checks() ends on the thread that started it");
    std::vector<std::shared_ptr<Checks>>& list = threadHub->checks;
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
    c->active_ = false;
    c->done_ = true;
    c->thread_ = nullptr;
    releaseHub();
}

void start(const std::shared_ptr<Recording>& r) {
    if (r->done_ || r->active_) throw std::runtime_error("a recording runs once");
    if (r->precision_ && !InsightNoise::active())
        throw std::invalid_argument(
            "record(precision=True) needs an error model: start it inside insight.noisy(model)");
    if (r->precision_) InsightNoise::trackPrecision(true);
    static const bool translatorInstalled = [] {
        py::register_exception_translator(noteException);
        return true;
    }();
    (void)translatorInstalled;
    acquireHub();
    r->tables_ = threadHub->tables_;
    r->thread_ = threadHub;
    r->active_ = true;
    threadHub->recordings.push_back(r);
}

void stop(const std::shared_ptr<Recording>& r) {
    if (!r->active_) return;
    if (r->thread_ != threadHub) throw std::runtime_error("a recording stops on the thread that started it");
    std::vector<std::shared_ptr<Recording>>& list = threadHub->recordings;
    list.erase(std::remove(list.begin(), list.end(), r), list.end());
    r->marks_.clear();
    r->commit();
    r->foldFailures(textsPending(r.get()));
    if (r->precision_) InsightNoise::trackPrecision(false);
    r->active_ = false;
    r->done_ = true;
    r->thread_ = nullptr;
    releaseHub();
}

const char* kindName(I::Kind k) {
    switch (k) {
        case I::Kind::Ciphertext: return "ciphertext";
        case I::Kind::Iphertext: return "iphertext";
        case I::Kind::Plaintext: return "plaintext";
        case I::Kind::Message: return "message";
        case I::Kind::Constant: return "constant";
        case I::Kind::Integer: return "integer";
        default: return "none";
    }
}

py::object slotTuple(const Slot& s) {
    if (s.kind == I::Kind::Ciphertext || s.kind == I::Kind::Iphertext)
        return py::make_tuple(kindName(s.kind), s.level, s.rescaleCounter);
    if (s.kind == I::Kind::Plaintext || s.kind == I::Kind::Integer) return py::make_tuple(kindName(s.kind), s.level);
    return py::make_tuple(kindName(s.kind));
}

py::object keyTuple(const KeyUse& k) {
    switch (k.kind) {
        case I::KeyKind::Encryption: return py::make_tuple("enc", py::none(), k.held);
        case I::KeyKind::Multiplication: return py::make_tuple("mult", py::none(), k.held);
        case I::KeyKind::Conjugation: return py::make_tuple("conj", py::none(), k.held);
        default: return py::make_tuple("left", k.index, k.held);
    }
}

py::object formOf(const OpInfo& info) { return info.form == nullptr ? py::object(py::none()) : py::str(info.form); }

py::object bitsObject(float bits) { return std::isnan(bits) ? py::object(py::none()) : py::object(py::float_(bits)); }

// An event's bits: NaN when its operands' exact values were dropped (unknown), None when not tracked.
py::object lostBits(const Event& e, float bits) { return e.lost != 0 ? py::object(py::float_(NAN)) : bitsObject(bits); }

py::list events(const Recording& r) {
    py::list out;
    if (!r.tables_) return out;
    const Tables& t = *r.tables_;
    std::map<std::uint32_t, py::tuple> scopes;
    std::map<std::uint32_t, std::pair<py::object, py::object>> sites;
    for (std::size_t i = 0; i < r.committed_; ++i) {
        const Event& e = r.events_[i];
        auto sc = scopes.find(e.scope);
        if (sc == scopes.end()) sc = scopes.emplace(e.scope, t.scopeTuple(e.scope)).first;
        auto si = sites.find(e.site);
        if (si == sites.end()) si = sites.emplace(e.site, t.siteOf(e.site)).first;
        py::tuple operands(e.operands), results(e.results);
        for (std::uint8_t k = 0; k < e.operands; ++k) operands[k] = slotTuple(r.slots_[e.slots + k]);
        for (std::uint8_t k = 0; k < e.results; ++k) results[k] = slotTuple(r.slots_[e.slots + e.operands + k]);
        const std::vector<KeyUse>& keys = t.keyLists[e.keys];
        py::tuple keyTuples(keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) keyTuples[k] = keyTuple(keys[k]);
        const OpInfo& info = t.ops[e.op];
        out.append(py::make_tuple(info.name, formOf(info), sc->second, si->second.first, si->second.second, operands,
                                  results, keyTuples,
                                  e.failure == kNone ? py::object(py::none()) : py::object(py::int_(e.failure)),
                                  lostBits(e, e.bits), lostBits(e, e.meanBits)));
    }
    return out;
}

py::list rows(const Recording& r) {
    py::list out;
    if (!r.tables_) return out;
    const Tables& t = *r.tables_;
    for (const auto& [key, row] : r.rows_) {
        const std::uint32_t op = static_cast<std::uint32_t>(key & 0xFFF);
        const std::uint32_t site = static_cast<std::uint32_t>((key >> 12) & 0xFFFFFFF);
        const std::uint32_t scope = static_cast<std::uint32_t>(key >> 40);
        const auto [file, line] = t.siteOf(site);
        out.append(py::make_tuple(
            t.scopeTuple(scope), file, line, t.ops[op].name, formOf(t.ops[op]), row.calls, row.keySwitches,
            row.failures, row.minLevel == kNoLevel ? py::object(py::none()) : py::object(py::int_(row.minLevel)),
            row.lost ? py::object(py::float_(NAN)) : bitsObject(row.minBits)));
    }
    return out;
}

// The call that lost the most bits, or None.
py::object loss(const Recording& r) {
    if (!r.tables_ || r.loss_.op == kNone) return py::none();
    const Tables& t = *r.tables_;
    const auto [file, line] = t.siteOf(r.loss_.site);
    return py::make_tuple(t.ops[r.loss_.op].name, t.scopeTuple(r.loss_.scope), file, line, r.loss_.bits,
                          bitsObject(r.loss_.from), bitsObject(r.loss_.to));
}

// Each output: operation, file, line, (min, mean, median, max), slots, and the worst step on the way or None.
py::list outputs(const Recording& r) {
    py::list out;
    if (!r.tables_) return out;
    const Tables& t = *r.tables_;
    for (const OutputRecord& o : r.outputs_) {
        const auto [file, line] = t.siteOf(o.site);
        py::object worst = py::none();
        if (o.worst.bits > 0.0f) {
            const auto [wfile, wline] = t.siteOf(o.worst.site);
            const py::object op =
                o.worst.op == kNone ? py::object(py::none()) : py::object(py::str(t.ops[o.worst.op].name));
            worst = py::make_tuple(op, t.scopeTuple(o.worst.scope), wfile, wline, o.worst.bits,
                                   bitsObject(o.worst.from), bitsObject(o.worst.to));
        }
        out.append(py::make_tuple(t.names[o.name], file, line, py::make_tuple(o.min, o.mean, o.median, o.max), o.slots,
                                  worst));
    }
    return out;
}

// The precision of what approximations wrote: per scope, and per line of the program that called one.
py::tuple writtenPrecision(const Recording& r) {
    py::list scopes, lines;
    if (r.tables_) {
        const Tables& t = *r.tables_;
        for (const auto& [scope, bits] : r.scopeBits_) scopes.append(py::make_tuple(t.scopeTuple(scope), bits));
        for (const auto& [site, bits] : r.lineBits_) {
            const auto [file, line] = t.siteOf(site);
            lines.append(py::make_tuple(file, line, bits));
        }
    }
    return py::make_tuple(scopes, lines);
}

// Per reason values' exact ones were dropped: (reason, calls and outputs that met it, the first one's
// operation, file and line).
py::list precisionLost(const Recording& r) {
    static const char* const kReasons[5] = {"", "recycled", "budget", "forgotten", "unreplayed"};
    py::list out;
    if (!r.tables_) return out;
    const Tables& t = *r.tables_;
    for (int why = 1; why < 5; ++why) {
        const LostRecord& l = r.lost_[why];
        if (l.count == 0) continue;
        const auto [file, line] = t.siteOf(l.site);
        out.append(py::make_tuple(kReasons[why], l.count, t.names[l.name], file, line));
    }
    return out;
}

py::list bootstraps(const Recording& r) {
    py::list out;
    if (!r.tables_) return out;
    const Tables& t = *r.tables_;
    for (const BootstrapRecord& b : r.bootstraps_) {
        const auto [file, line] = t.siteOf(b.site);
        out.append(py::make_tuple(t.ops[b.op].name, formOf(t.ops[b.op]), b.input, b.output, t.scopeTuple(b.scope), file,
                                  line, b.count));
    }
    return out;
}

py::list failures(Recording& r) {
    r.foldFailures(textsPending(&r));
    py::list out;
    if (!r.tables_) return out;
    const Tables& t = *r.tables_;
    for (const Failure& f : r.failures_) {
        const auto [file, line] = t.siteOf(f.site);
        const py::object op = f.op == kNone ? py::object(py::none()) : py::object(py::str(t.ops[f.op].name));
        const py::object name = f.op == kNone ? py::object(py::str(t.names[f.name])) : py::object(py::none());
        py::tuple histories(f.histories.size());
        for (std::size_t i = 0; i < f.histories.size(); ++i) {
            py::tuple chain(f.histories[i].size());
            for (std::size_t k = 0; k < chain.size(); ++k) {
                const Step& step = f.histories[i][k];
                const auto [stepFile, stepLine] = t.siteOf(step.site);
                chain[k] = py::make_tuple(step.level, stepFile, stepLine,
                                          step.name == nullptr ? py::object(py::none()) : py::str(step.name));
            }
            histories[i] = chain;
        }
        out.append(py::make_tuple(op, name, t.scopeTuple(f.scope), file, line, f.kind, f.text,
                                  f.event == kNone ? py::object(py::none()) : py::object(py::int_(f.event)),
                                  py::tuple(py::cast(f.levels)), f.count, histories,
                                  f.called.context ? py::cast(f.called.context) : py::object(py::none()),
                                  py::tuple(py::cast(f.called.parameters)), f.called.logSlots));
    }
    return out;
}

py::dict keys(const Recording& r) {
    std::set<std::uint64_t> left, boot;
    bool mult = r.relinearized_, conj = false, enc = r.encryptionKey_;
    if (r.tables_) {
        const Tables& t = *r.tables_;
        const auto collect = [&](const std::set<std::uint32_t>& lists, std::set<std::uint64_t>* rotations) {
            for (std::uint32_t id : lists)
                for (const KeyUse& k : t.keyLists[id]) {
                    if (!k.held) continue;
                    switch (k.kind) {
                        case I::KeyKind::Encryption: enc = true; break;
                        case I::KeyKind::Multiplication: mult = true; break;
                        case I::KeyKind::Conjugation: conj = true; break;
                        case I::KeyKind::Rotation:
                            left.insert(k.index);
                            if (rotations != nullptr) rotations->insert(k.index);
                            break;
                    }
                }
        };
        collect(r.keyLists_, nullptr);
        collect(r.bootstrapKeyLists_, &boot);
    }
    py::dict d;
    d["enc"] = enc;
    d["mult"] = mult;
    d["conj"] = conj;
    d["left_rotations"] = py::cast(std::vector<std::uint64_t>(left.begin(), left.end()));
    d["bootstrap_rotations"] = py::cast(std::vector<std::uint64_t>(boot.begin(), boot.end()));
    // One preset seen: the keys are for it; none or several: for no preset in particular.
    const bool onePreset = r.presets_ != 0 && (r.presets_ & (r.presets_ - 1)) == 0;
    d["preset"] = onePreset ? py::object(py::str(r.presetName_)) : py::object(py::none());
    return d;
}

py::module_ makeModule() {
    static PyModuleDef def{};
    py::module_ m = py::module_::create_extension_module("qeltasim.insight._native", nullptr, &def);
    py::class_<Recording, std::shared_ptr<Recording>>(m, "Recording")
        .def(py::init([](py::object evaluator, bool keepEvents, bool precision) {
                 const void* id = nullptr;
                 if (!evaluator.is_none()) id = &evaluator.cast<const Qelta::HomEvaluator&>().getEncoder();
                 return std::make_shared<Recording>(id, keepEvents, precision);
             }),
             py::arg("evaluator"), py::arg("keep_events"), py::arg("precision") = false)
        .def("start", &start)
        .def("stop", &stop)
        .def_property_readonly("active", [](const Recording& r) { return r.active_; })
        .def_property_readonly("event_count", &Recording::eventCount)
        .def_property_readonly("keep_events", [](const Recording& r) { return r.keepEvents_; })
        .def("events", &events)
        .def("rows", &rows)
        .def("bootstraps", &bootstraps)
        .def("failures", &failures)
        .def("keys", &keys)
        .def("loss", &loss)
        .def("outputs", &outputs)
        .def("entries", [](const Recording& r) { return r.entries_; })
        .def("written_precision", &writtenPrecision)
        .def("precision_lost", &precisionLost)
        .def_property_readonly("precision", [](const Recording& r) { return r.precision_; });
    py::class_<Checks, std::shared_ptr<Checks>>(m, "Checks")
        .def(py::init([](bool strict, double maxAbs, py::object warning, py::object error) {
                 return std::make_shared<Checks>(strict, maxAbs, std::move(warning), std::move(error));
             }),
             py::arg("strict"), py::arg("max_abs"), py::arg("warning"), py::arg("error"))
        .def("start", &startChecks)
        .def("stop", &stopChecks)
        .def_property_readonly("active", [](const Checks& c) { return c.active_; });
    InsightNoise::addToModule(m);
    InsightFiles::addToModule(m);
    m.def("keygen_preset",
          [](const Qelta::KeyGenerator& k) { return k.getKeyPack().getImpl()->getContext()->getParameterName(); });
    refusePickling(m);
    refuseBareInstances(m, true);  // the casters here do not refuse an unbuilt instance
    m.def(
        "isolated",
        [](py::function f) {
            // Runs f with none of this thread's recordings, checks or error model: the level planner's own runs
            // neither show in the program's record nor draw from its model.
            Hub* saved = threadHub;
            threadHub = nullptr;
            std::vector<PendingFailure> pending;
            pending.swap(pendingFailures);
            I::Observer* reader = I::setObserver(nullptr);
            I::Observer* writer = I::setWriter(nullptr);
            const auto restore = [&] {
                I::setWriter(writer);
                I::setObserver(reader);
                threadHub = saved;
                pendingFailures.swap(pending);
            };
            try {
                py::object out = f();
                restore();
                return out;
            } catch (...) {
                restore();
                throw;
            }
        },
        py::arg("f"));
    m.def("evaluator_id",
          [](const Qelta::HomEvaluator& e) { return reinterpret_cast<std::uintptr_t>(&e.getEncoder()); });
    return m;
}

}  // namespace

}  // namespace QeltaPy::InsightRecorder

// The recorder's module, made once; a new reference each call (ctypes takes it over).
extern "C" __attribute__((visibility("default"))) PyObject* qelta_insight_native() {
    static PyObject* module = nullptr;
    try {
        if (module == nullptr) module = QeltaPy::InsightRecorder::makeModule().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
#if defined(__GLIBCXX__)  // glibc's thread cancellation unwinds as this type under libstdc++
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {  // ctypes calls this: nothing else may unwind into it
        PyErr_SetString(PyExc_RuntimeError, "qeltasim: unknown C++ exception while making the insight module");
        return nullptr;
    }
    Py_INCREF(module);
    return module;
}
