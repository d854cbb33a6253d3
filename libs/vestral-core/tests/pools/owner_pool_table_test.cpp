#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "memory_admission/host_readings.h"
#include "pools/owner_pool_table.h"
#include "test_owner.h"

namespace vestral::pools {
namespace {

using namespace testing;

// Holders look their rows up by name: a name on two rows hands one holder the other's limits, and a
// row without a permit stops its pool's construction.
TEST(OwnerPoolTable, EveryRowIsFoundUnderItsOwnNameAndBuildsItsPool) {
    std::set<std::string_view> pools;
    for (const OwnerPoolRow& row : owner_pool_rows()) {
        SCOPED_TRACE(row.owner_name);
        EXPECT_TRUE(pools.insert(row.owner_name).second);
        auto found = owner_pool_row(row.owner_name);
        ASSERT_TRUE(found.has_value());
        auto handle = new_owner_pool<TestKey, TestOwner>(*found, 100);
        EXPECT_EQ(handle.owner_name, row.owner_name);
    }
    std::set<std::string_view> caches;
    for (const HostCacheRow& row : host_cache_rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(caches.insert(row.name).second);
        EXPECT_TRUE(host_cache_row(row.name).has_value());
    }
    EXPECT_EQ(owner_pool_row("vestral-firered-punc-owner"), std::nullopt);  // a cache, not a pool
    EXPECT_EQ(owner_pool_row("vestral-no-such-owner"), std::nullopt);
}

// A holder naming no row is a bug caught at construction, not a read of missing limits.
TEST(OwnerPoolTable, ANamedPoolTakesItsRowAndAMissingRowStopsAsAnInvariant) {
    EXPECT_EQ((new_named_owner_pool<TestKey, TestOwner>("vestral-xasr-runtime-owner", 100).owner_name), "vestral-xasr-runtime-owner");
    EXPECT_THROW((new_named_owner_pool<TestKey, TestOwner>("vestral-no-such-owner", 100)), InvariantViolation);
}

TEST(OwnerPoolTable, BudgetsAreTheAvailableMemoryOrUnlimited) {
    using Figures = std::optional<execution::HostMemoryFigures>;
    struct Case {
        Figures reading;
        std::uint64_t budget;
    };
    for (const Case& c : {Case{Figures({123456, 999999}), 123456}, Case{std::nullopt, UINT64_MAX}}) {
        execution::ScopedHostMemoryProbe probe([&] { return c.reading; });
        EXPECT_EQ(available_memory_budget(), c.budget);
    }
}

TEST(OwnerPoolTable, DropRuntimeSkipsAPoisonedPoolAndEmptiesTheOthers) {
    OwnerFactory f;
    const OwnerPoolRow row{"vestral-test-owner", 4, 2};
    auto encoder = new_owner_pool<TestKey, TestOwner>(row, 100);
    auto decoder = new_owner_pool<TestKey, TestOwner>(row, 100);
    auto unified = new_owner_pool<TestKey, TestOwner>(row, 100);
    for (const auto* handle : {&encoder, &decoder, &unified}) f.checkout(handle->pool, TestKey{"sha256:aa"});
    EXPECT_THROW(f.checkout(decoder.pool, TestKey{"sha256:xx", 0, true}), std::runtime_error);
    purge_owner_pools(encoder, decoder, unified);
    EXPECT_EQ(encoder.pool->idle_owner_count(), 0u);
    EXPECT_EQ(unified.pool->idle_owner_count(), 0u);
    EXPECT_EQ(f.log->taken(), (Strings{"owner1", "owner3"}));  // owner2 stays in the poisoned decoder pool
}

}  // namespace
}  // namespace vestral::pools
