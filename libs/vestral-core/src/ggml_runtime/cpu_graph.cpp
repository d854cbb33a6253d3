/*
 * Creates graph runners and the graphs, contexts and schedulers they work with.
 * init_graph_runner_backend picks a backend and fills in a runner; start_graph then hands out
 * graphs built in the runner's one reusable context, while persistent sessions and static arenas
 * get contexts of their own. Graphs share the runner's scheduler, and a sequence number records
 * which graph holds its current allocation. Starting a graph or opening a session resets that
 * scheduler, so an earlier graph's allocation there does not survive. Teardown order matters
 * throughout: buffers and schedulers are dropped before the backends they use.
 */
#include "ggml_runtime/cpu_graph.h"

#include <fmt/format.h>
#include <ggml-cpu.h>
#include <ggml-ext.h>

#include <atomic>
#include <limits>

#include "common/assert.h"
#include "common/checked_math.h"
#include "common/env.h"
#include "ggml_runtime/backend_choice.h"
#include "ggml_runtime/backend_traits.h"
#include "ggml_runtime/compute_binding.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/trace_output.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::ggml_runtime {

namespace {

// Process-wide, so graphs of different runners never share a number. fetch_add returns the old
// value, which makes the first graph number 1.
std::atomic<uint64_t> g_graph_sequence{1};

// The event is logged before the free, while the address still belongs to this context.
void free_context_record(const char* label, uint64_t bytes, ggml_context* context) {
    log_ggml_context_event("free", label, bytes, context);
    ggml_free(context);
}

// Writes the runner's registration event when its last lifecycle record is in the current scope.
void bind_graph_lifecycle(GgmlGraphRunner& runner, RunnerGraph& graph, bool write_registration) {
    const auto& observer = current_graph_lifecycle_observer();
    // Without an observer the graph gets no lifecycle binding, and the runner keeps the ledger and
    // owner it had.
    if (!observer) return;
    graph.lifecycle = open_lifecycle_binding(runner.identity.provider_label, runner.identity.stable_id,
                                             runner.scheduler != nullptr);
    auto previous = runner.lifecycle_ledger.lock();
    // In scope means the ledger from the last bind is still alive, is the observer's current one,
    // and has the same owner. An expired ledger locks to null and fails the first test.
    bool in_scope = previous && previous == observer->ledger && runner.lifecycle_owner && observer->ledger_enabled &&
                    *runner.lifecycle_owner == observer->owner;
    if (write_registration && in_scope) graph.lifecycle->record(LedgerTag::ContextInstalled);
    // Updated after the comparison; doing it earlier would compare the observer with itself. A
    // disabled ledger stores no owner, so the next bind cannot count as in scope.
    runner.lifecycle_ledger = observer->ledger;
    runner.lifecycle_owner = observer->ledger_enabled ? std::optional<uint64_t>(observer->owner) : std::nullopt;
}

// Copies the runner's handles and settings into a new graph. The context is a plain pointer that
// the graph does not free: it belongs to the runner's slot or to the persistent session.
RunnerGraph new_runner_graph(GgmlGraphRunner& runner, ggml_context* context, uint64_t node_capacity) {
    RunnerGraph graph;
    graph.context = context;
    graph.node_capacity = node_capacity;
    graph.graph_sequence = g_graph_sequence.fetch_add(1);
    graph.backend_kind = runner.backend_kind;
    graph.backend = runner.backend;
    graph.scheduler = runner.scheduler;
    graph.step_pool = runner.step_pool;
    graph.identity = runner.identity;
    graph.lifecycle_api = runner.lifecycle_api;
    graph.f16_products_accumulate_f32 = runner.f16_products_accumulate_f32;
    return graph;
}

// Clears the owner whichever graph held it. That graph's later release() then finds no match and
// leaves the scheduler to its new user.
void reset_scheduler(GgmlGraphRunner& runner) {
    if (!runner.scheduler) return;
    ggml_backend_sched_reset(runner.scheduler->sched);
    runner.scheduler->allocation_owner.reset();
}

}  // namespace

// ---- labelled contexts ----

LabelledGgmlContext::LabelledGgmlContext(std::unique_ptr<HostAdmission> admission, ggml_context* context,
                                         const char* label, uint64_t bytes)
    : admission_(std::move(admission)), context_(context), label_(label), bytes_(bytes) {}

