#pragma once
// Runner options from the environment switches, the job's execution scope and the stage presets
// families share.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/thread_graph_state.h"

namespace vestral::ggml_runtime {

enum class NativeExecutionMode : uint8_t { CpuOnly = 0, FullDevice = 1, Hybrid = 2, Unscoped = 3 };

// Thread-local inputs installed by the job harness and the execution scope; each swap returns the
// previous value for the caller to restore.
std::optional<uint64_t> swap_job_cpu_thread_override(std::optional<uint64_t> threads);
std::optional<uint64_t> job_cpu_thread_override();

// The processors this process can keep busy: its affinity mask (else the online count) lowered to
// its cgroup's CPU quota; 0 when unknown.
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

// What a runner takes on Metal unless the environment says otherwise; none keeps the resolved value.
struct MetalRunnerDefaults {
    std::optional<uint64_t> cpu_threads;
    std::optional<bool> use_scheduler;
};

// The share of the processors an unfixed CPU thread count takes. On the CPU Standard takes three
// quarters, Wide seven eighths (compute-heavy stages such as encoders), Narrow half (stages bound by
// memory such as decoder steps); beside a device Wide takes two thirds, the others a third.
enum class CpuThreadShare : uint8_t { Standard, Wide, Narrow };

bool env_ggml_use_scheduler();
// VESTRAL_GGML_CPU_THREADS when it reads a count, else the default of `share` on `kind`.
std::optional<uint64_t> env_ggml_cpu_threads(GraphBackendKind kind = GraphBackendKind::Cpu, CpuThreadShare share = CpuThreadShare::Standard);
// The same default computed for a given logical-processor count (the environment value wins).
std::optional<uint64_t> default_cpu_threads(uint64_t processors, GraphBackendKind kind, CpuThreadShare share);
// VESTRAL_GGML_CPU_ACCELERATOR, meant for Whisper's decoder: off for 0, off or none, on otherwise and when unset.
bool env_ggml_cpu_accelerator_whisper();

GraphRunnerOptions graph_runner_options(GraphRunnerOptions provisional, const MetalRunnerDefaults& metal);
// The environment's options for `kind` (1 MiB context, 4096 nodes) resolved with the stage's
// defaults; a stage that moves its placement afterwards re-defaults an unfixed thread count.
GraphRunnerOptions resolved_runner_options(GraphBackendKind kind, const MetalRunnerDefaults& metal);
// The same, except that a CPU-only scope leaves an accelerator placement in place, unscheduled.
GraphRunnerOptions placement_kept_runner_options(GraphBackendKind kind, const MetalRunnerDefaults& metal);
// VESTRAL_GGML_CPU_THREADS is present or the job harness fixed the count.
bool cpu_threads_fixed();
void redefault_cpu_threads(GraphRunnerOptions& options, CpuThreadShare share);

// What a CPU-only scope does to a stage placed on an accelerator: moves it to the CPU, or keeps it
// in place, unscheduled, as a unified lane's check reads it on the request's thread.
enum class ScopedPlacement : uint8_t { Resolved, Kept };

// Stage presets several families share: one thread on Metal, room for `nodes` graph nodes.
// The scheduler on under Metal and the wide thread share.
GraphRunnerOptions wide_stage_runner_options(GraphBackendKind kind, uint64_t nodes, ScopedPlacement placement = ScopedPlacement::Resolved);
// The scheduler as resolved and the narrow thread share.
GraphRunnerOptions narrow_stage_runner_options(GraphBackendKind kind, uint64_t nodes = 4096,
                                               ScopedPlacement placement = ScopedPlacement::Resolved);
// Any other stage preset.
GraphRunnerOptions stage_runner_options(GraphBackendKind kind, uint64_t nodes, const MetalRunnerDefaults& metal, CpuThreadShare share,
                                        ScopedPlacement placement);

// VESTRAL_GGML_BACKEND: the kind of device a request that pins none may run on: cpu, metal, or gpu
// (also cuda, hip, rocm, vulkan), in any case; none when unset or empty. Another word is an error
// naming it, and placement then ignores the switch.
std::expected<std::optional<GraphBackendKind>, std::string> env_ggml_backend();

}  // namespace vestral::ggml_runtime
