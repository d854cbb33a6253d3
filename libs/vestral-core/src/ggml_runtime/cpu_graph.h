#pragma once
// Labelled metadata-only ggml contexts, graph runners, runner graphs and persistent graph sessions.
// A runner, its graphs and sessions belong to the one thread that runs the job using them.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ggml_runtime/backend_provider.h"
#include "ggml_runtime/execution_telemetry.h"
#include "ggml_runtime/graph_error.h"
#include "ggml_runtime/graph_lifecycle.h"
#include "ggml_runtime/runner_memory.h"

namespace vestral::ggml_runtime {

// ---- labelled contexts ----

inline constexpr const char* kRunnerContextLabel = "ggml.runner-context";
inline constexpr const char* kPersistentContextLabel = "ggml.persistent-graph-context";
inline constexpr const char* kArenaContextLabel = "ggml.static-tensor-arena-context";
inline constexpr const char* kLoadedWeightContextLabel = "ggml.loaded-weight-context";
inline constexpr const char* kMetadataContextStage = "ggml-metadata-context";

// A metadata-only ggml context whose bytes were admitted as host memory; freed (and logged) on drop.
class LabelledGgmlContext {
public:
    LabelledGgmlContext(std::unique_ptr<HostAdmission> admission, ggml_context* context, const char* label,
                        uint64_t bytes);
    LabelledGgmlContext(LabelledGgmlContext&& other) noexcept;
    LabelledGgmlContext& operator=(LabelledGgmlContext&&) = delete;
    LabelledGgmlContext(const LabelledGgmlContext&) = delete;
    ~LabelledGgmlContext();

    ggml_context* context() const { return context_; }
    const char* label() const { return label_; }
    uint64_t bytes() const { return bytes_; }

private:
    std::unique_ptr<HostAdmission> admission_;
    ggml_context* context_;
    const char* label_;
    uint64_t bytes_;
};

// Host-memory admission of a metadata context's bytes under its label.
std::expected<std::unique_ptr<HostAdmission>, GgmlCpuGraphError> admit_metadata_context(const char* label,
                                                                                        uint64_t bytes);
std::expected<LabelledGgmlContext, GgmlCpuGraphError> create_ggml_context(uint64_t bytes, const char* label);
uint64_t graph_context_bytes(uint64_t nodes);
void log_ggml_context_event(const char* event, const char* label, uint64_t bytes, const void* ptr);

// ---- backends ----

// Owns a raw ggml backend; the last holder frees it.
class BackendHandle {
public:
    explicit BackendHandle(ggml_backend_t backend) : backend_(backend) {}
    ~BackendHandle();
    BackendHandle(const BackendHandle&) = delete;
    BackendHandle& operator=(const BackendHandle&) = delete;
    ggml_backend_t get() const { return backend_; }

    // The backend's private working set, shared by every runner on it (the last lease is current).
    memory_admission::PrivateLeaseList private_leases;
    // Registered for a cached accelerator backend; released after the backend's free.
    BackendOwnerLeaseHandle owner_lease;
    // Lost or poisoned: out of the thread's cache for good, freed with its last user.
    bool retired = false;

private:
    ggml_backend_t backend_;
};
using SharedBackend = std::shared_ptr<BackendHandle>;

// A scheduler's backends by handle, each with its own private-lease list (the backend's).
using BackendOwnerLeases = std::map<ggml_backend_t, SharedBackend>;

// The runner's backend scheduler and the handles its graphs share.
struct SchedulerState {
    SchedulerState(ggml_backend_sched_t s, BackendOwnerLeases owners);
    ~SchedulerState();
    SchedulerState(const SchedulerState&) = delete;
    SchedulerState& operator=(const SchedulerState&) = delete;
    ggml_backend_sched_t sched;
    bool poisoned = false;
    bool released = false;
    std::optional<uint64_t> allocation_owner;  // graph sequence of the graph that owns the allocation
    // The reservations of the scheduler's current working set. Its buffers end with the next
    // allocation or with the scheduler; the backends' private memory ends once the backends have
    // been trimmed after the scheduler was freed. A private lease is also on the list of every
    // backend it covers, where the last lease is the backend's current one; a pending lease is
    // reconciled after the next compute.
    std::vector<memory_admission::NativeAllocationOwner> engine_owners;
    memory_admission::PrivateLeaseList private_leases;
    // Kept alive until the scheduler over them has been freed.
    BackendOwnerLeases owner_leases;
};

// Frees the scheduler once: 0 already released, 1 freed, 2 the native free did not complete, in
// which case the scheduler is poisoned and every reservation is released after failure.
uint8_t release_owner_attached_scheduler(SchedulerState& scheduler);

// What a runner was built for; its graphs' first compute confirms it is still so.
struct RunnerIdentity {
    std::string provider_label;  // "cpu", "cuda", ...
    std::string stable_id;       // device name
    BackendProvider provider = BackendProvider::Unknown;
    std::string backend_name;
    BackendDeviceDescription device;
    uint8_t placement = 3;  // the thread's lane placement when the runner was built (3: none)
    bool scheduler = false;
};

// ---- runner graphs ----

class RunnerGraph {
public:
    RunnerGraph() = default;
    RunnerGraph(RunnerGraph&&) noexcept = default;
    RunnerGraph& operator=(RunnerGraph&&) noexcept;
    RunnerGraph(const RunnerGraph&) = delete;
    ~RunnerGraph();

