// Releasing a runner's scheduler working set: the replacement scheduler, the trim of the backends'
// private pools, and the books when a trim or the native free fails.
#include "admission_fixture.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::memory_admission::test {
namespace {


void set_faults(TestDevice& device, void (*set)(ggml_test_faults&)) {
    ggml_test_faults f{};
    // A null setter leaves the faults zeroed, so set_faults(device, nullptr) clears whatever was
    // set before.
    if (set) set(f);
    ggml_test_device_set_faults(device.get(), &f);
}

// Releases with the device faults set; the release fails with the text, noted under the stage.
void expect_release_refused(GgmlGraphRunner& runner, TestDevice& device, void (*set)(ggml_test_faults&), const std::string& stage,
                            const std::string& text) {
    StageFailureCapture capture;
    set_faults(device, set);
    auto refused = release_runner_scheduler(runner);
    // Cleared before the assertions, because a failed ASSERT returns from this helper and would
    // otherwise leave the fault active for the rest of the test.
    set_faults(device, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "native physical-memory admission failed during " + stage + ": " + text);
    // The failure must be reported twice over: in the returned error and as the first captured
    // stage. The stage string is the same in both.
    ASSERT_TRUE(capture.first());
    EXPECT_EQ(capture.first()->stage, stage);
}

constexpr const char* kTrimFailed = "backend memory operation 'trim' failed with ggml status -1";

// Computes one graph allocated by the scheduler and drops it, leaving the scheduler's working set
// (its buffers and the backend's private memory) admitted.
void compute_once(GgmlGraphRunner& runner, const LoadedWeightSet& weights, const TinyPack& pack) {
    // The graph is a local and ends when this function returns. Callers rely on that, since
    // release_runner_scheduler refuses while a graph is alive.
    const auto x = ramp_input(pack.in);
    auto g = two_layer_graph(runner, weights, pack, x, true);
    ASSERT_TRUE(g) << g.error().to_string();
    auto out = compute_graph_output(g->graph, g->out, pack.out);
    ASSERT_TRUE(out) << out.error().to_string();
    expect_close(out->values, host_reference(pack, x), 1e-4f);
}

TEST(SchedulerRelease, WithoutASchedulerOnlyAnAcceleratorIsTrimmed) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB);
    on_own_thread([&] {
        GgmlGraphRunner cpu = runner_of(GraphBackendKind::Cpu);
        GgmlGraphRunner gpu = runner_of(GraphBackendKind::Gpu);
        // The trim fault is active while the CPU runner is released, so its success shows that it
        // does not depend on the accelerator's trim.
        set_faults(device, [](auto& f) { f.trim_status = -1; });
        EXPECT_TRUE(release_runner_scheduler(cpu));
        expect_release_refused(gpu, device, [](auto& f) { f.trim_status = -1; }, "scheduler-release/trim", kTrimFailed);
        // The helper has cleared the fault by now, so the same runner can be released: the earlier
        // failure left nothing behind that blocks a retry.
        EXPECT_TRUE(release_runner_scheduler(gpu));
    });
}

TEST(SchedulerRelease, AReleasedWorkingSetLeavesOnlyTheWeightsBookedAndTheRunnerComputesOnItsNewScheduler) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB, kMiB);
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 64, 32, 16);
    on_own_thread([&] {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu, true);
        auto weights = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(weights) << weights.error().to_string();
        const uint64_t weights_only = scope.ledger->domain_snapshot(simulated_domain()).committed;
        compute_once(runner, **weights, pack);
        // Proves that the compute left a working set booked; without it the equality after the
        // release would hold trivially.
        EXPECT_GT(scope.ledger->domain_snapshot(simulated_domain()).committed, weights_only);
        const auto* before = runner.scheduler.get();

        ASSERT_TRUE(release_runner_scheduler(runner));
        EXPECT_NE(runner.scheduler.get(), before);
        EXPECT_EQ(scope.ledger->domain_snapshot(simulated_domain()).committed, weights_only);
        // Computing again checks the replacement scheduler with real work, and the teardown checks
        // below then cover its working set too.
        compute_once(runner, **weights, pack);
    });
    scope.expect_empty();
    EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 0u);
}

