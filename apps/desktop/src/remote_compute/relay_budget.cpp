/*
 * A token bucket counted in bytes: each take first adds what the elapsed time earned, then charges
 * the message or refuses it uncharged.
 */
#include "remote_compute/relay_budget.h"

#include <algorithm>

namespace vestral::remote_compute {

RelayBudget::RelayBudget(RelayRate rate, Clock::time_point start)
    : rate_(rate), available_(static_cast<double>(rate.burst_bytes)), last_(start) {}

bool RelayBudget::take(std::size_t bytes, Clock::time_point now) {
    if (now > last_) {
        const double refill = std::chrono::duration<double>(now - last_).count() * static_cast<double>(rate_.bytes_per_second);
        available_ = std::min(static_cast<double>(rate_.burst_bytes), available_ + refill);
        last_ = now;
    }
    // A 744-byte message costs 744 + 256 = 1000.
    const double cost = static_cast<double>(bytes) + static_cast<double>(kRelayMessageCost);
    if (cost > available_) return false;
    available_ -= cost;
    return true;
}

}  // namespace vestral::remote_compute
