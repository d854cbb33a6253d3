/*
 * Tests how execution observations are collected and how memory receipts are merged into them.
 * record_execution_observation reads the lane placement, device choice and sink from the installed
 * scope and appends an observation under a backend key. Memory statistics arrive later under the
 * same key, are turned into receipts and merged into that observation, so an observation has to
 * exist first or they are dropped. Most tests read the outcome through snapshot().
 */
#include <gtest/gtest.h>

#include <optional>

#include "execution/native_execution_scope.h"
#include "execution/observation_sink.h"
#include "memory_admission/terminal_evidence.h"

namespace vestral::execution {
namespace {

using memory_admission::MemoryKindName;
using memory_admission::ReportedBytes;
using memory_admission::UnknownBytesReason;

// A scope of its own with a lane placement, a graph backend choice and a sink.
struct SinkScope {
    // Must stay declared before previous: members are initialised in declaration order, and the
    // initialiser of previous passes this sink on.
    SharedObservationSink sink = std::make_shared<ExecutionObservationSink>();
    PreviousNativeExecutionScope previous;
    SinkScope(uint8_t placement, ggml_runtime::LaneDevice choice) : previous(enter(placement, std::move(choice), sink)) {}

    // Static because it runs while the object is still being constructed. Taking the sink by value
    // copies the shared pointer, so the scope and the test look at the same sink.
    static PreviousNativeExecutionScope enter(uint8_t placement, ggml_runtime::LaneDevice choice, SharedObservationSink sink) {
        NativeExecutionScope scope;
        scope.lane_placement = placement;
        scope.graph_backend = std::move(choice);
        scope.observation_sink = std::move(sink);
        return enter_native_execution_scope(std::move(scope));
    }
};

// Sets the fields that decide where a receipt belongs when merged. An absent high-water mark
// becomes an unknown value with a reason, which is not the same as a mark of 0.
SafeBackendMemoryReceipt receipt(ReceiptLifecycle lifecycle, uint32_t heap, std::optional<uint64_t> high_water) {
    SafeBackendMemoryReceipt r;
    r.lifecycle = lifecycle;
    r.domain_kind = memory_admission::memory_kind_from_code(1);
    r.heap_index = heap;
    r.backend_owned_observed_high_water_bytes =
        high_water ? ReportedBytes::of(*high_water) : ReportedBytes::unknown(UnknownBytesReason::StatsUnavailable);
    return r;
}

ExecutionObservation observation(uint64_t key, BackendProvider provider = BackendProvider::Cuda) {
    ExecutionObservation o;
    o.backend_key = key;
    o.provider = provider;
    return o;
}

// Moves both observations in; a braced initialiser list would copy them.
std::vector<ExecutionObservation> two(ExecutionObservation a, ExecutionObservation b) {
    std::vector<ExecutionObservation> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
}

std::optional<uint64_t> high_water(const SafeBackendMemoryReceipt& r) { return r.backend_owned_observed_high_water_bytes.known; }

// Both observations use key 7, so the first merge must land on the second one, the latest. Key 8
// has no observation, and its receipt vanishes without creating one.
TEST(ObservationSink, MergesGoToTheLatestObservationOfTheBackendAndAreDroppedWithoutOne) {
    ExecutionObservationSink sink;
    sink.append(two(observation(7), observation(7)));
    sink.merge(7, {receipt(ReceiptLifecycle::AdmissionQuote, 0, 10)});
    sink.merge(8, {receipt(ReceiptLifecycle::AdmissionQuote, 0, 10)});
    auto all = sink.snapshot();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].receipts.empty());
    EXPECT_EQ(all[1].receipts.size(), 1u);
}

