#pragma once
// A CTC family executor's owners checked out by hand, and the check that a fifth checkout of a key
// whose four owners are all out waits for one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pools/checkout_pinned_actor.h"
#include "registry/ctc_family_executor.h"

namespace vestral::registry::fixtures {

// One owner of `key` from the executor's pool, quoted by `quote` (a CtcFamilyQuote or text) and
// built by `build` from that quote.
template <class Executor, class Key, class Quote, class Build>
auto checkout_ctc_owner(const Executor& executor, const Key& key, Quote quote, Build build) {
    return pools::checkout_pinned_actor(
        executor.pool(), key, std::nullopt, [&]() -> std::expected<CtcFamilyQuote, std::string> { return quote(); },
        [&](CtcFamilyQuote quoted) { return build(std::move(quoted)); }, [](execution::PinnedRuntimeActorError e) { return e.to_string(); });
}

// Holds four owners from `checkout`, runs `while_four_are_out`, then `fifth` on a thread of its own,
// and checks that the fifth ends only once one of the four is returned to `pool`.
template <class Checkout>
void expect_a_fifth_waits_for_one_of_four(pools::ExclusiveOwnerPoolCore& pool, Checkout checkout, const std::function<void()>& while_four_are_out,
                                          const std::function<void()>& fifth) {
    std::vector<std::optional<decltype(checkout())>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(checkout());
        ASSERT_TRUE(*held.back()) << held.back()->error();
    }
    while_four_are_out();
    std::atomic<bool> served{false};
    std::thread runner([&] {
        fifth();
        served = true;
    });
    // Until the fifth sleeps in the pool, or is served without waiting.
    while (!served && pool.waiting_checkouts() == 0u) std::this_thread::yield();
    EXPECT_FALSE(served) << "the fifth was served while all four were out";
    held.front().reset();
    runner.join();
    EXPECT_TRUE(served);
}

}  // namespace vestral::registry::fixtures