LabelledGgmlContext::LabelledGgmlContext(LabelledGgmlContext&& other) noexcept
    : admission_(std::move(other.admission_)), context_(other.context_), label_(other.label_), bytes_(other.bytes_) {
    // The moved-from object's destructor returns early on null, so the context is freed once.
    other.context_ = nullptr;
}

LabelledGgmlContext::~LabelledGgmlContext() {
    if (context_ == nullptr) return;
    // The context goes first and the admission after it, so the bytes stay admitted for as long as
    // the memory exists.
    free_context_record(label_, bytes_, context_);
    admission_.reset();
}

std::expected<std::unique_ptr<HostAdmission>, GgmlCpuGraphError> admit_metadata_context(const char* label,
                                                                                        uint64_t bytes) {
    auto admission = admit_host_state(label, bytes);
    if (!admission) {
        return std::unexpected(graph_error::physical_memory_admission(
            kMetadataContextStage, admission.error().stage + ": " + admission.error().message));
    }
    return std::move(*admission);
}

// Admits the bytes before allocating them. If ggml_init fails, the local admission is destroyed on
// return, so nothing stays reserved for a context that does not exist.
std::expected<LabelledGgmlContext, GgmlCpuGraphError> create_ggml_context(uint64_t bytes, const char* label) {
    auto admission = admit_metadata_context(label, bytes);
    if (!admission) return std::unexpected(admission.error());
    ggml_context* context = nullptr;
    // Where size_t is narrower than 64 bits the cast could wrap to a small size. Such a request
    // skips ggml_init and ends as the same init failure. With no_alloc the context holds tensor
    // and graph metadata, not tensor data.
    if (bytes <= std::numeric_limits<size_t>::max()) {
        context = ggml_init(ggml_init_params{.mem_size = static_cast<size_t>(bytes), .mem_buffer = nullptr, .no_alloc = true});
    }
    if (context == nullptr) return std::unexpected(graph_error::context_init_failed(bytes));
    log_ggml_context_event("alloc", label, bytes, context);
    return LabelledGgmlContext(std::move(*admission), context, label, bytes);
}

// Sizes a context for the given number of tensors plus one graph of that capacity, with zero
// counted as one. The sums saturate, so a huge count gives a huge size instead of wrapping to a
// small one.
uint64_t graph_context_bytes(uint64_t nodes) {
    uint64_t n = std::max<uint64_t>(nodes, 1);
    uint64_t graph_overhead = ggml_graph_overhead_custom(static_cast<size_t>(n), false);
    uint64_t total = saturating_add(saturating_mul(n, ggml_tensor_overhead()), graph_overhead);
    if (total <= 1048576) return total;
    // Caps mid-sized graphs at 1048576. With a tensor overhead of 368 bytes, 4096 nodes need 4096
    // × 368 = 1507328 for tensors alone, so they get 1048576 if the graph overhead is at most
    // 524288; 4097 nodes get their full total.
    if (nodes <= 4096 && ggml_graph_overhead_custom(static_cast<size_t>(nodes), false) <= 524288) return 1048576;
    return total;
}

// Sets both fields from one count so they stay in step. Zero nodes store a capacity of 1 and a
// nonzero size, which init_graph_runner_backend requires.
void graph_context_bytes_stored(GraphRunnerOptions& options, uint64_t nodes) {
    options.node_capacity = std::max<uint64_t>(nodes, 1);
    options.context_bytes = graph_context_bytes(nodes);
}

// Writes nothing unless the environment variable is set. The alloc and free records carry the same
// label, size and address, so they can be paired in a trace.
void log_ggml_context_event(const char* event, const char* label, uint64_t bytes, const void* ptr) {
    if (!env_var("VESTRAL_LOG_GGML_CONTEXTS")) return;
    write_trace_line(fmt::format("ggml_context {} label={} bytes={} ptr=0x{:x}", event, label, bytes,
                                 reinterpret_cast<uintptr_t>(ptr)));
}

// ---- backends and schedulers ----

BackendHandle::~BackendHandle() {
    // A release that did not complete keeps the backend, and the private memory it holds, alive
    // inside ggml: those bytes become unreclaimable.
    if (backend_ != nullptr && ggml_backend_free_status(backend_) != 0) {
        memory_admission::quarantine_private_leases(private_leases);
    }
}

// ---- runner graphs ----

