/*
 * Keeps one process-wide callback that checkInterrupt polls, throwing Interrupted when it returns
 * true; with none installed, polling does nothing.
 */
#include "Qelta/Interrupt.hpp"

#include <atomic>

namespace Qelta {

namespace {
std::atomic<InterruptCheck> installed{nullptr};
}  // namespace

InterruptCheck setInterruptCheck(InterruptCheck check) noexcept { return installed.exchange(check); }

void checkInterrupt() {
    const InterruptCheck check = installed.load(std::memory_order_relaxed);
    if (check != nullptr && check()) throw Interrupted();
}

}  // namespace Qelta
