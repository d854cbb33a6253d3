/*
 * Decides after each refused reservation whether to sleep and try again, doubling the pause up to
 * its cap.
 */
#include "memory_admission/exclusive_hold_wait.h"

#include <algorithm>
#include <thread>

namespace vestral::memory_admission {

const WaitClock& WaitClock::system() {
    static const WaitClock clock{[] { return std::chrono::steady_clock::now(); },
                                 [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
    return clock;
}

bool ExclusiveHoldWait::retry_after(const ExecutionMemoryError& refusal) {
    // The deadline is tested before the sleep, so the last pause can end after it.
    if (refusal.kind != ExecutionMemoryErrorKind::DomainHeldExclusively || clock_.now() >= deadline_) return false;
    clock_.sleep(pause_);
    pause_ = std::min(pause_ * 2, kLongestPause);
    return true;
}

}  // namespace vestral::memory_admission
