#pragma once
// Requests on the serve-batch lane of a simulated CUDA device, as the family executor tests run
// them beside the same requests on the CPU owner route, and the lane's trace read back.
#include <cstdint>
#include <expected>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_buffer.h"
#include "execution/cache_journal.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "registry/executor_interface.h"
#include "test_support.h"
#include "text_patterns.h"

namespace vestral::testing {

// Text and token ids, or the error's text.
inline std::string text_and_ids(const std::expected<registry::TranscriptionResult, registry::ExecutorBindingError>& result) {
    if (!result) return result.error().to_string();
    std::string out = result->text + "|";
    for (std::uint32_t t : result->decode_detail ? result->decode_detail->token_ids : std::vector<std::uint32_t>{}) out += std::to_string(t) + ",";
    return out;
}

// The requests the serve-batch trace of `family` says its lanes took, drained from the queue or
// refilling a batch.
inline std::size_t lane_requests(const std::string& trace, std::string_view family) {
    std::size_t total = 0;
    for (const PatternMatch& m : find_all(trace, "vestral " + std::string(family) + " serve batch: (drained ([0-9]+) request|refilled slot)"))
        total += m.matched(2) ? std::stoul(m.str(2)) : 1;
    return total;
}

// `plan` on each clip at once, each on a thread of its own under this thread's scope, pinned to the
// simulated device CUDA0, at GPU placement with the lane at `width`, in a candidate attempt that
// commits; the results in clip order.
inline std::vector<std::string> run_on_device_lane(const registry::BuiltinExecutor& executor, registry::RequestExecutionPlan plan,
                                                   std::span<const audio::AudioBuffer> clips, std::uint64_t width) {
    std::vector<std::future<std::string>> running;
    for (const auto& clip : clips) {
        running.push_back(std::async(std::launch::async, [&, plan, scope = *execution::current_native_execution_scope()]() mutable {
            const auto previous = execution::enter_native_execution_scope(scope);
            ggml_runtime::set_thread_graph_backend(ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
            auto attempt = execution::begin_candidate_attempt();
            plan.audio = clip;
            plan.placement.placement_class = registry::PlacementClass::Gpu;
            plan.serve_batch = {true, width};
            auto result = text_and_ids(executor.execute(plan));
            execution::finish_candidate_attempt(std::move(attempt), true);
            return result;
        }));
    }
    std::vector<std::string> got;
    for (auto& r : running) got.push_back(r.get());
    return got;
}

// The scopes a pinned request may run under, each with the scheduler switch on and off: the lane's
// check reads them on the request's thread, the owners' builds on their actors.
struct ScopeAndScheduler {
    ggml_runtime::NativeExecutionMode mode;
    const char* scheduler;  // VESTRAL_GGML_USE_SCHEDULER
    const char* label;
};
inline constexpr ScopeAndScheduler kScopesAndSchedulers[] = {
    {ggml_runtime::NativeExecutionMode::CpuOnly, "1", "cpu-only scheduler=1"},
    {ggml_runtime::NativeExecutionMode::CpuOnly, "0", "cpu-only scheduler=0"},
    {ggml_runtime::NativeExecutionMode::FullDevice, "1", "full-device scheduler=1"},
    {ggml_runtime::NativeExecutionMode::FullDevice, "0", "full-device scheduler=0"},
};

// `executor` on `plan` on this thread, pinned to the simulated device CUDA0 under `mode`, in a
// candidate attempt that commits.
inline std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> execute_pinned_under(
    const registry::BuiltinExecutor& executor, const registry::RequestExecutionPlan& plan, ggml_runtime::NativeExecutionMode mode) {
    ggml_runtime::set_thread_graph_backend(ggml_runtime::ExactDevicePin{"CUDA0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda});
    const ggml_runtime::NativeExecutionMode previous = ggml_runtime::swap_native_execution_mode(mode);
    auto attempt = execution::begin_candidate_attempt();
    auto result = executor.execute(plan);
    execution::finish_candidate_attempt(std::move(attempt), true);
    ggml_runtime::swap_native_execution_mode(previous);
    ggml_runtime::set_thread_graph_backend(ggml_runtime::LaneDevice{});
    return result;
}

// Pinned jobs one after another: the first two under other scopes and other job CPU thread counts,
// so their stages take other runner options; the third takes the first's again.
struct ScopedJob {
    ggml_runtime::NativeExecutionMode mode;
    std::uint64_t cpu_threads;
};
inline constexpr ScopedJob kJobsOfTwoOptions[] = {
    {ggml_runtime::NativeExecutionMode::CpuOnly, 1},
    {ggml_runtime::NativeExecutionMode::FullDevice, 2},
    {ggml_runtime::NativeExecutionMode::CpuOnly, 1},
};

// `executor` on `plan` pinned under each of kJobsOfTwoOptions in turn, each run checked; the
// threads named `owner_prefix` (the owners' actors) after each.
inline std::vector<std::size_t> owner_threads_after_jobs(const registry::BuiltinExecutor& executor, const registry::RequestExecutionPlan& plan,
                                                         std::string_view owner_prefix) {
    std::vector<std::size_t> owners;
    for (const auto& [mode, cpu_threads] : kJobsOfTwoOptions) {
        const ggml_runtime::JobCpuThreadsGuard job(cpu_threads);
        auto result = execute_pinned_under(executor, plan, mode);
        EXPECT_TRUE(result) << result.error().to_string();
        owners.push_back(threads_named(owner_prefix));
    }
    return owners;
}

}  // namespace vestral::testing
