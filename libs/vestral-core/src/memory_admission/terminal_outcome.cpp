/*
 * Turns the raw codes and statistics of a native backend into a typed outcome for a failed step,
 * prints it as nested debug text, and decides whether the runner can go on. Native statistics
 * become receipts, the receipts become evidence, and the worst health found there goes into the
 * outcome with the status, mutation and release proof. One builder gathers the evidence itself;
 * the scheduler path gathers it first, because the plan it reads must still exist, and then passes
 * it in. The functions share no mutable state, but the name tables and code conversions depend on
 * the numeric values of the enums.
 */
#include "memory_admission/terminal_outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vestral::memory_admission {

namespace {

using ggml_runtime::BackendProvider;

// These tables are indexed by an enumerator's numeric value, so their order must follow the enum
// declarations. Reordering an enum without its table still compiles and prints wrong names.
constexpr const char* kProviderNames[] = {"Cpu", "Metal", "Cuda", "Hip", "Vulkan", "Accelerator", "Unknown"};
constexpr const char* kLifecycleNames[] = {"BackendInitialized", "AdmissionQuote", "PostAllocationReconciliation",
                                           "TerminalFailure", "AfterGraphCompute"};
constexpr const char* kStageNames[] = {"BackendPrivateReserve", "EngineOwnedCommit", "EngineOwnedReconcile",
                                       "EngineOwnedRelease", "SchedulerPlanCommit"};
constexpr const char* kReasonNames[] = {"AbiUnavailable",
                                        "StatsUnavailable",
                                        "IncompatibleStats",
                                        "DeviceBudgetUnavailable",
                                        "ProviderDoesNotReportBackendOwned",
                                        "ProviderOwnedAccountingIncomplete",
                                        "ProviderReliabilityUnspecified"};
// Indexed by the plain number in observation_confidence: receipt_from_stats stores 0 or 1 for a
// record it can read and 3 for one it cannot.
constexpr const char* kConfidenceNames[] = {"DeviceSnapshot", "WorkingSetBudget", "Heuristic", "Unknown"};

// The clamp sends a provider value past the table to its last entry: 9 becomes index 6 and prints
// "Unknown". A name added to the table needs the 6 raised with it.
std::string provider_name(BackendProvider p) { return kProviderNames[std::min<size_t>(static_cast<size_t>(p), 6)]; }

std::string health_debug(const DeviceHealth& h) {
    using K = DeviceHealth::Kind;
    switch (h.kind) {
        case K::Healthy: return "Healthy";
        case K::Degraded: return "Degraded";
        case K::Quarantined: return "Quarantined";
        case K::DeviceLost: return "DeviceLost";
        case K::Unavailable: return "Unavailable";
        // Only this form shows the raw code, so a health code of 7 prints as "Unknown(7)".
        case K::Unknown: return fmt::format("Unknown({})", h.code);
    }
    // Reached only when the kind holds a value that is none of the enumerators.
    return {};
}

std::string status_debug(const BackendStatus& s) {
    using K = BackendStatus::Kind;
    constexpr const char* names[] = {"Success", "Validation", "Capacity", "Cancelled", "Execution", "DeviceLost", "BackendPoisoned"};
    // Must come before the lookup: Unknown is the enumerator with value 7, and the table ends at
    // index 6.
    if (s.kind == K::Unknown) return fmt::format("Unknown({})", s.code);
    return names[static_cast<size_t>(s.kind)];
}

// Kind codes start at 1, so code 1 reads names[0] and code 5 reads names[4]; 0 and 6 print as
// "Unknown(0)" and "Unknown(6)".
std::string kind_debug(uint32_t code) {
    constexpr const char* names[] = {"DeviceLocal", "HostPageable", "HostPinned", "Unified", "FileBacked"};
    return code >= 1 && code <= 5 ? names[code - 1] : fmt::format("Unknown({})", code);
}

// A default-constructed ReportedBytes holds the number 0 and prints "Known(0)". A receipt field
// left unset would therefore read as a real figure, which is why receipt_from_stats assigns each
// of them on both of its paths.
std::string bytes_debug(const ReportedBytes& b) {
    if (const auto* v = std::get_if<uint64_t>(&b)) return fmt::format("Known({})", *v);
    return fmt::format("Unknown({})", kReasonNames[static_cast<size_t>(std::get<UnknownBytesReason>(b))]);
}

template <class T, class F>
std::string optional_debug(const std::optional<T>& v, F&& show) {
    return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

// Doubled braces are fmt's escape for a literal brace. The arguments are matched to the
// placeholders by position, and many share one type, so swapping two would compile and mislabel
// the figures.
std::string receipt_debug(const SafeBackendMemoryReceipt& r) {
    return fmt::format(
        "SafeBackendMemoryReceipt {{ provider: {}, lifecycle: {}, device_health: {}, last_status: {}, last_native_error: {}, "
        "quarantine_generation: {}, domain_kind: {}, heap_index: {}, total_bytes: {}, budget_bytes: {}, stats_generation: {}, "
        "quote_generation: {}, claim_flags: {}, observation_confidence: {}, device_used_bytes: {}, device_free_bytes: {}, "
        "backend_owned_live_bytes: {}, backend_owned_cached_bytes: {}, backend_owned_workspace_bytes: {}, "
        "backend_owned_observed_high_water_bytes: {} }}",
        provider_name(r.provider), kLifecycleNames[static_cast<size_t>(r.lifecycle)], health_debug(r.device_health),
        status_debug(r.last_status), r.last_native_error, r.quarantine_generation, optional_debug(r.domain_kind, kind_debug),
        optional_debug(r.heap_index, [](uint32_t v) { return std::to_string(v); }), bytes_debug(r.total_bytes),
        bytes_debug(r.budget_bytes), bytes_debug(r.stats_generation), bytes_debug(r.quote_generation), r.claim_flags,
        kConfidenceNames[std::min<size_t>(r.observation_confidence, 3)], bytes_debug(r.device_used_bytes),
        bytes_debug(r.device_free_bytes), bytes_debug(r.backend_owned_live_bytes), bytes_debug(r.backend_owned_cached_bytes),
        bytes_debug(r.backend_owned_workspace_bytes), bytes_debug(r.backend_owned_observed_high_water_bytes));
}

// Separators go before every item but the first: no items give "[]", two give "[a, b]".
template <class T, class F>
std::string list_debug(const std::vector<T>& items, F&& show) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += show(items[i]);
    }
    return out + "]";
}

}  // namespace

