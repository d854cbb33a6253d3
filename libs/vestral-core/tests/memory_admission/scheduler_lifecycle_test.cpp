// Scheduler runners on a simulated accelerator: the auxiliary CPU backend that takes the thread
// count and the nodes the device cannot run, and what a lost device leaves behind.
#include <chrono>
#include <utility>

#include "admission_fixture.h"
#include "ggml_runtime/runner_options.h"
#include "host_memory/host_state_admission.h"

namespace vestral::memory_admission::test {
namespace {


TEST(RunnerBinding, OnlyAnAcceleratorSchedulerGetsAnAuxiliaryCpuBackendAndOnlyCpuBackendsTakeTheThreadCount) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB);
    using Kind = GraphBackendKind;
    using Mode = NativeExecutionMode;
    // `cpu_backend` means the extra backend beside the runner's own, so it is false for a CPU
    // runner, while `takes_threads` is true there because the main backend is a CPU one. The last
    // case shows full-device mode overriding use_scheduler: it is requested, but the runner gets
    // neither a scheduler nor a CPU backend.
    struct Case {
        const char* name;
        Kind kind;
        bool use_scheduler;
        Mode mode;
        bool scheduler, cpu_backend;  // what the runner gets
        bool takes_threads;           // one of its backends is a CPU backend
    } cases[] = {
        {"cpu", Kind::Cpu, false, Mode::Unscoped, false, false, true},
        {"cpu with a scheduler", Kind::Cpu, true, Mode::Unscoped, true, false, true},
        {"accelerator", Kind::Gpu, false, Mode::Unscoped, false, false, false},
        {"accelerator with a scheduler", Kind::Gpu, true, Mode::Unscoped, true, true, true},
        {"accelerator with a scheduler, full device", Kind::Gpu, true, Mode::FullDevice, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        on_own_thread([&] {
            // The mode must be in force before init_graph_runner_backend runs, since it decides
            // whether a scheduler is made. It stays set through the thread-count checks so that
            // they build the same kind of runner.
            const Mode previous = swap_native_execution_mode(c.mode);
            GraphRunnerOptions options;
            options.backend_kind = c.kind;
            options.use_scheduler = c.use_scheduler;
            options.cpu_threads = 1;
            auto runner = init_graph_runner_backend(options);
            ASSERT_TRUE(runner) << runner.error().to_string();
            EXPECT_EQ(runner->scheduler != nullptr, c.scheduler);
            // The identity has to report the scheduler the runner really got, not the one the
            // options asked for; the two differ in the full-device case.
            EXPECT_EQ(runner->identity.scheduler, c.scheduler);
            EXPECT_EQ(runner->cpu_backend != nullptr, c.cpu_backend);
            if (runner->scheduler) {
                // Every backend of the scheduler keeps its private leases on its own list.
                BackendOwnerLeases owners{{runner->backend->get(), runner->backend}};
                if (c.cpu_backend) owners.emplace(runner->cpu_backend->get(), runner->cpu_backend);
                EXPECT_EQ(runner->scheduler->owner_leases, owners);
            }
            // Zero is below the valid range, and 2147483648 is 2^31, one more than the largest
            // 32-bit int, 2147483647. Casting it to int without a check would give a negative
            // thread count.
            for (const auto& [threads, refusal] : {std::pair<uint64_t, const char*>{0, "ggml cpu graph thread count must be positive"},
                                                   {2147483648ull, "ggml cpu graph thread count exceeds ggml int boundary: n_threads=2147483648"}}) {
                options.cpu_threads = threads;
                auto counted = init_graph_runner_backend(options);
                if (c.takes_threads) {
                    ASSERT_FALSE(counted) << threads;
                    EXPECT_EQ(counted.error().to_string(), refusal);
                } else {
                    // A runner without a CPU backend has no use for the count, so even these
                    // values must not stop it from being built.
                    EXPECT_TRUE(counted) << threads;
                }
            }
            swap_native_execution_mode(previous);
        });
    }
}

TEST(SchedulerLifecycle, NodesTheAcceleratorRefusesRunOnTheAuxiliaryCpuBackendAndTheReleaseEndsTheWorkingSet) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64 * kMiB, kMiB);
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 64, 32, 16);
    on_own_thread([&] {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu, true);
        auto weights = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(weights) << weights.error().to_string();
        // Baseline with the weights loaded and no working set yet. After the release the committed
        // bytes must return to exactly this figure.
        const uint64_t weights_only = scope.ledger->domain_snapshot(simulated_domain()).committed;
        ggml_test_faults no_f16{};
        // refused_types is a bit mask indexed by ggml type number. GGML_TYPE_F16 is 1, so the mask
        // is 1u << 1 = 2.
        no_f16.refused_types = 1u << GGML_TYPE_F16;
        ggml_test_device_set_faults(device.get(), &no_f16);
        {
            // The hidden layer makes a round trip through f16, which only the CPU backend can run.
            auto started = start_graph(runner);
            ASSERT_TRUE(started);
            RunnerGraph g = std::move(*started);
            auto input = runner_new_tensor_2d_f32(g, pack.in, 1, "x");
            ASSERT_TRUE(input);
            ggml_tensor* hidden = ggml_mul_mat(g.context, (*weights)->find("layer0.weight"), input->tensor);
            // Each cast has f16 on one side, as result or as source, so the device refuses both.
            // The products before and after are f32, which makes the data cross from device to CPU
            // and back within one graph.
            ggml_tensor* rounded = ggml_cast(g.context, ggml_cast(g.context, hidden, GGML_TYPE_F16), GGML_TYPE_F32);
            ggml_tensor* out = ggml_mul_mat(g.context, (*weights)->find("layer1.weight"), rounded);
            ggml_tensor* roots[] = {out};
            auto allocated = allocate_runner_graph(g, roots, false);
            ASSERT_TRUE(allocated) << allocated.error().to_string();
            const auto x = ramp_input(pack.in);
            ASSERT_TRUE(upload_f32_input(g, input->tensor, x, "x"));
            auto computed = compute_graph_output(g, out, pack.out);
            ASSERT_TRUE(computed) << computed.error().to_string();
            // The tolerance is wider than in the plain f32 graphs because f16 keeps about 11
            // significant bits, so the hidden values lose precision on the way.
            expect_close(computed->values, host_reference(pack, x), 1e-2f);
        }
        // Without a private lease to begin with, the empty lists after the release would prove
        // nothing.
        ASSERT_FALSE(runner.backend->private_leases.empty());
        auto released = release_runner_scheduler(runner);
        ASSERT_TRUE(released) << released.error().to_string();
        EXPECT_TRUE(runner.backend->private_leases.empty());
        EXPECT_TRUE(runner.cpu_backend->private_leases.empty());
        EXPECT_EQ(scope.ledger->domain_snapshot(simulated_domain()).committed, weights_only);
        ggml_test_faults clear{};
        ggml_test_device_set_faults(device.get(), &clear);
    });
    scope.expect_empty();
    EXPECT_EQ(ggml_test_device_get_counters(device.get()).buffers_live, 0u);
}

