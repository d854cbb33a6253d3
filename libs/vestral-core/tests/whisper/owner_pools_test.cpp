// The Whisper owner pools with owners that hold no model: real actors, empty runtime states.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/whisper/executor/owners.h"

namespace vestral::models::whisper {
namespace {

// Takes owners out of the encoder, decoder and unified pools and checks when they are reused,
// built, evicted or dropped. checkout() gives a guard, and the end of that guard returns the owner
// to the idle list under its key. Permits limit how many owners one key may have, while the idle
// limit of 8 counts owners of all keys in a pool. The tests read this state through the idle
// counts and instances(), which is empty once a key has no owner left. Most pass this byte limit
// so that memory size never causes an eviction.
constexpr std::uint64_t kNoByteLimit = UINT64_MAX;

// All keys share this lane, so within a pool two keys differ only by their content string.
execution::ExecutionLaneKey cpu_lane() { return {{{"cpu", std::nullopt, 0}, std::nullopt}, 0, 0}; }
WhisperEncoderKey encoder_key(std::string content) { return {std::nullopt, std::move(content), cpu_lane(), {0}}; }
WhisperDecoderKey decoder_key(std::string content) { return {std::nullopt, std::move(content), cpu_lane(), {1048576, 4096, 0}}; }

// The function returns a value, so it cannot use ASSERT, which returns void. It records the
// failure with its text and then aborts, because there is no guard to hand back.
template <class Key, class State>
WhisperOwnerCheckout<Key, State> checkout(const WhisperOwnerPool<Key, State>& pool, Key key, std::string_view role) {
    auto out = checkout_whisper_owner(pool, std::move(key), nullptr, role);
    EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
    if (!out) std::abort();
    return std::move(*out);
}

TEST(WhisperOwnerPools, LimitsOfTheThreePools) {
    const WhisperOwnerPools pools = new_whisper_owner_pools(1234);
    struct Case {
        std::string_view name, owner_name;
        pools::ExclusiveOwnerPoolConfig config, expected;
    };
    // The byte limit passes through unchanged to each pool. The pools differ only in permits per
    // key: 8 for decoders, 2 for the other two.
    const Case cases[] = {
        {"encoder", pools.encoder.owner_name, pools.encoder.pool->config(), {8, 1234, 2}},
        {"decoder", pools.decoder.owner_name, pools.decoder.pool->config(), {8, 1234, 8}},
        {"unified", pools.unified.owner_name, pools.unified.pool->config(), {8, 1234, 2}},
    };
    EXPECT_EQ(cases[0].owner_name, "vestral-whisper-encoder-owner");
    EXPECT_EQ(cases[1].owner_name, "vestral-whisper-decoder-owner");
    EXPECT_EQ(cases[2].owner_name, "vestral-whisper-unified-gpu-owner");
    for (const Case& c : cases) {
        EXPECT_EQ(c.config.max_idle_owners, c.expected.max_idle_owners) << c.name;
        EXPECT_EQ(c.config.idle_byte_limit, c.expected.idle_byte_limit) << c.name;
        EXPECT_EQ(c.config.instance_permits_per_key, c.expected.instance_permits_per_key) << c.name;
    }
}

TEST(WhisperOwnerPools, AReturnedOwnerIsReusedByItsKeyOnly) {
    const WhisperOwnerPools pools = new_whisper_owner_pools(kNoByteLimit);
    // Kept only to compare addresses. The first owner stays alive in the pool, so a new owner
    // cannot turn up at the same address.
    const void* first = nullptr;
    {
        auto guard = checkout(pools.encoder, encoder_key("test:a"), kEncoderRole);
        first = guard.owner().actor_handle.get();
        EXPECT_EQ(guard.owner().actor_handle->name(), "vestral-whisper-encoder-owner");
    }
    EXPECT_EQ(pools.encoder.pool->idle_owner_count(), 1u);
    {
        auto other = checkout(pools.encoder, encoder_key("test:b"), kEncoderRole);
        EXPECT_NE(other.owner().actor_handle.get(), first);
        auto same = checkout(pools.encoder, encoder_key("test:a"), kEncoderRole);
        EXPECT_EQ(same.owner().actor_handle.get(), first);
    }
    EXPECT_EQ(pools.encoder.pool->idle_owner_count(), 2u);
}

// The key's permits are all out: a further checkout waits until a guard goes, then takes its owner.
TEST(WhisperOwnerPools, ACheckoutWaitsForAPermitAndTakesTheReturnedOwner) {
    const WhisperOwnerPools pools = new_whisper_owner_pools(kNoByteLimit);
    // Held in an optional so that the test can end this guard in the middle of the scope; b keeps
    // the second permit throughout.
    std::optional<WhisperOwnerCheckout<WhisperEncoderKey, WhisperEncoderOwnerState>> a(checkout(pools.encoder, encoder_key("test:a"), kEncoderRole));
    auto b = checkout(pools.encoder, encoder_key("test:a"), kEncoderRole);
    const void* returned = a->owner().actor_handle.get();
    std::atomic<bool> done{false};
    const void* taken = nullptr;
    std::thread waiter([&] {
        auto c = checkout(pools.encoder, encoder_key("test:a"), kEncoderRole);
        taken = c.owner().actor_handle.get();
        done = true;
    });
    // The waiter cannot finish while both permits are out, however long it is given.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(pools.encoder.pool->instances(encoder_key("test:a")), 2u);
    // Returns the owner and frees its permit. The join that follows also makes the waiter's plain
    // write to taken visible here.
    a.reset();
    waiter.join();
    EXPECT_EQ(taken, returned);
    // Still two: b's owner is out and the reused one is idle again, so the waiter built no third.
    EXPECT_EQ(pools.encoder.pool->instances(encoder_key("test:a")), 2u);
}

// Two decoder checkouts of a new key: the second waits for the first build, then builds its own.
TEST(WhisperOwnerPools, ConcurrentCheckoutsOfANewKeyBuildOneAtATime) {
    const WhisperOwnerPools pools = new_whisper_owner_pools(kNoByteLimit);
    // Both vectors get their size before the threads start, so each thread writes its own slot and
    // nothing is reallocated under the other.
    std::vector<const void*> owners(2);
    std::vector<std::optional<WhisperOwnerCheckout<WhisperDecoderKey, WhisperDecoderOwnerState>>> guards(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            guards[i].emplace(checkout(pools.decoder, decoder_key("test:new"), kDecoderRole));
            owners[i] = guards[i]->owner().actor_handle.get();
        });
    }
    for (auto& t : threads) t.join();
    // The guards outlive the threads, so neither owner is returned early and passed to the other
    // thread; two different owners must exist. Decoders have 8 permits per key, so neither
    // checkout waits for one.
    EXPECT_NE(owners[0], owners[1]);
    EXPECT_EQ(pools.decoder.pool->instances(decoder_key("test:new")), 2u);
}

