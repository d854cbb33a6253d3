/*
 * Checks how a graph compute ends when it is cancelled or its backend fails, and how backends are
 * picked and their failed starts noted. Most tests build a small graph on a test device, install a
 * cancel token or a fault, compute, and compare the error's kind and text. The cancel token,
 * backend preference and backend cache belong to the thread, so the device tests run on a thread
 * of their own. Faults belong to the device and outlast a runner, so they are cleared before the
 * next case. An incomplete compute poisons its graph, which then refuses further computes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "ggml_runtime/backend_choice.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/job_cancel.h"
#include "runtime_vocabulary/stage_failure.h"
#include "ggml_runtime/thread_graph_state.h"
#include "graph_fixture.h"

namespace vestral::ggml_runtime {
namespace {

using namespace test;

// A graph with one add, ready to compute.
struct AddGraph {
    RunnerGraph graph;
    // The sum node of the graph beside it; it is computed and read back through that graph.
    ggml_tensor* out;
};

// Adds x to itself, so an undisturbed compute yields 2, 4, 6, 8. The upload comes last because it
// is the first call that needs storage for the tensors.
AddGraph add_graph(GgmlGraphRunner& runner) {
    AddGraph a{begin(runner), nullptr};
    ggml_tensor* x = f32_2d(a.graph, 4, 1);
    a.out = value_of(checked_add(a.graph, x, x)).tensor;
    EXPECT_TRUE(upload_f32_input(a.graph, x, std::vector<float>{1, 2, 3, 4}, "x"));
    return a;
}

TEST(JobCancel, FlagSetBeforeComputeAbortsWithoutRunningAKernelAndPoisons) {
    TestDevice device = make_gpu_device("CUDA0");
    on_own_thread([&] {
        // Runs with and without the scheduler, as both ways of computing must honour the token.
        for (bool scheduler : {false, true}) {
            GgmlGraphRunner runner = gpu_runner(scheduler);
            AddGraph a = add_graph(runner);
            JobCancelToken token = new_job_cancel_token();
            request_cancel(token);
            // The compute takes no token argument; it finds the one this guard installs on the
            // current thread.
            JobCancelTokenGuard guard(token);
            // Read after the graph is built and compared as a difference, so only the cancelled
            // compute is judged.
            uint64_t before = ggml_test_device_get_counters(device.get()).computes;
            EXPECT_EQ(compute_graph_output(a.graph, a.out, 4).error().kind, GraphErrorKind::ComputeAborted);
            EXPECT_EQ(ggml_test_device_get_counters(device.get()).computes, before);
            // The flag is still set here, yet the answer is the poisoned session and not another
            // abort: the poison check comes first.
            EXPECT_EQ(compute_graph_output(a.graph, a.out, 4).error().to_string(),
                      "ggml graph session was poisoned by an incomplete compute and must be rebuilt");
        }
    });
}

TEST(JobCancel, FlagSetDuringALongGraphAbortsAtTheNextNode) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    const uint64_t n = 256;
    ggml_tensor* m = f32_2d(g, n, n);
    std::vector<ggml_tensor*> nodes;
    ggml_tensor* acc = m;
    // Each product has the previous one as input, so the nodes must run in order. With every entry
    // of m at 1/256, a product's entry is 256 * (1/256) * (1/256) = 1/256, so results stay finite
    // and a NaN can only mean that the node has not run.
    for (int i = 0; i < 1000; ++i) nodes.push_back(acc = value_of(checked_mul_mat(g, m, acc, false)).tensor);
    ASSERT_TRUE(upload_f32_input(g, m, std::vector<float>(n * n, 1.0f / n), "m"));
    // Every node has storage of its own: one that never runs keeps the NaN written here.
    const std::vector<float> unrun(n * n, std::numeric_limits<float>::quiet_NaN());
    for (ggml_tensor* node : nodes) ASSERT_TRUE(upload_tensor_bytes(g, node, unrun.data(), 0, n * n * 4, "node"));
    // Looks at the last of the 65536 floats, at byte offset 262140, and takes a node as run once
    // that value is no longer NaN.
    auto ran = [&](size_t i) {
        float last = 0;
        ggml_backend_tensor_get(nodes[i], &last, (n * n - 1) * 4, 4);
        return !std::isnan(last);
    };

    // The cancel waits for this node, so that it arrives while the graph is computing and not
    // before its start.
    constexpr size_t kWatched = 3;
    JobCancelToken token = new_job_cancel_token();
    JobCancelTokenGuard guard(token);
    // Lets the canceller stop waiting if the compute returns before the watched node has run.
    std::atomic<bool> finished{false};
    // The last node seen finished right after the flag was set: read after the flag, so a
    // preempted canceller cannot count nodes that legitimately ran before it as late ones.
    size_t last_done = kWatched;
    // The guard stays on the computing thread; this thread only sets the flag inside the shared
    // token.
    std::thread canceller([&] {
        while (!ran(kWatched) && !finished.load()) std::this_thread::yield();
        request_cancel(token);
        while (last_done + 1 < nodes.size() && ran(last_done + 1)) ++last_done;
    });
    auto result = compute_graph_output(g, acc, n * n);
    // Must be set before the join: if the compute failed early, the canceller would otherwise spin
    // forever and the join would never return.
    finished = true;
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "ggml graph compute aborted by cancel request");
    // The node running when the flag was set may finish; none after it starts.
    EXPECT_TRUE(ran(kWatched));
    // Node last_done + 1 may have been in progress when the flag was seen. If last_done is 5, node
    // 6 may have finished, but nodes 7 to 999 must still hold their NaN.
    for (size_t i = last_done + 2; i < nodes.size(); ++i) ASSERT_FALSE(ran(i)) << "node " << i << " ran after the cancel";
    EXPECT_EQ(compute_graph_output(g, acc, n * n).error().kind, GraphErrorKind::SessionPoisoned);
}

TEST(JobCancel, GuardsNestAndOutOfOrderRestoresLeaveTheLaterToken) {
    JobCancelToken a = new_job_cancel_token();
    JobCancelToken b = new_job_cancel_token();
    {
        JobCancelTokenGuard outer(a);
        {
            JobCancelTokenGuard inner(b);
            EXPECT_EQ(job_cancel_thread_local(), b);
        }
        EXPECT_EQ(job_cancel_thread_local(), a);
        // A guard made with a null token leaves the current token in place, so an inner call
        // without a token of its own does not disable the job's cancel.
        JobCancelTokenGuard none(nullptr);
        EXPECT_EQ(job_cancel_thread_local(), a);
    }
    EXPECT_EQ(job_cancel_thread_local(), nullptr);

    // The swap returns the token it replaces, which is null here because the guards above have all
    // been undone.
    JobCancelToken previous = swap_job_cancel_token(a);
    swap_job_cancel_token(b);  // installed later and never undone
    // Restoring names the token the caller had installed and takes effect only while that one is
    // still current. Here b has replaced a, so the call is refused and b stays.
    EXPECT_FALSE(restore_job_cancel_token(a, previous));
    EXPECT_EQ(job_cancel_thread_local(), b);
    EXPECT_TRUE(restore_job_cancel_token(b, nullptr));
    EXPECT_EQ(job_cancel_thread_local(), nullptr);
    // With no token there is nothing to observe, so a null pointer counts as not cancelled.
    EXPECT_FALSE(graph_abort_requested(nullptr));
}

struct StatusCase {
    int32_t status;
    GraphErrorKind kind;
    const char* text;
};

// Each status is injected once into the compute and once into the read of the output, and both
// must give the same error. A status outside the known set, such as -7, keeps its number in the
// text.
TEST(GraphFaults, EveryComputeStatusMapsToItsError) {
    const StatusCase cases[] = {
        {GGML_STATUS_EXEC_FAILED, GraphErrorKind::ExecutionFailed, "ggml cpu graph execution failed"},
        {GGML_STATUS_DEVICE_LOST, GraphErrorKind::DeviceLost, "ggml cpu graph device was lost"},
        {GGML_STATUS_BACKEND_POISONED, GraphErrorKind::BackendPoisoned, "ggml cpu graph backend is poisoned"},
        {GGML_STATUS_FAILED, GraphErrorKind::ComputeFailedStatus, "ggml cpu graph compute failed with status=-1"},
        {GGML_STATUS_ALLOC_FAILED, GraphErrorKind::AllocationFailed, "ggml cpu graph allocation failed"},
        {GGML_STATUS_ABORTED, GraphErrorKind::ComputeAborted, "ggml graph compute aborted by cancel request"},
        {-7, GraphErrorKind::UnknownStatus, "ggml cpu graph returned unknown status=-7"},
    };
    TestDevice device = make_gpu_device("CUDA0");
    for (const auto& c : cases) {
        for (bool on_read : {false, true}) {
            // A new thread for each case starts without a cached backend from the case before,
            // which may have been lost or poisoned.
            on_own_thread([&] {
                ggml_test_faults faults{};
                (on_read ? faults.tensor_get_status : faults.compute_status) = c.status;
                ggml_test_device_set_faults(device.get(), &faults);
                GgmlGraphRunner runner = gpu_runner();
                AddGraph a = add_graph(runner);
                auto result = compute_graph_output(a.graph, a.out, 4);
                ggml_test_faults clear{};
                // Cleared before the assertions, because a failed ASSERT leaves the lambda at once
                // and would carry the fault into the next case.
                ggml_test_device_set_faults(device.get(), &clear);
                ASSERT_FALSE(result.has_value()) << c.text;
                EXPECT_EQ(result.error().kind, c.kind) << c.text;
                EXPECT_EQ(result.error().to_string(), c.text);
                // A failed read poisons the graph just as a failed compute does.
                EXPECT_TRUE(a.graph.poisoned);
            });
        }
    }
}

TEST(GraphFaults, DeviceLossRetiresTheBackendFromTheThreadCache) {
    TestDevice device = make_gpu_device("CUDA0");
    on_own_thread([&] {
        ExactDevicePin pin{"CUDA0", std::nullopt, 0, true, BackendProvider::Cuda};
        // The pin directs this thread's runners to CUDA0, and the cache key below is derived from
        // the same pin, so both refer to one backend.
        auto previous = swap_thread_graph_backend(pin);
        GgmlGraphRunner runner = gpu_runner(true);
        BackendDeviceKey key = backend_key_from_pin(pin);
        ASSERT_EQ(thread_backend_cache_tls(key), runner.backend);
        AddGraph a = add_graph(runner);
        ggml_test_device_set_lost(device.get(), true);
        EXPECT_EQ(compute_graph_output(a.graph, a.out, 4).error().kind, GraphErrorKind::DeviceLost);
        // Losing the device removes the cache entry, so a later runner cannot pick up the dead
        // backend.
        EXPECT_EQ(thread_backend_cache_tls(key), nullptr);
        EXPECT_EQ(a.graph.scheduler_poisoned(), true);
        // The device works again from here on, which shows that the refusal below comes from the
        // old runner's scheduler. A new graph does not help it; a new runner is needed.
        ggml_test_device_set_lost(device.get(), false);
        RunnerGraph next = begin(runner);
        EXPECT_EQ(runner_new_tensor_1d(next, 2, "x").error().kind, GraphErrorKind::SchedulerPoisoned);

        GgmlGraphRunner fresh = gpu_runner();
        // The new runner gets a backend of its own, which takes the empty place in the cache.
        EXPECT_NE(fresh.backend, runner.backend);
        EXPECT_EQ(thread_backend_cache_tls(key), fresh.backend);
        AddGraph b = add_graph(fresh);
        EXPECT_EQ(value_of(compute_graph_output(b.graph, b.out, 4)).values, (std::vector<float>{2, 4, 6, 8}));
        swap_thread_graph_backend(previous);
    });
}

TEST(GraphFaults, CancellationCapabilityIsChecked) {
    TestDevice device = make_gpu_device("CUDA0");
    struct Case {
        // The pair the backend reports about how it can be cancelled; the cases with status 0 are
        // refused for this pair alone.
        uint32_t mechanism, granularity;
        int32_t status;
        GraphErrorKind kind;
    };
    const Case cases[] = {
        {0, 0, 0, GraphErrorKind::InvalidCancellationCapability},
        {3, 1, 0, GraphErrorKind::InvalidCancellationCapability},
        {0, 0, GGML_STATUS_EXEC_FAILED, GraphErrorKind::ExecutionFailed},
    };
    for (const auto& c : cases) {
        on_own_thread([&] {
            ggml_test_faults faults{};
            faults.override_capability = true;
            faults.capability_mechanism = c.mechanism;
            faults.capability_granularity = c.granularity;
            faults.compute_status = c.status;
            ggml_test_device_set_faults(device.get(), &faults);
            GgmlGraphRunner runner = gpu_runner();
            AddGraph a = add_graph(runner);
            // The token is installed but never cancelled, so an error here cannot be an abort.
            JobCancelTokenGuard guard(new_job_cancel_token());
            auto result = compute_graph_output(a.graph, a.out, 4);
            ggml_test_faults clear{};
            ggml_test_device_set_faults(device.get(), &clear);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, c.kind);
            // Whatever the backend reported, this compute did not end cleanly.
            auto again = compute_graph_output(a.graph, a.out, 4);
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error().kind, GraphErrorKind::SessionPoisoned);
        });
    }
    EXPECT_EQ(graph_error::invalid_cancellation_capability(0, 0).to_string(),
              "ggml backend returned an invalid graph cancellation capability: mechanism=0, observation_granularity=0");
}

// Creating the tensor succeeds under the fault; storage is first requested by the upload, so that
// call returns the error.
TEST(GraphFaults, StepBufferAllocationFailureNamesThePool) {
    TestDevice device = make_gpu_device("CUDA0");
    on_own_thread([&] {
        ggml_test_faults faults{};
        faults.fail_buffer_alloc = true;
        ggml_test_device_set_faults(device.get(), &faults);
        GgmlGraphRunner runner = gpu_runner();
        RunnerGraph g = begin(runner);
        ggml_tensor* x = f32_2d(g, 4, 1);
        auto result = upload_f32_input(g, x, std::vector<float>(4, 0.0f), "x");
        ggml_test_faults clear{};
        ggml_test_device_set_faults(device.get(), &clear);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "compute buffer allocation failed (backend: cpu-step-buffer-pool)");
    });
}

// A graph whose first step-buffer allocation failed is not marked allocated: the next call on it
// allocates for real, and the graph computes.
TEST(GraphFaults, AFailedStepBufferAllocationIsMadeAgainOnTheNextCall) {
    struct Case {
        const char* name;
        ggml_test_faults faults;
    };
    ggml_test_faults no_buffer{}, no_quote{};
    no_buffer.fail_buffer_alloc = true;
    // The two faults stop the allocation at different points: this one refuses the size quote, the
    // other fails the buffer itself.
    no_quote.quote_status = -1;
    const Case cases[] = {{"no buffer", no_buffer}, {"quote refused", no_quote}};
    TestDevice device = make_gpu_device("CUDA0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_own_thread([&] {
            GgmlGraphRunner runner = gpu_runner();
            RunnerGraph g = begin(runner);
            ggml_tensor* x = f32_2d(g, 4, 1);
            // Recorded before the allocation, so one call has to provide storage for both the
            // input and the sum.
            ggml_tensor* out = value_of(checked_add(g, x, x)).tensor;
            // Installed only once the runner and the graph exist, so the allocation is the first
            // call to meet the fault.
            ggml_test_device_set_faults(device.get(), &c.faults);
            auto failed = allocate_step_buffer_tensors(g);
            ggml_test_faults clear{};
            ggml_test_device_set_faults(device.get(), &clear);
            ASSERT_FALSE(failed.has_value());
            // A failed attempt must leave the tensor without storage, as a stale pointer would
            // make it look allocated to the next call.
            EXPECT_EQ(x->data, nullptr);
            // The same graph is used again without a rebuild: unlike a failed compute, a failed
            // allocation does not poison it.
            auto again = allocate_step_buffer_tensors(g);
            ASSERT_TRUE(again.has_value()) << again.error().to_string();
            ASSERT_NE(x->data, nullptr);
            ASSERT_NE(out->data, nullptr);
            ASSERT_TRUE(upload_f32_input(g, x, std::vector<float>{1, 2, 3, 4}, "x"));
            auto computed = compute_graph_output(g, out, 4);
            ASSERT_TRUE(computed.has_value()) << computed.error().to_string();
            EXPECT_EQ(computed->values, (std::vector<float>{2, 4, 6, 8}));
        });
    }
}

TEST(BackendChoice, CpuOnlyLanesRefuseGpuBackendsAndRoutingPrefersTheGpu) {
    on_own_thread([] {
        // The preference is a setting of the thread; the previous one is kept and put back after
        // the check.
        auto previous = swap_thread_graph_backend(CoarseTarget::CpuOnly);
        EXPECT_EQ(init_gpu_backend_for_preference().error().to_string(),
                  "requested execution device was not found: internal: gpu backend requested under CpuOnly preference");
        swap_thread_graph_backend(previous);
    });
    std::vector<DeviceDescription> devices(3);
    // The integrated GPU is listed first and the discrete one last, so the expected order of
    // discrete, integrated, CPU cannot come from keeping the input order.
    devices[0] = {BackendProvider::Cuda, "CUDA0", false, "", "", GGML_BACKEND_DEVICE_TYPE_IGPU, 0, true};
    devices[1] = {BackendProvider::Cpu, "CPU", false, "", "", GGML_BACKEND_DEVICE_TYPE_CPU, 1, false};
    devices[2] = {BackendProvider::Cuda, "CUDA1", false, "", "", GGML_BACKEND_DEVICE_TYPE_GPU, 2, true};
    auto ordered = order_backend_devices(devices, BackendProvider::Cuda);
    EXPECT_EQ(ordered[0].stable_id, "CUDA1");
    EXPECT_EQ(ordered[1].stable_id, "CUDA0");
    EXPECT_EQ(ordered[2].stable_id, "CPU");

    // The device reports an identity string while the pin carries none, so the matching name CUDA0
    // is not enough and the lookup ends as not found.
    EnumeratedDevice addressable{nullptr, "CUDA0", "", GGML_BACKEND_DEVICE_TYPE_GPU, "0000:01:00.0", 0};
    auto pin_without_key = init_pinned_device_backend({addressable}, {"CUDA0", std::nullopt, 0, true, BackendProvider::Cuda});
    EXPECT_EQ(pin_without_key.error().to_string(),
              "requested execution device was not found: provider=cuda stable_id=CUDA0 isolation_key=cuda/CUDA0");
}

// Each failed initialisation notes one stage failure: its stage and the detail the caller sees.
TEST(BackendChoice, FailedInitialisationsNoteTheirStage) {
    struct Case {
        const char* stage;
        // Held as a callable so that it runs inside the capture, on the thread the check creates.
        std::function<std::optional<GgmlCpuGraphError>()> init;
        std::string text;
        std::string detail;  // empty: the error's text
    };
    // Results with different value types are reduced to their error. A success becomes an empty
    // optional, which the check then reports as a failure.
    auto error_of = [](auto result) -> std::optional<GgmlCpuGraphError> {
        if (result) return std::nullopt;
        return result.error();
    };
    auto check = [](const Case& c) {
        on_own_thread([&] {
            // Must exist before the initialisation runs, or the note would be missed.
            StageFailureCapture capture;
            auto error = c.init();
            ASSERT_TRUE(error) << c.stage;
            EXPECT_EQ(error->to_string(), c.text) << c.stage;
            ASSERT_TRUE(capture.first()) << c.stage;
            EXPECT_EQ(capture.first()->stage, c.stage);
            EXPECT_EQ(capture.first()->detail, c.detail.empty() ? c.text : c.detail);
            // Exactly one note is expected, so a function that passes on an inner failure must not
            // note it a second time.
            EXPECT_EQ(capture.notes(), 1) << c.stage;
        });
    };
    // Here the best backend is the CPU's.
    check({"metal-backend/init", [&] { return error_of(init_metal_backend()); },
           "ggml metal backend is unavailable (actual backend: CPU)", "best backend resolved to CPU instead of Metal"});

    // Routing to a device and opening it by pin fail with the same text; only the noted stage
    // tells them apart.
    const std::string init_failed = "requested execution device failed to initialize: provider=cuda stable_id=CUDA0 backend=device";
    const ExactDevicePin pin{"CUDA0", std::nullopt, 0, true, BackendProvider::Cuda};
    // Created after the first check, which needs the CPU to be the best backend; from here on the
    // GPU takes that place.
    TestDevice device = make_gpu_device("CUDA0");
    ggml_test_faults faults{};
    faults.fail_backend_init = true;
    ggml_test_device_set_faults(device.get(), &faults);
    // Carries the real device handle, so routing gets past the selection and fails in the
    // initialisation itself. The empty list in the route case stops one step earlier.
    EnumeratedDevice failing{ggml_test_device_get(device.get()), "CUDA0", "", GGML_BACKEND_DEVICE_TYPE_GPU, std::nullopt, 0};
    const Case cases[] = {
        // The best backend is now the GPU, whose initialisation fails.
        {"metal-backend/init", [&] { return error_of(init_metal_backend()); },
         "ggml metal backend is unavailable (actual backend: <none>)", "best backend initialization returned null"},
        {"gpu-backend/route", [&] { return error_of(route_gpu_backend_over({})); },
         "no accelerated execution device is available", "no accelerated device is available"},
        {"gpu-backend/init", [&] { return error_of(route_gpu_backend_over({failing})); }, init_failed, ""},
        {"gpu-backend/exact-init", [&] { return error_of(init_gpu_backend_exact(pin)); }, init_failed, ""},
    };
    for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace vestral::ggml_runtime
