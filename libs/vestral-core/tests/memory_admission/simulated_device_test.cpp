// Admission on a simulated accelerator: heap refusals, every injected fault on the weight, step,
// direct graph-allocator and scheduler-plan roads with its exact text and stage, and the books afterwards.
#include "admission_fixture.h"
#include "runtime_vocabulary/stage_failure.h"
#include "ggml_runtime/thread_graph_state.h"

namespace vestral::memory_admission::test {
namespace {

// The refusal text names the heap by the device's UUID, here the sixteen consecutive bytes a0 to
// af, followed by the heap index. It must match the identity that the fixture's simulated device
// reports, or the prefix comparison below fails.
constexpr const char* kDomainText = "device/uuid:a0a1a2a3a4a5a6a7a8a9aaabacadaeaf/heap-0";

// The order is the point: the refusal comes first, and the same runner, ledger and device must
// then carry a load and a compute through. A refusal that left a pending claim or a buffer behind
// would show in the checks between the two loads.
TEST(SimulatedDevice, AHeapRefusesAnOversizedLoadAndThenLoadsOneThatFits) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB);
    // 4096 × 6144 four-byte floats take 96 MiB, which cannot fit the 64 MiB heap. The second
    // pack's 2048 × 2048 floats take 16 MiB, so it does.
    TinyPack big = write_tiny_pack(GgufPackTensorType::F32, 4096, 6144, 1);
    TinyPack fits = write_tiny_pack(GgufPackTensorType::F32, 2048, 2048, 8);
    // A failing ASSERT inside the lambda returns from the lambda only, so the checks on the books
    // after it still run.
    on_own_thread([&] {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu);
        // Opened before the load, because the stage checked below is the first failure noted while
        // the capture exists.
        StageFailureCapture capture;
        auto refused = load_gguf_weights_to_backend(runner, *big.source);
        ASSERT_FALSE(refused);
        // The comparison stops at "requested=", so the figures that follow are not pinned here.
        EXPECT_TRUE(refused.error().to_string().starts_with(
            std::string("native physical-memory admission failed during context-buffer: device memory budget exceeded for ") +
            kDomainText + " while reserving 'pack-weight-buffer-chunk-0': requested="))
            << refused.error().to_string();
        ASSERT_TRUE(capture.first());
        EXPECT_EQ(capture.first()->stage, "context-buffer");
        EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 0u);
        // Comparing with a default snapshot covers every figure at once: a refusal leaves nothing
        // pending, committed or unreclaimable, and no quarantine.
        EXPECT_EQ(scope.ledger->domain_snapshot(simulated_domain()), DomainMemorySnapshot{});

        auto weights = load_gguf_weights_to_backend(runner, *fits.source);
        ASSERT_TRUE(weights) << weights.error().to_string();
        EXPECT_TRUE((*weights)->resident());
        // A lower bound, since the 16 MiB of the large matrix are not the pack's whole weight.
        EXPECT_GE(scope.ledger->domain_snapshot(simulated_domain()).committed, 16 * kMiB);
        const auto x = ramp_input(fits.in);
        auto g = two_layer_graph(runner, **weights, fits, x);
        ASSERT_TRUE(g) << g.error().to_string();
        auto out = compute_graph_output(g->graph, g->out, fits.out);
        ASSERT_TRUE(out) << out.error().to_string();
        // Two products over vectors of up to 2048 floats accumulate rounding, so the device result
        // is compared with the host's within a tolerance instead of bit for bit.
        expect_close(out->values, host_reference(fits, x), 1e-3f);
    });
    // Checked outside the lambda, once the graph, the weights and the runner have been destroyed.
    // Inside it the loaded weights would still be committed.
    scope.expect_empty();
    EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 0u);
}

// One thousand rounds on one ledger and one device make small losses add up: a lease or buffer
// left behind by any round is still there when the books are read at the end.
TEST(SimulatedDevice, AThousandCyclesEndWithEmptyBooksAndNoLiveBuffers) {
    AdmissionScope scope;
    TestDevice device = simulated_device("Vulkan0", 64 * kMiB);
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 32, 16, 8);
    on_own_thread([&] { run_cycles(GraphBackendKind::Gpu, pack, 1000, false, 1e-4f); });
    scope.expect_empty();
    EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 0u);
}