// A device whose memory is the host's and whose backend-private quotes wait for a compute.
TestDevice unified_provisional_device() {
    ggml_test_device_config c = vestral::testing::simulated_gpu_config("CUDA0", 64 * kMiB);
    // Unified memory makes the device's charges count as host memory, which is why the test below
    // can follow them through scope.system().
    c.memory_kind = GGML_MEMORY_KIND_UNIFIED;
    c.graph_private_bytes = kMiB;
    c.item_confidence_flags = GGML_QUOTE_ITEM_ESTIMATED;
    return TestDevice(ggml_test_device_create(&c));
}

// A clock on which a wait for another job's exclusive hold runs out at once.
host_memory::HostAdmissionClock impatient_clock() {
    // The first function is the clock's reading: it starts at the epoch and moves on 31 seconds
    // per call, giving 31, 62, 93 and so on. The second stands for sleeping and returns at once,
    // so a wait of up to 30 seconds is over by the second reading without real time passing.
    return {[at = std::chrono::steady_clock::time_point{}]() mutable { return at += std::chrono::seconds(31); },
            [](std::chrono::milliseconds) {}};
}

TEST(DeviceLoss, ALostBackendLeavesNoPendingHostMemoryBehindAndIsFreedWithItsLastRunner) {
    AdmissionScope scope;
    TestDevice device = unified_provisional_device();
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 64, 32, 16);
    const auto x = ramp_input(pack.in);
    on_own_thread([&] {
        // Counted before any runner exists, so the comparison at the end shows whether the backend
        // kept a lease after its runners were gone.
        const size_t leases_before = AdmissionScope::live_leases();
        {
            std::optional<OneJob> job(std::in_place);
            GgmlGraphRunner idle = runner_of(GraphBackendKind::Gpu, true);
            GgmlGraphRunner lost = runner_of(GraphBackendKind::Gpu, true);
            // The test depends on both runners sharing one backend: the loss is met by one runner,
            // while pending memory planned by the other sits on the same backend. It also lets
            // weights loaded through `idle` serve `lost`.
            ASSERT_EQ(idle.backend, lost.backend);
            auto weights = load_gguf_weights_to_backend(idle, *pack.source);
            ASSERT_TRUE(weights) << weights.error().to_string();
            // One runner's plan leaves the backend's private memory pending until a compute it never runs.
            auto planned = two_layer_graph(idle, **weights, pack, x, true);
            ASSERT_TRUE(planned) << planned.error().to_string();
            // Pending provisional memory holds the system domain exclusively. This is the state
            // the device loss has to undo, so it must be true beforehand.
            ASSERT_TRUE(scope.system().exclusive_held);

            auto g = two_layer_graph(lost, **weights, pack, x, true);
            ASSERT_TRUE(g) << g.error().to_string();
            ggml_test_faults lost_on_compute{};
            lost_on_compute.compute_status = GGML_STATUS_DEVICE_LOST;
            // Set after both graphs are allocated, so the loss strikes the compute and not the
            // planning.
            ggml_test_device_set_faults(device.get(), &lost_on_compute);
            auto computed = compute_graph_output(g->graph, g->out, pack.out);
            const ggml_test_faults clear{};
            ggml_test_device_set_faults(device.get(), &clear);
            ASSERT_FALSE(computed);
            EXPECT_EQ(computed.error().kind, GraphErrorKind::DeviceLost);
            // Zero pending covers the idle runner's plan as well. Its own compute will not come to
            // settle it, so the loss has to.
            EXPECT_EQ(scope.system().pending, 0u);
            EXPECT_FALSE(scope.system().exclusive_held);

            // Another job's host memory is admitted without waiting.
            job.reset();
            OneJob other;
            const auto clock = impatient_clock();
            // Had the exclusive hold survived, this request would have to wait, and the impatient
            // clock would turn that wait into an error instead of a stalled test.
            auto admitted = host_memory::admit_host_state("other-job-state", 4096, clock);
            EXPECT_TRUE(admitted) << admitted.error().detail;
        }
        // Nothing keeps the lost backend once its runners are gone.
        EXPECT_EQ(AdmissionScope::live_leases(), leases_before);
    });
}

}  // namespace
}  // namespace vestral::memory_admission::test
