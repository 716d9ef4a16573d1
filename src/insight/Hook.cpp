#include "Qelta/Insight.hpp"

#include <algorithm>

#include "Qelta/HomEvaluator.hpp"

namespace Qelta::Insight {

namespace detail {

std::atomic<int> observers{0};

namespace {

// A reader and a writer on one thread: the writer is told first, so that the reader sees what it wrote. A
// reader that refuses a call (a strict check) closes the writer's side of it as failed.
class Pair final : public Observer {
public:
    Observer* writer = nullptr;
    Observer* reader = nullptr;

    void begin(const void* evaluator, const char* name, const char* form, const Ref* operands,
               std::size_t count) override {
        writer->begin(evaluator, name, form, operands, count);
        try {
            reader->begin(evaluator, name, form, operands, count);
        } catch (...) {
            writer->end(nullptr, 0, true);
            throw;
        }
    }
    void end(const Ref* results, std::size_t count, bool failed) override {
        try {
            writer->end(results, count, failed);
        } catch (...) {
            reader->end(results, count, true);
            throw;
        }
        reader->end(results, count, failed);
    }
    void key(KeyKind kind, std::uint64_t index, bool held) override {
        writer->key(kind, index, held);
        reader->key(kind, index, held);
    }
    void enter(const char* name, const Ref* inputs, std::size_t inputCount, const double* parameters,
               std::size_t parameterCount) override {
        writer->enter(name, inputs, inputCount, parameters, parameterCount);
        try {
            reader->enter(name, inputs, inputCount, parameters, parameterCount);
        } catch (...) {
            writer->leave(nullptr, 0, true);
            throw;
        }
    }
    void leave(const Ref* outputs, std::size_t outputCount, bool failed) override {
        writer->leave(outputs, outputCount, failed);
        reader->leave(outputs, outputCount, failed);
    }
    void tiles(TileStep step) override {
        writer->tiles(step);
        reader->tiles(step);
    }
    void made(Made what, const Ref& object, bool fromMessage) override {
        writer->made(what, object, fromMessage);
        reader->made(what, object, fromMessage);
    }
    void taken(Taken what, const Ref& source, const Ref& result) override {
        writer->taken(what, source, result);
        reader->taken(what, source, result);
    }
    bool wholeRuns() const override { return writer->wholeRuns() || reader->wholeRuns(); }
    bool readsRunValues() const override { return writer->readsRunValues() || reader->readsRunValues(); }
};

// The observer of this thread (its reader, its writer, or both), and how deep in evaluator operations the
// thread is: only the outermost one is a call of its own.
thread_local Observer* current = nullptr;
thread_local Observer* reader = nullptr;
thread_local Observer* writer = nullptr;
thread_local Pair pair;
thread_local int depth = 0;
thread_local const HomEvaluator* evaluator = nullptr;
thread_local const Ref* results = nullptr;
thread_local std::size_t resultCount = 0;
// Inside the later tiles of a tiled run nothing is reported: the first tile's calls stand for them.
thread_local int muted = 0;

void install() {
    Observer* next = nullptr;
    if (reader != nullptr && writer != nullptr) {
        pair.writer = writer;
        pair.reader = reader;
        next = &pair;
    } else {
        next = reader != nullptr ? reader : writer;
    }
    if (current == nullptr && next != nullptr) observers.fetch_add(1, std::memory_order_relaxed);
    if (current != nullptr && next == nullptr) observers.fetch_sub(1, std::memory_order_relaxed);
    current = next;
}

}  // namespace

Observer* threadObserver() { return muted == 0 ? current : nullptr; }

void reportKey(KeyKind kind, std::uint64_t index, bool held) {
    if (current != nullptr && muted == 0) current->key(kind, index, held);
}

void reportMade(Made what, const Ref& object, bool fromMessage) {
    if (current != nullptr && muted == 0) current->made(what, object, fromMessage);
}

void reportTaken(Taken what, const Ref& source, const Ref& result) {
    if (current != nullptr && muted == 0) current->taken(what, source, result);
}

bool observerWantsWholeRuns() { return current != nullptr && current->wholeRuns(); }

bool observerReadsRunValues() { return current != nullptr && current->readsRunValues(); }

}  // namespace detail

Observer* setObserver(Observer* observer) {
    Observer* previous = detail::reader;
    detail::reader = observer;
    detail::install();
    return previous;
}

Observer* setWriter(Observer* observer) {
    Observer* previous = detail::writer;
    detail::writer = observer;
    detail::install();
    return previous;
}

const HomEvaluator* callEvaluator() { return detail::evaluator; }

const Ref* callResults(std::size_t& count) {
    count = detail::resultCount;
    return detail::results;
}

// As a muted tile: the thread's observer stops counting as listening meanwhile.
Muted::Muted() {
    if (detail::muted++ == 0 && detail::current != nullptr) detail::observers.fetch_sub(1, std::memory_order_relaxed);
}

Muted::~Muted() {
    if (--detail::muted == 0 && detail::current != nullptr) detail::observers.fetch_add(1, std::memory_order_relaxed);
}

void Call::open(const HomEvaluator& eval, const char* name, const char* form, std::initializer_list<Ref> operands,
                std::initializer_list<Ref> results) {
    Observer* observer = detail::current;
    if (observer == nullptr || detail::muted != 0) return;
    if (detail::depth++ > 0) {
        state_ = State::Nested;
        return;
    }
    state_ = State::Recording;
    detail::evaluator = &eval;
    uncaught_ = std::uncaught_exceptions();
    resultCount_ = static_cast<std::uint8_t>(std::min<std::size_t>(results.size(), 2));
    std::copy(results.begin(), results.begin() + resultCount_, results_);
    // The encoder is made once per evaluator and shared by its copies: it identifies them.
    detail::results = results_;
    detail::resultCount = resultCount_;
    try {
        observer->begin(&eval.getEncoder(), name, form, operands.begin(), operands.size());
        detail::results = nullptr;
        detail::resultCount = 0;
    } catch (...) {
        detail::results = nullptr;
        detail::resultCount = 0;
        --detail::depth;  // refused: this call never opened
        state_ = State::Off;
        throw;
    }
}

void Call::close() {
    --detail::depth;
    if (state_ != State::Recording) return;
    // The observer may have gone meanwhile only if the operation itself removed it, which none does.
    if (detail::current != nullptr)
        detail::current->end(results_, resultCount_, std::uncaught_exceptions() > uncaught_);
}

void Scope::open(const char* name, std::initializer_list<Ref> inputs, std::initializer_list<Ref> outputs,
                 std::initializer_list<double> parameters) {
    Observer* observer = detail::threadObserver();
    if (observer == nullptr) return;
    uncaught_ = std::uncaught_exceptions();
    outputCount_ = static_cast<std::uint8_t>(std::min<std::size_t>(outputs.size(), 2));
    std::copy(outputs.begin(), outputs.begin() + outputCount_, outputs_);
    // An observer that refuses the inputs throws here: the scope was never opened, so it is not left either.
    observer->enter(name, inputs.begin(), inputs.size(), parameters.begin(), parameters.size());
    observer_ = observer;
}

void TiledCalls::open() {
    observer_ = detail::threadObserver();
    if (observer_ != nullptr) observer_->tiles(TileStep::Begin);
}

// While muted, this thread's observer does not count as listening: the hooks of the later tiles then cost
// what they cost with no observer anywhere, the flag test alone (unless another thread observes).
void TiledCalls::setMuted(bool on) {
    if (on) {
        ++detail::muted;
        detail::observers.fetch_sub(1, std::memory_order_relaxed);
        observer_->tiles(TileStep::Mute);
    } else {
        --detail::muted;
        detail::observers.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace Qelta::Insight
