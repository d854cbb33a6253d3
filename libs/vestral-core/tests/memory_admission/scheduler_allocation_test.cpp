// Scheduler plans on a simulated accelerator: the backends' private lease, committed at once for an
// exact quote or kept pending until the first compute for a provisional one, and what becomes of it
// when a later step of the plan fails.
#include <functional>

#include "admission_fixture.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::memory_admission::test {
namespace {

// Private bytes the simulated device quotes for its backend. The tests compare the lease's
// committed bytes with this figure, so it must stay well below the 1 MiB of growth used further
// down.
constexpr uint64_t kPrivateBytes = 4096;
constexpr uint32_t kExact = 0;
constexpr uint32_t kProvisional = GGML_QUOTE_ITEM_ESTIMATED;

// A graph of the two products whose working set the runner's scheduler allocates with the faults set.
struct PlannedGraph {
    // A default-constructed `allocated` counts as success, so each path that gives up before
    // allocation has to store an error in it.
    RunnerGraph graph;
    ggml_tensor* input = nullptr;
    ggml_tensor* out = nullptr;
    std::expected<void, GgmlCpuGraphError> allocated;
};

PlannedGraph plan_graph(GgmlGraphRunner& runner, const LoadedWeightSet& weights, const TinyPack& pack, TestDevice& device,
                        const ggml_test_faults& faults = {}) {
    auto started = start_graph(runner);
    EXPECT_TRUE(started);
    PlannedGraph g{std::move(*started)};
    auto input = runner_new_tensor_2d_f32(g.graph, pack.in, 1, "x");
    if (!input) {
        g.allocated = std::unexpected(input.error());
        return g;
    }
    g.input = input->tensor;
    // The inner product applies layer0 to the input and the outer one applies layer1 to that
    // result, the same order host_reference is expected to reproduce.
    g.out = ggml_mul_mat(g.graph.context, weights.find("layer1.weight"), ggml_mul_mat(g.graph.context, weights.find("layer0.weight"), g.input));
    // Faults cover the allocation alone. The graph and its tensors are made before they are set,
    // so a failing case fails in allocate_runner_graph and nowhere earlier.
    ggml_test_device_set_faults(device.get(), &faults);
    ggml_tensor* roots[] = {g.out};
    g.allocated = allocate_runner_graph(g.graph, roots, false);
    // The result is stored rather than returned early, so the faults are cleared after a failed
    // allocation too. Otherwise the next plan or compute on this device would still meet them.
    const ggml_test_faults clear{};
    ggml_test_device_set_faults(device.get(), &clear);
    return g;
}

// A failed ASSERT here returns from this helper alone; the calling test carries on with its own
// checks.
void compute_and_check(PlannedGraph& g, const TinyPack& pack) {
    const auto x = ramp_input(pack.in);
    ASSERT_TRUE(upload_f32_input(g.graph, g.input, x, "x"));
    auto out = compute_graph_output(g.graph, g.out, pack.out);
    ASSERT_TRUE(out) << out.error().to_string();
    expect_close(out->values, host_reference(pack, x), 1e-3f);
}

// Returns the newest private lease by reference. The scheduler's list owns it, so the reference
// must not outlive that list entry.
const BackendPrivateLease& current_lease(const GgmlGraphRunner& runner) {
    EXPECT_FALSE(runner.scheduler->private_leases.empty());
    return *runner.scheduler->private_leases.back();
}

// Runs `body` in one job on a scheduler runner over a simulated device that quotes provisionally,
// with the pack loaded; afterwards the books are empty and no device buffer is live.
using ProvisionalBody = std::function<void(GgmlGraphRunner&, const LoadedWeightSet&, TestDevice&, AdmissionScope&)>;
void on_provisional_device(const TinyPack& pack, const ProvisionalBody& body) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB, kPrivateBytes, kProvisional);
    // Job, runner and weights are locals of this lambda, so they are destroyed when it returns, in
    // the order weights, runner, job. The checks below rely on that teardown having happened.
    on_own_thread([&] {
        OneJob job;
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu, true);
        auto weights = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(weights) << weights.error().to_string();
        // A fatal assertion inside the body ends the body only, so the checks on the books and the
        // device buffers still run.
        body(runner, **weights, device, scope);
    });
    scope.expect_empty();
    EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 0u);
}