// A receipt replaces the stored one with the same lifecycle and domain; otherwise it is appended.
// Either way a known mark is raised to the largest already seen in its domain: with 12 and 40
// stored, an incoming 5 under a new lifecycle makes a third receipt that shows 40. Another heap
// index is another domain and lends nothing.
TEST(ObservationSink, HighWaterMarksCarryOverWithinADomainAcrossLifecycles) {
    using L = ReceiptLifecycle;
    struct Case {
        const char* name;
        std::vector<SafeBackendMemoryReceipt> stored;
        SafeBackendMemoryReceipt incoming;
        size_t receipts;
        std::optional<uint64_t> last_high_water;  // of the receipt of the incoming lifecycle
    };
    const Case cases[] = {
        {"a higher mark replaces the stored receipt", {receipt(L::AdmissionQuote, 0, 10)}, receipt(L::AdmissionQuote, 0, 30), 1, 30},
        {"a lower mark keeps the higher one in the replacing receipt", {receipt(L::AdmissionQuote, 0, 30)},
         receipt(L::AdmissionQuote, 0, 10), 1, 30},
        {"a new lifecycle is appended with the domain's largest mark",
         {receipt(L::AdmissionQuote, 0, 12), receipt(L::PostAllocationReconciliation, 0, 40)},
         receipt(L::AfterGraphCompute, 0, 5), 3, 40},
        {"another heap is another domain", {receipt(L::AdmissionQuote, 1, 90)}, receipt(L::AdmissionQuote, 0, 5), 2, 5},
        {"an unknown mark stays unknown", {receipt(L::AdmissionQuote, 0, 90)}, receipt(L::AfterGraphCompute, 0, std::nullopt), 2,
         std::nullopt},
    };
    for (const Case& c : cases) {
        ExecutionObservationSink sink;
        std::vector<ExecutionObservation> one{observation(1)};
        // merge needs an observation to attach to, so one is appended under key 1 first.
        sink.append(std::move(one));
        sink.merge(1, c.stored);
        sink.merge(1, {c.incoming});
        const auto receipts = sink.snapshot()[0].receipts;
        EXPECT_EQ(receipts.size(), c.receipts) << c.name;
        // Lifecycle alone would be ambiguous: in the row with another heap, both receipts share it
        // and only the heap index tells them apart.
        auto it = std::find_if(receipts.begin(), receipts.end(), [&](const SafeBackendMemoryReceipt& r) {
            return r.lifecycle == c.incoming.lifecycle && r.heap_index == c.incoming.heap_index;
        });
        ASSERT_NE(it, receipts.end()) << c.name;
        EXPECT_EQ(high_water(*it), c.last_high_water) << c.name;
    }
}

// Nothing is recorded without a lane placement, without a device choice, or with a merely coarse
// accelerated choice. The route comes from the choice in the scope, not from the arguments: the
// "cpu" row yields the route CPU although the call names CUDA0.
TEST(ObservationSink, RecordingNeedsASinkALanePlacementAndACpuOrPinnedChoice) {
    const ggml_runtime::ExactDevicePin pin{"CUDA0", "pci:0000:01:00.0", 2, true, BackendProvider::Cuda};
    struct Case {
        const char* name;
        uint8_t placement;
        ggml_runtime::LaneDevice choice;
        std::optional<std::string> route;
    };
    const Case cases[] = {
        {"no placement", kNoLanePlacement, ggml_runtime::CoarseTarget::CpuOnly, std::nullopt},
        {"no choice", 0, std::monostate{}, std::nullopt},
        {"coarse accelerated", 1, ggml_runtime::CoarseTarget::Accelerated, std::nullopt},
        {"cpu", 0, ggml_runtime::CoarseTarget::CpuOnly, "CPU"},
        {"pinned", 1, pin, "CUDA0"},
    };
    for (const Case& c : cases) {
        SinkScope scope(c.placement, c.choice);
        record_execution_observation(3, 2, "CUDA0", BackendProvider::Cuda, "CUDA0", {"CUDA0", "sim", "gpu", {}, 0x10DE}, true);
        auto all = scope.sink->snapshot();
        ASSERT_EQ(all.size(), c.route ? 1u : 0u) << c.name;
        // Rows without a route end here, since their snapshot is empty and has no element to
        // inspect.
        if (!c.route) continue;
        EXPECT_EQ(all[0].route.stable_id, *c.route) << c.name;
        EXPECT_EQ(all[0].lane_placement, c.placement) << c.name;
        EXPECT_TRUE(all[0].scheduler_backed) << c.name;
        EXPECT_EQ(all[0].device_description.pci_vendor_id, 0x10DEu) << c.name;
    }
    SinkScope cpu(0, ggml_runtime::CoarseTarget::CpuOnly);
    record_execution_observation(3, 0, "CPU", BackendProvider::Cpu, "CPU", {}, false);
    EXPECT_EQ(cpu.sink->snapshot()[0].route, cpu_execution_route());
    // Entered while the scope of cpu is still installed, so this one is current and the next
    // record goes to its sink.
    SinkScope pinned(1, pin);
    record_execution_observation(3, 2, "CUDA0", BackendProvider::Cuda, "CUDA0", {}, false);
    const auto route = pinned.sink->snapshot()[0].route;
    EXPECT_EQ(route.physical_key, "pci:0000:01:00.0");
    EXPECT_EQ(route.registry_ordinal, 2u);
    EXPECT_EQ(route.kind, RouteKind::Accelerated);
}

