#pragma once
// Shared helpers of the graph layer tests: runners, a simulated device and thread isolation.
#include <ggml-test-hooks.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "execution/native_execution_scope.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "execution_scope.h"
#include "simulated_gpu.h"

namespace vestral::ggml_runtime::test {

inline GgmlGraphRunner cpu_runner(bool scheduler = false, uint64_t nodes = 4096) {
    GraphRunnerOptions options;
    options.cpu_threads = 2;
    options.use_scheduler = scheduler;
    graph_context_bytes_stored(options, nodes);
    auto runner = init_graph_runner_backend(options);
    EXPECT_TRUE(runner.has_value()) << (runner ? "" : runner.error().to_string());
    return std::move(*runner);
}

inline RunnerGraph begin(GgmlGraphRunner& runner) {
    auto graph = start_graph(runner);
    EXPECT_TRUE(graph.has_value());
    return std::move(*graph);
}

template <class T>
T value_of(std::expected<T, GgmlCpuGraphError> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return std::move(*result);
}

inline ggml_tensor* f32_2d(RunnerGraph& g, uint64_t ne0, uint64_t ne1) {
    return value_of(runner_new_tensor_2d_f32(g, ne0, ne1, "input")).tensor;
}

inline int tensor_count(ggml_context* ctx) {
    int n = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) ++n;
    return n;
}

// Operand tensors in a context of their own, so a graph context holds only what wrappers add.
struct OperandContext {
    std::unique_ptr<ggml_context, decltype(&ggml_free)> operands{
        ggml_init(ggml_init_params{.mem_size = 1 << 20, .mem_buffer = nullptr, .no_alloc = true}), ggml_free};

    ggml_tensor* t(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return ggml_new_tensor_4d(operands.get(), type, ne0, ne1, ne2, ne3);
    }
    ggml_tensor* f32(int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return t(GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    }
};

// Backends of simulated devices live in the thread's backend cache; running a body on its own
// thread lets the cache go away before the device does. The worker runs in the caller's scope.
inline void on_own_thread(const std::function<void()>& body) {
    std::optional<execution::NativeExecutionScope> scope = execution::current_native_execution_scope();
    std::thread worker([&] {
        std::optional<execution::PreviousNativeExecutionScope> previous;
        if (scope) previous.emplace(execution::enter_native_execution_scope(std::move(*scope)));
        body();
    });
    worker.join();
}

using TestDevice = vestral::testing::TestDevice;

inline TestDevice make_gpu_device(const char* name, bool host_buffers = true) {
    return vestral::testing::make_simulated_gpu(name, 256u << 20, host_buffers);
}

inline GgmlGraphRunner gpu_runner(bool scheduler = false) {
    GraphRunnerOptions options;
    options.backend_kind = GraphBackendKind::Gpu;
    options.use_scheduler = scheduler;
    auto runner = init_graph_runner_backend(options);
    EXPECT_TRUE(runner.has_value()) << (runner ? "" : runner.error().to_string());
    return std::move(*runner);
}

}  // namespace vestral::ggml_runtime::test
