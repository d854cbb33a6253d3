// What a compute confirms before it runs: the device, identity, lane placement and exact pin the
// runner was built for; and what it reports: the execution observation with the backend's memory
// receipts, and where the graph's nodes were placed.
#include <ggml-backend.h>

#include "admission_fixture.h"
#include "execution/exact_backend_check.h"
#include "execution/observation_sink.h"
#include "execution/request_execution_receipt.h"
#include "ggml_runtime/compute_binding.h"
#include "ggml_runtime/execution_telemetry.h"

namespace vestral::memory_admission::test {
namespace {

using execution::ExecutionObservationSink;
using execution::LanePlacement;

// The raw uint8_t forms of the two placements, because the scope, the case table and the
// observations carry a placement as a plain number.
constexpr uint8_t kFullDevice = static_cast<uint8_t>(LanePlacement::FullDevice);
constexpr uint8_t kHybrid = static_cast<uint8_t>(LanePlacement::Hybrid);

// The thread's scope with another lane placement, graph backend choice and observation sink.
struct LaneScope {
    // Holds what entering the scope returned, so that it lives exactly as long as the LaneScope.
    // Tests therefore give a LaneScope a name and a block of its own instead of making a
    // temporary.
    execution::PreviousNativeExecutionScope previous;
    LaneScope(uint8_t placement, LaneDevice choice, std::shared_ptr<ExecutionObservationSink> sink = nullptr)
        : previous(enter(placement, std::move(choice), std::move(sink))) {}
    // Static because it runs inside the member initializer, before the object has any members to
    // use.
    static execution::PreviousNativeExecutionScope enter(uint8_t placement, LaneDevice choice,
                                                         std::shared_ptr<ExecutionObservationSink> sink) {
        // Starts from a copy, so whatever is not overwritten below, such as the services the
        // AdmissionScope entered, stays in force. The pointer is dereferenced unchecked: a scope
        // must already be current on this thread.
        execution::NativeExecutionScope scope = *execution::current_native_execution_scope();
        scope.lane_placement = placement;
        scope.graph_backend = std::move(choice);
        // A null sink replaces the surrounding one too, so a LaneScope made without a sink does
        // not report to the sink of an outer LaneScope.
        scope.observation_sink = std::move(sink);
        return execution::enter_native_execution_scope(std::move(scope));
    }
};

// The name is what the refusal texts print as stable_id: cuda_pin("CUDA1") reads there as
// "provider=cuda stable_id=CUDA1".
ExactDevicePin cuda_pin(const char* name) { return ExactDevicePin{name, std::nullopt, 0, true, BackendProvider::Cuda}; }

// A one-add graph over four values, ready to compute.
struct AddGraph {
    RunnerGraph graph;
    ggml_tensor* out = nullptr;
};

// The input must be uploaded before anything is computed, so the graph comes back with its values
// already in place. The reshapes are separate nodes, which the placement summary test relies on
// when it counts three nodes.
AddGraph add_graph(GgmlGraphRunner& runner) {
    auto started = start_graph(runner);
    EXPECT_TRUE(started);
    AddGraph a{std::move(*started)};
    auto x = runner_new_tensor_2d_f32(a.graph, 4, 1, "x");
    EXPECT_TRUE(x);
    // Both operands view the same x, so the sum doubles it: 1, 2, 3, 4 gives 2, 4, 6, 8, which a
    // test below checks.
    a.out = ggml_add(a.graph.context, ggml_reshape_2d(a.graph.context, x->tensor, 2, 2), ggml_reshape_2d(a.graph.context, x->tensor, 2, 2));
    EXPECT_TRUE(upload_f32_input(a.graph, x->tensor, std::vector<float>{1, 2, 3, 4}, "x"));
    return a;
}

// The first compute runs before this test installs its recorder, so the graph is already bound
// when the receipt appears. A runner section written only at the first binding would be missing
// from it.
TEST(ComputeBinding, AComputeUnderANewlyInstalledReceiptRecordsItsRunnerThere) {
    AdmissionScope scope;
    on_own_thread([&] {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
        AddGraph a = add_graph(runner);
        ASSERT_TRUE(compute_graph_output(a.graph, a.out, 4));
        const auto handles = execution::new_receipt_scope_handles({});
        const auto& receipt = handles.receipt;
        execution::begin_receipt_section(handles);
        // Copies the current scope so that the recorder is the one thing that differs between the
        // two computes.
        execution::NativeExecutionScope with_receipt = *execution::current_native_execution_scope();
        with_receipt.receipt_recorder = execution::RequestReceiptRecorder{handles, {}};
        // Kept in a named local so that it lives through the compute below and the reading of the
        // receipt.
        auto entered = execution::enter_native_execution_scope(std::move(with_receipt));
        ASSERT_TRUE(compute_graph_output(a.graph, a.out, 4));
        auto section = receipt->runner_section();
        ASSERT_TRUE(section);
        EXPECT_EQ(section->provider, static_cast<uint8_t>(BackendProvider::Cpu));
        // runner_of builds without a scheduler unless asked, hence the zero here and the single
        // backend key.
        EXPECT_EQ(section->scheduler_backed, 0);
        EXPECT_EQ(section->backend_keys.size(), 1u);
    });
}

TEST(ComputeBinding, DeviceNamesClassifyByTheirLeadingWordOrWhatTheyContain) {
    // Case and surrounding blanks do not matter. Some pairs fix the precedence: "cpu" at the front
    // wins over a contained "metal", and a contained "metal" wins over "cuda" at the front. "mtl"
    // counts at the front but not later, so "mtl0" is Metal while "GPU MTL" is Unknown.
    const std::pair<const char*, BackendProvider> cases[] = {
        {"  CUDA0  ", BackendProvider::Cuda},       {"GPU MTL", BackendProvider::Unknown},
        {"mtl0", BackendProvider::Metal},           {"Apple Metal", BackendProvider::Metal},
        {"OpenBLAS", BackendProvider::Accelerator}, {"x", BackendProvider::Unknown},
        {"vk", BackendProvider::Vulkan},            {"Vulkan1", BackendProvider::Vulkan},
        {"cuda-metal", BackendProvider::Metal},     {"cpu-cuda-metal", BackendProvider::Cpu},
        {"ROCm0", BackendProvider::Hip},            {"HIP1", BackendProvider::Hip},
        {"Accelerate", BackendProvider::Accelerator}, {"", BackendProvider::Unknown},
        {"SYCL0", BackendProvider::Unknown},
    };
    for (const auto& [name, provider] : cases) EXPECT_EQ(classify_backend_provider(name), provider) << name;
}

// No runner or device is created here: the check gets the runner's kind, provider, device name and
// scheduler flag as plain arguments and compares them with the scope that LaneScope has entered.
TEST(ComputeBinding, TheExactBackendCheckRefusesWhatThePinDoesNotAllow) {
    AdmissionScope scope;
    struct Case {
        const char* name;
        uint8_t placement;
        // Either a coarse target, which pins no device, or an exact pin.
        LaneDevice choice;
        GraphBackendKind runner;
        BackendProvider provider;
        const char* device;
        bool scheduler;
        const char* refusal;  // nullptr: accepted
    };
    // With a pin, FullDevice demands a GPU runner without a scheduler before the device is
    // compared. Hybrid accepts a CPU runner and a scheduler, so the "other device" case, which has
    // a scheduler, is refused for its stable id and not for the scheduler. Without a pin even a
    // CPU runner with a scheduler passes under FullDevice.
    const Case cases[] = {
        {"no pin under FullDevice", kFullDevice, CoarseTarget::Accelerated, GraphBackendKind::Cpu, BackendProvider::Cpu, "CPU", true,
         nullptr},
        {"cpu runner under FullDevice", kFullDevice, cuda_pin("CUDA0"), GraphBackendKind::Cpu, BackendProvider::Cpu, "CPU", false,
         "Exact FullDevice initialized a non-GPU runner"},
        {"scheduler under FullDevice", kFullDevice, cuda_pin("CUDA0"), GraphBackendKind::Gpu, BackendProvider::Cuda, "CUDA0", true,
         "Exact FullDevice initialized a scheduler-backed runner"},
        {"other device", kHybrid, cuda_pin("CUDA1"), GraphBackendKind::Gpu, BackendProvider::Cuda, "CUDA0", true,
         "exact backend mismatch: requested provider=cuda stable_id=CUDA1, actual provider=cuda stable_id=CUDA0"},
        {"other provider", kFullDevice, cuda_pin("CUDA0"), GraphBackendKind::Gpu, BackendProvider::Vulkan, "CUDA0", false,
         "exact backend mismatch: requested provider=cuda stable_id=CUDA0, actual provider=vulkan stable_id=CUDA0"},
        {"cpu stage of a hybrid lane", kHybrid, cuda_pin("CUDA0"), GraphBackendKind::Cpu, BackendProvider::Cpu, "CPU", true, nullptr},
        {"the pinned device", kFullDevice, cuda_pin("CUDA0"), GraphBackendKind::Gpu, BackendProvider::Cuda, "CUDA0", false, nullptr},
    };
    for (const Case& c : cases) {
        // Entered anew for each case and left at the end of the iteration, so the cases do not
        // build on each other.
        LaneScope lane(c.placement, c.choice);
        auto checked = execution::check_exact_backend_match(c.runner, c.provider, c.device, c.scheduler);
        EXPECT_EQ(checked.has_value(), c.refusal == nullptr) << c.name;
        // The second condition keeps error() from being called on a result that holds a value,
        // when the expectation above has already failed.
        if (c.refusal && !checked) {
            EXPECT_EQ(graph_error::execution_device(checked.error()).to_string(), c.refusal) << c.name;
        }
    }
}

// Follows one sink through the build of a runner and several computes, to fix when a new
// observation is added and which observation a later receipt joins.
TEST(ComputeBinding, TheFirstComputeReportsTheDeviceWithItsMemoryReceipts) {
    AdmissionScope scope;
    // Created before the runner and outside the thread's function, so the device outlives
    // everything built on it.
    TestDevice device = simulated_device("CUDA0", 64u << 20);
    on_own_thread([&] {
        auto sink = std::make_shared<ExecutionObservationSink>();
        LaneScope lane(kFullDevice, cuda_pin("CUDA0"), sink);
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu);
        // The build reports the device, and so does the first compute; receipts go to the latest.
        ASSERT_EQ(sink->snapshot().size(), 1u);
        EXPECT_EQ(sink->snapshot()[0].receipts.size(), 1u);
        AddGraph a = add_graph(runner);
        ASSERT_TRUE(compute_graph_output(a.graph, a.out, 4));
        auto observations = sink->snapshot();
        ASSERT_EQ(observations.size(), 2u);
        // The input's step buffer was quoted before the compute reported again.
        EXPECT_EQ(observations[0].receipts.size(), 2u);
        // Building the add graph uploaded its input, and the quote for that buffer joined the
        // build's observation, the latest one at that moment.
        EXPECT_EQ(observations[0].receipts[1].lifecycle, ReceiptLifecycle::AdmissionQuote);
        const auto& o = observations[1];
        EXPECT_EQ(o.route.stable_id, "CUDA0");
        EXPECT_EQ(o.device_name, "CUDA0");
        EXPECT_EQ(o.provider, BackendProvider::Cuda);
        EXPECT_EQ(o.lane_placement, kFullDevice);
        EXPECT_EQ(o.runner_backend, 2);
        EXPECT_EQ(o.device_description.pci_vendor_id, 0x10DEu);
        // Looks a lifecycle up anywhere in the list, so the test does not depend on the order or
        // number of the other receipts.
        const auto has = [&](ReceiptLifecycle l) {
            return std::any_of(o.receipts.begin(), o.receipts.end(), [&](const auto& r) { return r.lifecycle == l; });
        };
        EXPECT_TRUE(has(ReceiptLifecycle::BackendInitialized));
        EXPECT_TRUE(has(ReceiptLifecycle::AfterGraphCompute));
        EXPECT_TRUE(std::all_of(o.receipts.begin(), o.receipts.end(), [](const auto& r) { return r.provider == BackendProvider::Cuda; }));

        // Later computes report again only to a new sink.
        ASSERT_TRUE(compute_graph_output(a.graph, a.out, 4));
        EXPECT_EQ(sink->snapshot().size(), 2u);
        auto next = std::make_shared<ExecutionObservationSink>();
        // Placement and pin are the same as before, so the sink is the only change. Another pin or
        // placement would be refused instead of reported.
        LaneScope moved(kFullDevice, cuda_pin("CUDA0"), next);
        ASSERT_TRUE(compute_graph_output(a.graph, a.out, 4));
        EXPECT_EQ(next->snapshot().size(), 1u);
    });
}

TEST(ComputeBinding, ADegradedDeviceStillComputesAndItsReceiptsSaySo) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64u << 20);
    // The fault is set before the runner is built, so the build's own receipts already have to
    // show it, not just those of the compute.
    ggml_test_faults degraded{};
    degraded.device_health = 1;
    ggml_test_device_set_faults(device.get(), &degraded);
    on_own_thread([&] {
        auto sink = std::make_shared<ExecutionObservationSink>();
        LaneScope lane(kFullDevice, cuda_pin("CUDA0"), sink);
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu);
        AddGraph a = add_graph(runner);
        auto out = compute_graph_output(a.graph, a.out, 4);
        ASSERT_TRUE(out) << out.error().to_string();
        // The first observation is the one made by the runner's build; it also collects the
        // receipts that arrive before the compute reports.
        const auto receipts = sink->snapshot().at(0).receipts;
        ASSERT_FALSE(receipts.empty());
        for (const auto& r : receipts) EXPECT_EQ(r.device_health.kind, DeviceHealthName::Degraded);
    });
    // By now the runner and graph are gone with the thread's function. The check that follows
    // therefore also shows that a compute on a degraded device gives back its reservations and
    // leases.
    ggml_test_faults none{};
    ggml_test_device_set_faults(device.get(), &none);
    scope.expect_empty();
}

