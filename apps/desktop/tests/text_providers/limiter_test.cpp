/*
 * Checks the sliding-window limiter on a virtual clock, so waits are read from sleeps() instead of
 * being lived through. The tests bring a limiter to its limit with grants made at one instant and
 * look at what one more caller gets: how long it sleeps, whether it fails, and what it leaves in
 * the window. The Google figures are 10 grants in 1050 ms, the Microsoft ones 7 in 1250 ms.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "text_providers/free_request_limiter.h"
#include "virtual_clock.h"

namespace vestral::text_providers {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClock;

TEST(FreeRequestLimiter, EleventhGoogleRequestWaitsForTheOldestGrantToLeave) {
    VirtualClock clock;
    FreeRequestLimiter google(kGoogleFreeLimit, kGoogleFreeWindow);
    const CancelSignal signal;
    const auto start = clock.now();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(google.acquire(clock, signal));
    EXPECT_TRUE(clock.sleeps().empty());
    clock.advance(300ms);
    ASSERT_TRUE(google.acquire(clock, signal));
    // The ten grants date from 0 and the clock stands at 300 ms, so the wait is 1050 - 300 = 750
    // ms.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{750ms}));
    EXPECT_EQ(clock.now() - start, 1050ms);
}

TEST(FreeRequestLimiter, OfElevenConcurrentCallersOneWaitsTheWholeWindow) {
    VirtualClock clock;
    FreeRequestLimiter google(kGoogleFreeLimit, kGoogleFreeWindow);
    const CancelSignal signal;
    std::vector<std::thread> callers;
    for (int i = 0; i < 11; ++i) callers.emplace_back([&] { EXPECT_TRUE(google.acquire(clock, signal)); });
    for (auto& t : callers) t.join();
    // If two threads could both take the tenth place, this list would be empty.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1050ms}));
}

TEST(FreeRequestLimiter, EighthMicrosoftRequestWaitsItsWindowAndLimitersAreSeparate) {
    VirtualClock clock;
    FreeRequestLimiter google(kGoogleFreeLimit, kGoogleFreeWindow);
    FreeRequestLimiter microsoft(kMicrosoftFreeLimit, kMicrosoftFreeWindow);
    const CancelSignal signal;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(google.acquire(clock, signal));
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(microsoft.acquire(clock, signal));
    EXPECT_TRUE(clock.sleeps().empty());
    ASSERT_TRUE(microsoft.acquire(clock, signal));
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1250ms}));
}

TEST(FreeRequestLimiter, GrantExactlyOneWindowOldHasExpired) {
    VirtualClock clock;
    FreeRequestLimiter google(kGoogleFreeLimit, kGoogleFreeWindow);
    const CancelSignal signal;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(google.acquire(clock, signal));
    clock.advance(1050ms);
    ASSERT_TRUE(google.acquire(clock, signal));
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST(FreeRequestLimiter, CancelledWaitLeavesNoGrant) {
    VirtualClock clock;
    FreeRequestLimiter google(kGoogleFreeLimit, kGoogleFreeWindow);
    const CancelSignal signal;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(google.acquire(clock, signal));
    const CancelSignal cancelled;
    // Cancelling from the sleep hook makes the cancel arrive when the call is already waiting.
    clock.on_sleep = [&] { cancelled.cancel(); };
    EXPECT_EQ(google.acquire(clock, cancelled).error().code, "cancelled");
    clock.on_sleep = nullptr;
    // The window holds the ten first grants only: the next caller waits for them alone.
    ASSERT_TRUE(google.acquire(clock, signal));
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1050ms}));
    // With the grant above these make ten, the full limit, so a grant left behind by the cancelled
    // call would force a second wait here.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(google.acquire(clock, signal));
    EXPECT_EQ(clock.sleeps().size(), 1u);
}

}  // namespace
}  // namespace vestral::text_providers
