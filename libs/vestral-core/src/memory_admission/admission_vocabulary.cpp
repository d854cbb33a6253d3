/*
 * Turns numeric backend codes into named values, condenses the evidence of a finished operation
 * into one outcome, and renders both as debug text. A code with no name becomes Unknown and keeps
 * its number, so nothing is lost between decoding and printing. The outcome builder settles health
 * and release proof first; the poisoning check then reads those settled fields, and the severity
 * ranking rests on that check. The name tables are indexed directly by enumerator value, so their
 * order is part of the contract with the enums.
 */
#include "memory_admission/admission_vocabulary.h"

#include <fmt/format.h>

#include <array>

#include "arch/debug_form.h"

namespace vestral::memory_admission {

namespace {

using arch::debug_struct;

// Only Unknown prints its code, for example "Unknown(9)"; the other kinds print the bare name. The
// table lookup has no bounds check, so each enumerator needs an entry at its own value.
template <class Kind, size_t N>
std::string coded_name(const Coded<Kind>& v, const std::array<const char*, N>& names) {
    std::string name = names[static_cast<size_t>(v.kind)];
    return v.kind == Kind::Unknown ? fmt::format("{}({})", name, v.code) : name;
}

// Entries follow enumerator values, not the native codes: code 1 decodes to DeviceLocal, which is
// not the first name here. Reordering an enum without its table would print wrong names with no
// compile error.
constexpr std::array<const char*, 6> kMemoryKinds = {"HostPageable", "HostPinned", "Unified", "DeviceLocal", "FileBacked", "Unknown"};
constexpr std::array<const char*, 6> kHealth = {"Healthy", "Degraded", "Quarantined", "DeviceLost", "Unavailable", "Unknown"};
constexpr std::array<const char*, 8> kStatus = {"Success", "Validation", "Capacity", "Cancelled",
                                                "Execution", "DeviceLost", "BackendPoisoned", "Unknown"};
constexpr std::array<const char*, 7> kProviders = {"Cpu", "Metal", "Cuda", "Hip", "Vulkan", "Accelerator", "Unknown"};
constexpr std::array<const char*, 5> kLifecycles = {"BackendInitialized", "AdmissionQuote", "PostAllocationReconciliation",
                                                    "TerminalFailure", "AfterGraphCompute"};
constexpr std::array<const char*, 5> kStages = {"BackendPrivateReserve", "EngineOwnedCommit", "EngineOwnedReconcile",
                                                "EngineOwnedRelease", "SchedulerPlanCommit"};
constexpr std::array<const char*, 2> kMutations = {"ProvenUnchanged", "MayHaveMutated"};
constexpr std::array<const char*, 3> kReleaseProofs = {"NotRequired", "Proven", "Unproven"};
constexpr std::array<const char*, 4> kConfidences = {"DeviceSnapshot", "WorkingSetBudget", "Heuristic", "Unknown"};
constexpr std::array<const char*, 7> kUnknownReasons = {
    "AbiUnavailable", "StatsUnavailable", "IncompatibleStats", "DeviceBudgetUnavailable",
    "ProviderDoesNotReportBackendOwned", "ProviderOwnedAccountingIncomplete", "ProviderReliabilityUnspecified"};

template <class E, size_t N>
std::string name_of(E value, const std::array<const char*, N>& names) {
    return names[static_cast<size_t>(value)];
}

template <class T, class F>
std::string optional_form(const std::optional<T>& v, F&& form) {
    return v ? "Some(" + form(*v) + ")" : "None";
}

// A reported zero prints as "Known(0)", which stays distinct from a missing figure, printed with
// its reason.
std::string bytes_form(const ReportedBytes& b) {
    return b.known ? fmt::format("Known({})", *b.known) : fmt::format("Unknown({})", name_of(b.reason, kUnknownReasons));
}

std::string list_form(const std::vector<std::string>& items) { return "[" + fmt::format("{}", fmt::join(items, ", ")) + "]"; }

}  // namespace

MemoryKind memory_kind_from_code(uint32_t code) {
    static constexpr MemoryKindName kByCode[] = {MemoryKindName::DeviceLocal, MemoryKindName::HostPageable,
                                                 MemoryKindName::HostPinned, MemoryKindName::Unified, MemoryKindName::FileBacked};
    // Codes start at 1, hence the shift: code 4 reads index 3 and gives Unified. Code 0 and codes
    // above 5 become Unknown with the code kept.
    if (code >= 1 && code <= 5) return {kByCode[code - 1]};
    return {MemoryKindName::Unknown, code};
}

DeviceHealth device_health_from_code(uint32_t code) {
    // The cast relies on the first four enumerators having the values 0 to 3. Unavailable is never
    // decoded from a code: 4 yields Unknown(4).
    if (code <= 3) return {static_cast<DeviceHealthName>(code)};
    return {DeviceHealthName::Unknown, code};
}

// Ranks health from best to worst for merging receipts. The order differs from the enumerator
// values: Unavailable and Unknown share rank 2, below Quarantined, so definite bad news outweighs
// absent news.
int device_health_rank(const DeviceHealth& health) {
    switch (health.kind) {
        case DeviceHealthName::Healthy: return 0;
        case DeviceHealthName::Degraded: return 1;
        case DeviceHealthName::Unavailable:
        case DeviceHealthName::Unknown: return 2;
        case DeviceHealthName::Quarantined: return 3;
        case DeviceHealthName::DeviceLost: return 4;
    }
    return 2;
}

BackendStatus backend_status_from_code(int32_t code) {
    // The table starts at code -2, so adding 2 gives the index: -1 reads index 1, Validation, and
    // 0 reads index 2, Success. The range test must come first, since it keeps the index within 0
    // to 6.
    if (code >= -2 && code <= 4) {
        static constexpr BackendStatusName kByCode[] = {
            BackendStatusName::Capacity, BackendStatusName::Validation, BackendStatusName::Success, BackendStatusName::Cancelled,
            BackendStatusName::Execution, BackendStatusName::DeviceLost, BackendStatusName::BackendPoisoned};
        return {kByCode[code + 2]};
    }
    return {BackendStatusName::Unknown, code};
}

// Zero does not count as success here; it becomes Unknown with code 0. Other codes decode as
// usual.
BackendStatus plan_commit_status_from_code(int32_t code) {
    if (code == 0) return {BackendStatusName::Unknown, 0};
    return backend_status_from_code(code);
}

BackendTerminalOutcome build_backend_terminal_outcome(BackendTerminalIdentity identity, BackendTerminalEvidence evidence,
                                                      TerminalStage stage, int32_t status_code, MutationProof mutation,
                                                      ReleaseProof supplied_proof) {
    // With no receipts and no backend counted as unavailable, one is counted, so empty evidence
    // cannot pass for a complete report.
    if (evidence.receipts.empty() && evidence.unavailable_backend_count == 0) evidence.unavailable_backend_count = 1;
    // Health starts at Unavailable and drops to Healthy only when there are receipts and no
    // backend is missing. The loop can then only worsen it. A single Degraded receipt gives
    // Degraded when the count is 0, but with one backend missing the result stays Unavailable,
    // because rank 1 does not exceed rank 2.
    DeviceHealth health{DeviceHealthName::Unavailable};
    if (!evidence.receipts.empty()) {
        if (evidence.unavailable_backend_count == 0) health = {DeviceHealthName::Healthy};
        for (const auto& receipt : evidence.receipts) {
            // The strict comparison keeps the earlier value on a tie, so an Unknown receipt does
            // not replace Unavailable.
            if (device_health_rank(receipt.device_health) > device_health_rank(health)) health = receipt.device_health;
        }
    }
    // The supplied proof is kept only if state may have mutated; otherwise it is replaced by
    // NotRequired.
    return BackendTerminalOutcome{stage,
                                  std::move(identity),
                                  backend_status_from_code(status_code),
                                  mutation,
                                  health,
                                  mutation == MutationProof::MayHaveMutated ? supplied_proof : ReleaseProof::NotRequired,
                                  std::move(evidence)};
}

// Decides in order, first match wins. Success returns before health is looked at, so even a lost
// device does not poison a successful outcome.
bool terminal_outcome_poisons_runner(const BackendTerminalOutcome& o) {
    switch (o.status.kind) {
        case BackendStatusName::Success: return false;
        case BackendStatusName::DeviceLost:
        case BackendStatusName::BackendPoisoned:
        case BackendStatusName::Unknown: return true;
        default: break;
    }
    // Must precede the Cancelled test: a cancelled operation that may have mutated state still
    // poisons unless its release is Proven. NotRequired does not satisfy this.
    if (o.mutation == MutationProof::MayHaveMutated && o.release_proof != ReleaseProof::Proven) return true;
    if (o.status.kind == BackendStatusName::Cancelled) return false;
    // Reached by Capacity, Validation and Execution, where health decides. A Capacity failure
    // without receipts has Unavailable health and therefore poisons, while Healthy or Degraded
    // does not.
    switch (o.device_health.kind) {
        case DeviceHealthName::Quarantined:
        case DeviceHealthName::DeviceLost:
        case DeviceHealthName::Unavailable:
        case DeviceHealthName::Unknown: return true;
        default: return false;
    }
}

// Gives 0 for success, 1 for a clean cancellation, 2 for a failure that leaves the runner usable
// and 3 for poisoning. Poisoning is tested before Cancelled so that a cancellation with unproven
// release ranks 3, not 1.
uint8_t outcome_severity(const BackendTerminalOutcome& o) {
    if (o.status.kind == BackendStatusName::Success) return 0;
    if (terminal_outcome_poisons_runner(o)) return 3;
    return o.status.kind == BackendStatusName::Cancelled ? 1 : 2;
}

std::string debug_form(const DeviceHealth& health) { return coded_name(health, kHealth); }
std::string debug_form(const BackendStatus& status) { return coded_name(status, kStatus); }

std::string debug_form(const SafeBackendMemoryReceipt& r) {
    return debug_struct(
        "SafeBackendMemoryReceipt",
        {{"provider", name_of(r.provider, kProviders)},
         {"lifecycle", name_of(r.lifecycle, kLifecycles)},
         {"device_health", debug_form(r.device_health)},
         {"last_status", debug_form(r.last_status)},
         {"last_native_error", std::to_string(r.last_native_error)},
         {"quarantine_generation", std::to_string(r.quarantine_generation)},
         {"domain_kind", optional_form(r.domain_kind, [](const MemoryKind& k) { return coded_name(k, kMemoryKinds); })},
         {"heap_index", optional_form(r.heap_index, [](uint32_t h) { return std::to_string(h); })},
         {"total_bytes", bytes_form(r.total_bytes)},
         {"budget_bytes", bytes_form(r.budget_bytes)},
         {"stats_generation", bytes_form(r.stats_generation)},
         {"quote_generation", bytes_form(r.quote_generation)},
         {"claim_flags", std::to_string(r.claim_flags)},
         {"observation_confidence", name_of(r.observation_confidence, kConfidences)},
         {"device_used_bytes", bytes_form(r.device_used_bytes)},
         {"device_free_bytes", bytes_form(r.device_free_bytes)},
         {"backend_owned_live_bytes", bytes_form(r.backend_owned_live_bytes)},
         {"backend_owned_cached_bytes", bytes_form(r.backend_owned_cached_bytes)},
         {"backend_owned_workspace_bytes", bytes_form(r.backend_owned_workspace_bytes)},
         {"backend_owned_observed_high_water_bytes", bytes_form(r.backend_owned_observed_high_water_bytes)}});
}

std::string debug_form(const BackendTerminalOutcome& o) {
    std::vector<std::string> receipts, domains;
    for (const auto& r : o.evidence.receipts) receipts.push_back(debug_form(r));
    // Absent domains print "Unavailable", whereas a present but empty list prints "Exact([])".
    std::string resource_domains = "Unavailable";
    if (o.identity.resource_domains) {
        for (const auto& d : *o.identity.resource_domains) domains.push_back(d.debug());
        resource_domains = "Exact(" + list_form(domains) + ")";
    }
    return debug_struct(
        "BackendTerminalOutcome",
        {{"stage", name_of(o.stage, kStages)},
         {"identity", debug_struct("BackendTerminalIdentity", {{"provider", name_of(o.identity.provider, kProviders)},
                                                               {"stable_device_id", arch::debug_quoted(o.identity.stable_device_id)},
                                                               {"resource_domains", resource_domains}})},
         {"status", debug_form(o.status)},
         {"mutation", name_of(o.mutation, kMutations)},
         {"device_health", debug_form(o.device_health)},
         {"release_proof", name_of(o.release_proof, kReleaseProofs)},
         {"evidence", debug_struct("BackendTerminalEvidence",
                                   {{"receipts", list_form(receipts)},
                                    {"unavailable_backend_count", std::to_string(o.evidence.unavailable_backend_count)}})}});
}

}  // namespace vestral::memory_admission