TEST(ComputeBinding, AStatisticsFaultLeavesAnUnavailableReceiptBeforeAdmissionFails) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64u << 20);
    on_own_thread([&] {
        auto sink = std::make_shared<ExecutionObservationSink>();
        LaneScope lane(kFullDevice, cuda_pin("CUDA0"), sink);
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu);
        AddGraph a = add_graph(runner);
        // Set only after the runner is built and the input uploaded, so that both succeed and the
        // compute is the first step to meet the fault. The status 3 returns at the end of the
        // expected error text.
        ggml_test_faults faults{};
        faults.stats_status = 3;
        ggml_test_device_set_faults(device.get(), &faults);
        auto out = compute_graph_output(a.graph, a.out, 4);
        // Cleared before the assertions, because a failing ASSERT leaves the function at once and
        // would let the teardown run on a faulty device.
        ggml_test_faults none{};
        ggml_test_device_set_faults(device.get(), &none);
        // The receipt is taken before the graph's private memory is admitted, which then fails too.
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(),
                  "native physical-memory admission failed during direct-graph-private/quote: backend memory operation "
                  "'stats/count' failed with ggml status 3");
        // The last observation is the one the failed compute added. The build's earlier
        // observation was taken while statistics still worked, so reading the first one would not
        // show the fault.
        const auto receipts = sink->snapshot().back().receipts;
        ASSERT_FALSE(receipts.empty());
        EXPECT_EQ(receipts[0].lifecycle, ReceiptLifecycle::BackendInitialized);
        EXPECT_EQ(receipts[0].device_health.kind, DeviceHealthName::Unavailable);
        EXPECT_EQ(receipts[0].total_bytes.reason, UnknownBytesReason::StatsUnavailable);
    });
}

