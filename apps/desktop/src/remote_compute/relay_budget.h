#pragma once
// How much of the paired server's realtime text the page may be handed: a burst, refilled at a
// steady rate. Each message waits in the page's event queue until it is shown, so a server that
// sends faster than any transcript comes would otherwise grow that queue without end.
#include <chrono>
#include <cstddef>

namespace vestral::remote_compute {

// A message's cost beyond its bytes (its event and the script that shows it), so that a flood
// of tiny messages is bounded too.
inline constexpr std::size_t kRelayMessageCost = 256;

struct RelayRate {
    std::size_t burst_bytes = 4u << 20;  // at least one message at its size limit
    std::size_t bytes_per_second = 1u << 20;
};

class RelayBudget {
public:
    using Clock = std::chrono::steady_clock;
    RelayBudget(RelayRate rate, Clock::time_point start);
    // Whether a message of `bytes` may be handed on at `now`; it is then charged.
    bool take(std::size_t bytes, Clock::time_point now);

private:
    RelayRate rate_;
    double available_;
    Clock::time_point last_;
};

}  // namespace vestral::remote_compute
