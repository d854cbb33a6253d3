// The budget of the server's realtime text the page is handed: a burst, a steady refill, and
// a cost for each message beyond its bytes.
#include <gtest/gtest.h>

#include "remote_compute/relay_budget.h"

namespace vestral::remote_compute {
namespace {

TEST(RelayBudget, ABurstRefilledAtItsRateUpToItsSize) {
    const RelayBudget::Clock::time_point start{};
    RelayBudget budget({.burst_bytes = 1000, .bytes_per_second = 100}, start);
    struct Step {
        int at_seconds;
        std::size_t bytes;
        bool taken;
    } steps[] = {
        {0, 1000 - kRelayMessageCost, true},  // the whole burst, with the message's own cost
        {0, 0, false},                        // an empty message still costs
        {2, 0, false},                        // 200 refilled: less than one message's cost
        {3, 300 - kRelayMessageCost, true},   // 300 refilled, all taken
        {100, 1001 - kRelayMessageCost, false},  // the refill stops at the burst
        {100, 1000 - kRelayMessageCost, true},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(budget.take(s.bytes, start + std::chrono::seconds(s.at_seconds)), s.taken) << s.at_seconds << "s, " << s.bytes << " bytes";
    }
}

}  // namespace
}  // namespace vestral::remote_compute