// Each value names the operation that has to meet the fault. run_road uses it to decide how far to
// go on a healthy device before arming the fault.
enum class Road { WeightLoad, StepBuffer, DirectGallocr, SchedulerPlan, Compute };

// One row of the fault table: what to inject, where, and what must be seen afterwards in the
// error, in the captured stage and in the device's books.
struct FaultCase {
    const char* name;
    Road road;
    // Armed by run_road and cleared by the test. A nonzero compute_status in here also turns on
    // the check that the backend is replaced.
    ggml_test_faults faults;
    // Exact text, or its start when it embeds a terminal outcome.
    const char* text;
    bool prefix_only;
    // The device domain lost bytes and is quarantined.
    bool unreclaimable;
    // The stage noted as the job's failure; none for failures that are not noted.
    const char* stage;
};

// Builds a fault set inside a table initializer. The parameter is a plain function pointer, so the
// lambdas passed in must not capture anything.
ggml_test_faults with(void (*set)(ggml_test_faults&)) {
    // Zeroed first, so a case injects just the fields its lambda sets.
    ggml_test_faults f{};
    set(f);
    return f;
}

// What each road does on a fresh runner: load the pack, place a graph's step tensors, or compute.
std::expected<void, GgmlCpuGraphError> run_road(Road road, GgmlGraphRunner& runner, const TinyPack& pack,
                                                const LoadedWeightSet* weights, ggml_test_device* device,
                                                const ggml_test_faults& faults) {
    const auto x = ramp_input(pack.in);
    // This road returns before weights is read, which is why callers may pass null for it here.
    // Each of the other roads needs a loaded set.
    if (road == Road::WeightLoad) {
        ggml_test_device_set_faults(device, &faults);
        auto loaded = load_gguf_weights_to_backend(runner, *pack.source);
        if (!loaded) return std::unexpected(loaded.error());
        return {};
    }
    // No fault is armed yet on the remaining roads. Starting the graph and creating its input
    // happen on a healthy device, so a failure here cannot pass for the injected one.
    auto started = start_graph(runner);
    if (!started) return std::unexpected(graph_error::unsupported("graph could not start"));
    RunnerGraph graph = std::move(*started);
    auto input = runner_new_tensor_2d_f32(graph, pack.in, 1, "x");
    if (!input) return std::unexpected(input.error());
    // The inner product applies layer0 to the input and the outer one applies layer1 to that
    // result. Nothing is computed here: ggml only records the operations until the graph is run.
    ggml_tensor* out = ggml_mul_mat(graph.context, weights->find("layer1.weight"),
                                    ggml_mul_mat(graph.context, weights->find("layer0.weight"), input->tensor));
    // This road makes no explicit allocation. The step tensors still need memory, so the fault is
    // met in the upload or in the compute call after it.
    if (road == Road::StepBuffer) ggml_test_device_set_faults(device, &faults);
    // Both roads share this code. What separates them is the runner, which the test creates with a
    // second argument of true for SchedulerPlan only.
    if (road == Road::DirectGallocr || road == Road::SchedulerPlan) {
        ggml_test_device_set_faults(device, &faults);
        ggml_tensor* roots[] = {out};
        if (auto a = allocate_runner_graph(graph, roots, false); !a) return a;
    }
    if (auto up = upload_f32_input(graph, input->tensor, x, "x"); !up) return up;
    // Armed last, after the upload has succeeded, so the fault meets the compute call and not the
    // placement of the step tensors.
    if (road == Road::Compute) ggml_test_device_set_faults(device, &faults);
    auto computed = compute_graph_output(graph, out, pack.out);
    if (!computed) return std::unexpected(computed.error());
    return {};
}