TEST(ComputeBinding, ARunnerMovedToAnotherPlacementOrPinIsRefusedAndStaysUnbound) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64u << 20);
    on_own_thread([&] {
        // The lane scope ends when the lambda returns, so the runner outlives the placement it was
        // built under and keeps Hybrid as its expected placement.
        GgmlGraphRunner runner = [] {
            LaneScope built(kHybrid, cuda_pin("CUDA0"));
            return runner_of(GraphBackendKind::Gpu);
        }();
        AddGraph a = add_graph(runner);
        {
            // The pin is unchanged and only the placement differs, so the refusal has to name the
            // placement.
            LaneScope lane(kFullDevice, cuda_pin("CUDA0"));
            auto out = compute_graph_output(a.graph, a.out, 4);
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().to_string(),
                      "ggml cpu graph runner placement changed: expected=Some(Hybrid), actual=Some(FullDevice)");
        }
        {
            // Here the placement matches again and the pin differs, so the exact device check is
            // the one that refuses.
            LaneScope lane(kHybrid, cuda_pin("CUDA7"));
            auto out = compute_graph_output(a.graph, a.out, 4);
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().to_string(),
                      "exact backend mismatch: requested provider=cuda stable_id=CUDA7, actual provider=cuda stable_id=CUDA0");
        }
        // Neither refusal may leave the graph marked as bound, or a later compute could pass
        // without being checked.
        EXPECT_FALSE(a.graph.bound);
        LaneScope lane(kHybrid, cuda_pin("CUDA0"));
        // The same graph computes with the input uploaded before the refusals: unlike a cancelled
        // compute, a refused one does not poison the session.
        auto out = compute_graph_output(a.graph, a.out, 4);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->values, (std::vector<float>{2, 4, 6, 8}));
        EXPECT_TRUE(a.graph.bound);
    });
}

