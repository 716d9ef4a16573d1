#include "Qelta/Insight.hpp"

#include <algorithm>

#include "Qelta/HomEvaluator.hpp"

namespace Qelta::Insight {

namespace detail {

std::atomic<int> observers{0};

namespace {
// The observer of this thread, and how deep in evaluator operations the thread is: only the outermost one is
// a call of its own.
thread_local Observer* current = nullptr;
thread_local int depth = 0;
// Inside the later tiles of a tiled run nothing is reported: the first tile's calls stand for them.
thread_local int muted = 0;
}  // namespace

Observer* threadObserver() { return muted == 0 ? current : nullptr; }

void reportKey(KeyKind kind, std::uint64_t index, bool held) {
    if (current != nullptr && muted == 0) current->key(kind, index, held);
}

}  // namespace detail

Observer* setObserver(Observer* observer) {
    Observer* previous = detail::current;
    if (previous == nullptr && observer != nullptr) detail::observers.fetch_add(1, std::memory_order_relaxed);
    if (previous != nullptr && observer == nullptr) detail::observers.fetch_sub(1, std::memory_order_relaxed);
    detail::current = observer;
    return previous;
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
    uncaught_ = std::uncaught_exceptions();
    resultCount_ = static_cast<std::uint8_t>(std::min<std::size_t>(results.size(), 2));
    std::copy(results.begin(), results.begin() + resultCount_, results_);
    // The encoder is made once per evaluator and shared by its copies: it identifies them.
    try {
        observer->begin(&eval.getEncoder(), name, form, operands.begin(), operands.size());
    } catch (...) {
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