// Each case gets its own ledger and device, arms one fault through run_road, and checks the error
// text, the noted stage, and the books once everything is released.
TEST(SimulatedDevice, EveryFaultHasItsTextAndLeavesTheBooksClean) {
    // The generations in the texts follow from the skew: a quote of generation 1 meets fresh
    // statistics of 1 + 1 = 2, or of 1 - 1 = 0. The two scheduler cases inject the same quote
    // status; quotes_before_fault lets the earlier quotes through, which moves the failure from
    // scheduler-engine to scheduler-engine-refresh. A failing reserve is not enough to lose bytes:
    // status -1 leaves the device usable, while status 4 quarantines it.
    const FaultCase cases[] = {
        {"quote status", Road::WeightLoad, with([](auto& f) { f.quote_status = -1; }),
         "native physical-memory admission failed during context-buffer: backend memory operation 'quote/count' failed with ggml status -1",
         false, false, "context-buffer"},
        {"unstable quote count", Road::WeightLoad, with([](auto& f) { f.extra_quote_items = 1; }),
         "native physical-memory admission failed during context-buffer: backend memory operation 'quote' returned an unstable item count",
         false, false, "context-buffer"},
        {"stats status", Road::WeightLoad, with([](auto& f) { f.stats_status = 3; }),
         "native physical-memory admission failed during context-buffer: backend memory operation 'stats/count' failed with ggml status 3",
         false, false, "context-buffer"},
        {"stats generation skew", Road::WeightLoad, with([](auto& f) { f.stats_generation_skew = 1; }),
         "native physical-memory admission failed during context-buffer: native memory backend group 'context-buffer' quote is "
         "stale: quote generation 1, fresh stats generation 2",
         false, false, "context-buffer"},
        {"reserve status", Road::WeightLoad, with([](auto& f) { f.reserve_status = -1; }),
         "native physical-memory admission failed during context-buffer: native quote-token validation failed for group "
         "'context-buffer' (outcome=BackendTerminalOutcome { stage: BackendPrivateReserve, identity: BackendTerminalIdentity "
         "{ provider: Cuda, stable_device_id: \"cuda:cuda0\", resource_domains: Exact([",
         true, false, "context-buffer"},
        {"weight buffer allocation", Road::WeightLoad, with([](auto& f) { f.fail_buffer_alloc = true; }),
         "compute buffer allocation failed (backend: CUDA0)", false, true, "backend-buffer/allocate"},
        {"step quote status", Road::StepBuffer, with([](auto& f) { f.quote_status = -2; }),
         "native physical-memory admission failed during cpu-step-buffer: backend memory operation 'quote/count' failed with ggml status -2",
         false, false, "cpu-step-buffer"},
        {"step reserve status", Road::StepBuffer, with([](auto& f) { f.reserve_status = 4; }),
         "native physical-memory admission failed during cpu-step-buffer: native quote-token validation failed for group "
         "'cpu-step-buffer' (outcome=BackendTerminalOutcome { stage: BackendPrivateReserve,",
         true, true, "cpu-step-buffer"},
        {"step buffer allocation", Road::StepBuffer, with([](auto& f) { f.fail_buffer_alloc = true; }),
         "compute buffer allocation failed (backend: cpu-step-buffer-pool)", false, true, "backend-buffer/allocate"},
        {"gallocr quote status", Road::DirectGallocr, with([](auto& f) { f.quote_status = -1; }),
         "native physical-memory admission failed during direct-gallocr/quote: backend memory operation 'quote/count' failed with ggml status -1",
         false, false, "direct-gallocr/quote"},
        {"gallocr stats status", Road::DirectGallocr, with([](auto& f) { f.stats_status = -1; }),
         "native physical-memory admission failed during direct-gallocr/quote: backend memory operation 'stats/count' failed with ggml status -1",
         false, false, "direct-gallocr/quote"},
        {"gallocr stats generation skew", Road::DirectGallocr, with([](auto& f) { f.stats_generation_skew = -1; }),
         "native physical-memory admission failed during direct-gallocr/reserve: native memory backend group 'direct-gallocr' quote "
         "is stale: quote generation 1, fresh stats generation 0",
         false, false, "direct-gallocr/reserve"},
        {"gallocr reserve status", Road::DirectGallocr, with([](auto& f) { f.reserve_status = 4; }),
         "native physical-memory admission failed during direct-gallocr/commit: native quote-token validation failed for group "
         "'direct-gallocr' (outcome=BackendTerminalOutcome { stage: BackendPrivateReserve,",
         true, true, "direct-gallocr/commit"},
        {"gallocr buffer allocation", Road::DirectGallocr, with([](auto& f) { f.fail_buffer_alloc = true; }),
         "native physical-memory admission failed during direct-gallocr/commit: ggml_gallocr_measure_commit_v2 failed with status -2 flags=0x0",
         false, false, "direct-gallocr/commit"},
        {"scheduler quote status", Road::SchedulerPlan, with([](auto& f) { f.quote_status = -1; }),
         "native physical-memory admission failed during scheduler-engine: backend memory operation 'quote/count' failed with "
         "ggml status -1",
         false, false, "scheduler-engine"},
        // The engine part is quoted again after its admission, right before the plan is committed.
        {"scheduler refresh quote status", Road::SchedulerPlan, with([](auto& f) { f.quote_status = -1; f.quotes_before_fault = 5; }),
         "native physical-memory admission failed during scheduler-engine-refresh: backend memory operation 'quote/count' failed "
         "with ggml status -1",
         false, false, "scheduler-engine-refresh"},
        {"refused type", Road::WeightLoad, with([](auto& f) { f.refused_types = 1u << GGML_TYPE_F32; }),
         "ggml cpu graph could not create loaded weight context: direct GPU backend cannot mul_mat one or more 2-D weight types in ",
         true, false, nullptr},
        {"graph-private quote status", Road::Compute, with([](auto& f) { f.quote_status = -1; }),
         "native physical-memory admission failed during direct-graph-private/quote: backend memory operation 'quote/count' failed "
         "with ggml status -1",
         false, false, "direct-graph-private/quote"},
        {"graph-private reserve status", Road::Compute, with([](auto& f) { f.reserve_status = 4; }),
         "native physical-memory admission failed during direct-graph-private/reserve: native backend-private reserve failed for "
         "group 'direct-graph-private' (outcome=BackendTerminalOutcome { stage: BackendPrivateReserve,",
         true, true, "direct-graph-private/reserve"},
        {"device lost", Road::Compute, with([](auto& f) { f.compute_status = GGML_STATUS_DEVICE_LOST; }),
         "ggml cpu graph device was lost", false, true, nullptr},
        {"backend poisoned", Road::Compute, with([](auto& f) { f.compute_status = GGML_STATUS_BACKEND_POISONED; }),
         "ggml cpu graph backend is poisoned", false, true, nullptr},
    };
    // Written once and shared by the cases, which only load from it.
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 32, 16, 8);
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Ledger and device are created anew in each round, so a domain quarantined by one case
        // does not carry over into the next.
        AdmissionScope scope;
        TestDevice device = simulated_device("CUDA0", 64 * kMiB, kMiB);
        on_own_thread([&] {
            GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu, c.road == Road::SchedulerPlan);
            // Declared at lambda level because run_road receives a raw pointer only; the set has
            // to stay alive until that call has returned.
            std::shared_ptr<const LoadedWeightSet> weights;
            if (c.road != Road::WeightLoad) {
                auto loaded = load_gguf_weights_to_backend(runner, *pack.source);
                ASSERT_TRUE(loaded) << loaded.error().to_string();
                weights = *loaded;
            }
            // Opened after the weight load that prepares the other roads, so the first failure it
            // holds comes from the road under test.
            StageFailureCapture capture;
            auto result = run_road(c.road, runner, pack, weights.get(), device.get(), c.faults);
            // Cleared before the first assertion that could leave the lambda. The runner and the
            // weights are then released, and the fresh runner below is created, without the
            // injected fault.
            ggml_test_faults clear{};
            ggml_test_device_set_faults(device.get(), &clear);
            ASSERT_FALSE(result);
            const std::string text = result.error().to_string();
            if (c.prefix_only) {
                EXPECT_TRUE(text.starts_with(c.text)) << text;
            } else {
                EXPECT_EQ(text, c.text);
            }
            // Both a missing failure and a null stage turn into an empty string. A case with a
            // null stage therefore demands that nothing was noted.
            EXPECT_EQ(capture.first() ? capture.first()->stage : "", c.stage ? c.stage : "");
            if (c.faults.compute_status != 0) {
                // A lost or poisoned backend is retired: the next runner gets a new one.
                GgmlGraphRunner fresh = runner_of(GraphBackendKind::Gpu);
                // The old runner still holds its backend at this point, so the new one cannot have
                // reused the same address and the comparison is meaningful.
                EXPECT_NE(fresh.backend->get(), runner.backend->get());
            }
        });
        // Read after the thread's work is over and its runner and weights are gone; until then a
        // healthy device would still show committed bytes.
        const DomainMemorySnapshot device_books = scope.ledger->domain_snapshot(simulated_domain());
        EXPECT_EQ(device_books.pending, 0u);
        EXPECT_EQ(device_books.committed, 0u);
        // Checked in both directions: a case not marked unreclaimable must have lost no bytes at
        // all, and quarantine must come and go with the loss.
        EXPECT_EQ(device_books.unreclaimable > 0, c.unreclaimable);
        EXPECT_EQ(device_books.quarantined, c.unreclaimable);
        EXPECT_EQ(scope.system().pending, 0u);
        EXPECT_EQ(scope.system().committed, 0u);
        // Losing the device must not spread: the quarantine stays with the device's domain even
        // when the failing step is called cpu-step-buffer.
        EXPECT_FALSE(scope.system().quarantined);
        EXPECT_EQ(AdmissionScope::live_leases(), 0u);
        // Holds for the unreclaimable cases too. Their bytes stay written off in the ledger
        // although the device has no live buffer.
        EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 0u);
    }
}

