#pragma once
// Paces the free translation endpoints: at most `limit` grants inside any sliding window.
// Callers beyond it wait, cancellably, until the oldest grant leaves the window.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "text_providers/cancel_signal.h"
#include "text_providers/text_provider_error.h"

namespace vestral::text_providers {

class FreeRequestLimiter {
public:
    FreeRequestLimiter(std::size_t limit, std::chrono::nanoseconds window);

    Outcome<void> acquire(ProviderClock& clock, const CancelSignal& signal);

    std::size_t limit() const { return grants_.size(); }
    std::chrono::nanoseconds window() const { return window_; }

private:
    using Instant = std::chrono::steady_clock::time_point;
    std::chrono::nanoseconds window_;
    std::mutex mutex_;
    // A ring of `limit` slots holding the grants still inside the window, oldest at `first_`.
    std::vector<Instant> grants_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

inline constexpr std::size_t kGoogleFreeLimit = 10;
inline constexpr std::chrono::milliseconds kGoogleFreeWindow{1050};
inline constexpr std::size_t kMicrosoftFreeLimit = 7;
inline constexpr std::chrono::milliseconds kMicrosoftFreeWindow{1250};

}  // namespace vestral::text_providers