TEST(SchedulerRelease, ALiveGraphOrAPoisonedSchedulerKeepsTheSchedulerInPlace) {
    AdmissionScope scope;
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 16, 8, 4);
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu, true);
    const auto* scheduler = runner.scheduler.get();
    {
        // The graph is never computed: merely being alive is enough for the release to be refused.
        // Leaving the block removes this reason, so the second refusal can come from the poison
        // flag alone.
        auto graph = start_graph(runner);
        ASSERT_TRUE(graph);
        auto refused = release_runner_scheduler(runner);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  "ggml cpu graph cannot replace its backend scheduler while a persistent graph session is alive");
    }
    runner.scheduler->poisoned = true;
    auto refused = release_runner_scheduler(runner);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "ggml cpu graph backend scheduler is poisoned after an incomplete allocation commit");
    // Same pointer as at the start, so neither refusal replaced the scheduler.
    EXPECT_EQ(runner.scheduler.get(), scheduler);
}

TEST(SchedulerRelease, AFailedTrimCarriesThePrivateReservationsToTheNewSchedulerUntilATrimSucceeds) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB, kMiB);
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 64, 32, 16);
    on_own_thread([&] {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu, true);
        auto weights = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(weights);
        const uint64_t weights_only = scope.ledger->domain_snapshot(simulated_domain()).committed;
        compute_once(runner, **weights, pack);
        // The number of private leases before the failed trim. The replacement scheduler must show
        // the same number, neither dropping reservations for memory the backend still holds nor
        // adding to them.
        const size_t private_leases = runner.scheduler->private_leases.size();
        ASSERT_GT(private_leases, 0u);

        expect_release_refused(runner, device, [](auto& f) { f.trim_status = -1; }, "scheduler-release/trim", kTrimFailed);
        EXPECT_EQ(runner.scheduler->private_leases.size(), private_leases);
        // The backend's private memory has not been given back, so its bytes must stay committed
        // on top of the weights even though the release returned an error.
        EXPECT_GT(scope.ledger->domain_snapshot(simulated_domain()).committed, weights_only);

        // The carried private memory serves the next graph and ends with the next good release.
        compute_once(runner, **weights, pack);
        // An unchanged count means the new graph used the carried leases. A fresh lease beside
        // them would book the same private memory a second time.
        EXPECT_EQ(runner.scheduler->private_leases.size(), private_leases);
        ASSERT_TRUE(release_runner_scheduler(runner));
        EXPECT_EQ(scope.ledger->domain_snapshot(simulated_domain()).committed, weights_only);
    });
    scope.expect_empty();
}

TEST(SchedulerRelease, AnIncompleteNativeFreeIsReportedAndTheRunnerKeepsItsNewScheduler) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB, kMiB);
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 64, 32, 16);
    on_own_thread([&] {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu, true);
        auto weights = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(weights);
        compute_once(runner, **weights, pack);
        std::shared_ptr<SchedulerState> old = runner.scheduler;
        // Only the runner may hold the scheduler it releases.
        std::weak_ptr<SchedulerState> watch = old;
        // The local strong reference is dropped before the release, leaving a weak one that can
        // observe the old state without keeping it alive.
        old.reset();

        expect_release_refused(runner, device, [](auto& f) { f.buffer_free_status = 1; }, "scheduler-release/native",
                               "scheduler native release did not complete; its broker lease was quarantined");
        // The old state object is destroyed even though its native free was incomplete; what
        // remains of it is the entry in the ledger.
        EXPECT_TRUE(watch.expired());
        EXPECT_FALSE(runner.scheduler->poisoned);
        const auto books = scope.ledger->domain_snapshot(simulated_domain());
        // Memory whose release was not confirmed cannot be offered again, so it stays counted as
        // unreclaimable and the domain is quarantined.
        EXPECT_GT(books.unreclaimable, 0u);
        EXPECT_TRUE(books.quarantined);
    });
    // No lease object is left alive after the runner is gone, although the ledger still carries
    // the unreclaimable bytes.
    EXPECT_EQ(AdmissionScope::live_leases(), 0u);
}

TEST(SchedulerRelease, ASchedulerIsFreedOnce) {
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
    auto scheduler = create_backend_scheduler(runner.backend, nullptr, 64);
    ASSERT_TRUE(scheduler);
    // The return value tells whether this call did the freeing: 1 the first time, 0 once the
    // scheduler has already been released, so a repeated call does not free it twice.
    EXPECT_EQ(release_owner_attached_scheduler(**scheduler), 1);
    EXPECT_EQ(release_owner_attached_scheduler(**scheduler), 0);
}

}  // namespace
}  // namespace vestral::memory_admission::test
