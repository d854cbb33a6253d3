/*
 * Checks that a cancel request made on one thread stops a graph computing on the actor's thread.
 * The runner is built on the actor, the caller's token travels with the call, and a third thread
 * requests the cancel once the job reports that it is about to compute.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "actors/call_pinned_actor.h"
#include "execution_scope.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::actors {
namespace {

using namespace ggml_runtime;

template <class T, class E>
T value_of(std::expected<T, E> result) {
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
}

// The runner is made on the actor thread and never leaves it.
struct GraphRuntime {
    GgmlGraphRunner runner;
};

TEST(ActorGraphCancel, TheCallersTokenAbortsAGraphComputingOnTheActor) {
    auto spawned = spawn_pinned_actor<GraphRuntime, GgmlCpuGraphError>(
        "vestral-test-graph-owner", std::nullopt, []() -> std::expected<GraphRuntime, GgmlCpuGraphError> {
            GraphRunnerOptions options;
            options.cpu_threads = 2;
            graph_context_bytes_stored(options, 4096);
            auto runner = init_graph_runner_backend(options);
            if (!runner) return std::unexpected(runner.error());
            return GraphRuntime{std::move(*runner)};
        });
    ASSERT_TRUE(spawned.has_value());

    JobCancelToken token = new_job_cancel_token();
    // Must be in place on the calling thread before the call, which picks the token up from there.
    JobCancelTokenGuard guard(token);
    std::atomic<bool> computing{false};
    std::thread canceller([&] {
        while (!computing.load()) std::this_thread::yield();
        // The flag is raised just before the compute starts, so the pause gives it time to be
        // under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        request_cancel(token);
    });
    auto result = call_pinned_actor(*spawned, [&](GraphRuntime& rt) -> std::expected<ComputeOutput, GgmlCpuGraphError> {
        RunnerGraph g = value_of(start_graph(rt.runner));
        const uint64_t n = 256;
        ggml_tensor* m = value_of(runner_new_tensor_2d_f32(g, n, n, "m")).tensor;
        // Two layers, repeated until the compute runs long enough to be cancelled in flight.
        ggml_tensor* acc = m;
        // Each round adds a multiply and an add that depend on the previous result, making a chain
        // of 1000 operations.
        for (int i = 0; i < 500; ++i) {
            acc = value_of(checked_mul_mat(g, m, acc, false)).tensor;
            acc = value_of(checked_add(g, acc, m)).tensor;
        }
        EXPECT_TRUE(upload_f32_input(g, m, std::vector<float>(n * n, 0.001f), "m"));
        computing = true;
        return compute_graph_output(g, acc, n * n);
    });
    canceller.join();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    // The call itself succeeded; the abort is the step's own error, one level further in.
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().to_string(), "ggml graph compute aborted by cancel request");
}

}  // namespace
}  // namespace vestral::actors
