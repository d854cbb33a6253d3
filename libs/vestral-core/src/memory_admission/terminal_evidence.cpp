/*
 * Builds the record of a backend failure: memory stats become receipts, receipts become evidence,
 * and evidence plus a status becomes a terminal outcome. A scheduler plan commit takes this path
 * only when it fails, and it asks the backends named by the plan before the plan is freed. Missing
 * figures are marked unknown with a reason instead of passing as zero, and a backend that cannot
 * be queried is counted, so the evidence shows its own gaps.
 */
#include "memory_admission/terminal_evidence.h"

#include <ggml-ext.h>

#include <algorithm>
#include <limits>

namespace vestral::memory_admission {

SafeBackendMemoryReceipt unavailable_receipt(BackendProvider provider, ReceiptLifecycle lifecycle, UnknownBytesReason reason) {
    SafeBackendMemoryReceipt r;
    r.provider = provider;
    r.lifecycle = lifecycle;
    r.device_health = {DeviceHealthName::Unavailable};
    r.last_status = backend_status_from_code(std::numeric_limits<int32_t>::min());
    const ReportedBytes unknown = ReportedBytes::unknown(reason);
    r.total_bytes = r.budget_bytes = r.stats_generation = r.quote_generation = unknown;
    r.device_used_bytes = r.device_free_bytes = r.backend_owned_live_bytes = r.backend_owned_cached_bytes = unknown;
    r.backend_owned_workspace_bytes = r.backend_owned_observed_high_water_bytes = unknown;
    r.observation_confidence = ObservationConfidence::Unknown;
    return r;
}

SafeBackendMemoryReceipt receipt_from_stats(const NativeMemoryStats& s, BackendProvider provider, ReceiptLifecycle lifecycle) {
    SafeBackendMemoryReceipt r;
    r.provider = provider;
    r.lifecycle = lifecycle;
    // The size is checked before the other fields are read: 151 gives a wholly unavailable
    // receipt, 152 is accepted.
    if (s.struct_size < 152) return unavailable_receipt(provider, lifecycle, UnknownBytesReason::IncompatibleStats);
    r.heap_index = s.heap_index;
    r.domain_kind = memory_kind_from_code(s.memory_kind);
    r.device_health = device_health_from_code(s.device_health);
    r.last_status = backend_status_from_code(s.last_status);
    r.last_native_error = s.last_native_error;
    r.quarantine_generation = s.quarantine_generation;
    // For figures passed through here zero means not reported: 0 becomes unknown with the reason,
    // 4096 stays 4096.
    const auto known_or = [](uint64_t v, UnknownBytesReason reason) {
        return v != 0 ? ReportedBytes::of(v) : ReportedBytes::unknown(reason);
    };
    r.total_bytes = known_or(s.total_bytes, UnknownBytesReason::IncompatibleStats);
    r.stats_generation = known_or(s.stats_generation, UnknownBytesReason::IncompatibleStats);
    r.quote_generation = ReportedBytes::unknown(UnknownBytesReason::StatsUnavailable);
    // The flag overrides whatever the struct holds in these three figures; the total above is
    // kept.
    if (s.flags & GGML_MEMORY_STATS_NO_LIVE_BUDGET) {
        r.budget_bytes = r.device_used_bytes = r.device_free_bytes = ReportedBytes::unknown(UnknownBytesReason::DeviceBudgetUnavailable);
    } else {
        // Zero is a real reading for used and free bytes, so a full device still reports 0 free,
        // while a zero budget becomes unknown.
        r.device_used_bytes = ReportedBytes::of(s.device_used_bytes);
        r.device_free_bytes = ReportedBytes::of(s.device_free_bytes);
        r.budget_bytes = known_or(s.budget_bytes, UnknownBytesReason::DeviceBudgetUnavailable);
    }
    if (provider == BackendProvider::Cpu) {
        uint64_t live_cached;
        // Saturates, since a wrapped sum would drop out of the maximum below: the largest value
        // plus 1 would count as 0.
        if (__builtin_add_overflow(s.backend_owned_live_bytes, s.backend_owned_cached_bytes, &live_cached)) {
            live_cached = std::numeric_limits<uint64_t>::max();
        }
        r.backend_owned_live_bytes = ReportedBytes::of(s.backend_owned_live_bytes);
        r.backend_owned_cached_bytes = ReportedBytes::of(s.backend_owned_cached_bytes);
        r.backend_owned_workspace_bytes = ReportedBytes::of(s.backend_owned_workspace_bytes);
        // The high water is raised to cover what is held now: observed 100, workspace 80, live 90
        // and cached 30 give 120.
        r.backend_owned_observed_high_water_bytes =
            ReportedBytes::of(std::max({s.backend_owned_observed_high_water_bytes, s.backend_owned_workspace_bytes, live_cached}));
    } else {
        // Other providers' own figures are dropped even when the struct carries them; the reason
        // tells why.
        const ReportedBytes reason = ReportedBytes::unknown(
            provider == BackendProvider::Cuda     ? UnknownBytesReason::ProviderOwnedAccountingIncomplete
            : provider == BackendProvider::Vulkan ? UnknownBytesReason::ProviderDoesNotReportBackendOwned
                                                  : UnknownBytesReason::ProviderReliabilityUnspecified);
        r.backend_owned_live_bytes = r.backend_owned_cached_bytes = reason;
        r.backend_owned_workspace_bytes = r.backend_owned_observed_high_water_bytes = reason;
    }
    r.observation_confidence = s.memory_kind == GGML_MEMORY_KIND_UNIFIED ? ObservationConfidence::WorkingSetBudget : ObservationConfidence::DeviceSnapshot;
    return r;
}

BackendTerminalEvidence collect_backend_terminal_evidence(const std::vector<BackendMemoryHandle>& handles, uint64_t unavailable) {
    // The count starts at the backends the caller could not resolve, so with 1 passed in and one
    // failed query here it ends at 2.
    BackendTerminalEvidence evidence{{}, unavailable};
    for (const auto& handle : handles) {
        auto stats = query_backend_memory_stats(handle, ReceiptLifecycle::TerminalFailure);
        if (!stats) {
            ++evidence.unavailable_backend_count;
            continue;
        }
        const BackendProvider provider = backend_provider_of_device(handle.device);
        for (const auto& s : *stats) evidence.receipts.push_back(receipt_from_stats(s, provider, ReceiptLifecycle::TerminalFailure));
    }
    return evidence;
}

BackendTerminalOutcome scheduler_commit_outcome(int32_t status, uint32_t mutation_code, BackendTerminalIdentity identity,
                                                BackendTerminalEvidence evidence) {
    // Any code other than none counts as a possible change, including codes not named here.
    const MutationProof mutation = mutation_code != GGML_PLAN_MUTATION_NONE ? MutationProof::MayHaveMutated : MutationProof::ProvenUnchanged;
    const bool released = mutation_code == GGML_PLAN_MUTATION_RELEASED || mutation_code == GGML_PLAN_MUTATION_PREVIOUS_RELEASED;
    const ReleaseProof proof = released ? ReleaseProof::Proven : ReleaseProof::Unproven;
    BackendTerminalOutcome o = build_backend_terminal_outcome(std::move(identity), std::move(evidence),
                                                              TerminalStage::SchedulerPlanCommit, status, mutation, proof);
    // Must follow the build, so that the outcome carries the commit's own reading of the status;
    // the scheduler road prefers this kind over decoding the raw code.
    o.status = plan_commit_status_from_code(status);
    return o;
}

// Takes ownership of the plan and frees it on success and failure alike, so the caller must have
// released its own handle and must not touch the plan afterwards.
std::expected<void, SchedulerCommitFailure> commit_scheduler_plan(ggml_backend_sched_memory_plan_t plan,
                                                                  const BackendTerminalIdentity& identity) {
    uint32_t mutation = GGML_PLAN_MUTATION_NONE;
    const int32_t status = ggml_backend_sched_memory_plan_commit_v2(plan, &mutation);
    if (status == 0) {
        ggml_backend_sched_memory_plan_free_v1(plan);
        return {};
    }
    // Stands when the plan's items cannot be read: no receipts and one unavailable backend, rather
    // than evidence that looks complete.
    BackendTerminalEvidence evidence{{}, 1};
    if (auto groups = scheduler_plan_items(plan)) {
        std::vector<BackendMemoryHandle> handles;
        uint64_t unavailable = 0;
        for (const auto& g : *groups) {
            auto handle = resolve_backend_memory_api(g.backend);
            if (handle) {
                handles.push_back(*handle);
            } else {
                ++unavailable;
            }
        }
        evidence = collect_backend_terminal_evidence(handles, unavailable);
    }
    // Freed only now because the items above are read from the plan.
    ggml_backend_sched_memory_plan_free_v1(plan);
    return std::unexpected(SchedulerCommitFailure{
        scheduler_commit_outcome(status, mutation, identity, std::move(evidence)),
        BackendMemoryAbiError{.kind = BackendMemoryAbiErrorKind::OperationFailed, .operation = "scheduler_plan/commit", .status = status}});
}

}  // namespace vestral::memory_admission
