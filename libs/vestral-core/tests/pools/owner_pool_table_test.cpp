#include <gtest/gtest.h>

#include "memory_admission/host_readings.h"
#include "pools/owner_pool_table.h"
#include "test_owner.h"

namespace vestral::pools {
namespace {

using namespace testing;

TEST(OwnerPoolTable, RowsOfTheWhisperAndOddlyConfiguredPools) {
    struct Case {
        const char* owner_name;
        std::uint64_t max_idle, permits;
        OwnerKeyLayout layout;
    };
    const Case cases[] = {
        {"vestral-whisper-encoder-owner", 8, 2, OwnerKeyLayout::C},
        {"vestral-whisper-decoder-owner", 8, 8, OwnerKeyLayout::F},
        {"vestral-whisper-unified-gpu-owner", 8, 2, OwnerKeyLayout::F},
        {"vestral-firered-llm-unified-gpu-owner", 4, 1, OwnerKeyLayout::B},
        {"vestral-mimo-asr-runtime-owner", 2, 2, OwnerKeyLayout::B},
        {"vestral-firered-vad-realtime-owner", 1, 4, OwnerKeyLayout::Own},
        {"vestral-sensevoice-runtime-owner", 4, 4, OwnerKeyLayout::G},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner_name);
        auto row = owner_pool_row(c.owner_name);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->max_idle_owners, c.max_idle);
        EXPECT_EQ(row->instance_permits_per_key, c.permits);
        EXPECT_EQ(row->layout, c.layout);
    }
    EXPECT_EQ(owner_pool_row("vestral-firered-punc-owner"), std::nullopt);  // a cache, not a pool
    EXPECT_EQ(host_cache_row("whisper")->unavailable,
              "whisper runtime cache slot unavailable (poisoned lock or a caught build panic); retry");
    EXPECT_EQ(host_cache_row("vestral-firered-punc-owner")->max_entries, 4u);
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
    const OwnerPoolRow row{"vestral-test-owner", 4, 2, OwnerKeyLayout::A};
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