    ggml_context* context = nullptr;
    uint64_t node_capacity = 0;
    ggml_cgraph* prepared = nullptr;
    std::vector<ggml_tensor*> side_effect_roots;
    std::unordered_set<ggml_tensor*> outputs;
    uint64_t graph_sequence = 0;
    bool capture_allowed = false;
    bool allocation_started = false;
    bool poisoned = false;
    // Lets f16 weight products with f32 inputs ask for f32 accumulation.
    bool f16_products_accumulate_f32 = false;
    GraphBackendKind backend_kind = GraphBackendKind::Cpu;
    SharedBackend backend;
    std::shared_ptr<SchedulerState> scheduler;
    std::shared_ptr<StepBufferPool> step_pool;
    std::unique_ptr<StepBufferLease> step_buffer;
    DirectGallocrHandle direct_gallocr;
    // The backend's private working set was admitted (or found leased) for this graph; leases
    // whose quote was provisional wait here for the next compute's reconciliation.
    bool private_admitted = false;
    memory_admission::PrivateLeaseList deferred_private_leases;
    RunnerIdentity identity;
    LifecycleInterfaceState lifecycle_api;
    std::unique_ptr<LifecycleBinding> lifecycle;
    // The first compute that passed the binding checks; the observation sink and request receipt
    // last reported to; the backend receipt of the first good compute; the placement summary,
    // built once.
    bool bound = false;
    const void* observation_sink = nullptr;
    const void* receipt = nullptr;
    bool after_compute_receipt_taken = false;
    std::optional<PlacementSummary> placement_summary;

    bool scheduler_poisoned() const { return scheduler && scheduler->poisoned; }

private:
    void release();
};

// A tensor of a runner graph together with the context that owns it.
struct TensorHandle {
    ggml_tensor* tensor = nullptr;
    ggml_context* context = nullptr;
    ggml_tensor* operator->() const { return tensor; }
};

// ---- runners ----

struct GpuBackendTraits {
    uint8_t family = 1;
    bool known_gpu_api = false;
    bool is_vulkan = false;
    bool not_vulkan = false;
    uint8_t reserved = 0;
    bool operator==(const GpuBackendTraits&) const = default;
};

struct GraphRunnerOptions {
    std::optional<uint64_t> cpu_threads;
    uint64_t context_bytes = 1048576;
    uint64_t node_capacity = 4096;
    bool use_scheduler = false;
    GraphBackendKind backend_kind = GraphBackendKind::Cpu;
    bool operator==(const GraphRunnerOptions&) const = default;
};

void graph_context_bytes_stored(GraphRunnerOptions& options, uint64_t nodes);

class GgmlGraphRunner {
public:
    GgmlGraphRunner() = default;
    GgmlGraphRunner(GgmlGraphRunner&&) noexcept = default;
    GgmlGraphRunner& operator=(GgmlGraphRunner&&) = delete;
    GgmlGraphRunner(const GgmlGraphRunner&) = delete;
    ~GgmlGraphRunner();