RunnerGraph& RunnerGraph::operator=(RunnerGraph&& other) noexcept {
    if (this != &other) {
        // Releases the old resources while this graph still has its own sequence number and
        // handles; after the copies below, the ownership test would use the other graph's number.
        release();
        // Fields are transferred one by one, so a field added to the graph must be added here too,
        // or it keeps its old value after a move.
        context = other.context;
        node_capacity = other.node_capacity;
        prepared = other.prepared;
        side_effect_roots = std::move(other.side_effect_roots);
        outputs = std::move(other.outputs);
        // The number moves with the scheduler handle, so this graph now owns any allocation the
        // other one held. The source's scheduler handle is left empty, and its release() skips the
        // reset.
        graph_sequence = other.graph_sequence;
        capture_allowed = other.capture_allowed;
        allocation_started = other.allocation_started;
        poisoned = other.poisoned;
        f16_products_accumulate_f32 = other.f16_products_accumulate_f32;
        backend_kind = other.backend_kind;
        backend = std::move(other.backend);
        scheduler = std::move(other.scheduler);
        step_pool = std::move(other.step_pool);
        step_buffer = std::move(other.step_buffer);
        direct_gallocr = std::move(other.direct_gallocr);
        private_admitted = other.private_admitted;
        deferred_private_leases = std::move(other.deferred_private_leases);
        identity = std::move(other.identity);
        lifecycle_api = other.lifecycle_api;
        lifecycle = std::move(other.lifecycle);
        bound = other.bound;
        observation_sink = other.observation_sink;
        receipt = other.receipt;
        after_compute_receipt_taken = other.after_compute_receipt_taken;
        placement_summary = std::move(other.placement_summary);
    }
    return *this;
}

RunnerGraph::~RunnerGraph() { release(); }

void RunnerGraph::release() {
    // Only the graph that owns the scheduler's allocation resets it.
    if (scheduler && scheduler->allocation_owner == graph_sequence) {
        // If graph 7 allocated and graph 8 was started since, the owner was already cleared or is
        // now 8, so releasing graph 7 does not disturb graph 8.
        ggml_backend_sched_reset(scheduler->sched);
        scheduler->allocation_owner.reset();
    }
    scheduler.reset();
    // The buffers go before the pool and the backend handle, and the private leases are settled
    // once this graph has let go of its buffers.
    step_buffer.reset();
    direct_gallocr.reset();
    memory_admission::settle_abandoned_private_leases(deferred_private_leases);
    step_pool.reset();
    backend.reset();
    side_effect_roots.clear();
    outputs.clear();
    placement_summary.reset();
    lifecycle.reset();
}

// ---- runners ----

GgmlGraphRunner::~GgmlGraphRunner() {
    // The step buffer is freed while the backend is still held, and the scheduler goes before both
    // backends because it works on their raw pointers.
    if (step_pool) free_step_buffer(*step_pool);
    scheduler.reset();
    context_slot.reset();
    step_pool.reset();
    cpu_backend.reset();
    backend.reset();
}

namespace {

// The options' CPU thread count, when they carry one, applied to a CPU backend.
std::expected<void, GgmlCpuGraphError> apply_thread_count(const GraphRunnerOptions& options, ggml_backend_t backend) {
    // No count leaves the backend's own setting. A given count must lie between 1 and the int32_t
    // maximum, since it is narrowed to int below.
    if (!options.cpu_threads) return {};
    const uint64_t n = *options.cpu_threads;
    if (n == 0) return std::unexpected(graph_error::simple(GraphErrorKind::ThreadCountNotPositive));
    if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::unexpected(graph_error::thread_count_exceeds_int(n));
    const int32_t status = ggml_backend_set_n_threads_if_supported(backend, static_cast<int>(n));
    if (status != 0) return std::unexpected(graph_error::status_error(GraphErrorKind::ComputeFailedStatus, status));
    return {};
}

}  // namespace