TEST(SchedulerAllocation, AProvisionalPrivateLeaseWaitsForTheFirstComputeAndKeepsOnlyItsOwnGrowth) {
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 1024, 512, 8);
    on_provisional_device(pack, [&](GgmlGraphRunner& runner, const LoadedWeightSet& weights, TestDevice& device, AdmissionScope& scope) {
        {
            // Dropped before its compute: the next graph finds the lease pending and leaves it so.
            PlannedGraph first = plan_graph(runner, weights, pack, device);
            ASSERT_TRUE(first.allocated) << first.allocated.error().to_string();
            EXPECT_TRUE(private_lease_pending(current_lease(runner)));
        }
        PlannedGraph second = plan_graph(runner, weights, pack, device);
        ASSERT_TRUE(second.allocated) << second.allocated.error().to_string();
        // One entry after two plans shows that the second plan took over the pending lease instead
        // of adding another, which would have booked the private bytes twice.
        ASSERT_EQ(runner.scheduler->private_leases.size(), 1u);
        EXPECT_TRUE(private_lease_pending(current_lease(runner)));
        // A lower bound, because the domain's pending total may hold more than this lease. The
        // lease alone accounts for 4096 bytes.
        EXPECT_GE(scope.ledger->domain_snapshot(simulated_domain()).pending, kPrivateBytes);

        // The first compute is what settles a provisional lease: before it the lease is pending,
        // after it `reconciled` is set and the domain's pending bytes are back to zero.
        compute_and_check(second, pack);
        const BackendPrivateLease& lease = current_lease(runner);
        EXPECT_TRUE(lease.reconciled);
        // The plan's buffers grew the device after the lease's checkpoint; they are the engine part's,
        // so the lease keeps only what was quoted for the backend.
        ASSERT_EQ(lease.owner->reservation.children().size(), 1u);
        // Had the growth from the plan's buffers been charged here, the figure would be above 4096
        // and those buffers would be counted twice, once for the engine part and once for the
        // lease.
        EXPECT_EQ(lease.owner->reservation.children()[0].committed_bytes, kPrivateBytes);
        EXPECT_EQ(scope.ledger->domain_snapshot(simulated_domain()).pending, 0u);
    });
}

TEST(SchedulerAllocation, APlanOfOnlyPrivateMemoryIsCommittedWithoutAnEnginePart) {
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 64, 32, 8);
    on_provisional_device(pack, [&](GgmlGraphRunner& runner, const LoadedWeightSet& weights, TestDevice&, AdmissionScope&) {
        auto started = start_graph(runner);
        ASSERT_TRUE(started);
        RunnerGraph graph = std::move(*started);
        // A view of a loaded weight needs no graph buffer, only the backend's own workspace.
        ggml_tensor* out = ggml_reshape_1d(graph.context, weights.find("layer0.weight"), static_cast<int64_t>(pack.w0.size()));
        ggml_tensor* roots[] = {out};
        auto allocated = allocate_runner_graph(graph, roots, false);
        ASSERT_TRUE(allocated) << allocated.error().to_string();
        // With no graph buffer to pay for, the plan has no engine owner, yet the private lease
        // must still exist and wait for its compute.
        EXPECT_TRUE(runner.scheduler->engine_owners.empty());
        EXPECT_TRUE(private_lease_pending(current_lease(runner)));
        // A reshape changes the shape and not the data, so the values read back are the weight
        // itself. Even a compute with so little to do has to settle the lease.
        auto values = compute_graph_output(graph, out, pack.w0.size());
        ASSERT_TRUE(values) << values.error().to_string();
        EXPECT_EQ(values->values, pack.w0);
        EXPECT_TRUE(current_lease(runner).reconciled);
        EXPECT_EQ(current_lease(runner).owner->reservation.children()[0].committed_bytes, kPrivateBytes);
    });
}

TEST(SchedulerAllocation, ACheckpointCarriesGrowthIntoTheReconciliationAndARebaseOnlyMovesTheBaseline) {
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 64, 32, 8);
    on_provisional_device(pack, [&](GgmlGraphRunner& runner, const LoadedWeightSet& weights, TestDevice& device, AdmissionScope&) {
        PlannedGraph g = plan_graph(runner, weights, pack, device);
        ASSERT_TRUE(g.allocated) << g.allocated.error().to_string();
        // Taken as a mutable reference, unlike current_lease, because the carry calls below change
        // the lease's baseline and carried growth.
        BackendPrivateLease& lease = *runner.scheduler->private_leases.back();
        ASSERT_TRUE(private_lease_pending(lease));
        // The device grows by 1 MiB before a checkpoint, then by 2 MiB before a rebase.
        ggml_backend_buffer_t carried = ggml_backend_alloc_buffer(runner.backend->get(), kMiB);
        // With true, the growth since the baseline is added to what the lease will be charged: 1
        // MiB here. The call also has to move the baseline, or the same 1 MiB would be seen again
        // later.
        ASSERT_TRUE(carry_deferred_private_reconciliation(lease, true));
        ggml_backend_buffer_t foreign = ggml_backend_alloc_buffer(runner.backend->get(), 2 * kMiB);
        // With false, the baseline moves past the new 2 MiB without charging them, so
        // carried_growth stays at 1 MiB instead of reaching 3 MiB.
        ASSERT_TRUE(carry_deferred_private_reconciliation(lease, false));
        EXPECT_EQ(lease.owner->plan.carried_growth.at(simulated_domain()), kMiB);
        compute_and_check(g, pack);
        ASSERT_TRUE(lease.reconciled);
        // The carried 1 MiB exceeds the 4096 bytes quoted and becomes the committed amount. In the
        // earlier test nothing was carried and the lease kept its 4096 bytes.
        EXPECT_EQ(lease.owner->reservation.children()[0].committed_bytes, kMiB);
        // Both buffers stay allocated through the compute so that the device readings used to
        // settle the lease still include them. They must be freed before the body ends, because
        // on_provisional_device expects no live buffers.
        ggml_backend_buffer_free(carried);
        ggml_backend_buffer_free(foreign);
        // A settled lease has nothing left to carry.
        EXPECT_TRUE(carry_deferred_private_reconciliation(lease, true));
    });
}

