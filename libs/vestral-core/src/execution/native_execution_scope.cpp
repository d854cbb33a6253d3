/*
 * Keeps the running job's context in thread-local slots, so deep engine code can read it without
 * parameters. Entering a scope swaps its values into these slots and into the graph layer's own
 * thread state, and hands back a record whose destruction swaps the old ones in again. Request and
 * candidate scopes start from a services object's members and fill the rest from the calling
 * thread. Smaller guards replace just the lane or the job token. Guards must end on the thread
 * that made them, in reverse order.
 */
#include "execution/native_execution_scope.h"

#include <atomic>
#include <utility>

#include "common/random_token.h"
#include "execution/execution_device.h"
#include "execution/request_execution_receipt.h"

namespace vestral::execution {

namespace {

using memory_admission::ExecutionMemoryLedger;

// The scope's own slots; the failure list, telemetry, lifecycle observer and graph backend are
// the graph layer's.
struct ScopeSlots {
    // Field order matters: entering a scope fills this aggregate by position, so a field added or
    // moved here needs the same change there.
    std::optional<uint64_t> owner_number;
    std::shared_ptr<ExecutionMemoryLedger> broker;
    std::optional<MemoryLeaseLedgerHandle> lease_ledger;
    std::shared_ptr<VadRuntimeCell> vad_runtime_cell;
    std::optional<uint64_t> weight_owner_number;
    uint8_t lane_placement = kNoLanePlacement;
    std::optional<ExecutionLaneKey> device_lane;
    std::shared_ptr<ExecutionObservationSink> observation_sink;
    ExecutionSlot job_token;
    ExecutionSlot job_token_override;
    std::optional<RequestReceiptRecorder> receipt_recorder;
};

// A new thread starts with empty slots and inherits nothing from its creator; a job's context
// reaches it only by entering a scope there.
thread_local ScopeSlots t_slots;

// Both counters start at 1 and are shared by all threads; fetch_add hands out the value before the
// increment, so two callers cannot draw the same number.
std::atomic<uint64_t> g_next_job_number{1};
std::atomic<uint64_t> g_next_owner_number{1};

std::optional<ggml_runtime::GraphLifecycleObserver> recorder_lifecycle(const std::optional<RequestReceiptRecorder>& r) {
    if (!r) return std::nullopt;
    return r->lifecycle;
}

// The thread's members that a request or candidate scope inherits from the caller.
void copy_thread_members(NativeExecutionScope& scope) {
    scope.graph_backend = ggml_runtime::current_thread_graph_backend();
    scope.lane_placement = t_slots.lane_placement;
    scope.device_lane = t_slots.device_lane;
    scope.observation_sink = t_slots.observation_sink;
    scope.failure_observations = ggml_runtime::current_failure_list();
    scope.job_token = t_slots.job_token;
    scope.job_token_override = t_slots.job_token_override;
    // The telemetry list is read by swapping it out, copying it and putting it back. Until the
    // restore the thread has none installed, so nothing that records telemetry belongs between
    // these lines.
    auto telemetry = ggml_runtime::swap_execution_telemetry(nullptr);
    scope.telemetry = telemetry;
    ggml_runtime::execution_telemetry_restore(std::move(telemetry));
    scope.receipt_recorder = t_slots.receipt_recorder;
}

}  // namespace

// Holds both halves of the thread's state, the slots above and the four values the graph layer
// keeps. Whatever entering replaces must have a place here, or it would outlive the scope.
struct PreviousNativeExecutionScope::Saved {
    ScopeSlots slots;
    ggml_runtime::FailureList failure_list;
    ggml_runtime::TelemetryList telemetry;
    std::optional<ggml_runtime::GraphLifecycleObserver> lifecycle;
    ggml_runtime::LaneDevice graph_backend;
};

std::optional<NativeExecutionScope> current_native_execution_scope() {
    const ScopeSlots& s = t_slots;
    // A thread counts as being in a scope only when all five core members are present. Entering a
    // scope with a null broker or voice-activity cell therefore leaves this function returning
    // none, even though an owner number is set.
    if (!s.owner_number || !s.broker || !s.lease_ledger || !s.vad_runtime_cell || !s.weight_owner_number) {
        return std::nullopt;
    }
    NativeExecutionScope scope;
    scope.owner_number = *s.owner_number;
    scope.memory_broker = s.broker;
    scope.lease_ledger = *s.lease_ledger;
    scope.vad_runtime_cell = s.vad_runtime_cell;
    scope.weight_owner_number = *s.weight_owner_number;
    copy_thread_members(scope);
    return scope;
}

PreviousNativeExecutionScope enter_native_execution_scope(NativeExecutionScope scope) {
    PreviousNativeExecutionScope previous;
    previous.saved_ = std::make_unique<PreviousNativeExecutionScope::Saved>();
    auto& saved = *previous.saved_;
    // Must come before the exchange below, which moves the recorder out of the scope; read
    // afterwards, the observer would be taken from a moved-from object.
    auto lifecycle = recorder_lifecycle(scope.receipt_recorder);
    saved.slots = std::exchange(
        t_slots, ScopeSlots{scope.owner_number, std::move(scope.memory_broker), std::move(scope.lease_ledger),
                            std::move(scope.vad_runtime_cell), scope.weight_owner_number, scope.lane_placement,
                            std::move(scope.device_lane), std::move(scope.observation_sink), scope.job_token,
                            scope.job_token_override, std::move(scope.receipt_recorder)});
    saved.failure_list = ggml_runtime::swap_failure_list(std::move(scope.failure_observations));
    saved.telemetry = ggml_runtime::swap_execution_telemetry(std::move(scope.telemetry));
    // A scope without a recorder passes none here, so the outer job's observer does not stay
    // installed for the inner one.
    saved.lifecycle = ggml_runtime::set_graph_lifecycle_scope(std::move(lifecycle));
    saved.graph_backend = ggml_runtime::swap_thread_graph_backend(std::move(scope.graph_backend));
    return previous;
}

// Moving empties the source, so only the final holder restores the thread. Defined here, like the
// destructor, because Saved is incomplete in the header.
PreviousNativeExecutionScope::PreviousNativeExecutionScope(PreviousNativeExecutionScope&& other) noexcept
    : saved_(std::move(other.saved_)) {}

PreviousNativeExecutionScope::~PreviousNativeExecutionScope() {
    // A moved-from record owns nothing and must leave the thread alone.
    if (!saved_) return;
    // The slots written are those of the destroying thread. Dropping the record elsewhere would
    // overwrite that thread's context and leave the entering thread in the scope.
    t_slots = std::move(saved_->slots);
    ggml_runtime::swap_failure_list(std::move(saved_->failure_list));
    ggml_runtime::execution_telemetry_restore(std::move(saved_->telemetry));
    ggml_runtime::set_graph_lifecycle_observer(std::move(saved_->lifecycle));
    ggml_runtime::set_thread_graph_backend(std::move(saved_->graph_backend));
}

NativeExecutionServices::NativeExecutionServices() : NativeExecutionServices(ExecutionDispatchTables{}, nullptr) {}

NativeExecutionServices::NativeExecutionServices(ExecutionDispatchTables dispatch,
                                                 std::shared_ptr<const registry::BackendPlacementResolver> placement_resolver)
    : owner_number_(g_next_owner_number.fetch_add(1)),
      broker_(memory_admission::process_execution_memory_ledger()),
      vad_runtime_cell_(std::make_shared<VadRuntimeCell>()),
      dispatch_(std::move(dispatch)),
      placement_resolver_(std::move(placement_resolver)) {
    // The lease ledger is new for this services object and carries its owner number, while the
    // broker comes from a process-level accessor. The number is drawn first in the initializer
    // list, so it is ready here.
    lease_ledger_.ledger = std::make_shared<MemoryLeaseLedger>();
    lease_ledger_.owner_number = owner_number_;
    // Without the system generator identities simply go unhashed.
    if (auto key = random_bytes_32()) lease_ledger_.receipt_key = *key;
}

namespace {

// The services' members with the calling thread's others.
NativeExecutionScope services_scope(const NativeExecutionServices& services) {
    NativeExecutionScope scope;
    scope.owner_number = services.owner_number();
    // Weights are owned under the same number as the services, so both owner members of the scope
    // agree.
    scope.weight_owner_number = services.owner_number();
    scope.memory_broker = services.broker();
    scope.lease_ledger = services.lease_ledger();
    scope.vad_runtime_cell = services.vad_runtime_cell();
    copy_thread_members(scope);
    return scope;
}

}  // namespace

// The captured values, including the job token, come from the calling thread, so this suits
// entering on the thread that already holds the job's context.
PreviousNativeExecutionScope capture_and_enter_request_scope(const NativeExecutionServices& services) {
    return enter_native_execution_scope(services_scope(services));
}

PreviousNativeExecutionScope enter_candidate_execution_scope(const NativeExecutionServices& services,
                                                             const CandidateLane& candidate,
                                                             ggml_runtime::FailureList failures) {
    NativeExecutionScope scope = services_scope(services);
    // These assignments must follow services_scope, which has just copied the caller's backend,
    // lane, placement and failure list. The job token, telemetry, sink and recorder stay the
    // caller's, while failures of this attempt go to the list passed in.
    CandidateBackendChoice choice = candidate_lane_backend_choice(candidate);
    scope.graph_backend = std::move(choice.graph_backend);
    scope.device_lane = std::move(choice.device_lane);
    scope.lane_placement = static_cast<uint8_t>(candidate.placement);
    scope.failure_observations = std::move(failures);
    return enter_native_execution_scope(std::move(scope));
}

// Replaces only the lane, its placement and the graph backend; the owner, broker, token and
// recorder of the surrounding scope remain in force.
PreviousRequestLaneKey::PreviousRequestLaneKey(const ExecutionLaneKey& key)
    : device_lane_(std::exchange(t_slots.device_lane, key)), lane_placement_(std::exchange(t_slots.lane_placement, key.placement)) {
    // CPU is the starting choice, so a key without a resolved route runs there.
    ggml_runtime::LaneDevice choice = ggml_runtime::CoarseTarget::CpuOnly;
    if (key.device.resolved_route) {
        const ResolvedRoute& r = *key.device.resolved_route;
        auto provider = static_cast<ggml_runtime::BackendProvider>(r.provider);
        switch (provider) {
            case ggml_runtime::BackendProvider::Metal:
            case ggml_runtime::BackendProvider::Cuda:
            case ggml_runtime::BackendProvider::Hip:
            case ggml_runtime::BackendProvider::Vulkan:
                // A known GPU provider is pinned to the exact device of the route. Only the lowest
                // bit of the flag is passed on: 3 gives true, 2 gives false.
                choice = ggml_runtime::ExactDevicePin{r.device, r.second, r.registry_ordinal, (r.flag & 1) != 0, provider};
                break;
            case ggml_runtime::BackendProvider::Cpu: break;
            // A provider outside the listed ones still asks for acceleration, but without naming a
            // device.
            default: choice = ggml_runtime::CoarseTarget::Accelerated; break;
        }
    }
    graph_backend_ = ggml_runtime::swap_thread_graph_backend(std::move(choice));
}

PreviousRequestLaneKey::~PreviousRequestLaneKey() {
    t_slots.lane_placement = lane_placement_;
    t_slots.device_lane = std::move(device_lane_);
    ggml_runtime::set_thread_graph_backend(std::move(graph_backend_));
}

std::shared_ptr<ExecutionMemoryLedger> current_memory_broker() { return t_slots.broker; }
std::optional<MemoryLeaseLedgerHandle> current_lease_ledger_handle() { return t_slots.lease_ledger; }
std::optional<ExecutionLaneKey> current_device_lane_scope() { return t_slots.device_lane; }
// None when there is no recorder or its handles hold no receipt; otherwise the answer is whatever
// the receipt itself reports.
std::optional<LabelHash> current_receipt_stamp() {
    const auto& recorder = t_slots.receipt_recorder;
    if (!recorder || !recorder->handles.receipt) return std::nullopt;
    return recorder->handles.receipt->current_stamp();
}
ExecutionSlot current_job_token_slot() { return t_slots.job_token; }
ExecutionSlot swap_job_token_slot(ExecutionSlot token) { return std::exchange(t_slots.job_token, token); }
uint8_t current_lane_placement() { return t_slots.lane_placement; }
std::optional<RequestReceiptRecorder> current_receipt_recorder() { return t_slots.receipt_recorder; }
// The pointer is borrowed from the slot. Leaving the scope may release the receipt, so it must not
// be kept beyond that.
RequestExecutionReceipt* current_receipt() {
    return t_slots.receipt_recorder ? t_slots.receipt_recorder->handles.receipt.get() : nullptr;
}
std::shared_ptr<ExecutionObservationSink> current_observation_sink() { return t_slots.observation_sink; }
ExecutionObservationSink* current_observation_sink_pointer() { return t_slots.observation_sink.get(); }
std::shared_ptr<ExecutionObservationSink> swap_observation_sink(std::shared_ptr<ExecutionObservationSink> sink) {
    return std::exchange(t_slots.observation_sink, std::move(sink));
}

// The override wins over the thread's own token. With token 7 and override 9 the result is 9, and
// 7 again once the override is cleared.
ExecutionSlot current_job_token() {
    if (t_slots.job_token_override.set()) return {1, t_slots.job_token_override.number};
    return t_slots.job_token;
}

ExecutionSlot current_services_slot() {
    return t_slots.owner_number ? ExecutionSlot{1, *t_slots.owner_number} : ExecutionSlot{};
}

uint64_t next_job_number() { return g_next_job_number.fetch_add(1); }

// Goes through current_job_token, so a provisional number counts as a cohort just as a real job's
// does.
std::optional<uint64_t> current_execution_cohort() {
    ExecutionSlot token = current_job_token();
    if (!token.set()) return std::nullopt;
    return token.number;
}

ProvisionalCohortGuard::ProvisionalCohortGuard() {
    // A thread with a token or an outer guard keeps its cohort. A nested guard thus installs
    // nothing and, as installed_ stays false, does not clear the outer guard's number when it
    // ends.
    if (current_execution_cohort()) return;
    // The number comes from the same counter as next_job_number, so it cannot equal one handed out
    // there.
    t_slots.job_token_override = {1, next_job_number()};
    installed_ = true;
}

ProvisionalCohortGuard::~ProvisionalCohortGuard() {
    // Resetting to empty is enough, because the guard installs only when no override was set.
    if (installed_) t_slots.job_token_override = {};
}

}  // namespace vestral::execution
