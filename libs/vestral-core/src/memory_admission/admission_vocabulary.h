#pragma once
// The vocabulary memory admission shares with the backend memory interface: memory kinds, device
// health, backend statuses, the receipt of one backend memory heap and the typed outcome of a
// failed native step. Outcomes appear in error texts in their structural debug form, so the type,
// field and variant names below are part of the observable texts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ggml_runtime/backend_provider.h"
#include "memory_admission/execution_memory_ledger.h"
#include "memory_admission/memory_domain.h"

namespace vestral::memory_admission {

using ggml_runtime::BackendProvider;

// A variant name with an optional raw code: `Unknown(code)` for codes the mapping does not know.
template <class Kind>
struct Coded {
    Kind kind{};
    int64_t code = 0;
    bool operator==(const Coded&) const = default;
};

enum class MemoryKindName : uint8_t { HostPageable, HostPinned, Unified, DeviceLocal, FileBacked, Unknown };
using MemoryKind = Coded<MemoryKindName>;
MemoryKind memory_kind_from_code(uint32_t code);

enum class DeviceHealthName : uint8_t { Healthy, Degraded, Quarantined, DeviceLost, Unavailable, Unknown };
using DeviceHealth = Coded<DeviceHealthName>;
DeviceHealth device_health_from_code(uint32_t code);
// Higher is worse.
int device_health_rank(const DeviceHealth& health);

enum class BackendStatusName : uint8_t { Success, Validation, Capacity, Cancelled, Execution, DeviceLost, BackendPoisoned, Unknown };
using BackendStatus = Coded<BackendStatusName>;
BackendStatus backend_status_from_code(int32_t code);
// A plan commit that returned 0 succeeded and has no outcome.
BackendStatus plan_commit_status_from_code(int32_t code);

enum class ReceiptLifecycle : uint8_t { BackendInitialized, AdmissionQuote, PostAllocationReconciliation, TerminalFailure, AfterGraphCompute };
enum class TerminalStage : uint8_t { BackendPrivateReserve, EngineOwnedCommit, EngineOwnedReconcile, EngineOwnedRelease, SchedulerPlanCommit };
enum class MutationProof : uint8_t { ProvenUnchanged, MayHaveMutated };
enum class ReleaseProof : uint8_t { NotRequired, Proven, Unproven };
enum class UnknownBytesReason : uint8_t {
    AbiUnavailable,
    StatsUnavailable,
    IncompatibleStats,
    DeviceBudgetUnavailable,
    ProviderDoesNotReportBackendOwned,
    ProviderOwnedAccountingIncomplete,
    ProviderReliabilityUnspecified,
};

// `Known(bytes)` or `Unknown(reason)`.
struct ReportedBytes {
    std::optional<uint64_t> known;
    UnknownBytesReason reason = UnknownBytesReason::StatsUnavailable;
    static ReportedBytes of(uint64_t bytes) { return {bytes, {}}; }
    static ReportedBytes unknown(UnknownBytesReason r) { return {std::nullopt, r}; }
};

struct SafeBackendMemoryReceipt {
    BackendProvider provider = BackendProvider::Unknown;
    ReceiptLifecycle lifecycle = ReceiptLifecycle::TerminalFailure;
    DeviceHealth device_health{DeviceHealthName::Unavailable};
    BackendStatus last_status{BackendStatusName::Unknown, 0};
    int64_t last_native_error = 0;
    uint64_t quarantine_generation = 0;
    std::optional<MemoryKind> domain_kind;
    std::optional<uint32_t> heap_index;
    ReportedBytes total_bytes, budget_bytes, stats_generation, quote_generation;
    uint32_t claim_flags = 0;
    ObservationConfidence observation_confidence = ObservationConfidence::Unknown;
    ReportedBytes device_used_bytes, device_free_bytes;
    ReportedBytes backend_owned_live_bytes, backend_owned_cached_bytes, backend_owned_workspace_bytes,
        backend_owned_observed_high_water_bytes;
};

struct BackendTerminalEvidence {
    std::vector<SafeBackendMemoryReceipt> receipts;
    uint64_t unavailable_backend_count = 0;
};

struct BackendTerminalIdentity {
    BackendProvider provider = BackendProvider::Unknown;
    std::string stable_device_id;
    std::optional<std::vector<MemoryDomain>> resource_domains;  // `Exact(..)`, or `Unavailable`
};

struct BackendTerminalOutcome {
    TerminalStage stage = TerminalStage::EngineOwnedCommit;
    BackendTerminalIdentity identity;
    BackendStatus status;
    MutationProof mutation = MutationProof::ProvenUnchanged;
    DeviceHealth device_health;
    ReleaseProof release_proof = ReleaseProof::NotRequired;
    BackendTerminalEvidence evidence;
};

// The outcome of a failed native step from the evidence gathered for it; empty evidence never
// reads as a complete report.
BackendTerminalOutcome build_backend_terminal_outcome(BackendTerminalIdentity identity, BackendTerminalEvidence evidence,
                                                      TerminalStage stage, int32_t status_code, MutationProof mutation,
                                                      ReleaseProof supplied_proof);
bool terminal_outcome_poisons_runner(const BackendTerminalOutcome& outcome);
// 0 success, 1 cancelled, 2 any other failure, 3 a failure that poisons the runner.
uint8_t outcome_severity(const BackendTerminalOutcome& outcome);

std::string debug_form(const DeviceHealth& health);
std::string debug_form(const BackendStatus& status);
std::string debug_form(const SafeBackendMemoryReceipt& receipt);
std::string debug_form(const BackendTerminalOutcome& outcome);

}  // namespace vestral::memory_admission