DeviceHealth DeviceHealth::from_code(uint32_t code) {
    // The cast relies on Healthy to DeviceLost keeping the values 0 to 3. Code 4 becomes Unknown
    // although Unavailable has that value: Unavailable is set by this code when evidence is
    // missing, not taken from a native code.
    if (code <= 3) return {static_cast<Kind>(code), code};
    return {Kind::Unknown, code};
}

// The ranking differs from the enum order. Missing or unrecognised health outranks Degraded, yet
// never hides a device reported as quarantined or lost.
int DeviceHealth::severity() const {
    switch (kind) {
        case Kind::Healthy: return 0;
        case Kind::Degraded: return 1;
        case Kind::Unavailable:
        case Kind::Unknown: return 2;
        case Kind::Quarantined: return 3;
        case Kind::DeviceLost: return 4;
    }
    return 2;
}

BackendStatus BackendStatus::from_code(int32_t code) {
    using K = Kind;
    switch (code) {
        case -2: return {K::Capacity, code};
        case -1: return {K::Validation, code};
        case 0: return {K::Success, code};
        case 1: return {K::Cancelled, code};
        case 2: return {K::Execution, code};
        case 3: return {K::DeviceLost, code};
        case 4: return {K::BackendPoisoned, code};
        // An unlisted code keeps its number for the debug text, and as Unknown it makes
        // terminal_outcome_poisons_runner return true.
        default: return {K::Unknown, code};
    }
}