TEST(WhisperOwnerPools, TheOldestIdleOwnerOfAnyKeyIsEvictedFirst) {
    const WhisperOwnerPools pools = new_whisper_owner_pools(kNoByteLimit);
    // Each guard is a temporary that ends with its statement, so the owners come back in key order
    // and key 0 is the oldest.
    for (int i = 0; i < 8; ++i) checkout(pools.decoder, decoder_key("test:" + std::to_string(i)), kDecoderRole);
    EXPECT_EQ(pools.decoder.pool->idle_owner_count(), 8u);
    {
        // Building a ninth owner makes room first: the owner of key 0 goes.
        auto ninth = checkout(pools.decoder, decoder_key("test:8"), kDecoderRole);
        EXPECT_EQ(pools.decoder.pool->idle_owner_count(), 7u);
        EXPECT_EQ(pools.decoder.pool->instances(decoder_key("test:0")), std::nullopt);
        EXPECT_EQ(pools.decoder.pool->instances(decoder_key("test:1")), 1u);
    }
    // Its return found 7 idle and evicted nothing.
    EXPECT_EQ(pools.decoder.pool->idle_owner_count(), 8u);
    {
        // Takes the only idle owner of key 8, which leaves 7 idle and none for this key, so the
        // next checkout has to build.
        auto reused = checkout(pools.decoder, decoder_key("test:8"), kDecoderRole);
        auto built = checkout(pools.decoder, decoder_key("test:8"), kDecoderRole);  // 7 idle: room enough
        EXPECT_EQ(pools.decoder.pool->instances(decoder_key("test:1")), 1u);
    }
    // Two returns with 7 idle: the second finds 8 and evicts the oldest, key 1.
    EXPECT_EQ(pools.decoder.pool->idle_owner_count(), 8u);
    EXPECT_EQ(pools.decoder.pool->instances(decoder_key("test:1")), std::nullopt);
    EXPECT_EQ(pools.decoder.pool->instances(decoder_key("test:2")), 1u);
    // The eight idle owners are now those of keys 2 to 7 and two of key 8.
    EXPECT_EQ(pools.decoder.pool->idle_owners_of(decoder_key("test:8")), 2u);
}

TEST(WhisperOwnerPools, ATrimDuringACheckoutDropsTheOwnerOnReturnAndWakesWaiters) {
    const WhisperOwnerPools pools = new_whisper_owner_pools(kNoByteLimit);
    checkout(pools.unified, decoder_key("test:idle"), kUnifiedRole);
    std::optional<WhisperOwnerCheckout<WhisperDecoderKey, WhisperUnifiedOwnerState>> a(checkout(pools.unified, decoder_key("test:a"), kUnifiedRole));
    auto b = checkout(pools.unified, decoder_key("test:a"), kUnifiedRole);
    // A weak reference shows whether the owner was destroyed without keeping it alive.
    std::weak_ptr<const void> dropped = a->owner().actor_handle;
    // Idle owners go at once. The two that are out stay usable until their guards end and are
    // dropped then.
    trim_whisper_owner_pools(pools);
    EXPECT_EQ(pools.unified.pool->idle_owner_count(), 0u);
    EXPECT_EQ(pools.unified.pool->instances(decoder_key("test:idle")), std::nullopt);
    // The key's two permits are held by a and b, so this checkout can finish only after a is
    // released.
    std::thread waiter([&] { checkout(pools.unified, decoder_key("test:a"), kUnifiedRole); });
    a.reset();
    waiter.join();
    EXPECT_TRUE(dropped.expired());  // not returned: the waiter built a new owner
    // The waiter's owner was built after the trim, so its return is accepted; b is still out.
    EXPECT_EQ(pools.unified.pool->idle_owners_of(decoder_key("test:a")), 1u);
}

TEST(WhisperOwnerPools, AnOwnerWhoseActorEndedIsNotReturned) {
    const WhisperOwnerPools pools = new_whisper_owner_pools(kNoByteLimit);
    {
        auto guard = checkout(pools.encoder, encoder_key("test:a"), kEncoderRole);
        // Clearing the flag makes the actor look ended while the guard still holds it; the return
        // reads the flag and drops the owner.
        guard.owner().actor_handle->alive_flag()->store(false);
    }
    // The key has no instance left, so the dropped owner does not go on using one of its permits.
    EXPECT_EQ(pools.encoder.pool->instances(encoder_key("test:a")), std::nullopt);
    EXPECT_EQ(pools.encoder.pool->idle_owner_count(), 0u);
}

}  // namespace
}  // namespace vestral::models::whisper
