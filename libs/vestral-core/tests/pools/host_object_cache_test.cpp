/*
 * Drives a keyed cache of shared, immutable host objects through get_or_build, which asks a quote
 * step for a size, reserves room, runs the build step and hands the object to the caller, whether
 * or not the cache keeps it. The tests check eviction order, sharing between threads, removal
 * during a build, and what a failed, throwing or poisoned request leaves behind. Threaded tests
 * fix the order of events with promises: the build signals that it has begun, then waits until the
 * test lets it go on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_memory/host_state_quote.h"
#include "pools/admitted_host_object_cache.h"
#include "test_owner.h"

namespace vestral::pools {
namespace {

struct Blob {
    std::string name;
    std::uint64_t bytes = 0;
};
using Cache = AdmittedHostObjectCache<std::string, Blob>;
using Quote = host_memory::HostStateQuote;
using Keys = std::vector<std::string>;
using Result = std::expected<std::shared_ptr<const Blob>, std::string>;

// Each get_or_build call passes this text through its last callable, so a test can tell a poisoned
// cache from a failed build by comparing the error.
constexpr const char* kUnavailable = "test runtime cache slot unavailable (poisoned lock or a caught build panic); retry";

// Builds blobs named after their key and counts the builds.
struct Builder {
    std::atomic<int> builds{0};
    std::uint64_t bytes = 10;
    std::function<void(const std::string&)> during_build;

    Result get(const std::shared_ptr<Cache>& cache, const std::string& key) {
        // The quote and the finished blob report the same byte figure, so what is reserved before
        // the build matches what the kept blob is counted as.
        return get_or_build(
            cache, key, [&]() -> std::expected<Quote, std::string> { return Quote{"blob:" + key, bytes, bytes}; },
            [&](Quote) -> std::expected<Blob, std::string> {
                ++builds;
                // The hook runs on the building thread after the count has gone up, so a build
                // whose hook throws is still counted.
                if (during_build) during_build(key);
                return Blob{key, bytes};
            },
            [](const Blob& blob) { return blob.bytes; }, [] { return std::string(kUnavailable); });
    }
};

TEST(HostObjectCache, KeepsTheMostRecentlyUsedWithinTheEntryLimit) {
    Builder b;
    auto cache = new_admitted_host_object_cache<std::string, Blob>(3, 1000);
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(b.get(cache, key).has_value());
    ASSERT_TRUE(b.get(cache, "a").has_value());  // a hit moves "a" to the back
    EXPECT_NE(cache->peek_ready("b"), nullptr);  // so does a peek
    // The order runs from next victim to most recent: a, b, c becomes b, c, a after the hit and c,
    // a, b after the peek. That is why "d" pushes out "c".
    EXPECT_EQ(cache->lru_order(), (Keys{"c", "a", "b"}));
    ASSERT_TRUE(b.get(cache, "d").has_value());
    EXPECT_EQ(cache->lru_order(), (Keys{"a", "b", "d"}));
    EXPECT_EQ(cache->resident_count(), 3u);
    EXPECT_EQ(cache->resident_bytes(), 30u);
    EXPECT_EQ(b.builds, 4);
    EXPECT_EQ(cache->peek_ready("c"), nullptr);
}

TEST(HostObjectCache, ObjectsThatDoNotFitAreDeliveredButNotKept) {
    struct Case {
        const char* name;
        std::uint64_t max_entries, budget, bytes;
    };
    // The first case has ample budget but no entry slots; the second has slots, but 101 bytes
    // exceed the budget of 100 by one.
    const Case cases[] = {
        {"max entries 0", 0, 1000, 10},
        {"larger than the budget", 4, 100, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Builder b;
        b.bytes = c.bytes;
        auto cache = new_admitted_host_object_cache<std::string, Blob>(c.max_entries, c.budget);
        auto first = b.get(cache, "a");
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ((*first)->name, "a");
        EXPECT_EQ(cache->resident_count(), 0u);
        ASSERT_TRUE(b.get(cache, "a").has_value());
        // The second request had to build again, which shows that nothing of the first was kept
        // under the key.
        EXPECT_EQ(b.builds, 2);
    }
}

TEST(HostObjectCache, TwoRequestsOfOneKeyShareOneBuild) {
    Builder b;
    auto cache = new_admitted_host_object_cache<std::string, Blob>(4, 1000);
    std::promise<void> building, may_finish;
    // The hook is stored in a std::function, which needs a copyable callable, so the gate is a
    // shared_future rather than a move-only future.
    auto finish = may_finish.get_future().share();
    b.during_build = [&building, finish](const std::string&) {
        // A promise can be set only once, so a second build of the key would throw here as well as
        // raise the count.
        building.set_value();
        finish.wait();
    };
    auto first = std::async(std::launch::async, [&] { return b.get(cache, "a"); });
    building.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return b.get(cache, "a"); });  // waits on the slot
    // The checks below hold whether the second request arrives during the build or after it: it
    // gets the first request's blob either way.
    may_finish.set_value();
    auto one = first.get(), two = second.get();
    ASSERT_TRUE(one.has_value() && two.has_value());
    // Comparing the pointers shows that both callers hold the same object, not two equal blobs.
    EXPECT_EQ(one->get(), two->get());
    EXPECT_EQ(b.builds, 1);
}

TEST(HostObjectCache, ReservationEvictsBeforeTheBuildEvenWhenTheBuildFails) {
    Builder b;
    auto cache = new_admitted_host_object_cache<std::string, Blob>(2, 1000);
    b.get(cache, "a");
    b.get(cache, "b");
    // With a limit of two, "a" and "b" fill the cache. Reserving for "c" evicts "a", the least
    // recently used, and the failed build does not bring it back, so only "b" remains.
    auto failed = get_or_build(
        cache, std::string("c"), []() -> std::expected<Quote, std::string> { return Quote{"blob:c", 10, 10}; },
        [](Quote) -> std::expected<Blob, std::string> { return std::unexpected(std::string("weights unreadable")); },
        [](const Blob& blob) { return blob.bytes; }, [] { return std::string(kUnavailable); });
    EXPECT_EQ(failed, Result(std::unexpected(std::string("weights unreadable"))));
    EXPECT_EQ(cache->lru_order(), Keys{"b"});
    EXPECT_EQ(cache->peek_ready("c"), nullptr);
    // The failed build must not leave a pending entry behind, or this request would wait on it
    // instead of building.
    ASSERT_TRUE(b.get(cache, "c").has_value());
}

TEST(HostObjectCache, AnEntryBeingBuiltIsNeverEvicted) {
    Builder b;
    auto cache = new_admitted_host_object_cache<std::string, Blob>(1, 1000);
    std::promise<void> building, may_finish;
    auto finish = may_finish.get_future().share();
    b.during_build = [&building, finish](const std::string& key) {
        // Both keys go through this hook, but only "slow" may block: "fast" is built on the test's
        // own thread, which is the one that opens the gate later.
        if (key != "slow") return;
        building.set_value();
        finish.wait();
    };
    auto slow = std::async(std::launch::async, [&] { return b.get(cache, "slow"); });
    building.get_future().wait();
    ASSERT_TRUE(b.get(cache, "fast").has_value());  // the pending entry is no victim: "fast" fits beside it
    EXPECT_EQ(cache->lru_order(), Keys{"fast"});
    may_finish.set_value();
    ASSERT_TRUE(slow.get().has_value());
    // Once finished, "slow" counts towards the limit of one and "fast" has become an ordinary
    // victim, so it is the one that goes.
    EXPECT_EQ(cache->lru_order(), Keys{"slow"});
}

TEST(HostObjectCache, TheKeyBeingBuiltIsNoVictimOfItsOwnReservation) {
    // A build of "a" outlives a clear, after which another request builds "a" again and keeps it:
    // the first build's reservation must not evict that entry.
    Builder b;
    auto cache = new_admitted_host_object_cache<std::string, Blob>(1, 1000);
    std::promise<void> quoting, may_quote;
    auto quote_gate = may_quote.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        return get_or_build(
            cache, std::string("a"),
            [&]() -> std::expected<Quote, std::string> {
                // Blocking in the quote step holds this request before its reservation, so the
                // reservation happens only after the other "a" has been kept.
                quoting.set_value();
                quote_gate.wait();
                return Quote{"blob:a", 10, 10};
            },
            [](Quote) -> std::expected<Blob, std::string> { return Blob{"first", 10}; },
            [](const Blob& blob) { return blob.bytes; }, [] { return std::string(kUnavailable); });
    });
    quoting.get_future().wait();
    // The clear must come before the next request. Otherwise that request would wait for the first
    // build, which itself waits for may_quote, set only further down.
    cache->clear_cache();
    ASSERT_TRUE(b.get(cache, "a").has_value());
    may_quote.set_value();
    auto delivered = first.get();
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ((*delivered)->name, "first");
    auto kept = cache->peek_ready("a");
    ASSERT_NE(kept, nullptr);
    // The blob names tell the builds apart: "first" went to its own caller only, while the cache
    // still holds "a" from the second request.
    EXPECT_EQ(kept->name, "a");
}

TEST(HostObjectCache, RemovalDuringABuildStillDeliversWithoutRetaining) {
    const std::function<void(Cache&)> removals[] = {
        [](Cache& cache) { cache.clear_cache(); },
        [](Cache& cache) { cache.remove_entry("a"); },
        [](Cache& cache) { cache.remove_where([](const std::string& key) { return key == "a"; }); },
    };
    for (const auto& remove : removals) {
        Builder b;
        auto cache = new_admitted_host_object_cache<std::string, Blob>(4, 1000);
        // The removal is called from inside the build, on the same thread, so the build must not
        // run under a lock that the removal needs.
        b.during_build = [&](const std::string&) { remove(*cache); };
        auto delivered = b.get(cache, "a");
        ASSERT_TRUE(delivered.has_value());
        EXPECT_EQ((*delivered)->name, "a");
        EXPECT_EQ(cache->resident_count(), 0u);
        b.during_build = nullptr;
        b.get(cache, "a");
        // A count of two proves the first blob was delivered but not retained; one would mean the
        // removed entry had come back.
        EXPECT_EQ(b.builds, 2);
    }
}

TEST(HostObjectCache, AThrownBuildLeavesTheCacheUsable) {
    Builder b;
    auto cache = new_admitted_host_object_cache<std::string, Blob>(4, 1000);
    b.during_build = [](const std::string&) { throw std::runtime_error("loader crashed"); };
    // The exception reaches the caller as thrown rather than as an error result, and the key must
    // be free again for the next request.
    EXPECT_THROW(b.get(cache, "a"), std::runtime_error);
    b.during_build = nullptr;
    auto rebuilt = b.get(cache, "a");
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(cache->resident_count(), 1u);
}

TEST(HostObjectCache, AFamilyCacheSharesWhatItsLoadStepBuilt) {
    FamilyObjectCache<std::string, Blob, std::string> cache(
        4, 1000, [] { return std::string(kUnavailable); }, [](const Blob& blob) { return blob.bytes; });
    int loads = 0;
    // This load step returns a shared pointer instead of a plain Blob, so the cache can hand out
    // the very object it was given, as the pointer comparison below checks.
    auto load = [&](Quote) -> std::expected<std::shared_ptr<const Blob>, std::string> {
        ++loads;
        return std::make_shared<const Blob>(Blob{"loaded", 10});
    };
    auto quote = []() -> std::expected<Quote, std::string> { return Quote{"blob:a", 10, 10}; };
    auto first = cache.get_or_build("a", quote, load);
    auto second = cache.get_or_build("a", quote, load);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(cache.lookup("a"), *first);
    cache.remove("a");
    // A removed key and one never built look the same to lookup: both give an empty optional.
    EXPECT_EQ(cache.lookup("a"), std::nullopt);
    EXPECT_EQ(cache.lookup("never built"), std::nullopt);
}

using testing::TestKey;
using TestKeyCache = std::shared_ptr<AdmittedHostObjectCache<TestKey, Blob>>;

// The key's blob, `during_build` run inside its build.
Result get_blob(const TestKeyCache& cache, const TestKey& key, const std::function<void()>& during_build = {}) {
    return get_or_build(
        cache, key, []() -> std::expected<Quote, std::string> { return Quote{"blob", 10, 10}; },
        [&](Quote) -> std::expected<Blob, std::string> {
            // The default hook is empty, and calling an empty std::function throws, hence the
            // check.
            if (during_build) during_build();
            return Blob{key.content, 10};
        },
        [](const Blob& blob) { return blob.bytes; }, [] { return std::string(kUnavailable); });
}

TEST(HostObjectCache, APoisonedCacheIsUnavailableAndIgnoresRemovals) {
    auto cache = new_admitted_host_object_cache<TestKey, Blob>(4, 1000);
    auto get = [&](const TestKey& key) { return get_blob(cache, key); };
    ASSERT_TRUE(get(TestKey{"a"}).has_value());
    // A key with its third field set makes the request throw and leaves the cache poisoned. After
    // that even "a", built and kept earlier, is refused with the unavailable text.
    EXPECT_THROW(get(TestKey{"x", 0, true}), std::runtime_error);
    EXPECT_EQ(get(TestKey{"a"}), Result(std::unexpected(std::string(kUnavailable))));
    EXPECT_EQ(cache->peek_ready(TestKey{"a"}), nullptr);
    cache->clear_cache();
    cache->remove_entry(TestKey{"a"});
    // A poisoned cache reports no count at all, which differs from zero; the two removals above
    // return without throwing.
    EXPECT_EQ(cache->resident_count(), std::nullopt);
}

TEST(HostObjectCache, AWaitForABuildEndsWhenTheCacheIsPoisonedMeanwhile) {
    auto cache = new_admitted_host_object_cache<TestKey, Blob>(4, 1000);
    std::promise<void> building;
    // Shared ownership keeps this promise alive for the waiting request, which may outlast the
    // test body; a reference to a local would dangle.
    auto waiting = std::make_shared<std::promise<void>>();
    Result built;
    std::thread builder([&, waited = waiting->get_future()]() mutable {
        built = get_blob(cache, TestKey{"a"}, [&] {
            building.set_value();
            waited.wait();  // the other request waits for this build
            EXPECT_THROW(get_blob(cache, TestKey{"x", 0, true}), std::runtime_error);
        });
    });
    building.get_future().wait();
    // A request left waiting cannot be woken from here: it stays behind with what it holds.
    auto got = testing::on_own_thread([cache, waiting] {
        return get_blob(cache, testing::announcing(TestKey{"a"}, [waiting] { waiting->set_value(); }));
    });
    // The join comes before built is read, because the builder thread writes it.
    builder.join();
    const Result unavailable = std::unexpected(std::string(kUnavailable));
    // on_own_thread gives an optional, so a request that never ended would compare unequal here
    // instead of blocking the test.
    EXPECT_EQ(got, unavailable);
    // The builder's own build ran to its end, yet it too gets the unavailable error, because the
    // cache was poisoned before the result could be taken in.
    EXPECT_EQ(built, unavailable);
}

TEST(HostObjectCache, AKeyCopyThatThrowsAsABuildBeginsLeavesTheKeyToOthers) {
    // A request waits on a build that fails; taking the build over, it cannot copy its key.
    auto cache = new_admitted_host_object_cache<TestKey, Blob>(4, 1000);
    std::promise<void> building;
    auto waiting = std::make_shared<std::promise<void>>();
    std::thread builder([&, waited = waiting->get_future()]() mutable {
        EXPECT_THROW(get_blob(cache, TestKey{"a"},
                              [&] {
                                  building.set_value();
                                  waited.wait();
                                  throw std::runtime_error("loader crashed");
                              }),
                     std::runtime_error);
    });
    building.get_future().wait();
    TestKey uncopyable = testing::announcing(TestKey{"a"}, [waiting] { waiting->set_value(); });
    // From here on copying this key throws std::bad_alloc, so the closure below takes it by move.
    uncopyable.copies.fail = true;
    auto taken_over = testing::on_own_thread([cache, key = std::move(uncopyable)]() -> std::string {
        try {
            return get_blob(cache, key).has_value() ? "built" : "failed";
        } catch (const std::bad_alloc&) {
            return "bad_alloc";
        }
    });
    builder.join();
    EXPECT_EQ(taken_over, "bad_alloc");
    auto later = testing::on_own_thread([cache] { return get_blob(cache, TestKey{"a"}); });
    // The outer optional says whether the request ended at all, the inner result whether it built
    // the blob.
    ASSERT_TRUE(later.has_value()) << "a later request of the key waits for a build nobody runs";
    ASSERT_TRUE(later->has_value());
    EXPECT_EQ((*later)->get()->name, "a");
}

}  // namespace
}  // namespace vestral::pools
