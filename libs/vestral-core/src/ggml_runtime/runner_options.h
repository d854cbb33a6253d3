#pragma once
// Runner options from the environment switches, the job's execution scope and the family
// presets, and the process-wide cached answer whether a GPU is present.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/thread_graph_state.h"

namespace vestral::ggml_runtime {

enum class NativeExecutionMode : uint8_t { CpuOnly = 0, FullDevice = 1, Hybrid = 2, Unscoped = 3 };

// Thread-local inputs installed by the job harness and the execution scope; each swap returns the
// previous value for the caller to restore.
std::optional<uint64_t> swap_job_cpu_thread_override(std::optional<uint64_t> threads);
std::optional<uint64_t> job_cpu_thread_override();

// The processors this process may run on: its affinity mask, else the online count.
uint64_t usable_processors();

// A job's own CPU thread count for its lifetime on this thread, capped at the usable processors;
// none leaves the count as it was.
class JobCpuThreadsGuard {
public:
    explicit JobCpuThreadsGuard(std::optional<uint64_t> requested);
    ~JobCpuThreadsGuard();
    JobCpuThreadsGuard(const JobCpuThreadsGuard&) = delete;
    JobCpuThreadsGuard& operator=(const JobCpuThreadsGuard&) = delete;

private:
    bool installed_ = false;
    std::optional<uint64_t> previous_;
};
NativeExecutionMode swap_native_execution_mode(NativeExecutionMode mode);
NativeExecutionMode current_native_execution_mode();

struct MetalRunnerDefaults {
    std::optional<uint64_t> cpu_threads;
    uint8_t use_scheduler = 2;  // 0 false, 1 true, 2 absent
};

bool env_ggml_use_scheduler();
std::optional<uint64_t> env_ggml_cpu_threads(uint8_t kind, uint8_t mode);
// The same default computed for a given logical-processor count (the environment value wins).
std::optional<uint64_t> default_cpu_threads(uint64_t processors, uint8_t kind, uint8_t mode);
bool env_ggml_cpu_accelerator_whisper();

GraphRunnerOptions graph_runner_options(GraphRunnerOptions provisional, const MetalRunnerDefaults& metal);
// The environment's options for `kind` (1 MiB context, 4096 nodes) resolved with the stage's
// defaults; a stage that moves its placement afterwards re-defaults an unfixed thread count.
GraphRunnerOptions resolved_runner_options(GraphBackendKind kind, const MetalRunnerDefaults& metal);
// VESTRAL_GGML_CPU_THREADS is present or the job harness fixed the count.
bool cpu_threads_fixed();
void redefault_cpu_threads(GraphRunnerOptions& options, uint8_t mode);

GraphRunnerOptions whisper_runner_options(GraphBackendKind kind);
GraphRunnerOptions qwen_graph_runner_options(GraphBackendKind kind);
GraphRunnerOptions moonshine_runner_options(GraphBackendKind kind);
GraphRunnerOptions firered_runner_options_a(GraphBackendKind kind);
GraphRunnerOptions firered_runner_options_b(GraphBackendKind kind);
GraphRunnerOptions cohere_runner_options_a(GraphBackendKind kind, bool force_cpu);
GraphRunnerOptions cohere_runner_options_b(GraphBackendKind kind);
// The environment's options as resolved, nothing changed after: the FunASR-Nano encoder.
GraphRunnerOptions funasr_nano_encoder_runner_options(GraphBackendKind kind);
// The stage defaults of workload class 1 (scheduler on, one thread default) with room for `nodes`
// graph nodes: the Granite Speech encoder and projector.
GraphRunnerOptions granite_runner_options(GraphBackendKind kind, uint64_t nodes);

// Whether any enumerated device is a GPU, an integrated GPU or an accelerator.
bool gpu_device_present();

// 0 no GPU, 1 Metal, 2 GPU. A detection that throws stores nothing: the answer then comes from
// the cache as it is, and the next call detects again.
uint8_t probe_gpu_cached(const LaneDevice& lane);
uint8_t probe_gpu_cached_at(const LaneDevice& lane, std::chrono::steady_clock::time_point now,
                            const std::function<bool()>& detect = gpu_device_present);

}  // namespace vestral::ggml_runtime