// Another thread moving the device's memory on between a quote and the statistics read after it
// leaves one stale pair: the load quotes again rather than failing.
TEST(SimulatedDevice, AQuoteOvertakenBeforeItsStatisticsIsTakenAgain) {
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 32, 16, 8);
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB, kMiB);
    on_own_thread([&] {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu);
        // The same skew without skewed_stats_calls makes the load fail in the table above, with
        // quote generation 1 against statistics of generation 2. Limited to one statistics call,
        // it spoils the first pair only and the second attempt matches.
        auto result = run_road(Road::WeightLoad, runner, pack, nullptr, device.get(),
                               with([](auto& f) { f.stats_generation_skew = 1; f.skewed_stats_calls = 1; }));
        ggml_test_faults clear{};
        ggml_test_device_set_faults(device.get(), &clear);
        // The streamed error is evaluated only when the expectation fails, so error() is not
        // called on a successful result.
        EXPECT_TRUE(result) << result.error().to_string();
    });
    EXPECT_EQ(AdmissionScope::live_leases(), 0u);
}

// Covers release, where the table above covers acquisition: the load succeeds and the device then
// refuses to free the buffer. The books cannot be empty afterwards, so single figures are checked
// instead of the whole scope.
TEST(SimulatedDevice, AFreeThatFailsKeepsItsBytesUnreclaimableAndQuarantinesTheDevice) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB);
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 32, 16, 8);
    on_own_thread([&] {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu);
        auto weights = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(weights);
        ggml_test_faults faults{};
        faults.buffer_free_status = 1;
        ggml_test_device_set_faults(device.get(), &faults);
        // Drops the test's reference to the set while the fault is armed, so the buffer's free
        // meets the failing status. The fault is cleared right after, leaving the runner's own
        // teardown undisturbed.
        weights->reset();
        ggml_test_faults clear{};
        ggml_test_device_set_faults(device.get(), &clear);
    });
    const DomainMemorySnapshot books = scope.ledger->domain_snapshot(simulated_domain());
    // The bytes are moved, not forgotten: they leave the committed figure, checked as 0 below, and
    // stay on the books as unreclaimable.
    EXPECT_GT(books.unreclaimable, 0u);
    EXPECT_TRUE(books.quarantined);
    EXPECT_EQ(books.committed, 0u);
    // The failed free keeps its buffer alive inside the device; system memory is never quarantined.
    EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 1u);
    EXPECT_FALSE(scope.system().quarantined);
    // The lease ends even though the free failed; only the ledger's figures remember the loss.
    EXPECT_EQ(AdmissionScope::live_leases(), 0u);
}

}  // namespace
}  // namespace vestral::memory_admission::test
