// The family's runtime owners: a returned runtime is lent again without a build, and one key holds
// at most four runtimes, so a fifth checkout waits for one to come back and then reuses it.
#include <atomic>
#include <chrono>
#include <thread>

#include "actors/pinned_runtime_actor.h"
#include "checkpoint_fixture.h"
#include "models/xasr_zipformer/executor/prepared_runtime.h"
#include "pools/checkout_pinned_actor.h"
#include "pools/owner_pool_table.h"
#include "pools/runtime_owner_key.h"

namespace vestral::models::xasr_zipformer {
namespace {

using Key = pools::RuntimeOwnerKey<pools::OneFlag>;
using Owner = actors::PinnedActorOwner<XasrZipformerPreparedRuntime>;

struct Quote {
    std::uint64_t retained_bytes = 0;
};

class XasrOwners : public test::TorchFolder {
protected:
    void SetUp() override {
        test::TorchFolder::SetUp();
        if (IsSkipped()) return;
        auto opened_source = ggml_runtime::open_runtime_source(test::imported_pack("q8_0"));
        ASSERT_TRUE(opened_source);
        source.emplace(std::move(*opened_source));
        auto quoted = quote_xasr_pack(*source);
        ASSERT_TRUE(quoted) << quoted.error();
        opened.emplace(std::move(*quoted));
        key.emplace(pools::runtime_owner_key<pools::OneFlag>(*source, execution::ExecutionLaneKey{}));
    }
    auto checkout(const pools::OwnerPoolHandle<Key, Owner>& pool) {
        auto quote = [this]() -> std::expected<Quote, std::string> { return Quote{opened->quote.retained_bytes}; };
        auto build = [this](Quote) {
            ++builds;
            return build_xasr_prepared_runtime(*opened, *source, ggml_runtime::GraphBackendKind::Cpu);
        };
        return pools::checkout_pinned_actor(pool, *key, std::nullopt, quote, build, [](execution::PinnedRuntimeActorError e) { return e.to_string(); });
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    std::optional<XasrOpenedPack> opened;
    std::optional<Key> key;  // made on the test's thread, whose services slot it carries
    std::atomic<int> builds{0};
};

TEST_F(XasrOwners, AReturnedRuntimeIsLentAgainAndAFifthCheckoutOfOneKeyWaits) {
    const auto pool = pools::new_named_owner_pool<Key, Owner>("vestral-xasr-runtime-owner");
    for (int i = 0; i < 2; ++i) {
        auto lent = checkout(pool);
        ASSERT_TRUE(lent) << lent.error();
    }
    EXPECT_EQ(builds, 1);

    std::vector<decltype(checkout(pool))> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(checkout(pool));
        ASSERT_TRUE(held.back()) << held.back().error();
    }
    EXPECT_EQ(builds, 4);
    std::atomic<bool> fifth_lent{false};
    std::thread fifth([&] {
        auto lent = checkout(pool);
        EXPECT_TRUE(lent) << lent.error();
        fifth_lent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for the fifth to reach its wait
    EXPECT_FALSE(fifth_lent);
    held.pop_back();
    fifth.join();
    EXPECT_TRUE(fifth_lent);
    EXPECT_EQ(builds, 4);  // the returned runtime, not a fifth build
    EXPECT_EQ(pool.pool->instances(*key).value_or(0), 4u);
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