// The two outcomes exclude each other: each case checks `reconciled` and `quarantined` separately,
// so a lease with both flags or neither fails.
enum class LeaseAfter { Committed, Quarantined };

TEST(SchedulerAllocation, APlanThatFailsAfterThePrivateReserveSettlesOrQuarantinesTheLease) {
    struct Case {
        const char* name;
        uint32_t item_flags;
        ggml_test_faults faults;
        const char* stage;
        std::string text;
        LeaseAfter lease;
        bool poisoned;  // the runner refuses further allocations; the device keeps unreclaimable bytes
    };
    // The struct is zeroed before the setter runs, so a case names only the faults it wants. The
    // setters are captureless lambdas, which is what lets them convert to the plain function
    // pointer.
    auto fault = [](void (*set)(ggml_test_faults&)) {
        ggml_test_faults f{};
        set(f);
        return f;
    };
    // Builds the full expected error text. For example, the first case gives "native
    // physical-memory admission failed during scheduler-engine-refresh: backend memory operation
    // 'quote/count' failed with ggml status -1".
    const auto during = [](const char* stage, const std::string& detail) {
        return std::string("native physical-memory admission failed during ") + stage + ": " + detail;
    };
    const std::string stats_refused = "backend memory operation 'stats/count' failed with ggml status -1";
    // Wraps the stats refusal in the text used when a private lease's own checkpoint or rebase
    // fails. The engine reconcile case expects the bare refusal instead.
    const std::string quarantined = "post-allocation backend-private stats failed and the reservation was quarantined: " + stats_refused;
    const std::string quote_refused = "backend memory operation 'quote/count' failed with ggml status -1";
    // The *_before_fault values choose which call is refused, and so which stage fails: stats
    // limits of 4, 8 and 10 reach the checkpoint, the engine reconcile and the sibling rebase in
    // turn. Adding or removing a quote, reserve or stats call on the allocation path shifts these
    // points, and the counts must then be adjusted with it.
    const Case cases[] = {
        // Before the plan is committed the lease is settled on its own.
        {"exact, refresh quote refused", kExact, fault([](auto& f) { f.quote_status = -1; f.quotes_before_fault = 5; }),
         "scheduler-engine-refresh", during("scheduler-engine-refresh", quote_refused), LeaseAfter::Committed, false},
        {"provisional, refresh quote refused", kProvisional, fault([](auto& f) { f.quote_status = -1; f.quotes_before_fault = 5; }),
         "scheduler-engine-refresh", during("scheduler-engine-refresh", quote_refused), LeaseAfter::Committed, false},
        {"provisional, engine quote token refused", kProvisional, fault([](auto& f) { f.reserve_status = -1; f.reserves_before_fault = 3; }),
         "scheduler-engine/validate", during("scheduler-engine/validate", "backend memory operation 'reserve_private' failed with ggml status -1"),
         LeaseAfter::Committed, false},
        {"provisional, plan buffers refused", kProvisional, fault([](auto& f) { f.fail_buffer_alloc = true; }),
         "scheduler-plan/commit", "ggml cpu graph backend scheduler graph allocation failed", LeaseAfter::Committed, false},
        // A provisional lease's checkpoint, and its rebase after the engine part, observe the device.
        {"provisional, checkpoint stats refused", kProvisional, fault([](auto& f) { f.stats_status = -1; f.stats_before_fault = 4; }),
         "scheduler-private/checkpoint", during("scheduler-private/checkpoint", quarantined), LeaseAfter::Quarantined, true},
        // Once the plan is committed the lease's memory is unproven.
        {"provisional, engine settle stats refused", kProvisional, fault([](auto& f) { f.stats_status = -1; f.stats_before_fault = 8; }),
         "scheduler-engine/reconcile", during("scheduler-engine/reconcile", stats_refused), LeaseAfter::Quarantined, true},
        {"provisional, sibling rebase stats refused", kProvisional, fault([](auto& f) { f.stats_status = -1; f.stats_before_fault = 10; }),
         "scheduler-private/sibling-rebase", during("scheduler-private/sibling-rebase", quarantined),
         LeaseAfter::Quarantined, true},
    };
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 1024, 512, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own scope and device, because a poisoned case leaves unreclaimable
        // bytes and a quarantined domain that would spoil the next case's books. The pack is only
        // read, so the cases share it.
        AdmissionScope scope;
        TestDevice device = simulated_device("CUDA0", 64 * kMiB, kPrivateBytes, c.item_flags);
        on_own_thread([&] {
            GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu, true);
            auto weights = load_gguf_weights_to_backend(runner, *pack.source);
            ASSERT_TRUE(weights) << weights.error().to_string();
            // The capture has to exist before the plan runs. Its first entry is compared, so a
            // stage noted later during cleanup does not hide where the failure began.
            StageFailureCapture capture;
            // Held in an optional so that the job can be ended below while the runner, the weights
            // and the failed graph are still alive.
            std::optional<OneJob> failing_job(std::in_place);
            PlannedGraph failed = plan_graph(runner, **weights, pack, device, c.faults);
            ASSERT_FALSE(failed.allocated);
            EXPECT_EQ(failed.allocated.error().to_string(), c.text);
            ASSERT_TRUE(capture.first());
            EXPECT_EQ(capture.first()->stage, c.stage);
            const BackendPrivateLease& lease = current_lease(runner);
            // For a provisional lease this means it was settled without any compute: the failed
            // plan commits it at once instead of leaving it pending for a compute that will not
            // come.
            EXPECT_EQ(lease.reconciled, c.lease == LeaseAfter::Committed);
            EXPECT_EQ(lease.quarantined, c.lease == LeaseAfter::Quarantined);

            // The next job on the runner is not held up by the failed one.
            failing_job.reset();
            OneJob next_job;
            // `failed` is still in scope here, so the new plan has to work, or be refused, with
            // the remains of the failed graph still around.
            PlannedGraph next = plan_graph(runner, **weights, pack, device);
            if (c.poisoned) {
                ASSERT_FALSE(next.allocated);
                EXPECT_EQ(next.allocated.error().to_string(), "ggml cpu graph backend scheduler is poisoned after an incomplete allocation commit");
                // This return leaves the lambda and not the test, so the checks on the books below
                // also run for poisoned cases.
                return;
            }
            // The runner goes on with the same lease, settled after the compute at the latest.
            ASSERT_TRUE(next.allocated) << next.allocated.error().to_string();
            compute_and_check(next, pack);
            // Still one lease after a failed and a successful plan, so the second plan reused the
            // first one's reservation rather than adding to it.
            EXPECT_EQ(runner.scheduler->private_leases.size(), 1u);
            EXPECT_TRUE(current_lease(runner).reconciled);
        });
        // Read after the runner, weights and graphs are destroyed. In a poisoned case the unproven
        // bytes have moved to `unreclaimable`, which is why pending and committed are zero in
        // every case while the domain stays quarantined.
        const DomainMemorySnapshot books = scope.ledger->domain_snapshot(simulated_domain());
        EXPECT_EQ(books.pending, 0u);
        EXPECT_EQ(books.committed, 0u);
        EXPECT_EQ(books.unreclaimable > 0, c.poisoned);
        EXPECT_EQ(books.quarantined, c.poisoned);
        EXPECT_EQ(AdmissionScope::live_leases(), 0u);
        EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 0u);
    }
}