std::string BackendTerminalOutcome::debug() const {
    const std::string domains =
        identity.resource_domains
            ? fmt::format("Exact({})", list_debug(*identity.resource_domains, [](const MemoryDomain& d) { return d.debug(); }))
            : std::string("Unavailable");
    constexpr const char* mutations[] = {"ProvenUnchanged", "MayHaveMutated"};
    constexpr const char* proofs[] = {"NotRequired", "Proven", "Unproven"};
    return fmt::format(
        "BackendTerminalOutcome {{ stage: {}, identity: BackendTerminalIdentity {{ provider: {}, stable_device_id: \"{}\", "
        "resource_domains: {} }}, status: {}, mutation: {}, device_health: {}, release_proof: {}, evidence: "
        "BackendTerminalEvidence {{ receipts: {}, unavailable_backend_count: {} }} }}",
        kStageNames[static_cast<size_t>(stage)], provider_name(identity.provider), identity.stable_device_id, domains,
        status_debug(status), mutations[static_cast<size_t>(mutation)], health_debug(device_health),
        proofs[static_cast<size_t>(release_proof)], list_debug(evidence.receipts, receipt_debug),
        evidence.unavailable_backend_count);
}

SafeBackendMemoryReceipt receipt_from_stats(const NativeMemoryStats& s, BackendProvider provider, ReceiptLifecycle lifecycle) {
    SafeBackendMemoryReceipt r;
    r.provider = provider;
    r.lifecycle = lifecycle;
    // The size is tested before any other field is read, as a shorter record may not contain them.
    // At 151 the receipt is filled with unknowns; at 152 the record is read.
    if (s.struct_size < 152) {
        const ReportedBytes unknown = UnknownBytesReason::IncompatibleStats;
        r.device_health = {DeviceHealth::Kind::Unavailable, 0};
        // The lowest int32 is no code that from_code lists, so the status becomes Unknown and
        // prints "Unknown(-2147483648)".
        r.last_status = BackendStatus::from_code(std::numeric_limits<int32_t>::min());
        r.total_bytes = r.budget_bytes = r.stats_generation = r.quote_generation = unknown;
        r.device_used_bytes = r.device_free_bytes = r.backend_owned_live_bytes = r.backend_owned_cached_bytes = unknown;
        r.backend_owned_workspace_bytes = r.backend_owned_observed_high_water_bytes = unknown;
        r.observation_confidence = 3;
        return r;
    }
    r.heap_index = s.heap_index;
    r.domain_kind = s.memory_kind;
    r.device_health = DeviceHealth::from_code(s.device_health);
    r.last_status = BackendStatus::from_code(s.last_status);
    r.last_native_error = s.last_native_error;
    r.quarantine_generation = s.quarantine_generation;
    // Zero counts as not reported for the fields passed through here: a total of 0 becomes the
    // reason, a total of 4096 stays a known figure.
    auto known_or = [](uint64_t v, UnknownBytesReason reason) -> ReportedBytes {
        return v != 0 ? ReportedBytes{v} : ReportedBytes{reason};
    };
    r.total_bytes = known_or(s.total_bytes, UnknownBytesReason::IncompatibleStats);
    r.stats_generation = known_or(s.stats_generation, UnknownBytesReason::IncompatibleStats);
    r.quote_generation = UnknownBytesReason::StatsUnavailable;
    // With this flag set, all three figures are unknown whatever numbers the record carries.
    if (s.flags & GGML_MEMORY_STATS_NO_LIVE_BUDGET) {
        r.budget_bytes = r.device_used_bytes = r.device_free_bytes = UnknownBytesReason::DeviceBudgetUnavailable;
    } else {
        // Used and free bytes bypass known_or because zero is a meaningful answer: a full device
        // has 0 bytes free and prints "Known(0)". A budget of zero still counts as unknown.
        r.device_used_bytes = s.device_used_bytes;
        r.device_free_bytes = s.device_free_bytes;
        r.budget_bytes = known_or(s.budget_bytes, UnknownBytesReason::DeviceBudgetUnavailable);
    }
    if (provider == BackendProvider::Cpu) {
        uint64_t live_cached;
        // The builtin returns true when the sum wraps. It is then held at the maximum, since a
        // wrapped, small sum would lower the high-water mark below.
        if (__builtin_add_overflow(s.backend_owned_live_bytes, s.backend_owned_cached_bytes, &live_cached)) {
            live_cached = std::numeric_limits<uint64_t>::max();
        }
        r.backend_owned_live_bytes = s.backend_owned_live_bytes;
        r.backend_owned_cached_bytes = s.backend_owned_cached_bytes;
        r.backend_owned_workspace_bytes = s.backend_owned_workspace_bytes;
        // The mark is never reported below what is in use now. With a recorded mark of 100,
        // workspace 80, live 70 and cached 50, the result is max(100, 80, 120) = 120.
        r.backend_owned_observed_high_water_bytes =
            std::max({s.backend_owned_observed_high_water_bytes, s.backend_owned_workspace_bytes, live_cached});
    } else {
        // For providers other than Cpu the record's own figures are dropped, and the reason tells
        // which kind of gap it is.
        const UnknownBytesReason reason = provider == BackendProvider::Cuda     ? UnknownBytesReason::ProviderOwnedAccountingIncomplete
                                          : provider == BackendProvider::Vulkan ? UnknownBytesReason::ProviderDoesNotReportBackendOwned
                                                                                : UnknownBytesReason::ProviderReliabilityUnspecified;
        r.backend_owned_live_bytes = r.backend_owned_cached_bytes = reason;
        r.backend_owned_workspace_bytes = r.backend_owned_observed_high_water_bytes = reason;
    }
    // Kind 4 is the one kind_debug prints as "Unified"; it gets confidence 1, "WorkingSetBudget",
    // and other kinds get 0, "DeviceSnapshot".
    r.observation_confidence = s.memory_kind == 4 ? 1 : 0;
    return r;
}