    SharedBackend backend;
    // The scheduler's second backend on an accelerator, for the nodes the accelerator cannot run.
    SharedBackend cpu_backend;
    GraphBackendKind backend_kind = GraphBackendKind::Cpu;
    RunnerIdentity identity;
    std::shared_ptr<SchedulerState> scheduler;
    std::shared_ptr<StepBufferPool> step_pool;
    std::optional<LabelledGgmlContext> context_slot;
    uint64_t context_budget = 0;
    uint64_t node_capacity = 0;
    LifecycleInterfaceState lifecycle_api;
    GpuBackendTraits traits;
    bool argmax_first_supported = false;
    bool f16_products_accumulate_f32 = false;  // copied into every graph the runner opens
    // The ledger and owner the runner last registered with.
    std::weak_ptr<ObservationLedger> lifecycle_ledger;
    std::optional<uint64_t> lifecycle_owner;
    // The runner, its backend, scheduler and buffers are used only on the thread that built it.
    std::thread::id owner_thread = std::this_thread::get_id();
};

// A scheduler with fresh, empty books over the main backend and, last, the optional auxiliary CPU
// backend (op offload on: the first backend that runs a node gets it).
std::expected<std::shared_ptr<SchedulerState>, GgmlCpuGraphError> create_backend_scheduler(const SharedBackend& main,
                                                                                       const SharedBackend& cpu,
                                                                                       uint64_t graph_size);

// Releases the runner's transient scheduler working set: a fresh scheduler replaces the old one,
// which is freed, and the backends' private pools are trimmed. A runner without a scheduler only
// trims an accelerator backend. On a failed trim the old private reservations move to the new
// scheduler; a failed native free is reported and the runner keeps the new scheduler.
std::expected<void, GgmlCpuGraphError> release_runner_scheduler(GgmlGraphRunner& runner);

// Aborts when the runner is used from a thread other than its own.
void check_runner_thread(const GgmlGraphRunner& runner);

// Builds a runner: chooses and initialises the backend by the options' kind, applies the CPU thread
// count, builds the scheduler when asked, and learns the backend's traits and lifecycle interface.
std::expected<GgmlGraphRunner, GgmlCpuGraphError> init_graph_runner_backend(const GraphRunnerOptions& options);

// Opens a fresh runner graph over the runner's context, restoring a parked context first. When the
// restore fails the step cannot run: the error is the job's failure text.
std::expected<RunnerGraph, std::string> start_graph(GgmlGraphRunner& runner);

// A runner graph over a context of its own whose graph the backend may capture.
class PersistentGraphSession {
public:
    PersistentGraphSession(LabelledGgmlContext context, RunnerGraph graph)
        : context_(std::move(context)), graph_(std::move(graph)) {}
    RunnerGraph& graph() { return graph_; }
    const RunnerGraph& graph() const { return graph_; }
    const LabelledGgmlContext& context() const { return context_; }

private:
    LabelledGgmlContext context_;  // declared first: the graph goes away before its context
    RunnerGraph graph_;
};

std::expected<PersistentGraphSession, GgmlCpuGraphError> check_persistent_graph_capacity(GgmlGraphRunner& runner,
                                                                                          uint64_t node_capacity);
std::expected<PersistentGraphSession, GgmlCpuGraphError> open_persistent_graph_context(GgmlGraphRunner& runner,
                                                                                        uint64_t bytes,
                                                                                        uint64_t node_capacity,
                                                                                        bool register_reason);

// ---- static tensor arenas ----

// Tensors that outlive single graphs; all get storage together once, then the arena is closed.
class StaticTensorArena {
public:
    StaticTensorArena(LabelledGgmlContext context, SharedBackend backend, bool direct);
    StaticTensorArena(StaticTensorArena&&) noexcept;
    ~StaticTensorArena();

    ggml_context* context() const { return context_.context(); }
    bool allocated() const { return storage != nullptr; }

    // Declared before the context: on teardown the context goes first, then the buffer.
    std::unique_ptr<ContextBufferAllocation> storage;
    SharedBackend backend;
    bool direct = false;
    bool second_flag = false;

private:
    LabelledGgmlContext context_;
};

std::expected<StaticTensorArena, GgmlCpuGraphError> create_static_tensor_arena_context(GgmlGraphRunner& runner,
                                                                                       uint64_t bytes);
std::expected<void, GgmlCpuGraphError> allocate_static_arena_tensor(StaticTensorArena& arena);
// Bytes of the arena's backend storage (0 before it is allocated).
uint64_t static_arena_bytes(const StaticTensorArena& arena);

}  // namespace vestral::ggml_runtime