TEST(ObservationSink, StatisticsBecomeReceiptsUnderTheObservedProvider) {
    // The CpuOnly choice together with a placement satisfies the recording rule, which gives key 5
    // the observation that the statistics below attach to.
    SinkScope scope(1, ggml_runtime::CoarseTarget::CpuOnly);
    record_execution_observation(5, 0, "CPU", BackendProvider::Cpu, "CPU", {}, false);
    memory_admission::NativeMemoryStats item{};
    item.struct_size = 152;
    item.memory_kind = 2;
    item.backend_owned_live_bytes = 10;
    item.backend_owned_cached_bytes = 5;
    item.backend_owned_workspace_bytes = 20;
    item.backend_owned_observed_high_water_bytes = 12;
    memory_admission::NativeMemoryStats old_layout = item;
    // Differs from item only in its declared size, so the different outcome at the end comes from
    // the size check alone.
    old_layout.struct_size = 144;
    observe_backend_memory_stats(5, ReceiptLifecycle::BackendInitialized, {item});
    observe_backend_memory_stats(6, ReceiptLifecycle::BackendInitialized, {item});  // no observation: dropped
    // Missing statistics still produce a receipt, so together with the first call the observation
    // ends up with two.
    observe_unavailable_memory_stats(5, ReceiptLifecycle::AfterGraphCompute, UnknownBytesReason::StatsUnavailable);
    auto receipts = scope.sink->snapshot()[0].receipts;
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0].provider, BackendProvider::Cpu);
    EXPECT_EQ(receipts[0].domain_kind->kind, MemoryKindName::HostPageable);
    // The item reports a mark of 12 but a workspace of 20, and the receipt shows the larger
    // figure.
    EXPECT_EQ(high_water(receipts[0]), 20u);
    // Without statistics there is nothing to describe: the provider is Unknown even though the
    // observation is Cpu, the domain kind is absent, and the status code is the smallest int32.
    EXPECT_EQ(receipts[1].provider, BackendProvider::Unknown);
    EXPECT_EQ(receipts[1].lifecycle, ReceiptLifecycle::AfterGraphCompute);
    EXPECT_FALSE(receipts[1].domain_kind);
    EXPECT_EQ(receipts[1].last_status.code, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(receipts[1].total_bytes.reason, UnknownBytesReason::StatsUnavailable);

    const auto converted = stats_items_to_receipts({item, old_layout}, BackendProvider::Cuda, ReceiptLifecycle::AdmissionQuote);
    ASSERT_EQ(converted.size(), 2u);
    // The same figures that gave 20 under Cpu give an unknown mark with a reason under Cuda, so
    // the conversion depends on the provider.
    EXPECT_EQ(converted[0].backend_owned_observed_high_water_bytes.reason, UnknownBytesReason::ProviderOwnedAccountingIncomplete);
    // An item of the wrong size is not skipped. It becomes a receipt whose byte counts are unknown
    // and whose heap index is absent, so the output still has one entry per item.
    EXPECT_EQ(converted[1].total_bytes.reason, UnknownBytesReason::IncompatibleStats);
    EXPECT_FALSE(converted[1].heap_index);
}

}  // namespace
}  // namespace vestral::execution
