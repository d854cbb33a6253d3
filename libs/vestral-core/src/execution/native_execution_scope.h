#pragma once
// The native execution scope: everything the engine must know about a job while it builds and
// computes graphs, held in per-thread slots. A scope is captured on the submitting thread,
// carried with the job and entered on the thread that runs it; dropping the record that entering
// returns puts the thread's previous values back. Scopes nest like a stack.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "execution/request_execution_receipt.h"
#include "ggml_runtime/execution_telemetry.h"
#include "ggml_runtime/graph_lifecycle.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/execution_lane_key.h"
#include "memory_admission/execution_memory_ledger.h"
#include "memory_admission/execution_scope_reads.h"
#include "memory_admission/execution_slot.h"
#include "memory_admission/memory_lease_ledger.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::registry {
struct RouteTable;
class BackendPlacementResolver;
}

namespace vestral::vad {
struct EmbeddedStreamVadModel;
struct RealtimeVadPool;
}

namespace vestral::execution {

class ExecutionObservationSink;
struct CandidateLane;

// The services' embedded voice-activity model, admitted on first use and shared by every session,
// and the pool of their actor-owned realtime runtimes, made on first use.
struct VadRuntimeCell {
    std::mutex mutex;
    std::shared_ptr<const vad::EmbeddedStreamVadModel> model;
    // The model's owner in the receipt, held by `model`; settled for each later job that takes it.
    const MemoryLease* model_lease = nullptr;
    std::shared_ptr<vad::RealtimeVadPool> realtime_pool;
};

struct RequestReceiptRecorder {
    ReceiptScopeHandles handles;  // the receipt with its lifecycle log, scope number and active flag
    ggml_runtime::GraphLifecycleObserver lifecycle;
};

struct NativeExecutionScope {
    uint64_t owner_number = 0;
    std::shared_ptr<memory_admission::ExecutionMemoryLedger> memory_broker;
    MemoryLeaseLedgerHandle lease_ledger;
    std::shared_ptr<VadRuntimeCell> vad_runtime_cell;
    uint64_t weight_owner_number = 0;
    uint8_t lane_placement = kNoLanePlacement;
    std::optional<ExecutionLaneKey> device_lane;
    std::shared_ptr<ExecutionObservationSink> observation_sink;
    ggml_runtime::FailureList failure_observations;
    ExecutionSlot job_token;
    ExecutionSlot job_token_override;
    ggml_runtime::TelemetryList telemetry;
    std::optional<RequestReceiptRecorder> receipt_recorder;
    ggml_runtime::LaneDevice graph_backend;
};

// The thread's values before an enter; destroying it restores them.
class PreviousNativeExecutionScope {
public:
    PreviousNativeExecutionScope(PreviousNativeExecutionScope&& other) noexcept;
    PreviousNativeExecutionScope& operator=(PreviousNativeExecutionScope&&) = delete;
    ~PreviousNativeExecutionScope();

private:
    friend PreviousNativeExecutionScope enter_native_execution_scope(NativeExecutionScope scope);
    PreviousNativeExecutionScope() = default;
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The route tables the registry built for one services object: whole requests (offline) and
// realtime sessions (streaming). Immutable once built, read without locks.
struct ExecutionDispatchTables {
    std::shared_ptr<const registry::RouteTable> offline;
    std::shared_ptr<const registry::RouteTable> streaming;
};

// Every model request reaches its executor through one of these: the services number, the
// shared broker, the lease ledger with its receipt key, the voice-activity slot, the dispatch
// tables and the placement resolver of auxiliary runtimes. The registry builds the full object;
// the core alone (no tables, no resolver) serves scope tests.
class NativeExecutionServices {
public:
    NativeExecutionServices();
    NativeExecutionServices(ExecutionDispatchTables dispatch, std::shared_ptr<const registry::BackendPlacementResolver> placement_resolver);
    uint64_t owner_number() const { return owner_number_; }
    uint64_t services_number() const { return owner_number_; }
    const ExecutionDispatchTables& dispatch() const { return dispatch_; }
    const std::shared_ptr<const registry::BackendPlacementResolver>& placement_resolver() const { return placement_resolver_; }
    const std::shared_ptr<memory_admission::ExecutionMemoryLedger>& broker() const { return broker_; }
    const MemoryLeaseLedgerHandle& lease_ledger() const { return lease_ledger_; }
    const std::shared_ptr<VadRuntimeCell>& vad_runtime_cell() const { return vad_runtime_cell_; }

private:
    uint64_t owner_number_;
    std::shared_ptr<memory_admission::ExecutionMemoryLedger> broker_;
    MemoryLeaseLedgerHandle lease_ledger_;
    std::shared_ptr<VadRuntimeCell> vad_runtime_cell_;
    ExecutionDispatchTables dispatch_;
    std::shared_ptr<const registry::BackendPlacementResolver> placement_resolver_;
};

std::optional<NativeExecutionScope> current_native_execution_scope();
[[nodiscard]] PreviousNativeExecutionScope enter_native_execution_scope(NativeExecutionScope scope);
[[nodiscard]] PreviousNativeExecutionScope capture_and_enter_request_scope(const NativeExecutionServices& services);
// One candidate activation attempt: the services' members, the candidate's graph backend choice,
// device lane and placement, the attempt's own failure list, and the caller's other members.
[[nodiscard]] PreviousNativeExecutionScope enter_candidate_execution_scope(const NativeExecutionServices& services,
                                                                           const CandidateLane& candidate,
                                                                           ggml_runtime::FailureList failures);

class PreviousRequestLaneKey {
public:
    explicit PreviousRequestLaneKey(const ExecutionLaneKey& key);
    ~PreviousRequestLaneKey();
    PreviousRequestLaneKey(const PreviousRequestLaneKey&) = delete;
    PreviousRequestLaneKey& operator=(const PreviousRequestLaneKey&) = delete;

private:
    std::optional<ExecutionLaneKey> device_lane_;
    ggml_runtime::LaneDevice graph_backend_;
    uint8_t lane_placement_;
};

// Puts a value into the job token slot and hands back what was there.
ExecutionSlot swap_job_token_slot(ExecutionSlot token);
std::optional<RequestReceiptRecorder> current_receipt_recorder();
// The installed recorder's receipt without taking a reference: for identity checks on hot paths.
RequestExecutionReceipt* current_receipt();
std::shared_ptr<ExecutionObservationSink> current_observation_sink();
// The installed sink without taking a reference: for checks on hot paths.
ExecutionObservationSink* current_observation_sink_pointer();
std::shared_ptr<ExecutionObservationSink> swap_observation_sink(std::shared_ptr<ExecutionObservationSink> sink);

// Next job number of the process (the first is 1).
uint64_t next_job_number();

// Gives a thread without a cohort one of its own (in the override slot) while a build that holds
// a provisional gate runs, so every later claim of the build joins the gate holder's cohort.
class ProvisionalCohortGuard {
public:
    ProvisionalCohortGuard();
    ~ProvisionalCohortGuard();
    ProvisionalCohortGuard(const ProvisionalCohortGuard&) = delete;
    ProvisionalCohortGuard& operator=(const ProvisionalCohortGuard&) = delete;

private:
    bool installed_ = false;
};

}  // namespace vestral::execution
