#pragma once
// Waiting out another candidate's exclusive hold on a domain: a refusal for an exclusive hold is
// retried after a pause of 1, 2, 4, 8, 16 and then 32 ms until 30 s have passed; every other
// refusal ends the wait at once. The clock and the sleep are injectable for tests.
#include <chrono>
#include <functional>

#include "memory_admission/execution_memory_error.h"

namespace vestral::memory_admission {

struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static const WaitClock& system();
};

class ExclusiveHoldWait {
public:
    static constexpr std::chrono::seconds kDeadline{30};
    static constexpr std::chrono::milliseconds kLongestPause{32};

    explicit ExclusiveHoldWait(const WaitClock& clock) : clock_(clock), deadline_(clock.now() + kDeadline) {}
    // Sleeps and returns true when the refusal is an exclusive hold met before the deadline.
    bool retry_after(const ExecutionMemoryError& refusal);

private:
    const WaitClock& clock_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds pause_{1};
};

}  // namespace vestral::memory_admission
