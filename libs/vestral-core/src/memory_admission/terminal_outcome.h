#pragma once
// The typed result of a native step that failed after admission: what the backend said about its
// memory heaps at that point, whether memory may have changed and whether its release is proven.
// Outcomes print in the structural debug form that error texts embed.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "memory_admission/backend_memory_abi.h"
#include "memory_admission/memory_domain.h"

namespace vestral::memory_admission {

enum class TerminalStage : uint8_t {
    BackendPrivateReserve,
    EngineOwnedCommit,
    EngineOwnedReconcile,
    EngineOwnedRelease,
    SchedulerPlanCommit,
};
enum class MutationProof : uint8_t { ProvenUnchanged, MayHaveMutated };
enum class ReleaseProof : uint8_t { NotRequired, Proven, Unproven };

// Health and status keep the raw code for their `Unknown(code)` forms.
struct DeviceHealth {
    enum class Kind : uint8_t { Healthy, Degraded, Quarantined, DeviceLost, Unavailable, Unknown } kind = Kind::Healthy;
    uint32_t code = 0;
    static DeviceHealth from_code(uint32_t code);
    int severity() const;
};
struct BackendStatus {
    enum class Kind : uint8_t { Success, Validation, Capacity, Cancelled, Execution, DeviceLost, BackendPoisoned, Unknown } kind =
        Kind::Success;
    int32_t code = 0;
    static BackendStatus from_code(int32_t code);
};

enum class UnknownBytesReason : uint8_t {
    AbiUnavailable,
    StatsUnavailable,
    IncompatibleStats,
    DeviceBudgetUnavailable,
    ProviderDoesNotReportBackendOwned,
    ProviderOwnedAccountingIncomplete,
    ProviderReliabilityUnspecified,
};
using ReportedBytes = std::variant<uint64_t, UnknownBytesReason>;

struct SafeBackendMemoryReceipt {
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Unknown;
    ReceiptLifecycle lifecycle = ReceiptLifecycle::TerminalFailure;
    DeviceHealth device_health;
    BackendStatus last_status;
    int64_t last_native_error = 0;
    uint64_t quarantine_generation = 0;
    std::optional<uint32_t> domain_kind;  // the raw memory kind code
    std::optional<uint32_t> heap_index;
    ReportedBytes total_bytes, budget_bytes, stats_generation, quote_generation;
    uint32_t claim_flags = 0;
    uint8_t observation_confidence = 0;  // ObservationConfidence
    ReportedBytes device_used_bytes, device_free_bytes, backend_owned_live_bytes, backend_owned_cached_bytes,
        backend_owned_workspace_bytes, backend_owned_observed_high_water_bytes;
};

struct BackendTerminalEvidence {
    std::vector<SafeBackendMemoryReceipt> receipts;
    uint64_t unavailable_backend_count = 0;
};

struct BackendTerminalIdentity {
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Unknown;
    std::string stable_device_id;
    std::optional<std::vector<MemoryDomain>> resource_domains;  // none: Unavailable
};

struct BackendTerminalOutcome {
    TerminalStage stage = TerminalStage::EngineOwnedCommit;
    BackendTerminalIdentity identity;
    BackendStatus status;
    MutationProof mutation = MutationProof::ProvenUnchanged;
    DeviceHealth device_health;
    ReleaseProof release_proof = ReleaseProof::NotRequired;
    BackendTerminalEvidence evidence;

    std::string debug() const;
};

struct BackendTerminalSource {
    std::vector<BackendMemoryHandle> handles;
    std::string stable_device_id;
    std::optional<std::vector<MemoryDomain>> resource_domains;
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Unknown;
};

SafeBackendMemoryReceipt receipt_from_stats(const NativeMemoryStats& stats, ggml_runtime::BackendProvider provider,
                                            ReceiptLifecycle lifecycle);
BackendTerminalEvidence collect_backend_terminal_evidence(const std::vector<BackendMemoryHandle>& handles,
                                                          uint64_t unavailable);
// The worst health over the evidence; an earlier receipt wins ties.
DeviceHealth worst_evidence_health(const BackendTerminalEvidence& evidence);
BackendTerminalOutcome build_backend_terminal_outcome(const BackendTerminalSource& source, TerminalStage stage,
                                                      int32_t status, MutationProof mutation, ReleaseProof proof);
bool terminal_outcome_poisons_runner(const BackendTerminalOutcome& outcome);

// The outcome of a scheduler plan commit that returned `status` with the plan's mutation code.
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