// Builds the runner in a local variable, so an early error return destroys whatever it already
// holds. Zero sizes and a CPU backend in full-device mode are refused before any backend is
// opened.
std::expected<GgmlGraphRunner, GgmlCpuGraphError> init_graph_runner_backend(const GraphRunnerOptions& options) {
    if (options.context_bytes == 0) return std::unexpected(graph_error::simple(GraphErrorKind::ContextBytesNotPositive));
    if (options.node_capacity == 0) return std::unexpected(graph_error::simple(GraphErrorKind::NodeCapacityNotPositive));
    const NativeExecutionMode mode = current_native_execution_mode();
    if (mode == NativeExecutionMode::FullDevice && options.backend_kind == GraphBackendKind::Cpu) {
        return std::unexpected(graph_error::unsupported("FullDevice execution requires a GPU-class graph backend"));
    }
    // A starting value that the switch replaces for each listed backend kind.
    std::expected<SharedBackend, GgmlCpuGraphError> backend = std::unexpected(graph_error::simple(GraphErrorKind::CpuBackendUnavailable));
    switch (options.backend_kind) {
        case GraphBackendKind::Cpu: backend = init_cpu_backend(); break;
        case GraphBackendKind::Metal: backend = init_metal_backend(); break;
        case GraphBackendKind::Gpu: backend = init_gpu_backend_for_preference(); break;
    }
    if (!backend) return std::unexpected(backend.error());
    const bool accelerator = options.backend_kind != GraphBackendKind::Cpu;
    // For an accelerator the count is not applied to the main backend; it goes to the auxiliary
    // CPU backend, if a scheduler is built.
    if (!accelerator) {
        if (auto applied = apply_thread_count(options, (*backend)->get()); !applied) return std::unexpected(applied.error());
    }

    GgmlGraphRunner runner;
    runner.backend = *backend;
    runner.backend_kind = options.backend_kind;
    ggml_backend_t raw = runner.backend->get();
    // A full-device runner keeps every node on its device: no scheduler. An accelerator's scheduler
    // runs what the accelerator cannot on an auxiliary CPU backend, which takes the thread count.
    if (options.use_scheduler && !(mode == NativeExecutionMode::FullDevice && accelerator)) {
        if (accelerator) {
            auto cpu = init_cpu_backend();
            if (!cpu) return std::unexpected(cpu.error());
            if (auto applied = apply_thread_count(options, (*cpu)->get()); !applied) return std::unexpected(applied.error());
            runner.cpu_backend = std::move(*cpu);
        }
        // cpu_backend must be set by now for an accelerator. On a CPU runner it is empty, and the
        // scheduler gets the main backend alone.
        auto scheduler = create_backend_scheduler(runner.backend, runner.cpu_backend, options.node_capacity);
        if (!scheduler) return std::unexpected(scheduler.error());
        runner.scheduler = std::move(*scheduler);
    }
    const char* name = ggml_backend_name(raw);
    ggml_backend_dev_t device = ggml_backend_get_device(raw);
    if (device == nullptr) return std::unexpected(memory_admission::backend_without_device());
    // The provider is classified from the stable id and its label from the provider, so these
    // assignments must keep their order.
    runner.identity.stable_id = device_stable_id(ggml_backend_dev_name(device));
    runner.identity.provider = classify_backend_provider(runner.identity.stable_id);
    runner.identity.provider_label = backend_provider_label(runner.identity.provider);
    runner.identity.backend_name = name ? name : "";
    runner.identity.device = describe_device_properties(device);
    runner.step_pool = new_step_buffer_pool(raw);
    runner.context_budget = options.context_bytes;
    runner.node_capacity = options.node_capacity;
    runner.identity.scheduler = runner.scheduler != nullptr;
    // Runs once the identity, scheduler flag and step pool are filled in. A failed binding drops
    // the runner before the argmax probe below.
    if (auto bound = bind_built_runner(runner); !bound) return std::unexpected(bound.error());
    runner.traits = gpu_backend_traits(options.backend_kind, name ? name : "");
    runner.argmax_first_supported = probe_argmax_first_on_backend(raw);
    runner.lifecycle_api = graph_lifecycle_api_for_backend(raw);
    return runner;
}

std::expected<std::shared_ptr<SchedulerState>, GgmlCpuGraphError> create_backend_scheduler(const SharedBackend& main,
                                                                                       const SharedBackend& cpu,
                                                                                       uint64_t graph_size) {
    std::vector<ggml_backend_t> backends;
    BackendOwnerLeases owners;
    // Order is priority: ggml's scheduler prefers earlier backends and expects the CPU last.
    for (const SharedBackend* b : {&main, &cpu}) {
        if (!*b) continue;
        backends.push_back((*b)->get());
        // The scheduler keeps raw backend pointers, so the shared handles are stored beside it to
        // keep those backends alive.
        owners[(*b)->get()] = *b;
    }
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                        static_cast<size_t>(graph_size), false, true);
    if (sched == nullptr) {
        note_stage_failure("ggml_backend_sched_new returned null", "scheduler-init", 0);
        return std::unexpected(graph_error::simple(GraphErrorKind::SchedulerInitFailed));
    }
    return std::make_shared<SchedulerState>(sched, std::move(owners));
}

