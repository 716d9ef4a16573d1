#pragma once

// The one hook through which the library reports what it does to an observer (the recorder of
// qeltasim.insight): every public evaluator operation opens a Call, every approximation a Scope, a tiled run
// a TiledCalls, the key pack reports each key an operation fetches, and the encryptor and the encoder report
// what they make, and the decryptor and the decoder what they hand back. Nothing is reported unless an observer is installed on the calling thread; until then each
// of these costs one relaxed load of a global flag and a branch, and changes nothing the library computes.
//
// A thread has at most two observers: a reader (the recorder) and a writer (an error model), which may write
// the values of the results it is shown, at the end of a call and when an object is made. The writer is
// told everything first, so that the reader sees the values the writer left.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <vector>

#include "Qelta/Message.hpp"

namespace Qelta {
class Ciphertext;
class Iphertext;
class Plaintext;
class HomEvaluator;
}  // namespace Qelta

namespace Qelta::Insight {

/// What an operand or result is. Only ciphertexts and iphertexts carry a level and a rescale counter.
enum class Kind : std::uint8_t {
    None,
    Ciphertext,
    Iphertext,
    Plaintext,
    Message,
    Constant,
    Integer,
    Ciphertexts,
    CiphertextPointers
};

/// An operand or result by reference: the observer reads what it needs while the operation is open (operands
/// at its start, results at its end). Making one reads nothing.
struct Ref {
    Ref() = default;
    Ref(const Ciphertext& c) : kind(Kind::Ciphertext), object(&c) {}
    Ref(const Iphertext& c) : kind(Kind::Iphertext), object(&c) {}
    Ref(const Plaintext& p) : kind(Kind::Plaintext), object(&p) {}
    Ref(const Message& m) : kind(Kind::Message), object(&m) {}
    Ref(const Complex& z) : kind(Kind::Constant), object(&z) {}
    Ref(const std::vector<Ciphertext>& list) : kind(Kind::Ciphertexts), object(&list) {}
    /// A list of ciphertexts held by pointer.
    static Ref pointers(const std::vector<const Ciphertext*>& list) {
        Ref r;
        r.kind = Kind::CiphertextPointers;
        r.object = &list;
        return r;
    }
    /// An integer argument: a rotation index, a count, a target level.
    static Ref integer(std::uint64_t v) {
        Ref r;
        r.kind = Kind::Integer;
        r.value = v;
        return r;
    }

