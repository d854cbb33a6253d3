#pragma once
// The evidence of a failed native step as the backends report it: one receipt per statistics
// record of each backend involved, and the outcome of a scheduler plan commit that failed.
#include <cstdint>
#include <expected>
#include <vector>

#include "memory_admission/admission_vocabulary.h"
#include "memory_admission/backend_memory_abi.h"

namespace vestral::memory_admission {

// A receipt whose every figure is unknown for the reason given (no domain, health unavailable).
SafeBackendMemoryReceipt unavailable_receipt(BackendProvider provider, ReceiptLifecycle lifecycle, UnknownBytesReason reason);
// An item of an older, shorter layout gives the unavailable receipt for incompatible statistics.
SafeBackendMemoryReceipt receipt_from_stats(const NativeMemoryStats& stats, BackendProvider provider, ReceiptLifecycle lifecycle);
// Backends whose statistics cannot be read count as unavailable.
BackendTerminalEvidence collect_backend_terminal_evidence(const std::vector<BackendMemoryHandle>& handles, uint64_t unavailable);

// The outcome of a plan commit that returned `status` with the plan's mutation code.
BackendTerminalOutcome scheduler_commit_outcome(int32_t status, uint32_t mutation_code, BackendTerminalIdentity identity,
                                                BackendTerminalEvidence evidence);
struct SchedulerCommitFailure {
    BackendTerminalOutcome outcome;
    BackendMemoryAbiError error;
};
// Commits the plan and frees it in every case; a failure carries the evidence of the plan's backends.
std::expected<void, SchedulerCommitFailure> commit_scheduler_plan(ggml_backend_sched_memory_plan_t plan,
                                                                  const BackendTerminalIdentity& identity);

}  // namespace vestral::memory_admission
