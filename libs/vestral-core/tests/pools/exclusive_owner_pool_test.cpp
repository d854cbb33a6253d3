/*
 * Exercises a pool that lends out owners by key, with a permit limit on the instances of a key and
 * limits on the number and bytes of idle owners. The factory names owners in build order and logs
 * their drops, so a name tells whether an owner was reused or built. A checkout gives its owner
 * back when destroyed, so scopes, resets and discarded temporaries drive the returns. Inside a
 * candidate attempt a return is staged in the thread's journal until the attempt finishes. Tests
 * with several threads use promises to fix the order of steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

#include "execution/cache_journal.h"
#include "execution/native_execution_scope.h"
#include "heap_meter.h"
#include "test_owner.h"

namespace vestral::pools {
namespace {

using namespace testing;

// The three keys differ in content and share the second field, so releasing kA's content leaves
// owners of kB and kC alone.
const TestKey kA{"sha256:aa", 0};
const TestKey kB{"sha256:bb", 0};
const TestKey kC{"sha256:cc", 0};

// A failed checkout yields an empty name, so the caller's comparison fails instead of
// dereferencing an error.
std::string checked_out_name(std::expected<Checkout, Error>& checkout) {
    EXPECT_TRUE(checkout.has_value());
    return checkout ? checkout->owner().name() : "";
}

TEST(ExclusiveOwnerPool, RefusesZeroInstancePermits) {
    try {
        // The arguments are the idle-owner limit, the idle-byte limit and the permits per key, in
        // that order. The zero is the permits.
        make_pool(4, 100, 0);
        FAIL() << "a pool without permits was built";
    } catch (const InvariantViolation& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("exclusive owner pool requires at least one instance permit per key"));
    }
}

TEST(ExclusiveOwnerPool, ReusesTheNewestOwnerOfAKeyFirst) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 2);
    {
        auto first = f.checkout(pool, kA);
        auto second = f.checkout(pool, kA);
        EXPECT_EQ(checked_out_name(first), "owner1");
        EXPECT_EQ(checked_out_name(second), "owner2");
    }  // owner2 is returned first, then owner1
    auto again = f.checkout(pool, kA);
    EXPECT_EQ(checked_out_name(again), "owner1");
    auto next = f.checkout(pool, kA);
    EXPECT_EQ(checked_out_name(next), "owner2");
    // Both later checkouts were served from idle owners, so the build count is still the two from
    // the first block.
    EXPECT_EQ(f.builds, 2);
    EXPECT_EQ(pool->idle_owner_count(), 0u);
    EXPECT_EQ(pool->instances(kA), 2u);
}

TEST(ExclusiveOwnerPool, EvictsTheOwnerIdleLongestOverAllKeys) {
    OwnerFactory f;
    auto pool = make_pool(2, 100, 2);
    // Each checkout is a temporary that returns its owner at the end of the statement. The third
    // return would make three idle owners against a limit of two, so owner1, idle the longest,
    // goes.
    for (const TestKey& key : {kA, kB, kC}) f.checkout(pool, key);
    EXPECT_EQ(f.log->taken(), Strings{"owner1"});
    // A key whose last owner is gone has no entry left, which reads as nullopt rather than 0.
    EXPECT_EQ(pool->instances(kA), std::nullopt);
    EXPECT_EQ(pool->idle_owner_count(), 2u);
    EXPECT_EQ(pool->idle_bytes(), 20u);
    auto b = f.checkout(pool, kB);
    EXPECT_EQ(checked_out_name(b), "owner2");
}

TEST(ExclusiveOwnerPool, ByteLimitEvictsUntilTheReturnedOwnerFits) {
    OwnerFactory f;
    auto pool = make_pool(8, 25, 2);
    f.checkout(pool, kA);
    f.checkout(pool, kB);
    f.bytes = f.quoted = 15;  // 10 + 10 idle: the build makes room for 15 by evicting owner1
    f.checkout(pool, kC);
    EXPECT_EQ(f.log->taken(), Strings{"owner1"});
    // owner2's 10 bytes plus the new owner's 15 come to exactly 25, and both stay: the limit
    // itself is still allowed.
    EXPECT_EQ(pool->idle_bytes(), 25u);
    EXPECT_EQ(pool->idle_owner_count(), 2u);
}

TEST(ExclusiveOwnerPool, OwnersThatMayNotBeKeptAreDiscardedOnReturn) {
    struct Case {
        const char* name;
        std::uint64_t max_idle, limit, quoted, bytes;
    };
    // Each row breaks one condition and keeps the others within bounds. In the second the quote of
    // 101 is over the limit of 100 although the owner itself measures 10.
    const Case cases[] = {
        {"max idle 0", 0, 100, 10, 10},
        {"quote above the limit", 4, 100, 101, 10},
        {"owner above the limit", 4, 100, 10, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerFactory f;
        f.quoted = c.quoted;
        f.bytes = c.bytes;
        auto pool = make_pool(c.max_idle, c.limit, 2);
        {
            auto checkout = f.checkout(pool, kA);
            ASSERT_TRUE(checkout.has_value());
            // The decision is already visible while the owner is out, before any return is tried.
            EXPECT_FALSE(checkout->returnable());
        }
        EXPECT_EQ(f.log->taken(), Strings{"owner1"});
        EXPECT_EQ(pool->instances(kA), std::nullopt);
        EXPECT_EQ(pool->idle_owner_count(), 0u);
    }
}

TEST(ExclusiveOwnerPool, ADeadOwnerIsNeverKept) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 2);
    {
        auto checkout = f.checkout(pool, kA);
        // The owner dies while checked out. The return notices this and drops it, so the next
        // checkout has to build owner2.
        checkout->owner().tag->alive = false;
    }
    EXPECT_EQ(f.log->taken(), Strings{"owner1"});
    auto next = f.checkout(pool, kA);
    EXPECT_EQ(checked_out_name(next), "owner2");
}

// The two operations that retire the generation of kA's owners.
const std::function<void(const Pool&)> kRetireKeyA[] = {
    [](const Pool& pool) { clear_exclusive_owner_pool(pool); },
    [](const Pool& pool) { release_content_owners(pool, kA.content); },
};

TEST(ExclusiveOwnerPool, ClearOrReleaseDuringACheckoutDiscardsTheOwnerOnReturn) {
    for (const auto& operation : kRetireKeyA) {
        OwnerFactory f;
        auto pool = make_pool(4, 100, 2);
        f.checkout(pool, kA);  // one idle owner
        {
            auto held = f.checkout(pool, kA);
            auto other = f.checkout(pool, kA);  // both permits out, one idle owner reused
            operation(pool);
            // Retiring a generation does not take back owners that are out: both still count
            // against the permits until they return.
            EXPECT_EQ(pool->instances(kA), 2u);
        }
        // Locals are destroyed in reverse order, so owner2 from the second checkout is dropped
        // before owner1.
        EXPECT_EQ(f.log->taken(), (Strings{"owner2", "owner1"}));
        EXPECT_EQ(pool->instances(kA), std::nullopt);
        EXPECT_EQ(pool->idle_owner_count(), 0u);
    }
}

TEST(ExclusiveOwnerPool, ClearOrReleaseDuringABuildHandsTheOwnerOutUnreturnable) {
    for (const auto& operation : kRetireKeyA) {
        OwnerFactory f;
        auto pool = make_pool(4, 100, 2);
        auto checkout = std::make_optional(checkout_exclusive_owner(
            pool, kA, []() -> std::expected<Quote, Error> { return Quote{"test-owner", 10, 10}; },
            [&](Quote) -> std::expected<TestOwner, Error> {
                // The retirement falls between the start of the build and the existence of its
                // owner, so the owner belongs to a generation that is already over when it is
                // handed out.
                operation(pool);
                EXPECT_EQ(pool->instances(kA), 1u);  // the build keeps its entry
                return f.make("built");
            },
            map_pool_failure));
        ASSERT_TRUE(checkout->has_value());
        // The caller still gets a working owner. It is dropped on return instead of going idle.
        EXPECT_FALSE((*checkout)->returnable());
        checkout.reset();
        EXPECT_EQ(f.log->taken(), Strings{"built"});
        EXPECT_EQ(pool->instances(kA), std::nullopt);
    }
}

// A release, a checkout, then a clear: the clear's generation must not be the one the release
// gave the key, or the owner checked out in between goes back idle.
TEST(ExclusiveOwnerPool, AClearAfterAReleaseStillRetiresOwnersCheckedOutBetween) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 2);
    auto before = f.checkout(pool, kA);  // keeps kA's entry through the release
    release_content_owners(pool, kA.content);
    // owner1 is still out and nothing is idle, so the second permit is used to build owner2 under
    // the generation the release gave the key.
    auto between = std::make_optional(f.checkout(pool, kA));
    ASSERT_EQ(checked_out_name(*between), "owner2");
    clear_exclusive_owner_pool(pool);
    between.reset();
    EXPECT_EQ(f.log->taken(), Strings{"owner2"});
    EXPECT_EQ(pool->idle_owners_of(kA), 0u);
    // The remaining instance is owner1, which is still checked out.
    EXPECT_EQ(pool->instances(kA), 1u);
}

TEST(ExclusiveOwnerPool, ReleaseDropsOnlyTheContentsIdleOwners) {
    OwnerFactory f;
    auto pool = make_pool(8, 100, 4);
    // Same content with a different second field: a separate key to the pool, yet covered by a
    // release of that content.
    const TestKey other_device{kA.content, 1};
    {
        auto a1 = f.checkout(pool, kA);
        auto a2 = f.checkout(pool, kA);
    }
    f.checkout(pool, other_device);
    f.checkout(pool, kB);
    auto held = std::make_optional(f.checkout(pool, kA));  // owner1 out, owner2 idle
    release_content_owners(pool, kA.content);
    auto dropped = f.log->taken();
    // The released owners belong to two keys, and the test does not depend on which key is emptied
    // first.
    std::sort(dropped.begin(), dropped.end());
    // owner2 was idle under kA and owner3 under the other key with the same content. owner4
    // belongs to kB and stays, which accounts for the one idle owner and 10 bytes below.
    EXPECT_EQ(dropped, (Strings{"owner2", "owner3"}));
    EXPECT_EQ(pool->instances(kA), 1u);
    EXPECT_EQ(pool->idle_owners_of(kA), 0u);
    EXPECT_EQ(pool->instances(other_device), std::nullopt);
    EXPECT_EQ(pool->idle_owner_count(), 1u);
    EXPECT_EQ(pool->idle_bytes(), 10u);
    // owner1 was checked out before the release, so its return discards it and kA's entry goes
    // with it.
    held.reset();
    EXPECT_EQ(pool->instances(kA), std::nullopt);
    auto b = f.checkout(pool, kB);
    EXPECT_EQ(checked_out_name(b), "owner4");
}

TEST(ExclusiveOwnerPool, JournalDecidesWhetherAReturnIsKept) {
    struct Case {
        const char* name;
        std::function<void(std::function<void()>)> around;
        bool kept;
    };
    // Wraps the drop in an attempt: the return is staged in between, and the commit flag decides
    // what becomes of it.
    auto in_attempt = [](bool commit) {
        return [commit](std::function<void()> drop) {
            auto attempt = execution::begin_candidate_attempt();
            drop();
            execution::finish_candidate_attempt(std::move(attempt), commit);
        };
    };
    const Case cases[] = {
        {"no journal", [](std::function<void()> drop) { drop(); }, true},
        {"journal committed", in_attempt(true), true},
        {"journal rolled back", in_attempt(false), false},
        {"attempt marker without a journal",
         [](std::function<void()> drop) {
             // The slot names an attempt for which no journal was begun. A return that sees such a
             // marker is not kept.
             auto previous = execution::swap_job_token_slot({1, 77});
             drop();
             // The slot's earlier value is put back so that the marker does not reach whatever
             // runs next on this thread.
             execution::swap_job_token_slot(previous);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerFactory f;
        auto pool = make_pool(4, 100, 2);
        auto checkout = std::make_optional(f.checkout(pool, kA));
        // The checks come after the wrapper has returned, when the attempt is finished and a
        // staged return has been settled either way.
        c.around([&] { checkout.reset(); });
        EXPECT_EQ(pool->idle_owner_count(), c.kept ? 1u : 0u);
        EXPECT_EQ(pool->instances(kA), c.kept ? std::optional<std::uint64_t>(1) : std::nullopt);
        EXPECT_EQ(f.log->taken(), c.kept ? Strings{} : Strings{"owner1"});
    }
}

TEST(ExclusiveOwnerPool, RolledBackJournalDiscardsItsReturnsLastStagedFirst) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 4);
    auto attempt = execution::begin_candidate_attempt();
    std::optional<std::expected<Checkout, Error>> held[3];
    // All three checkouts are held at once, which forces three builds instead of the reuse of one
    // owner.
    for (auto& h : held) h.emplace(f.checkout(pool, kA));
    for (auto& h : held) h.reset();  // staged in the order owner1, owner2, owner3
    // Staged returns still occupy their permits, and nothing has been dropped yet.
    EXPECT_EQ(pool->instances(kA), 3u);
    execution::finish_candidate_attempt(std::move(attempt), false);
    EXPECT_EQ(f.log->taken(), (Strings{"owner3", "owner2", "owner1"}));
    EXPECT_EQ(pool->instances(kA), std::nullopt);
}

TEST(ExclusiveOwnerPool, ACheckoutThatWouldWaitForItsOwnStagedReturnFails) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 1);
    auto attempt = execution::begin_candidate_attempt();
    f.checkout(pool, kA);  // staged in this thread's journal, holding the only permit
    // The permit comes free when this thread finishes its attempt, which it could not do while
    // waiting here. The pool returns an error instead of blocking forever.
    auto again = f.checkout(pool, kA);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), self_wait_error(kA));
    // The refusal concerns kA alone: a key with free permits can still be checked out in the same
    // attempt.
    EXPECT_TRUE(f.checkout(pool, kB).has_value());
    execution::finish_candidate_attempt(std::move(attempt), true);

    // Without a journal the return settles at once and the owner is reused.
    f.checkout(pool, kA);
    auto reused = f.checkout(pool, kA);
    EXPECT_EQ(checked_out_name(reused), "owner1");
}

// Takes the checkout by value, so its owner is given back as soon as the name has been read.
// Callers keep a plain string and hold no permit through it.
std::string name_or_error(std::expected<Checkout, Error> checkout) {
    return checkout ? checkout->owner().name() : checkout.error().to_string();
}

TEST(ExclusiveOwnerPool, AThreadWithAStagedReturnWaitsForAPermitAnotherThreadHolds) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 2);
    auto held = std::make_optional(f.checkout(pool, kA));  // owner1, out on this thread
    std::promise<void> looking;
    std::string got;
    std::thread waiter([&] {
        auto attempt = execution::begin_candidate_attempt();
        f.checkout(pool, kA);  // owner2, staged in this thread's journal
        // One permit is stuck in this thread's own journal, but the other is held by the main
        // thread, which can still return it, so waiting is right here. The key's callback signals
        // that the pool has begun looking at it.
        got = name_or_error(f.checkout(pool, announcing(kA, [&] { looking.set_value(); })));
        execution::finish_candidate_attempt(std::move(attempt), true);
    });
    looking.get_future().wait();
    held.reset();  // taken by the waiter once it lets go of the pool lock
    waiter.join();
    EXPECT_EQ(got, "owner1");
}

TEST(ExclusiveOwnerPool, OfThreadsWaitingOnEachOthersStagedReturnsTheLastRefuses) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 2);
    std::promise<void> first_staged, second_staged, first_looking;
    std::string first_got;
    std::thread first([&] {
        auto attempt = execution::begin_candidate_attempt();
        f.checkout(pool, kA);  // owner1, staged here
        first_staged.set_value();
        second_staged.get_future().wait();
        // This thread can wait: owner2 is staged on the main thread, which is not waiting itself
        // yet and can finish its attempt.
        first_got = name_or_error(f.checkout(pool, announcing(kA, [&] { first_looking.set_value(); })));
        execution::finish_candidate_attempt(std::move(attempt), true);
    });
    first_staged.get_future().wait();
    auto attempt = execution::begin_candidate_attempt();
    f.checkout(pool, kA);  // owner2, staged here: both permits wait in journals
    second_staged.set_value();
    first_looking.get_future().wait();
    // The first thread already waits for this thread's staged owner2. Waiting here for owner1 in
    // its journal would close the circle, so this later checkout gets the error.
    const std::string second_got = name_or_error(f.checkout(pool, kA));
    execution::finish_candidate_attempt(std::move(attempt), true);  // owner2 goes back to idle
    first.join();
    EXPECT_EQ(second_got, self_wait_error(kA).to_string());
    EXPECT_EQ(first_got, "owner2");
}

TEST(ExclusiveOwnerPool, ACheckoutThatCouldOnlyWaitForOwnersItsThreadHoldsFails) {
    struct Case {
        const char* name;
        std::uint64_t permits;
        int live;    // checkouts this thread keeps
        int staged;  // checkouts this thread drops into its journal
    };
    // In each row the live and staged checkouts together use up the permits, and all of them
    // belong to the thread that asks again.
    const Case cases[] = {
        {"the only permit held", 1, 1, 0},
        {"every permit held", 2, 2, 0},
        {"one held, one staged", 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty result from the helper thread means its work did not finish. The factory and
        // the pool are shared so that a thread still stuck there keeps them alive after the test
        // has failed.
        auto f = std::make_shared<OwnerFactory>();
        auto pool = make_pool(4, 100, c.permits);
        auto got = on_own_thread([f, pool, c] {
            auto attempt = execution::begin_candidate_attempt();
            for (int i = 0; i < c.staged; ++i) f->checkout(pool, kA);
            std::vector<std::expected<Checkout, Error>> held;
            for (int i = 0; i < c.live; ++i) held.push_back(f->checkout(pool, kA));
            auto again = f->checkout(pool, kA);
            const bool other_key = f->checkout(pool, kB).has_value();
            // The attempt ends before the held checkouts go out of scope. The staged owner is idle
            // again by then, and the held ones return without a journal.
            execution::finish_candidate_attempt(std::move(attempt), true);
            return std::make_pair(again ? std::nullopt : std::make_optional(again.error()), other_key);
        });
        ASSERT_TRUE(got.has_value()) << "the checkout waited for its own thread";
        EXPECT_EQ(got->first, self_wait_error(kA));
        EXPECT_TRUE(got->second);
        EXPECT_EQ(pool->instances(kA), c.permits);  // back to idle once the thread let go
    }
}

TEST(ExclusiveOwnerPool, ACheckoutBuildingOnThisThreadIsNotWaitedFor) {
    auto pool = make_pool(4, 100, 2);
    auto got = on_own_thread([pool] {
        OwnerFactory f;
        std::optional<std::expected<Checkout, Error>> nested;
        auto outer = checkout_exclusive_owner(
            pool, kA,
            [&]() -> std::expected<Quote, Error> {
                // A second permit is free, but a checkout waits while its key is being built. Here
                // that build belongs to the same thread and cannot go on until this call returns,
                // so it is refused.
                nested.emplace(f.checkout(pool, kA));  // while this thread builds kA's owner
                return Quote{"test-owner", 10, 10};
            },
            [&](Quote) -> std::expected<TestOwner, Error> { return f.make("outer"); }, map_pool_failure);
        return std::make_pair(name_or_error(std::move(*nested)), name_or_error(std::move(outer)));
    });
    ASSERT_TRUE(got.has_value()) << "the checkout waited for its own build";
    EXPECT_EQ(got->first, self_wait_error(kA).to_string());
    // The refused inner checkout leaves the outer build untouched.
    EXPECT_EQ(got->second, "outer");
}

TEST(ExclusiveOwnerPool, ACheckoutGoneToAnotherThreadNoLongerCountsForItsFirst) {
    struct Case {
        const char* name;
        bool hand_off;  // else it is dropped on the other thread and that thread takes another
    };
    for (const Case c : {Case{"handed off", true}, Case{"dropped on the other thread", false}}) {
        SCOPED_TRACE(c.name);
        OwnerFactory f;
        auto pool = make_pool(4, 100, 1);
        std::promise<Checkout> moved;
        std::promise<void> here, looking;
        std::string got;
        std::thread first([&] {
            auto checkout = f.checkout(pool, kA);
            // A hand-off ends the count against this thread explicitly. In the other case the
            // count must end when the checkout is dropped elsewhere.
            if (c.hand_off) checkout->hand_off();
            moved.set_value(std::move(*checkout));
            // The first thread may ask again only after the main thread has settled who holds the
            // single permit.
            here.get_future().wait();
            got = name_or_error(f.checkout(pool, announcing(kA, [&] { looking.set_value(); })));
        });
        auto held = std::make_optional(moved.get_future().get());
        if (!c.hand_off) {
            held.reset();
            // owner1 went idle in the line above and is taken again, so the permit now counts for
            // the main thread.
            held.emplace(*f.checkout(pool, kA));
        }
        here.set_value();
        // Returning before the first thread has looked would let it find an idle owner, and the
        // choice between waiting and refusing would go untested.
        looking.get_future().wait();
        held.reset();  // the first thread waits for it rather than refusing
        first.join();
        EXPECT_EQ(got, "owner1");
    }
}

TEST(ExclusiveOwnerPool, ACheckoutLeftByAThreadThatEndedCountsForNoNewThreadOfItsId) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 1);
    std::optional<Checkout> held;
    std::thread::id ended;
    // The thread is joined at once, since its id can be given to a new thread only after it has
    // ended. Its checkout lives on in held.
    std::thread([&] {
        held.emplace(*f.checkout(pool, kA));  // moved out without a hand-off
        ended = std::this_thread::get_id();
    }).join();
    // A new thread mostly takes the id of one that has ended: look for one that did.
    for (int tries = 0; tries < 100; ++tries) {
        std::promise<bool> reused;
        std::promise<void> looking;
        std::string got;
        std::thread next([&] {
            const bool same = std::this_thread::get_id() == ended;
            // This is reported before the checkout so that the main thread knows whether to wait
            // for the lookup. A thread with another id never signals it.
            reused.set_value(same);
            if (same) got = name_or_error(f.checkout(pool, announcing(kA, [&] { looking.set_value(); })));
        });
        if (!reused.get_future().get()) {
            next.join();
            continue;
        }
        looking.get_future().wait();
        held.reset();  // the new thread waits for it rather than refusing
        next.join();
        EXPECT_EQ(got, "owner1");
        return;
    }
    // Reusing a thread id is up to the platform, so 100 misses skip the test and do not fail it.
    GTEST_SKIP() << "no new thread took the id of the thread that ended";
}

TEST(ExclusiveOwnerPool, AThreadHoldsTheCheckoutsOutOnItThatItHasNotHandedOff) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 2);
    auto kept = std::make_optional(f.checkout(pool, kA));
    auto handed = f.checkout(pool, kA);
    EXPECT_EQ(pool->held_by_this_thread(kA), 2u);
    handed->hand_off();
    // The handed-off checkout is still out and still uses a permit, but it no longer counts for
    // this thread.
    EXPECT_EQ(pool->held_by_this_thread(kA), 1u);
    kept.reset();  // back to idle
    EXPECT_EQ(pool->held_by_this_thread(kA), 0u);
    // One owner is idle after the reset and the other is still out, and both count as instances.
    EXPECT_EQ(pool->instances(kA), 2u);
}

TEST(ExclusiveOwnerPool, OfThreadsWaitingWhileHoldingOwnersTheLastRefuses) {
    auto f = std::make_shared<OwnerFactory>();
    auto pool = make_pool(4, 100, 2);
    // The whole scenario runs on a helper thread, so two threads stuck on each other show up as an
    // empty result and not as a hung test.
    auto got = on_own_thread([f, pool] {
        std::promise<void> first_holds, second_holds, first_looking;
        std::string first_got;
        std::thread first([&] {
            auto held = f->checkout(pool, kA);  // owner1, out on this thread
            first_holds.set_value();
            second_holds.get_future().wait();
            first_got = name_or_error(f->checkout(pool, announcing(kA, [&] { first_looking.set_value(); })));
        });
        first_holds.get_future().wait();
        std::string second_got;
        {
            auto held = f->checkout(pool, kA);  // owner2: both permits are out on waiting threads
            second_holds.set_value();
            first_looking.get_future().wait();
            // The first thread waits for owner2, held here, while this checkout could only wait
            // for owner1, held there. The later of the two is refused, and leaving the scope then
            // frees owner2.
            second_got = name_or_error(f->checkout(pool, kA));
        }  // owner2 goes back and the first thread takes it
        first.join();
        return std::make_pair(second_got, first_got);
    });
    ASSERT_TRUE(got.has_value()) << "threads waited on each other";
    EXPECT_EQ(got->first, self_wait_error(kA).to_string());
    EXPECT_EQ(got->second, "owner2");
}

TEST(ExclusiveOwnerPool, ConcurrentCheckoutsOfOneKeyBuildWithinThePermits) {
    struct Case {
        std::uint64_t permits;
        int builds;
    };
    // Three threads ask at once. With 8 permits each builds its own owner; with 2 permits two
    // build and the third waits for one of theirs.
    for (const Case c : {Case{8, 3}, Case{2, 2}}) {
        SCOPED_TRACE(c.permits);
        OwnerFactory f;
        auto pool = make_pool(8, 1000, c.permits);
        std::atomic<int> holding{0};
        std::latch enough_held(c.builds);
        std::counting_semaphore<3> go(0);
        std::mutex names_mutex;
        std::set<std::string> names;
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                auto checkout = f.checkout(pool, kA);
                ASSERT_TRUE(checkout.has_value());
                {
                    std::lock_guard lock(names_mutex);
                    names.insert(checkout->owner().name());
                }
                // The latch starts at the number of builds and must not be counted below zero.
                // With 2 permits the third thread gets here later and skips the count.
                if (++holding <= c.builds) enough_held.count_down();
                // Holders block here, so no owner goes back early and a build cannot be saved by
                // reuse.
                go.acquire();
            });
        }
        enough_held.wait();
        EXPECT_EQ(f.builds, c.builds);
        // Three tokens cover the thread still waiting for a permit as well: it finds its own ready
        // once it has an owner.
        go.release(3);
        for (auto& t : threads) t.join();
        EXPECT_EQ(f.builds, c.builds);
        // A reused owner adds its name a second time and the set keeps one, so the size counts
        // distinct owners.
        EXPECT_EQ(static_cast<int>(names.size()), c.builds);
        EXPECT_EQ(pool->idle_owner_count(), static_cast<std::uint64_t>(c.builds));
    }
}

TEST(ExclusiveOwnerPool, AFailedBuildGivesItsPermitBackAndReportsItsError) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 1);
    auto failed = checkout_exclusive_owner(
        pool, kA, []() -> std::expected<Quote, Error> { return Quote{"test-owner", 10, 10}; },
        [](Quote) -> std::expected<TestOwner, Error> { return std::unexpected(Error{Error::Kind::WorkerSpawn, "no thread"}); },
        map_pool_failure);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (Error{Error::Kind::WorkerSpawn, "no thread"}));
    // The failed build leaves no entry for the key. With a single permit, a leaked one would keep
    // the next checkout from succeeding.
    EXPECT_EQ(pool->instances(kA), std::nullopt);
    auto next = f.checkout(pool, kA);
    // The failing step never went through the factory, so its numbering still starts at owner1.
    EXPECT_EQ(checked_out_name(next), "owner1");
}

TEST(ExclusiveOwnerPool, AThrowingStepReadsAsAPanickedBuild) {
    struct Case {
        std::function<void()> raise;
        const char* text;
    };
    // A thrown string appears after the panic prefix word for word, while an int has no text and
    // gets the placeholder.
    const Case cases[] = {
        {[] { throw 42; }, "<non-string panic payload>"},
        {[] { throw std::string("weights vanished"); }, "weights vanished"},
    };
    for (const Case& c : cases) {
        auto pool = make_pool(4, 100, 1);
        auto failed = checkout_exclusive_owner(
            pool, kA,
            [&]() -> std::expected<Quote, Error> {
                // The throw comes in the quote step, so the build step is not reached. Its
                // SelfCall error would give a different text and show up in the comparison.
                c.raise();
                return Quote{};
            },
            [](Quote) -> std::expected<TestOwner, Error> { return std::unexpected(Error{Error::Kind::SelfCall}); },
            map_pool_failure);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().to_string(), pool_failure_text(std::string(kPoolBuildPanicked) + c.text));
        EXPECT_EQ(pool->instances(kA), std::nullopt);
    }
}

TEST(ExclusiveOwnerPool, ABuildWhosePanicTextRunsOutOfMemoryStillGivesItsPermitBack) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 1);
    {
        vestral::testing::AllocationsSucceedAgain after;
        // Here even making the error value runs out of memory, so the exception reaches the caller
        // in place of an Error. The permit has to come back on that path too.
        EXPECT_THROW((void)checkout_exclusive_owner(
                         pool, kA, []() -> std::expected<Quote, Error> { vestral::testing::throw_with_uncopyable_text(); },
                         [](Quote) -> std::expected<TestOwner, Error> { return std::unexpected(Error{Error::Kind::SelfCall}); },
                         map_pool_failure),
                     std::bad_alloc);
    }
    EXPECT_EQ(pool->instances(kA), std::nullopt);
    auto next = f.checkout(pool, kA);  // neither waits for nor refuses a build that ended
    EXPECT_EQ(checked_out_name(next), "owner1");
}

TEST(ExclusiveOwnerPool, APoisonedPoolFailsEveryCheckoutAndChangesNothingElse) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 2);
    f.checkout(pool, kA);
    // The third field makes the pool's use of this key throw, and the exception leaves the pool
    // poisoned.
    TestKey poison{"sha256:xx", 0, true};
    EXPECT_THROW(f.checkout(pool, poison), std::runtime_error);
    // kA has an idle owner and kB has none: a poisoned pool refuses both, so it does not hand out
    // what it still keeps.
    for (const TestKey& key : {kA, kB}) {
        auto failed = f.checkout(pool, key);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().to_string(), pool_failure_text(kPoolLockPoisoned));
    }
    // Clear and release have no error result. On a poisoned pool they return quietly and drop
    // nothing.
    clear_exclusive_owner_pool(pool);
    release_content_owners(pool, kA.content);
    EXPECT_TRUE(f.log->taken().empty());  // the idle owner stays until the pool goes
    pool.reset();
    EXPECT_EQ(f.log->taken(), Strings{"owner1"});
}

TEST(ExclusiveOwnerPool, AWaitForABuildEndsWhenThePoolIsPoisonedMeanwhile) {
    auto f = std::make_shared<OwnerFactory>();
    auto pool = make_pool(4, 100, 2);
    std::promise<void> building;
    // Shared with the helper thread, which may still be blocked with its callback when this
    // function moves on.
    auto waiting = std::make_shared<std::promise<void>>();
    std::string built;
    std::thread builder([&, waited = waiting->get_future()]() mutable {
        built = name_or_error(checkout_exclusive_owner(
            pool, kA, []() -> std::expected<Quote, Error> { return Quote{"test-owner", 10, 10}; },
            [&](Quote) -> std::expected<TestOwner, Error> {
                building.set_value();
                waited.wait();  // the other checkout waits for this build
                // By now the other checkout has reached the pool for the same key, so the
                // poisoning happens during its wait and not before it.
                EXPECT_THROW(f->checkout(pool, TestKey{"sha256:xx", 0, true}), std::runtime_error);
                return f->make("built");
            },
            map_pool_failure));
    });
    building.get_future().wait();
    auto got = on_own_thread([f, pool, waiting] { return name_or_error(f->checkout(pool, announcing(kA, [waiting] { waiting->set_value(); }))); });
    // The builder is joined before the results are read, since it writes built from its own
    // thread.
    builder.join();
    if (!got) pool->discard_checked_out_owner(kB, f->make("wake"));  // lets the waiter go
    EXPECT_EQ(got, pool_failure_text(kPoolBuildWaitPoisoned));
    // The builder's step did produce an owner, yet its checkout fails as well, because the pool
    // was poisoned before the build could be entered.
    EXPECT_EQ(built, pool_failure_text(kPoolLockPoisoned));
}

TEST(ExclusiveOwnerPool, ASlowOwnerDropNeverBlocksAnotherKey) {
    OwnerFactory f;
    auto pool = make_pool(4, 100, 2);
    std::promise<void> dropping, may_finish;
    // The drop callback keeps a copy of the shared future, which a plain future would not allow.
    auto finish = may_finish.get_future().share();
    {
        auto slow = f.checkout(pool, kA);
        slow->owner().tag->on_drop = [&dropping, finish] {
            dropping.set_value();
            finish.wait();
        };
    }
    // The clear blocks inside the drop of owner1, so it needs a thread of its own.
    std::thread clearer([&] { clear_exclusive_owner_pool(pool); });
    dropping.get_future().wait();
    auto other = f.checkout(pool, kB);  // the pool lock is free while owner1 is dropped
    EXPECT_EQ(checked_out_name(other), "owner2");
    // The drop is released only after the checkout of kB has come back. If the pool lock were held
    // during drops, that checkout would never return.
    may_finish.set_value();
    clearer.join();
}

}  // namespace
}  // namespace vestral::pools