TEST(ComputeBinding, ARunnerWhoseDeviceChangedIsRefusedWithBothIdentities) {
    AdmissionScope scope;
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
    AddGraph a = add_graph(runner);
    // Changes the identity recorded in the graph, not the backend. The text therefore shows the
    // edited values as expected and the real CPU backend as actual.
    a.graph.identity.stable_id = "CUDA0";
    a.graph.identity.provider = BackendProvider::Cuda;
    auto out = compute_graph_output(a.graph, a.out, 4);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(),
              "ggml cpu graph runner identity changed: expected provider=cuda stable_id=CUDA0 scheduler=false, actual "
              "provider=cpu stable_id=CPU scheduler=false");
}

TEST(ComputeBinding, ThePlacementSummaryIsBuiltOnceAndOnlyWithTelemetry) {
    AdmissionScope scope;
    // Both ways of computing must give the same summary, and each must be counted under its own
    // kind.
    for (bool scheduler : {false, true}) {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu, scheduler);
        AddGraph a = add_graph(runner);
        ASSERT_TRUE(compute_graph_output(a.graph, a.out, 4));
        EXPECT_FALSE(a.graph.placement_summary) << scheduler;

        // Installed after the first compute, so that one is not counted and the totals below cover
        // the two that follow.
        TelemetryList sinks = new_telemetry_sink();
        TelemetryList saved = swap_execution_telemetry(sinks);
        ASSERT_TRUE(compute_graph_output(a.graph, a.out, 4));
        ASSERT_TRUE(compute_graph_output(a.graph, a.out, 4));
        // The earlier sinks go back before the counts are read, so nothing later in the loop
        // reports to this list.
        execution_telemetry_restore(saved);
        ASSERT_TRUE(a.graph.placement_summary) << scheduler;
        const TelemetrySummary s = collect_telemetry(sinks);
        EXPECT_EQ(scheduler ? s.scheduler_computes : s.direct_computes, 2u) << scheduler;
        // The summary's maps are keyed by backend name. Their counts describe the graph and do not
        // add up over computes: two computes still give 3 nodes and 3 * 16 = 48 bytes, not 6 and
        // 96.
        const std::string label = ggml_backend_name(runner.backend->get());
        // Two reshapes and the add: three nodes of 16 bytes, one of which computes.
        EXPECT_EQ(s.count_map_a.at(label), 3u) << scheduler;
        EXPECT_EQ(s.count_map_b.at(label), 48u) << scheduler;
        EXPECT_EQ(s.count_map_c.at(label), 1u) << scheduler;
        EXPECT_TRUE(s.sample_map.empty()) << scheduler;
    }
}

}  // namespace
}  // namespace vestral::memory_admission::test