BackendTerminalEvidence collect_backend_terminal_evidence(const std::vector<BackendMemoryHandle>& handles,
                                                          uint64_t unavailable) {
    // The count starts from the backends for which the caller could not get a handle, so both
    // kinds of failure end up in one number.
    BackendTerminalEvidence evidence{{}, unavailable};
    for (const auto& handle : handles) {
        auto stats = query_backend_memory_stats(handle, ReceiptLifecycle::TerminalFailure);
        // A failed query is counted and the loop goes on, so one unreadable backend does not cost
        // the receipts of the others.
        if (!stats) {
            ++evidence.unavailable_backend_count;
            continue;
        }
        const BackendProvider provider = backend_provider_of_device(handle.device);
        for (const auto& s : *stats) evidence.receipts.push_back(receipt_from_stats(s, provider, ReceiptLifecycle::TerminalFailure));
    }
    // Empty evidence never reads as a complete report.
    if (evidence.receipts.empty() && evidence.unavailable_backend_count == 0) evidence.unavailable_backend_count = 1;
    return evidence;
}

DeviceHealth worst_evidence_health(const BackendTerminalEvidence& evidence) {
    if (evidence.receipts.empty()) return {DeviceHealth::Kind::Unavailable, 0};
    // A missing backend sets a floor of severity 2. With one missing, a Degraded receipt (1)
    // leaves the result Unavailable, while a Quarantined one (3) replaces it. With none missing,
    // the search starts from Healthy.
    DeviceHealth worst = evidence.unavailable_backend_count != 0 ? DeviceHealth{DeviceHealth::Kind::Unavailable, 0} : DeviceHealth{};
    for (const auto& r : evidence.receipts) {
        if (r.device_health.severity() > worst.severity()) worst = r.device_health;
    }
    return worst;
}

BackendTerminalOutcome build_backend_terminal_outcome(const BackendTerminalSource& source, TerminalStage stage,
                                                      int32_t status, MutationProof mutation, ReleaseProof proof) {
    BackendTerminalOutcome o;
    o.stage = stage;
    o.identity = {source.provider, source.stable_device_id, source.resource_domains};
    // Queries the backends at the time of this call, so the handles must still be usable after the
    // failed step.
    o.evidence = collect_backend_terminal_evidence(source.handles, 0);
    o.status = BackendStatus::from_code(status);
    o.device_health = worst_evidence_health(o.evidence);
    o.mutation = mutation;
    // The caller's proof counts only if memory may have changed; with ProvenUnchanged it is
    // replaced by NotRequired.
    o.release_proof = mutation == MutationProof::MayHaveMutated ? proof : ReleaseProof::NotRequired;
    return o;
}