    Kind kind = Kind::None;
    const void* object = nullptr;
    std::uint64_t value = 0;
};

enum class KeyKind : std::uint8_t { Encryption, Multiplication, Conjugation, Rotation };

/// Where a tiled run stands (TiledCalls).
enum class TileStep : std::uint8_t { Begin, Mute, Commit, Discard };

/// What the encryptor or the encoder made (Made): a plaintext encoded from a message, a ciphertext encrypted
/// with a public key or a secret key, from a message (then also encoded) or from a plaintext.
enum class Made : std::uint8_t { Encoding, PublicEncryption, SecretEncryption };

/// What the decryptor or the decoder handed back (Taken): a ciphertext decrypted into a message or a plaintext,
/// a plaintext decoded into a message.
enum class Taken : std::uint8_t { Decryption, Decoding };

/// The observer's side of the hook. Calls arrive on the thread the observer was installed on, in order;
/// an operation called by another operation (mult's rescale, the steps of a composed rotation) is not a
/// call of its own, and what it fetches belongs to the outer call.
class Observer {
public:
    virtual ~Observer() = default;
    /// An operation begins. `evaluator` identifies the evaluator and its copies; `name` is the operation's
    /// Python name and `form` a variant (bootstrapping's form) or nullptr. Both are string literals. It may
    /// throw to refuse the call; end() may throw only when the call did not fail.
    virtual void begin(const void* evaluator, const char* name, const char* form, const Ref* operands,
                       std::size_t count) = 0;
    /// The operation ends, normally or by an exception (`failed`); results are meaningful only when not failed.
    /// A writer may change the values of the results then (the objects are the caller's, not const).
    virtual void end(const Ref* results, std::size_t count, bool failed) = 0;
    /// A key fetched from a key pack (left index for rotations) and whether the pack holds it afterwards.
    virtual void key(KeyKind kind, std::uint64_t index, bool held) = 0;
    /// An approximation begins (`name`: its Python name, a string literal), with its inputs and the
    /// parameters its domain depends on; it may throw to refuse them before anything is computed.
    virtual void enter(const char* name, const Ref* inputs, std::size_t inputCount, const double* parameters,
                       std::size_t parameterCount) = 0;
    /// It ends, with its outputs (meaningful only when not failed).
    virtual void leave(const Ref* outputs, std::size_t outputCount, bool failed) = 0;
    virtual void tiles(TileStep step) = 0;
    /// The encryptor or the encoder made `object` (a Plaintext or a Ciphertext), outside any call; `fromMessage`
    /// when it encoded a message on the way. A writer may change its values.
    virtual void made(Made what, const Ref& object, bool fromMessage) { (void)what, (void)object, (void)fromMessage; }
    /// The decryptor or the decoder read `source` into `result` (a Message or a Plaintext), outside any call:
    /// what the program takes out. A writer may change the values of a Message result (a decoder's own noise);
    /// nobody changes the source.
    virtual void taken(Taken what, const Ref& source, const Ref& result) { (void)what, (void)source, (void)result; }
    /// True to have every operation run on the whole objects: a tiled run (src/math/Tiles.hpp) then runs
    /// untiled, which gives the same values bit for bit, so that every call reaches the observer.
    virtual bool wholeRuns() const { return false; }
    /// Asked as a tiled run begins: true when the observer may read the values of the operands or results of the
    /// calls the run is about to make. False lets the run make the first tile's calls on a probe of a few values,
    /// which gives the observer the same calls, fields, keys and errors, but not the first tile's values.
    virtual bool readsRunValues() const { return true; }
};

namespace detail {
extern std::atomic<int> observers;  // observers listening, on all threads (a muted one does not count)
Observer* threadObserver();
void reportKey(KeyKind kind, std::uint64_t index, bool held);
void reportMade(Made what, const Ref& object, bool fromMessage);
void reportTaken(Taken what, const Ref& source, const Ref& result);
bool observerWantsWholeRuns();
bool observerReadsRunValues();
}  // namespace detail

/// Installs `observer` as the calling thread's reader (nullptr removes it) and returns the previous one.
Observer* setObserver(Observer* observer);
/// Installs `observer` as the calling thread's writer (nullptr removes it) and returns the previous one.
Observer* setWriter(Observer* observer);
/// The evaluator of the thread's last outermost call: meaningful while that call is open, its end included.
const HomEvaluator* callEvaluator();
/// The results the open outermost call will write (at most two), for an observer's begin to see which
/// operands they overwrite; nothing outside begin.
const Ref* callResults(std::size_t& count);

/// While it lives, nothing on this thread reaches an observer: a writer replaying an operation on its own
/// copies.
class Muted {
public:
    Muted();
    ~Muted();
    Muted(const Muted&) = delete;
    Muted& operator=(const Muted&) = delete;
};

/// True when the calling thread reports to an observer now (not inside a muted tile).
inline bool observing() {
    return detail::observers.load(std::memory_order_relaxed) != 0 && detail::threadObserver() != nullptr;
}

inline void keyFetched(KeyKind kind, std::uint64_t index, bool held) {
    if (detail::observers.load(std::memory_order_relaxed) != 0) detail::reportKey(kind, index, held);
}

/// The encryptor's and the encoder's last line, once `object` holds what they made.
inline void made(Made what, const Ref& object, bool fromMessage) {
    if (detail::observers.load(std::memory_order_relaxed) != 0) detail::reportMade(what, object, fromMessage);
}

/// The decryptor's and the decoder's last line, once `result` holds what they read: as made(), a relaxed load
/// and a branch when nothing observes.
inline void taken(Taken what, const Ref& source, const Ref& result) {
    if (detail::observers.load(std::memory_order_relaxed) != 0) detail::reportTaken(what, source, result);
}

/// True when the calling thread's observer asks tiled runs to run on the whole objects.
inline bool wholeRuns() {
    return detail::observers.load(std::memory_order_relaxed) != 0 && detail::observerWantsWholeRuns();
}

/// True when the calling thread's observer may read the values of a tiled run's calls (Observer::readsRunValues);
/// false when nothing observes.
inline bool readsRunValues() { return observing() && detail::observerReadsRunValues(); }

/// Opened first by every public evaluator operation, for as long as the operation runs.
class Call {
public:
    Call(const HomEvaluator& eval, const char* name, std::initializer_list<Ref> operands,
         std::initializer_list<Ref> results, const char* form = nullptr) {
        if (detail::observers.load(std::memory_order_relaxed) != 0) open(eval, name, form, operands, results);
    }
    // An observer may raise at the end of a call that succeeded (a check in strict mode, a warning turned
    // into an error): the exception then leaves the operation as its own would.
    ~Call() noexcept(false) {
        if (state_ != State::Off) close();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    enum class State : std::uint8_t { Off, Nested, Recording };
    void open(const HomEvaluator& eval, const char* name, const char* form, std::initializer_list<Ref> operands,
              std::initializer_list<Ref> results);
    void close();

    State state_ = State::Off;
    std::uint8_t resultCount_ = 0;
    int uncaught_ = 0;
    Ref results_[2];
};

/// Opened by every approximation and the sort, named by its Python name; the entry points that users call
/// also name their inputs, outputs and the parameters of their domain (a building block only its name).
class Scope {
public:
    explicit Scope(const char* name) {
        if (detail::observers.load(std::memory_order_relaxed) != 0) open(name, {}, {}, {});
    }
    Scope(const char* name, std::initializer_list<Ref> inputs, std::initializer_list<Ref> outputs,
          std::initializer_list<double> parameters = {}) {
        if (detail::observers.load(std::memory_order_relaxed) != 0) open(name, inputs, outputs, parameters);
    }
    ~Scope() noexcept(false) {
        if (observer_ != nullptr) observer_->leave(outputs_, outputCount_, std::uncaught_exceptions() > uncaught_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    void open(const char* name, std::initializer_list<Ref> inputs, std::initializer_list<Ref> outputs,
              std::initializer_list<double> parameters);
    Observer* observer_ = nullptr;
    int uncaught_ = 0;
    std::uint8_t outputCount_ = 0;
    Ref outputs_[2];
};

/// Around a tiled run: the calls of the first tile stand for the run's calls, later tiles are muted, and a
/// run that falls back to the whole objects discards what the tiles reported before it reports its own.
class TiledCalls {
public:
    TiledCalls() {
        if (detail::observers.load(std::memory_order_relaxed) != 0) open();
    }
    ~TiledCalls() {
        if (observer_ != nullptr) finish(TileStep::Commit);
    }
    /// Before every tile after the first: until the run ends, nothing reaches the observer.
    void mute() {
        if (observer_ != nullptr && !muted_) {
            setMuted(true);
            muted_ = true;
        }
    }
    /// The tiles are given up: the whole run follows.
    void discard() {
        if (observer_ != nullptr) finish(TileStep::Discard);
        observer_ = nullptr;
    }
    TiledCalls(const TiledCalls&) = delete;
    TiledCalls& operator=(const TiledCalls&) = delete;

private:
    void open();
    void setMuted(bool on);
    void finish(TileStep step) {
        if (muted_) setMuted(false);
        muted_ = false;
        observer_->tiles(step);
    }
    Observer* observer_ = nullptr;
    bool muted_ = false;
};

}  // namespace Qelta::Insight
