#pragma once
// The native memory admission transaction: each backend quotes its requests and reports fresh
// statistics (a quote group), the groups are planned into one claim per memory domain, and the
// claims are reserved atomically in the execution-memory ledger, waiting with a bounded back-off
// while another provisional candidate holds a domain exclusively.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory_admission/backend_memory_abi.h"
#include "memory_admission/exclusive_hold_wait.h"
#include "memory_admission/execution_memory_ledger.h"
#include "memory_admission/admission_errors.h"
#include "memory_admission/resource_footprint.h"

namespace vestral::memory_admission {

struct RequestSemantics {
    std::string resource_id;
    uint8_t lifetime = 0;
    uint8_t live_phases = 0;  // bit n: alive in execution phase n
};

struct BackendQuoteGroup {
    std::string group_id;
    std::string backend_identity;
    std::vector<NativeMemoryRequest> requests;
    std::vector<NativeQuoteItem> quote_items;
    NativeQuoteToken quote_token{};
    std::vector<NativeMemoryStats> statistics;
    RequestSemantics default_semantics;
    BackendMemoryHandle handle;
    std::map<uint64_t, RequestSemantics> request_semantics;
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Unknown;
};

struct DomainObservation {
    std::optional<uint64_t> budget;
    std::optional<uint64_t> quote_generation;
    uint32_t memory_kind = 0;
    uint64_t available_bytes = 0;
    uint64_t budget_or_total_bytes = 0;
    ObservationConfidence confidence = ObservationConfidence::DeviceSnapshot;
    uint64_t total_bytes = 0, stats_generation = 0, device_used_bytes = 0;
    uint64_t backend_owned_bytes = 0;
    uint64_t live_bytes = 0, cached_bytes = 0, workspace_bytes = 0, high_water_bytes = 0;
    uint32_t heap_index = 0;
    uint32_t claim_flags = 0;
    bool accelerated = false;
    std::optional<ggml_runtime::BackendProvider> provider;
};
using DomainObservations = std::map<MemoryDomain, DomainObservation>;

// A quote item or residual as planned: the ledger footprint plus what the quote said of it.
struct PlannedFootprint {
    ResourceFootprint footprint;
    uint64_t quoted_bytes = 0;
    uint8_t claim_class = 0;  // 0 and 1 exact, 2 provisional
    uint8_t lifetime = 0;
};

struct GroupQuoteSummary {
    std::string group_id;
    std::vector<std::pair<uint64_t, uint32_t>> requests;  // (request id, item flags)
    uint64_t quoted_aggregate_bytes = 0;
    uint32_t quote_flags = 0;
    uint32_t uncertainty_words[2] = {0, 0};
};

struct AdmissionPlan {
    std::vector<BackendQuoteGroup> groups;
    std::vector<PlannedFootprint> footprints;
    std::vector<DomainClaim> domain_claims;
    std::vector<GroupQuoteSummary> summaries;
    DomainObservations observations;
    std::map<MemoryDomain, uint64_t> carried_growth;
};

struct AdmittedNativeTransaction {
    AdmissionPlan plan;
    ExecutionMemoryReservation reservation;
};


// Admission errors built from their parts.
NativeMemoryAdmissionError abi_error(const BackendMemoryAbiError& error);
NativeMemoryAdmissionError memory_error(ExecutionMemoryError error);
NativeMemoryAdmissionError transaction_error(NativeMemoryTransactionError error);
NativeMemoryAdmissionError group_error(NativeMemoryAdmissionError::Kind kind, std::string group, int64_t a = 0, int64_t b = 0,
                                       int64_t c = 0, int64_t d = 0);
NativeMemoryAdmissionError overflow_error(std::string label);

std::expected<BackendQuoteGroup, NativeMemoryAdmissionError> describe_backend_memory(
    const std::string& group_id, std::string backend_identity, const BackendMemoryHandle& handle,
    std::vector<NativeMemoryRequest> requests, std::map<uint64_t, RequestSemantics> request_semantics,
    RequestSemantics default_semantics);
std::expected<BackendQuoteGroup, NativeMemoryAdmissionError> refresh_backend_memory(BackendQuoteGroup group);

std::expected<DomainObservations, NativeMemoryAdmissionError> observe_backend_group_stats(
    const std::string& group_id, ggml_runtime::BackendProvider provider, const std::vector<NativeMemoryStats>& stats,
    bool check_generation, uint64_t quote_generation);

std::expected<AdmissionPlan, NativeMemoryAdmissionError> admit_native_claims(std::vector<BackendQuoteGroup> groups);

// The placement a plan reserves under: on a scoped thread with a device lane, the lane device of its
// first group's provider (form 3 when it cannot be recorded); unplaced otherwise.
MemoryPlacement lane_placement_of_plan(const AdmissionPlan& plan);

std::expected<AdmittedNativeTransaction, NativeMemoryAdmissionError> admit_native_owner(
    AdmissionPlan plan, const std::shared_ptr<ExecutionMemoryLedger>& ledger, std::optional<uint64_t> cohort,
    const WaitClock& clock = WaitClock::system());
std::expected<std::vector<AdmittedNativeTransaction>, NativeMemoryAdmissionError> admit_partitioned_owners(
    std::vector<AdmissionPlan> plans, const std::shared_ptr<ExecutionMemoryLedger>& ledger,
    std::optional<uint64_t> cohort, const WaitClock& clock = WaitClock::system());

std::expected<AdmissionPlan, NativeMemoryAdmissionError> requote_admission_plan(AdmissionPlan plan);

std::expected<DomainObservations, NativeMemoryAdmissionError> observe_post_allocation(
    const std::vector<BackendQuoteGroup>& groups);

// Ownership class of every request of the plan: engine-owned (kinds 1, 2, 4) or backend-private (3).
std::expected<RequestOwnership, NativeMemoryTransactionError> plan_request_ownership(const AdmissionPlan& plan);

}  // namespace vestral::memory_admission