// The runner's context slot and scheduler are changed here without locks, so use from a second
// thread would race.
void check_runner_thread(const GgmlGraphRunner& runner) {
    VESTRAL_ASSERT(runner.owner_thread == std::this_thread::get_id(), "a graph runner is used only on the thread that built it");
}

// Starts a fresh graph in the runner's reusable context, creating that context on first use or
// after it was parked. Tensor pointers from the previous start_graph become invalid.
std::expected<RunnerGraph, std::string> start_graph(GgmlGraphRunner& runner) {
    check_runner_thread(runner);
    // Comes before the context is reset, while tensors the scheduler may still refer to exist.
    reset_scheduler(runner);
    if (!runner.context_slot) {
        auto context = create_ggml_context(runner.context_budget, kRunnerContextLabel);
        if (!context) {
            return std::unexpected(fmt::format("failed to restore parked runner graph context ({} bytes): {}",
                                               runner.context_budget, context.error().to_string()));
        }
        runner.context_slot.emplace(std::move(*context));
    }
    // Discards the old metadata but keeps the memory block, so repeated graphs need no new
    // allocation.
    ggml_reset(runner.context_slot->context());
    RunnerGraph graph = new_runner_graph(runner, runner.context_slot->context(), runner.node_capacity);
    bind_graph_lifecycle(runner, graph, true);
    return graph;
}

std::expected<PersistentGraphSession, GgmlCpuGraphError> check_persistent_graph_capacity(GgmlGraphRunner& runner,
                                                                                          uint64_t node_capacity) {
    if (node_capacity == 0) return std::unexpected(graph_error::simple(GraphErrorKind::NodeCapacityNotPositive));
    // Equality passes: a runner of 4096 nodes accepts 4096 and refuses 4097. The runner's
    // scheduler, when it has one, was created for that same capacity.
    if (node_capacity > runner.node_capacity) {
        return std::unexpected(graph_error::unsupported("persistent graph node capacity exceeds its runner capacity"));
    }
    return open_persistent_graph_context(runner, graph_context_bytes(node_capacity), node_capacity, false);
}

std::expected<PersistentGraphSession, GgmlCpuGraphError> open_persistent_graph_context(GgmlGraphRunner& runner,
                                                                                        uint64_t bytes,
                                                                                        uint64_t node_capacity,
                                                                                        bool register_reason) {
    if (bytes == 0) return std::unexpected(graph_error::simple(GraphErrorKind::ContextBytesNotPositive));
    if (node_capacity == 0) return std::unexpected(graph_error::simple(GraphErrorKind::NodeCapacityNotPositive));
    check_runner_thread(runner);
    reset_scheduler(runner);
    // Also ends the tensors of the last start_graph. If the creation below fails the slot simply
    // stays empty, and the runner can still start graphs.
    runner.context_slot.reset();  // park: the next start_graph restores it
    auto context = create_ggml_context(bytes, kPersistentContextLabel);
    if (!context) return std::unexpected(context.error());
    RunnerGraph graph = new_runner_graph(runner, context->context(), node_capacity);
    graph.capture_allowed = true;
    bind_graph_lifecycle(runner, graph, register_reason);
    // Moving the labelled context passes on the same ggml_context pointer, so the one stored in
    // the graph stays valid inside the session.
    return PersistentGraphSession(std::move(*context), std::move(graph));
}

// ---- static tensor arenas ----

std::expected<StaticTensorArena, GgmlCpuGraphError> create_static_tensor_arena_context(GgmlGraphRunner& runner,
                                                                                       uint64_t bytes) {
    if (bytes == 0) return std::unexpected(graph_error::simple(GraphErrorKind::ContextBytesNotPositive));
    // The arena gets its own context, so start_graph's reset does not touch its tensors, and
    // creating one leaves the runner's slot and scheduler as they are.
    auto context = create_ggml_context(bytes, kArenaContextLabel);
    if (!context) return std::unexpected(context.error());
    // This build has no direct graph buffers, so no arena asks for the direct-GPU weight check.
    return StaticTensorArena(std::move(*context), runner.backend, false);
}

}  // namespace vestral::ggml_runtime
