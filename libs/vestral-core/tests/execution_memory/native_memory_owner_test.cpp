/*
 * Covers the link between the execution scope entered on a thread and the reservations made there:
 * who gets an owner lease, which device identity is recorded, and how items are paired with their
 * reservations. The scope supplies the lease ledger, the digest key, the recording flag and an
 * optional lane. Cases run on a thread of their own and enter the scope there, so one case does
 * not inherit the scope of another. Expected identities are digests made with the same key that
 * the scope carries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "execution/native_execution_scope.h"
#include "ledger_fixture.h"
#include "memory_admission/admission_transaction.h"
#include "memory_admission/lane_identity.h"
#include "memory_admission/native_memory_owner.h"
#include "memory_admission/receipt_digest.h"

namespace vestral::memory_admission::test {
namespace {

using execution::ExecutionLaneKey;

// LaneScope hands this same key to the lease ledger handle. Under another key the expected digests
// would not equal the recorded ones.
constexpr std::array<uint8_t, 32> kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                          7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

// The name is part of the digest's input, so callers have to pass the same label as the code under
// test, such as "source" or "lane-device".
execution::LabelHash digest(std::string_view name, std::string_view value) {
    return execution::runtime_receipt_digest(name, value, kKey);
}

ExecutionLaneKey cuda_lane() { return {{{"cuda", std::nullopt, 2}, execution::ResolvedRoute{"cuda0", std::nullopt, 1, 2}}, 1, 2}; }

// The thread's scope: a lease ledger that records (or not) under kKey, and an optional lane.
struct LaneScope {
    std::shared_ptr<execution::MemoryLeaseLedger> leases = std::make_shared<execution::MemoryLeaseLedger>();
    // Holds what entering the scope returned for as long as the LaneScope lives. It is optional
    // because the scope has to be filled in before it can be entered.
    std::optional<execution::PreviousNativeExecutionScope> previous;
    LaneScope(bool recording, std::optional<ExecutionLaneKey> lane) {
        execution::NativeExecutionScope scope;
        scope.memory_broker = std::make_shared<ExecutionMemoryLedger>();
        scope.lease_ledger = {leases, 5, execution::MemoryLeaseLedger::kJournalBound, kKey, recording};
        scope.device_lane = std::move(lane);
        previous.emplace(execution::enter_native_execution_scope(std::move(scope)));
    }
};

TEST(NativeMemoryOwner, BoundOnlyOnARecordingDeviceLane) {
    auto ledger = std::make_shared<ExecutionMemoryLedger>();
    // The identity is made of the component name, the resource id of the first claim and the
    // lane's device. The second claim's id, "staging", does not appear in it.
    execution::ResourceIdentity expected;
    expected.component = digest("component", "native-memory-owner");
    expected.source = digest("source", "encoder-weights");
    expected.lane_device = execution::DeviceLaneRecord{1, 2, 2, digest("lane-device", "cuda0")};
    struct Case {
        const char* name;
        bool recording;
        std::optional<ExecutionLaneKey> lane;
        bool empty;
        bool bound;
    };
    // Binding takes three things together: a recording lease ledger, a lane and a reservation that
    // holds something. Each row after the first removes exactly one of them.
    const Case cases[] = {
        {"recording on a lane", true, cuda_lane(), false, true},
        {"no lane", true, std::nullopt, false, false},
        {"not recording", false, cuda_lane(), false, false},
        {"nothing reserved", true, cuda_lane(), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread([&] {
            LaneScope scope(c.recording, c.lane);
            // The reservation is declared after the scope and so is destroyed before it, while the
            // lease ledger is still held. The empty one is moved out of a temporary result that
            // lives until the end of this statement.
            auto r = c.empty ? std::move(ledger->reserve_core({{}}, false, 0, {{}})->front())
                             : booked(ledger, {claim(kGpu, 100, 40, "encoder-weights"), claim(kSys, 10, 10, "staging")});
            native_memory_owner_identity(r);
            ASSERT_EQ(r.owner_lease().has_value(), c.bound);
            if (!c.bound) {
                // Without a binding the journal must stay empty too, so a refused case leaves no
                // trace of a half-made lease.
                EXPECT_TRUE(scope.leases->journal().empty());
                return;
            }
            EXPECT_TRUE(r.owner_lease()->live());
            EXPECT_EQ(scope.leases->journal().front().identity, expected);
            // Both children carry a domain lease, yet the count below is 1: the records of the
            // children are not counted as leases beside their owner's.
            for (const auto& child : r.children()) EXPECT_TRUE(child.domain_lease.has_value()) << child.resource_id;
            EXPECT_EQ(scope.leases->status().live_leases, 1u);
        }).join();
    }
    // The ledger is shared by the rows, so a reservation that outlived its thread would still show
    // as pending bytes here.
    EXPECT_EQ(account(ledger, kGpu).pending_sum, 0u);
}

// Where a case runs: on a fresh thread, inside a LaneScope when scoped.
struct Where {
    // When scoped is false no LaneScope is made, and recording and lane have no effect.
    bool scoped;
    bool recording;
    std::optional<ExecutionLaneKey> lane;
};
template <class Body>
void run_in(const Where& where, Body body) {
    // The join keeps the references captured by the body valid, and the scope is left on the same
    // thread that entered it, after the body has returned.
    std::thread([&] {
        std::optional<LaneScope> scope;
        if (where.scoped) scope.emplace(where.recording, where.lane);
        body();
    }).join();
}

TEST(LaneDeviceIdentity, TheLaneOfTheStageProviderWhenWantedAndRecorded) {
    using ggml_runtime::BackendProvider;
    // A default-constructed record stands for no identity at all. It differs from the CPU stage
    // without a lane, which does record a device, named "CPU".
    const execution::LaneDeviceRecord absent;
    struct Case {
        const char* name;
        Where where;
        BackendProvider provider;
        bool wanted;
        execution::LaneDeviceRecord expected;
    };
    // The provider of the stage changes only the second field of the record, 2 for the cuda stage
    // and 0 for the CPU one; the device digest follows the lane. Identity is absent when it is not
    // wanted, when the ledger does not record, or when no scope was entered.
    const Case cases[] = {
        {"gpu stage on a cuda lane", {true, true, cuda_lane()}, BackendProvider::Cuda, true,
         execution::DeviceLaneRecord{1, 2, 2, digest("lane-device", "cuda0")}},
        // A full-device lane keeps its device for a CPU stage.
        {"cpu stage on a cuda lane", {true, true, cuda_lane()}, BackendProvider::Cpu, true,
         execution::DeviceLaneRecord{1, 0, 2, digest("lane-device", "cuda0")}},
        {"cpu stage without a lane", {true, true, std::nullopt}, BackendProvider::Cpu, true,
         execution::DeviceLaneRecord{0, 0, 0, digest("lane-device", "CPU")}},
        {"not wanted", {true, true, cuda_lane()}, BackendProvider::Cuda, false, absent},
        {"not recording", {true, false, cuda_lane()}, BackendProvider::Cuda, true, absent},
        {"no scope", {false, true, cuda_lane()}, BackendProvider::Cuda, true, absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_in(c.where, [&] { EXPECT_EQ(execution::lane_device_identity(c.provider, c.wanted), c.expected); });
    }
}

TEST(LaneDeviceIdentity, APlanReservesUnderTheLaneDeviceOfItsFirstGroup) {
    const auto cuda = digest("lane-device", "cuda0");
    // Packs eight digest bytes into a word with the first byte highest, so bytes 0x01, 0x02 and so
    // on give 0x0102... The placement keeps bytes 0 to 7 in device_hi and bytes 8 to 15 in
    // device_lo; the rest of the digest is not used.
    const auto word = [&](size_t from) {
        uint64_t w = 0;
        for (size_t i = from; i < from + 8; ++i) w = (w << 8) | cuda[i];
        return w;
    };
    const MemoryPlacement exact{.form = 1, .code_a = 2, .code_b = 2, .device_hi = word(0), .device_lo = word(8)};
    struct Case {
        const char* name;
        Where where;
        size_t groups;
        MemoryPlacement expected;
    };
    // A lane whose ledger does not record still leaves a mark, the kUnrecorded form, while a
    // missing lane, scope or group gives the plain default placement.
    const Case cases[] = {
        {"scoped on a recording lane", {true, true, cuda_lane()}, 2, exact},
        {"lane not recorded", {true, false, cuda_lane()}, 1, {.form = MemoryPlacement::kUnrecorded}},
        {"no lane", {true, true, std::nullopt}, 1, {}},
        {"unscoped", {false, true, cuda_lane()}, 1, {}},
        {"no group", {true, true, cuda_lane()}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionPlan plan;
        for (size_t i = 0; i < c.groups; ++i) {
            plan.groups.emplace_back();
            // Only the first group is on the cuda provider. In the row with two groups, a
            // placement taken from the last one would be based on the CPU provider instead.
            plan.groups.back().provider = i == 0 ? ggml_runtime::BackendProvider::Cuda : ggml_runtime::BackendProvider::Cpu;
        }
        run_in(c.where, [&] {
            const MemoryPlacement placement = lane_placement_of_plan(plan);
            EXPECT_EQ(placement.form, c.expected.form);
            EXPECT_EQ(placement, c.expected);
        });
    }
}

// An item that logs its id when a live one is destroyed.
struct LoggedItem {
    int id;
    std::vector<int>* log;
    LoggedItem(int id, std::vector<int>* log) : id(id), log(log) {}
    // The moved-from item gets id -1, which the destructor skips. Without that, growing a vector
    // of items would log ids that are still in use.
    LoggedItem(LoggedItem&& o) noexcept : id(std::exchange(o.id, -1)), log(o.log) {}
    ~LoggedItem() {
        if (id >= 0) log->push_back(id);
    }
};

TEST(PairItemsWithReservations, PairsInOrderAndEndsTheSurplusInOrder) {
    auto ledger = std::make_shared<ExecutionMemoryLedger>();
    auto reservations = [&](std::initializer_list<MemoryDomain> domains) {
        std::vector<ExecutionMemoryReservation> out;
        // Every reservation has a domain to itself within one call, so the pending bytes of a
        // domain tell whether that one reservation is still held.
        for (const auto& d : domains) out.push_back(booked(ledger, {claim(d, 10, 10, "slot")}));
        return out;
    };
    auto items = [](std::vector<int>* log, int n) {
        std::vector<LoggedItem> out;
        for (int i = 0; i < n; ++i) out.emplace_back(i, log);
        return out;
    };
    const MemoryDomain a = device("gpu-a"), b = device("gpu-b"), c = device("gpu-c");
    std::thread([&] {
        LaneScope scope(true, cuda_lane());
        {
            // The log is declared before the records because the items write to it from their
            // destructors.
            std::vector<int> freed;
            // Four items meet two reservations: items 0 and 1 are kept, and 2 and 3 are destroyed
            // in that order before the call returns.
            auto records = pair_items_with_reservations(items(&freed, 4), reservations({a, b}));
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(freed, (std::vector{2, 3}));
            EXPECT_EQ(records[1].item.id, 1);
            EXPECT_EQ(records[1].reservation.children().front().domain, b);
            EXPECT_TRUE(records[0].reservation.owner_lease()->live());
            EXPECT_EQ(scope.leases->status().live_leases, 2u);
            // The owner leases live inside the paired reservations, so clearing the records brings
            // the count from 2 to 0.
            records.clear();
            EXPECT_EQ(scope.leases->status().live_leases, 0u);
        }
        std::vector<int> freed;
        // Now the reservations are in surplus. Domain a held nothing after the clear above, so its
        // 10 pending bytes belong to the single pair made here.
        auto records = pair_items_with_reservations(items(&freed, 1), reservations({a, b, c}));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(freed.empty());
        EXPECT_EQ(account(ledger, a).pending_sum, 10u);
        EXPECT_EQ(account(ledger, b).pending_sum, 0u);  // surplus reservations end at once
        EXPECT_EQ(account(ledger, c).pending_sum, 0u);
        EXPECT_EQ(scope.leases->status().live_leases, 1u);
    }).join();
}

}  // namespace
}  // namespace vestral::memory_admission::test