// In the first case use rises by 30, owned bytes by 80 and available bytes fall by 60, so growth
// is 80. In the second the fall of 70 beats the rise of 5.
TEST(SchedulerAllocation, GrowthIsTheLargestRiseOfUseOrOwnedBytesOrFallOfAvailableBytes) {
    struct Case {
        const char* name;
        DomainObservation baseline, fresh;
        uint64_t growth;
    } cases[] = {
        {"owned bytes rose most", {.available_bytes = 100, .device_used_bytes = 10, .backend_owned_bytes = 5},
         {.available_bytes = 40, .device_used_bytes = 40, .backend_owned_bytes = 85}, 80},
        {"available fell most", {.available_bytes = 100}, {.available_bytes = 30, .device_used_bytes = 5}, 70},
        {"more available and less used", {.available_bytes = 40, .device_used_bytes = 50, .backend_owned_bytes = 50},
         {.available_bytes = 100, .device_used_bytes = 20, .backend_owned_bytes = 20}, 0},
    };
    // In the last case all three figures improve. The fields are compared as unsigned amounts,
    // where 20 - 50 would wrap to a huge number, so growth must come out as zero.
    for (const auto& c : cases) EXPECT_EQ(observed_growth(c.baseline, c.fresh), c.growth) << c.name;
}

}  // namespace
}  // namespace vestral::memory_admission::test
