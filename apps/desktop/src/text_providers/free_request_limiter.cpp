/*
 * A sliding-window limiter: acquire drops expired grants, records a new one if a slot is free, and
 * otherwise sleeps and tries again.
 */
#include "text_providers/free_request_limiter.h"

namespace vestral::text_providers {

FreeRequestLimiter::FreeRequestLimiter(std::size_t limit, std::chrono::nanoseconds window)
    : window_(window), grants_(limit) {}

Outcome<void> FreeRequestLimiter::acquire(ProviderClock& clock, const CancelSignal& signal) {
    for (;;) {
        const Instant now = clock.now();
        std::chrono::nanoseconds wait{0};
        {
            std::lock_guard lock(mutex_);
            // A grant exactly one window old has left it.
            while (count_ > 0 && now - grants_[first_] >= window_) {
                first_ = (first_ + 1) % grants_.size();
                --count_;
            }
            if (count_ < grants_.size()) {
                grants_[(first_ + count_) % grants_.size()] = now;
                ++count_;
                return {};
            }
            // With a 1050 ms window and an oldest grant 300 ms old, the wait is 750 ms.
            wait = std::max(grants_[first_] + window_ - now, std::chrono::nanoseconds(0));
        }
        // Sleeps with the mutex released; another caller may take the freed slot first, hence the
        // loop.
        if (!clock.sleep(wait, signal)) return std::unexpected(cancelled_error());
    }
}

}  // namespace vestral::text_providers
