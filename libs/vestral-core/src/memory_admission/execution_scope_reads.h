#pragma once
// What memory admission reads of the thread's execution scope and reports to its observation:
// declared here, below the scope, and defined by the execution layer that owns the scope's slots
// (execution/native_execution_scope.cpp, execution_device.cpp, observation_sink.cpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/admission_vocabulary.h"
#include "memory_admission/backend_memory_abi.h"
#include "memory_admission/execution_lane_key.h"
#include "memory_admission/execution_memory_ledger.h"
#include "memory_admission/execution_slot.h"
#include "memory_admission/memory_lease_ledger.h"
#include "memory_admission/resource_identity.h"

namespace vestral::execution {

using LaneBackend = ggml_runtime::GraphBackendKind;

std::shared_ptr<memory_admission::ExecutionMemoryLedger> current_memory_broker();
std::optional<MemoryLeaseLedgerHandle> current_lease_ledger_handle();
std::optional<ExecutionLaneKey> current_device_lane_scope();
// The stamp of the receipt the thread's recorder holds; none without a recorder or once closed.
std::optional<LabelHash> current_receipt_stamp();
// The override when set, else the job token slot.
ExecutionSlot current_job_token();
// The job token slot as it stands.
ExecutionSlot current_job_token_slot();
// The owner number of the thread's services, unset outside a scope.
ExecutionSlot current_services_slot();
uint8_t current_lane_placement();
// The cohort every claim of this thread names: the override, else the job token, else none.
std::optional<uint64_t> current_execution_cohort();

LaneBackend lane_backend_of(ggml_runtime::BackendProvider provider);
// Never fails: without a lane or a backend choice the unscoped routes stand in.
ExecutionLaneKey select_execution_device(LaneBackend backend);

// The backend key of a live ggml backend.
uint64_t observation_backend_key(const void* backend);
// The statistics a backend reported, as receipts of the thread's latest observation of it.
void observe_backend_memory_stats(uint64_t backend_key, memory_admission::ReceiptLifecycle lifecycle,
                                  const std::vector<memory_admission::NativeMemoryStats>& items);

}  // namespace vestral::execution