// The checks run from the strongest sign to the weakest: first a status that decides alone, then
// memory whose release is not proven, then the device's health.
bool terminal_outcome_poisons_runner(const BackendTerminalOutcome& o) {
    using S = BackendStatus::Kind;
    using H = DeviceHealth::Kind;
    switch (o.status.kind) {
        case S::Success: return false;
        case S::DeviceLost:
        case S::BackendPoisoned:
        case S::Unknown: return true;
        default: break;
    }
    // Applies to a cancelled step too: cancellation does not excuse memory that may have changed
    // without proven release.
    if (o.mutation == MutationProof::MayHaveMutated && o.release_proof != ReleaseProof::Proven) return true;
    const H h = o.device_health.kind;
    // Health that is bad or cannot be determined poisons, except after a cancellation. A Capacity
    // failure with unchanged memory and no receipts has health Unavailable and gives true; the
    // same case with Cancelled gives false. Degraded alone does not poison.
    return o.status.kind != S::Cancelled && (h == H::Quarantined || h == H::DeviceLost || h == H::Unavailable || h == H::Unknown);
}

BackendTerminalOutcome scheduler_commit_outcome(int32_t status, uint32_t mutation_code, BackendTerminalIdentity identity,
                                                BackendTerminalEvidence evidence) {
    BackendTerminalOutcome o;
    o.stage = TerminalStage::SchedulerPlanCommit;
    o.identity = std::move(identity);
    // A commit that returned 0 produced no outcome: 0 here is not a success.
    o.status = status == 0 ? BackendStatus{BackendStatus::Kind::Unknown, 0} : BackendStatus::from_code(status);
    o.evidence = std::move(evidence);
    // Reads the member, because the parameter was moved from on the step before.
    o.device_health = worst_evidence_health(o.evidence);
    o.mutation = mutation_code != 0 ? MutationProof::MayHaveMutated : MutationProof::ProvenUnchanged;
    // Code 0 needs no proof, codes 2 and 3 count as proven release, and 1 or any other code as
    // unproven, which terminal_outcome_poisons_runner then turns into true for a status such as
    // Capacity.
    o.release_proof = mutation_code == 0                         ? ReleaseProof::NotRequired
                      : mutation_code == 2 || mutation_code == 3 ? ReleaseProof::Proven
                                                                 : ReleaseProof::Unproven;
    return o;
}

std::expected<void, SchedulerCommitFailure> commit_scheduler_plan(ggml_backend_sched_memory_plan_t plan,
                                                                  const BackendTerminalIdentity& identity) {
    uint32_t mutation = 0;
    const int32_t status = ggml_backend_sched_memory_plan_commit_v2(plan, &mutation);
    if (status == 0) {
        ggml_backend_sched_memory_plan_free_v1(plan);
        return {};
    }
    // Stands if the plan's items cannot be read: no receipts and one unavailable backend, which
    // gives the outcome the health Unavailable.
    BackendTerminalEvidence evidence{{}, 1};
    if (auto groups = scheduler_plan_items(plan)) {
        std::vector<BackendMemoryHandle> handles;
        uint64_t unavailable = 0;
        for (const auto& g : *groups) {
            auto handle = resolve_backend_memory_api(g.backend);
            if (handle) {
                handles.push_back(*handle);
            } else {
                // A backend without a memory interface is counted rather than skipped, so the
                // evidence shows that it is incomplete.
                ++unavailable;
            }
        }
        evidence = collect_backend_terminal_evidence(handles, unavailable);
    }
    // Freed only after the evidence is gathered, since the groups are read from the plan. The
    // success path has its own call, so each path frees once and the caller must not use the plan
    // afterwards.
    ggml_backend_sched_memory_plan_free_v1(plan);
    return std::unexpected(SchedulerCommitFailure{
        scheduler_commit_outcome(status, mutation, identity, std::move(evidence)),
        BackendMemoryAbiError{.kind = BackendMemoryAbiErrorKind::OperationFailed, .operation = "scheduler_plan/commit", .status = status}});
}

}  // namespace vestral::memory_admission
