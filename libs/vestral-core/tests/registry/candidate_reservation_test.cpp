#include <gtest/gtest.h>

#include "execution/host_readings.h"
#include "host_memory_fixtures.h"
#include "registry/candidate_reservation.h"

namespace vestral::registry {
namespace {

using memory_admission::MemoryDomain;

TEST(DeclaredResidentBytes, TheLargerCountIsHeldWhileTheHoldLives) {
    testing::FakeHost host;
    testing::BrokerScope scope;
    const ExecutionCandidate cpu;
    for (auto [first, second] : {std::pair<uint64_t, uint64_t>{0, 4096}, {4096, 0}, {1024, 4096}}) {
        auto hold = reserve_declared_resident_bytes("firered-stream-vad-realtime-v1", first, second)(cpu);
        ASSERT_TRUE(hold) << hold.error();
        EXPECT_EQ(scope.ledger->domain_snapshot(MemoryDomain::system_memory()).committed, 4096u);
        hold->reset();
        EXPECT_EQ(scope.ledger->domain_snapshot(MemoryDomain::system_memory()).committed, 0u);
    }
}

TEST(DeclaredResidentBytes, RefusalsAreTexts) {
    testing::BrokerScope scope;
    const ExecutionCandidate cpu;
    auto zero = reserve_declared_resident_bytes("owner", 0, 0)(cpu);
    EXPECT_EQ(zero.error(), "declared resident bytes are unknown and cannot be reserved as zero");

    execution::ScopedHostMemoryProbe unreadable{[] { return std::optional<execution::HostMemoryFigures>(); }};
    ggml_runtime::StageFailureCapture caller;
    auto refused = reserve_declared_resident_bytes("owner", 4096, 0)(cpu);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("candidate activation reserve: ")) << refused.error();
    EXPECT_FALSE(caller.first().has_value()) << "the refusal is recorded once, by the attempt";
}

}  // namespace
}  // namespace vestral::registry
