/*
 * Turns backend memory quotes and statistics into ledger reservations. refresh_backend_memory
 * quotes a group and reads its statistics; admit_native_claims checks these, merges the
 * observations of all groups by physical domain and sums the planned footprints into one claim per
 * domain; admit_partitioned_owners reserves the claims of one or more plans in a single ledger
 * call. If a domain is held exclusively it waits, quotes every group again and retries, because
 * figures read before the wait may be stale. Observations must be merged over all groups before
 * any group is planned. Failures travel as NativeMemoryAdmissionError values built by the small
 * helpers here.
 */
#include "memory_admission/admission_transaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "common/checked_math.h"
#include "common/unicode_trim.h"
#include "ggml_runtime/job_cancel.h"
#include "memory_admission/execution_scope_reads.h"
#include "memory_admission/lane_identity.h"

namespace vestral::memory_admission {

namespace {

using AdmissionKind = NativeMemoryAdmissionError::Kind;
using ggml_runtime::BackendProvider;

constexpr uint32_t kExactSized = GGML_QUOTE_ITEM_EXACT_SIZED;
constexpr uint32_t kExactBounded = GGML_QUOTE_ITEM_EXACT_BOUNDED;
constexpr uint32_t kNotExact = GGML_QUOTE_ITEM_ESTIMATED | GGML_QUOTE_ITEM_DEFERRED;

bool blank(std::string_view id) { return trim_unicode_whitespace(id).empty(); }

// Weaker confidence wins: Unknown < Heuristic < WorkingSetBudget < DeviceSnapshot.
ObservationConfidence weaker(ObservationConfidence a, ObservationConfidence b) {
    // Compares the underlying numbers and keeps the larger, so it depends on the enum being
    // declared from strongest to weakest.
    return static_cast<uint8_t>(a) >= static_cast<uint8_t>(b) ? a : b;
}

template <class T>
std::optional<T> same_or_none(const std::optional<T>& a, const std::optional<T>& b) {
    // Once two records disagree the merged field is empty, and it stays empty through later
    // merges, since an empty side never matches.
    return a && b && *a == *b ? a : std::nullopt;
}

// Maps a backend's heap to the key under which the ledger accounts for it. Host kinds share the
// single system-memory domain and their heap index is dropped; a device heap is keyed by device
// identity plus heap index, so two backends that report the same device and heap meet in one
// domain.
std::expected<MemoryDomain, NativeMemoryAdmissionError> domain_of(const uint8_t uuid[16], uint32_t heap_index,
                                                                  uint32_t memory_kind) {
    if (memory_kind >= GGML_MEMORY_KIND_HOST_PAGEABLE && memory_kind <= GGML_MEMORY_KIND_FILE_BACKED) return MemoryDomain::system_memory();
    if (memory_kind != GGML_MEMORY_KIND_DEVICE_LOCAL) return std::unexpected(group_error(AdmissionKind::UnsupportedDomainKind, {}, memory_kind));
    // An all-zero identity is refused, since unrelated devices without one would otherwise share a
    // key and be accounted as one.
    if (std::all_of(uuid, uuid + 16, [](uint8_t b) { return b == 0; })) {
        return std::unexpected(group_error(AdmissionKind::DeviceHeapWithoutIdentity, {}, heap_index));
    }
    std::string key = "uuid:";
    // Two lowercase hex digits per byte keep the key at a fixed length: bytes 0x0a and 0xff add
    // 0aff.
    for (int i = 0; i < 16; ++i) key += fmt::format("{:02x}", uuid[i]);
    auto normalized = normalize_physical_device_key(std::move(key));
    if (!normalized) return std::unexpected(memory_error(normalized.error()));
    return MemoryDomain::dedicated_device(std::move(*normalized), heap_index);
}

// Joins two records of one backend for the same domain. Usage figures take the larger value
// instead of the sum, and limits take the smaller: live bytes of 3 and 2 give 3, available bytes
// of 10 and 8 give 8. Fields not touched here, such as total_bytes and heap_index, keep the first
// record's value.
void merge_same_group(DomainObservation& s, const DomainObservation& n) {
    s.available_bytes = std::min(s.available_bytes, n.available_bytes);
    s.budget_or_total_bytes = std::min(s.budget_or_total_bytes, n.budget_or_total_bytes);
    s.confidence = weaker(s.confidence, n.confidence);
    s.device_used_bytes = std::max(s.device_used_bytes, n.device_used_bytes);
    s.backend_owned_bytes = std::max(s.backend_owned_bytes, n.backend_owned_bytes);
    s.live_bytes = std::max(s.live_bytes, n.live_bytes);
    s.cached_bytes = std::max(s.cached_bytes, n.cached_bytes);
    s.workspace_bytes = std::max(s.workspace_bytes, n.workspace_bytes);
    s.high_water_bytes = std::max(s.high_water_bytes, n.high_water_bytes);
    s.provider = same_or_none(s.provider, n.provider);
    s.accelerated = s.accelerated || n.accelerated;
    s.claim_flags |= n.claim_flags;
    s.quote_generation = same_or_none(s.quote_generation, n.quote_generation);
}

// Bytes two backends own on one domain add up; device-wide figures are not double counted.
std::expected<void, NativeMemoryAdmissionError> merge_cross_group(DomainObservations& into, const DomainObservations& from) {
    for (const auto& [domain, n] : from) {
        // The first group to report a domain has its observation copied in whole; the code below
        // runs only for a domain that is already present.
        auto [it, fresh] = into.try_emplace(domain, n);
        if (fresh) continue;
        DomainObservation& s = it->second;
        // The sums are computed and checked before the entry is changed, so an overflow never
        // leaves one domain half merged. Domains handled earlier in the loop keep their merged
        // values, and so a caller must drop the whole map on error.
        auto owned = checked_add(s.backend_owned_bytes, n.backend_owned_bytes);
        auto live = checked_add(s.live_bytes, n.live_bytes);
        if (!owned || !live) return std::unexpected(overflow_error("backend-owned live-byte merge"));
        auto cached = checked_add(s.cached_bytes, n.cached_bytes);
        if (!cached) return std::unexpected(overflow_error("backend-owned cached-byte merge"));
        auto workspace = checked_add(s.workspace_bytes, n.workspace_bytes);
        if (!workspace) return std::unexpected(overflow_error("backend-owned workspace-byte merge"));
        auto high = checked_add(s.high_water_bytes, n.high_water_bytes);
        if (!high) return std::unexpected(overflow_error("backend-owned high-water merge"));
        // These figures describe the device rather than one backend. Two backends owning 2 and 3
        // bytes on a device they see as 10 and 8 bytes free end with 5 owned and 8 available.
        s.available_bytes = std::min(s.available_bytes, n.available_bytes);
        s.budget_or_total_bytes = std::min(s.budget_or_total_bytes, n.budget_or_total_bytes);
        s.confidence = weaker(s.confidence, n.confidence);
        s.device_used_bytes = std::max(s.device_used_bytes, n.device_used_bytes);
        s.backend_owned_bytes = *owned;
        s.live_bytes = *live;
        s.cached_bytes = *cached;
        s.workspace_bytes = *workspace;
        s.high_water_bytes = *high;
        s.provider = same_or_none(s.provider, n.provider);
        s.accelerated = s.accelerated || n.accelerated;
        s.claim_flags |= n.claim_flags;
        s.quote_generation = same_or_none(s.quote_generation, n.quote_generation);
    }
    return {};
}

// Builds one planned footprint. claim_class is 0 for an exact size, 1 for an exact bound and 2 for
// a provisional estimate; the ledger's footprint class keeps only the split between 2 and the
// rest, so the finer value is stored beside it.
PlannedFootprint planned(uint64_t peak, uint64_t retained, std::string resource_id, MemoryDomain domain,
                         uint64_t quoted, uint8_t claim_class, const RequestSemantics& semantics) {
    PlannedFootprint f;
    f.footprint.peak = peak;
    f.footprint.retained = retained;
    f.footprint.resource_id = std::move(resource_id);
    f.footprint.domain = std::move(domain);
    f.footprint.footprint_class = claim_class == 2 ? FootprintClass::Provisional : FootprintClass::Exact;
    f.footprint.live_phases = semantics.live_phases;
    f.quoted_bytes = quoted;
    f.claim_class = claim_class;
    f.lifetime = semantics.lifetime;
    return f;
}

// Plans one group's quote items (phase 2 of the planning).
std::expected<void, NativeMemoryAdmissionError> plan_group(const BackendQuoteGroup& g,
                                                           const std::set<MemoryDomain>& observed,
                                                           DomainObservations& combined, AdmissionPlan& plan) {
    // The two flags are not opposites. A quote with bit 0x1 set, bit 0x2 clear and no uncertainty
    // is neither: its items are planned as class 2, but the zero-byte entries at the end are not
    // added.
    const NativeQuoteToken& t = g.quote_token;
    const bool exact = (t.quote_flags & 0x3u) == 0 && t.uncertainty0 == 0 && t.uncertainty1 == 0;
    const bool provisional = (t.quote_flags & 0x2u) != 0 || t.uncertainty0 != 0 || t.uncertainty1 != 0;
    std::set<MemoryDomain> provisional_domains, claimed;
    GroupQuoteSummary summary{g.group_id, {}, t.quoted_aggregate_bytes, t.quote_flags, {t.uncertainty0, t.uncertainty1}};
    uint64_t peak_sum = 0;
    for (const NativeQuoteItem& item : g.quote_items) {
        // Checked before the other fields are used, so an item from a backend with a shorter
        // layout is refused rather than misread.
        if (item.struct_size < 96) return std::unexpected(group_error(AdmissionKind::IncompatibleClaimLayout, g.group_id));
        auto domain = domain_of(item.device_uuid, item.heap_index, item.memory_kind);
        if (!domain) return std::unexpected(domain.error());
        // The lookup covers the merged observations of all groups, not just this group's, which is
        // why admit_native_claims finishes its first pass before planning.
        auto obs = combined.find(*domain);
        if (obs == combined.end()) {
            auto e = group_error(AdmissionKind::NoFreshStatsForDomain, g.group_id);
            e.domain = *domain;
            return std::unexpected(std::move(e));
        }
        obs->second.claim_flags |= item.confidence_flags;
        const RequestSemantics* semantics = &g.default_semantics;
        // Request id 0 marks an item tied to no single request, which takes the group's default
        // semantics. Any other id must have an entry, as phases and lifetime cannot be made up for
        // it.
        if (item.request_id != 0) {
            auto s = g.request_semantics.find(item.request_id);
            if (s == g.request_semantics.end()) {
                return std::unexpected(group_error(AdmissionKind::MissingRequestSemantics, g.group_id, item.request_id));
            }
            semantics = &s->second;
        }
        uint8_t claim_class = 2;
        // An item counts as exact only if both the whole quote and its own flags say so. It must
        // then be either sized or bounded; both flags or neither is a contradiction and is
        // refused. Every other item stays in class 2 and marks its domain as provisional.
        if (exact && (item.confidence_flags & kNotExact) == 0) {
            const bool sized = (item.confidence_flags & kExactSized) != 0, bounded = (item.confidence_flags & kExactBounded) != 0;
            if (sized == bounded) {
                return std::unexpected(group_error(AdmissionKind::InvalidConfidenceFlags, {}, item.confidence_flags));
            }
            claim_class = sized ? 0 : 1;
        } else {
            provisional_domains.insert(*domain);
        }
        auto sum = checked_add(peak_sum, item.peak_bytes);
        if (!sum) return std::unexpected(overflow_error("native claim peak sum"));
        peak_sum = *sum;
        // Kept from going below zero, since the counts are unsigned: 100 resident with 30
        // reclaimable retains 70, and 30 with 100 retains 0.
        const uint64_t retained = item.resident_bytes > item.reclaimable_bytes ? item.resident_bytes - item.reclaimable_bytes : 0;
        plan.footprints.push_back(planned(item.peak_bytes, retained, semantics->resource_id, *domain, item.quoted_bytes,
                                          claim_class, *semantics));
        claimed.insert(*domain);
        summary.requests.emplace_back(item.request_id, item.confidence_flags);
    }
    // The aggregate may be larger than the items explain. Peaks of 60 and 20 against an aggregate
    // of 100 leave 20 bytes, which must be charged to one domain: the sole provisional one, else
    // the sole claimed one, else the sole observed one. With no single candidate the quote is
    // refused, as the bytes could belong to any of them. Peaks that add up to the aggregate or
    // more leave nothing to place.
    if (peak_sum < t.quoted_aggregate_bytes) {
        const uint64_t residual = t.quoted_aggregate_bytes - peak_sum;
        const std::set<MemoryDomain>& candidates =
            provisional_domains.size() == 1 ? provisional_domains : claimed.size() == 1 ? claimed : observed;
        if (candidates.size() != 1) {
            return std::unexpected(
                group_error(AdmissionKind::ProvisionalEstimateSpansDomains, g.group_id, candidates.size()));
        }
        plan.footprints.push_back(planned(residual, 0,
                                          fmt::format("{}/native-provisional-estimate/{}", g.default_semantics.resource_id, g.group_id),
                                          *candidates.begin(), residual, 2, g.default_semantics));
    }
    // An uncertain quote may touch domains that its items do not name. Each observed domain
    // without an item gets a provisional footprint of zero bytes, so the plan still lists it.
    if (provisional) {
        for (const MemoryDomain& d : observed) {
            if (claimed.contains(d)) continue;
            plan.footprints.push_back(planned(0, 0, fmt::format("{}/native-residual/{}", g.default_semantics.resource_id, g.group_id),
                                              d, 0, 2, g.default_semantics));
        }
    }
    plan.summaries.push_back(std::move(summary));
    return {};
}

std::expected<void, NativeMemoryAdmissionError> ownership_and_headroom(const AdmissionPlan& plan,
                                                                       const ExecutionMemoryLedger& ledger) {
    // Checked per plan: the requests inside one plan must share an ownership, but separate plans
    // admitted together may differ.
    if (auto o = plan_request_ownership(plan); !o) return std::unexpected(transaction_error(o.error()));
    // Costs a driver keeps to itself cannot be priced, so the ledger's reserve margin has to
    // absorb them. With a margin of zero, one group flagged this way refuses the plan.
    if (ledger.reserve_margin_bytes() == 0) {
        for (const auto& s : plan.summaries) {
            if (s.quote_flags & GGML_QUOTE_FLAG_OPAQUE_DRIVER) {
                return std::unexpected(group_error(AdmissionKind::OpaqueDriverHeadroomRequired, s.group_id));
            }
        }
    }
    return {};
}

// Waits out another candidate's hold at the provisional domain gate: true to retry, false when the
// deadline has passed; cancellation before or after the sleep ends the wait.
std::expected<bool, NativeMemoryAdmissionError> wait_at_provisional_domain_gate(ExclusiveHoldWait& wait,
                                                                                const ExecutionMemoryError& refusal) {
    // Reads the cancel state of the calling thread's job, so the wait must run on the thread that
    // owns the job.
    const auto canceled = [] { return ggml_runtime::cancel_requested(ggml_runtime::job_cancel_thread_local()); };
    if (canceled()) return std::unexpected(group_error(AdmissionKind::CanceledAtDomainGate, {}));
    // On a passed deadline the second cancel check is skipped, and the caller then reports the
    // ledger's refusal.
    if (!wait.retry_after(refusal)) return false;
    if (canceled()) return std::unexpected(group_error(AdmissionKind::CanceledAtDomainGate, {}));
    return true;
}

std::vector<DomainClaim> claims_with_cohort(const AdmissionPlan& plan, std::optional<uint64_t> cohort) {
    // Works on a copy because the plan is still needed after the reservation, either to be handed
    // out or to be quoted again.
    std::vector<DomainClaim> claims = plan.domain_claims;
    for (auto& c : claims) c.cohort = cohort;
    return claims;
}

}  // namespace

NativeMemoryAdmissionError abi_error(const BackendMemoryAbiError& error) {
    NativeMemoryAdmissionError e{.kind = AdmissionKind::BackendMemoryAbi, .text = error.to_string()};
    // The status is kept only for a failed operation. note_admission_failure compares it with the
    // device-lost and poisoned codes, so dropping it here would hide a device fault.
    if (error.kind == BackendMemoryAbiErrorKind::OperationFailed) e.abi_operation_status = error.status;
    return e;
}

NativeMemoryAdmissionError memory_error(ExecutionMemoryError error) {
    return {.kind = AdmissionKind::ExecutionMemory, .execution = std::move(error)};
}

NativeMemoryAdmissionError transaction_error(NativeMemoryTransactionError error) {
    return {.kind = AdmissionKind::Transaction, .transaction = error};
}

// Common builder for the kinds that need just a text and up to four numbers. The numbers are read
// back by position in to_string; unsigned values are passed through int64_t and turned back there
// without loss.
NativeMemoryAdmissionError group_error(AdmissionKind kind, std::string group, int64_t a, int64_t b, int64_t c, int64_t d) {
    return {.kind = kind, .text = std::move(group), .values = {a, b, c, d}};
}

NativeMemoryAdmissionError overflow_error(std::string label) { return group_error(AdmissionKind::ArithmeticOverflow, std::move(label)); }

// Puts the group together and leaves quoting to refresh_backend_memory, so the first quote and
// every later one take the same path.
std::expected<BackendQuoteGroup, NativeMemoryAdmissionError> describe_backend_memory(
    const std::string& group_id, std::string backend_identity, const BackendMemoryHandle& handle,
    std::vector<NativeMemoryRequest> requests, std::map<uint64_t, RequestSemantics> request_semantics,
    RequestSemantics default_semantics) {
    BackendQuoteGroup group;
    group.group_id = group_id;
    group.backend_identity = std::move(backend_identity);
    group.handle = handle;
    group.requests = std::move(requests);
    group.request_semantics = std::move(request_semantics);
    group.default_semantics = std::move(default_semantics);
    return refresh_backend_memory(std::move(group));
}

namespace {

// Rounds of quoting again when another thread moved the backend's memory on between a quote and
// the statistics read after it; the admission refuses a pair that still disagrees.
constexpr int kQuoteStatsRounds = 3;

// True for an empty list too, which ends the quoting loop at once; admit_native_claims then
// refuses the group for having no fresh statistics.
bool stats_match_quote(const std::vector<NativeMemoryStats>& stats, uint64_t quote_generation) {
    return std::all_of(stats.begin(), stats.end(), [&](const NativeMemoryStats& s) { return s.stats_generation == quote_generation; });
}

}  // namespace

// Takes the group by value and returns it with a new quote and statistics, while requests and
// semantics are carried over unchanged. The results are stored only after the last round, and a
// failed call returns the error in place of the group.
std::expected<BackendQuoteGroup, NativeMemoryAdmissionError> refresh_backend_memory(BackendQuoteGroup group) {
    if (blank(group.group_id)) return std::unexpected(group_error(AdmissionKind::EmptyGroupId, {}));
    group.provider = backend_provider_of_device(group.handle.device);
    auto quote = quote_backend_memory(group.handle.api, group.handle.backend, group.requests);
    if (!quote) return std::unexpected(abi_error(quote.error()));
    auto stats = query_backend_memory_stats(group.handle, ReceiptLifecycle::AdmissionQuote);
    if (!stats) return std::unexpected(abi_error(stats.error()));
    // The first quote above counts as a round, so a limit of 3 allows two more. Quote and
    // statistics are both taken again, since a pair is of use only if their generations agree. A
    // mismatch left after the last round is not an error here; it becomes StaleQuote in
    // observe_backend_group_stats.
    for (int round = 1; round < kQuoteStatsRounds && !stats_match_quote(*stats, quote->second.quote_generation); ++round) {
        quote = quote_backend_memory(group.handle.api, group.handle.backend, group.requests);
        if (!quote) return std::unexpected(abi_error(quote.error()));
        stats = query_backend_memory_stats(group.handle, ReceiptLifecycle::AdmissionQuote);
        if (!stats) return std::unexpected(abi_error(stats.error()));
    }
    group.quote_items = std::move(quote->first);
    group.quote_token = quote->second;
    group.statistics = std::move(*stats);
    return group;
}

// Checks one group's statistics and turns them into observations keyed by domain. With
// check_generation set, every record must belong to the given quote; without it the generation is
// ignored and left out of the observation. The first record that fails rejects the whole group.
std::expected<DomainObservations, NativeMemoryAdmissionError> observe_backend_group_stats(
    const std::string& group_id, BackendProvider provider, const std::vector<NativeMemoryStats>& stats,
    bool check_generation, uint64_t quote_generation) {
    DomainObservations out;
    for (const NativeMemoryStats& s : stats) {
        if (s.struct_size < 152) return std::unexpected(group_error(AdmissionKind::IncompatibleStatsLayout, group_id));
        if (check_generation && s.stats_generation != quote_generation) {
            return std::unexpected(group_error(AdmissionKind::StaleQuote, group_id, static_cast<int64_t>(quote_generation), static_cast<int64_t>(s.stats_generation)));
        }
        if (s.device_health == GGML_DEVICE_HEALTH_QUARANTINED || s.device_health == GGML_DEVICE_HEALTH_LOST) {
            return std::unexpected(group_error(AdmissionKind::UnhealthyBackend, group_id, s.device_health, s.last_status, s.last_native_error,
                                               static_cast<int64_t>(s.quarantine_generation)));
        }
        // Quarantined and lost were turned away above, so any remaining value past degraded is one
        // this code does not know. A degraded device is still admitted.
        if (s.device_health > GGML_DEVICE_HEALTH_DEGRADED) return std::unexpected(group_error(AdmissionKind::UnknownHealth, group_id, s.device_health));
        if (s.flags & GGML_MEMORY_STATS_NO_LIVE_BUDGET) {
            return std::unexpected(group_error(AdmissionKind::NoLiveBudget, group_id, s.heap_index));
        }
        auto domain = domain_of(s.device_uuid, s.heap_index, s.memory_kind);
        if (!domain) return std::unexpected(domain.error());
        // A zero budget means that none was reported, and the heap's total stands in. Budget 8,
        // total 16 and free 6 give a limit of 8 with 6 available; with budget 0 the limit is 16.
        // Both zero leaves no limit to admit against, so the record is refused.
        const uint64_t budget_or_total = s.budget_bytes != 0 ? s.budget_bytes : s.total_bytes;
        if (budget_or_total == 0) return std::unexpected(group_error(AdmissionKind::InvalidHeapStats, group_id, s.heap_index));
        auto live_cached = checked_add(s.backend_owned_live_bytes, s.backend_owned_cached_bytes);
        if (!live_cached) return std::unexpected(overflow_error("backend-owned live plus cached bytes"));
        DomainObservation o;
        if (s.budget_bytes != 0) o.budget = s.budget_bytes;
        if (check_generation) o.quote_generation = quote_generation;
        o.memory_kind = s.memory_kind;
        o.available_bytes = std::min(budget_or_total, s.device_free_bytes);
        o.budget_or_total_bytes = budget_or_total;
        o.confidence = s.memory_kind == GGML_MEMORY_KIND_UNIFIED ? ObservationConfidence::WorkingSetBudget : ObservationConfidence::DeviceSnapshot;
        o.total_bytes = s.total_bytes;
        o.stats_generation = s.stats_generation;
        o.device_used_bytes = s.device_used_bytes;
        // Workspace bytes are compared with live plus cached bytes rather than added, which avoids
        // counting an overlap twice: 3 live, 2 cached and 4 workspace give 5 owned, while 7
        // workspace give 7.
        o.backend_owned_bytes = std::max(s.backend_owned_workspace_bytes, *live_cached);
        o.live_bytes = s.backend_owned_live_bytes;
        o.cached_bytes = s.backend_owned_cached_bytes;
        o.workspace_bytes = s.backend_owned_workspace_bytes;
        o.high_water_bytes = s.backend_owned_observed_high_water_bytes;
        o.heap_index = s.heap_index;
        o.accelerated = provider != BackendProvider::Cpu;
        o.provider = provider;
        // One backend can report several records for a domain, for instance several host kinds
        // that all map to system memory; these are joined, not summed.
        auto [it, fresh] = out.try_emplace(*domain, o);
        if (!fresh) merge_same_group(it->second, o);
    }
    return out;
}

// Plans in two passes. The first checks each group and merges its observations; the second plans
// the quote items against the merged result, so every group sees the tightest limits of a shared
// domain. Any error discards the whole plan.
std::expected<AdmissionPlan, NativeMemoryAdmissionError> admit_native_claims(std::vector<BackendQuoteGroup> groups) {
    AdmissionPlan plan;
    std::unordered_set<std::string> ids;
    // Each group's own domains are kept apart from the merged map, because residual bytes and
    // zero-byte entries may go only to domains that the group itself reported.
    std::vector<std::set<MemoryDomain>> observed(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i];
        if (blank(g.group_id)) return std::unexpected(group_error(AdmissionKind::EmptyGroupId, {}));
        // Group ids appear in error texts and in the resource ids of residual footprints, so a
        // repeated id would make two groups indistinguishable.
        if (!ids.insert(g.group_id).second) return std::unexpected(group_error(AdmissionKind::DuplicateGroupId, g.group_id));
        if (g.statistics.empty()) return std::unexpected(group_error(AdmissionKind::NoFreshStats, g.group_id));
        auto obs = observe_backend_group_stats(g.group_id, g.provider, g.statistics, true, g.quote_token.quote_generation);
        if (!obs) return std::unexpected(obs.error());
        for (const auto& [domain, _] : *obs) observed[i].insert(domain);
        if (auto m = merge_cross_group(plan.observations, *obs); !m) return std::unexpected(m.error());
    }
    for (size_t i = 0; i < groups.size(); ++i) {
        if (auto p = plan_group(groups[i], observed[i], plan.observations, plan); !p) return std::unexpected(p.error());
    }
    std::vector<ResourceFootprint> footprints;
    footprints.reserve(plan.footprints.size());
    for (const auto& f : plan.footprints) footprints.push_back(f.footprint);
    // Works on the footprints of all groups together, so groups that share a domain are weighed as
    // one demand on it.
    auto sums = phase_footprint_sums(footprints);
    if (!sums) return std::unexpected(memory_error(sums.error()));
    for (auto& d : *sums) {
        auto obs = plan.observations.find(d.domain);
        if (obs == plan.observations.end()) {
            auto e = group_error(AdmissionKind::NoFreshStatsForDomain, "merged-candidate");
            e.domain = d.domain;
            return std::unexpected(std::move(e));
        }
        plan.domain_claims.push_back(domain_claim_from_footprint(std::move(d), obs->second.available_bytes,
                                                                 obs->second.budget_or_total_bytes, obs->second.confidence));
    }
    // Moved last, because the planning above still reads the groups. The plan has to own them so
    // that it can be quoted again after a wait.
    plan.groups = std::move(groups);
    return plan;
}

// Finds the one ownership shared by the requests of all groups in a plan. GRAPH_PRIVATE requests
// belong to the backend and the other supported kinds to the engine; the first request that
// differs from the one before it fails the plan, and so does a plan without requests.
std::expected<RequestOwnership, NativeMemoryTransactionError> plan_request_ownership(const AdmissionPlan& plan) {
    using T = NativeMemoryTransactionError::Kind;
    std::optional<RequestOwnership> previous;
    for (const auto& g : plan.groups) {
        for (const auto& r : g.requests) {
            if (r.request_kind < GGML_MEMORY_REQUEST_BUFFER || r.request_kind > GGML_MEMORY_REQUEST_GRAPH_CHUNK) return std::unexpected(NativeMemoryTransactionError{T::UnsupportedRequestKind, r.request_kind});
            const RequestOwnership o = r.request_kind == GGML_MEMORY_REQUEST_GRAPH_PRIVATE ? RequestOwnership::BackendPrivate
                                                                                           : RequestOwnership::EngineOwned;
            if (previous && *previous != o) return std::unexpected(NativeMemoryTransactionError{T::MixedOwnership});
            previous = o;
        }
    }
    if (!previous) return std::unexpected(NativeMemoryTransactionError{T::NoRequests});
    return *previous;
}

// Describes the device lane for the reservation. Only the first group's provider is consulted, so
// a plan that spans several providers is recorded under the first. Inside a scope whose lane has
// no device record, the placement says unrecorded, which differs from the empty placement of an
// unscoped call.
MemoryPlacement lane_placement_of_plan(const AdmissionPlan& plan) {
    // Unscoped reservations carry no placement.
    if (!execution::current_services_slot().set() || !execution::current_device_lane_scope() || plan.groups.empty()) return {};
    const auto lane = execution::lane_device_identity(plan.groups.front().provider, true);
    const auto* device = std::get_if<execution::DeviceLaneRecord>(&lane);
    if (!device) return {.form = MemoryPlacement::kUnrecorded};
    // Packs eight identity bytes with the first as the highest, so the two words keep the byte
    // order of the identity: six zero bytes followed by 0x01 and 0x02 give 0x0102.
    const auto word = [&](size_t from) {
        uint64_t w = 0;
        for (size_t i = from; i < from + 8; ++i) w = (w << 8) | device->device[i];
        return w;
    };
    return {.form = device->placement, .code_a = device->backend, .code_b = device->provider, .device_hi = word(0), .device_lo = word(8)};
}

std::expected<AdmittedNativeTransaction, NativeMemoryAdmissionError> admit_native_owner(
    AdmissionPlan plan, const std::shared_ptr<ExecutionMemoryLedger>& ledger, std::optional<uint64_t> cohort,
    const WaitClock& clock) {
    // A single owner takes the partitioned path with one plan, so waiting and quoting again exist
    // in one place. Taking the front of the result is valid because that path refuses a
    // reservation count other than the number of plans.
    auto many = std::vector<AdmissionPlan>{};
    many.push_back(std::move(plan));
    auto admitted = admit_partitioned_owners(std::move(many), ledger, cohort, clock);
    if (!admitted) return std::unexpected(admitted.error());
    return std::move(admitted->front());
}

std::expected<std::vector<AdmittedNativeTransaction>, NativeMemoryAdmissionError> admit_partitioned_owners(
    std::vector<AdmissionPlan> plans, const std::shared_ptr<ExecutionMemoryLedger>& ledger,
    std::optional<uint64_t> cohort, const WaitClock& clock) {
    ExclusiveHoldWait wait(clock);
    // Read once before the loop, so every retry reserves under the same execution slot.
    const execution::ExecutionSlot services = execution::current_services_slot();
    for (;;) {
        // Rebuilt on each round, since the plans change after a wait. Requests and placements
        // follow the order of plans, and the ledger's results are paired with the plans by index.
        std::vector<ReservationRequest> requests;
        for (const auto& plan : plans) {
            if (auto ok = ownership_and_headroom(plan, *ledger); !ok) return std::unexpected(ok.error());
            requests.push_back(claims_with_cohort(plan, cohort));
        }
        std::vector<MemoryPlacement> placements;
        for (const auto& plan : plans) placements.push_back(lane_placement_of_plan(plan));
        auto reserved = ledger->reserve_core(requests, services.set(), services.number, placements);
        if (reserved) {
            // Checked before any plan is moved out, as the pairing below would otherwise go out of
            // step.
            if (reserved->size() != plans.size()) {
                return std::unexpected(group_error(AdmissionKind::PartitionedReservationMismatch, {}, static_cast<int64_t>(plans.size()),
                                                       static_cast<int64_t>(reserved->size())));
            }
            std::vector<AdmittedNativeTransaction> out;
            for (size_t i = 0; i < plans.size(); ++i) out.push_back({std::move(plans[i]), std::move((*reserved)[i])});
            return out;
        }
        // Only an exclusive hold is worth waiting for, since it can end by itself. Any other
        // refusal, such as a quarantined domain, goes straight back to the caller.
        if (reserved.error().kind != ExecutionMemoryErrorKind::DomainHeldExclusively) {
            return std::unexpected(memory_error(reserved.error()));
        }
        auto retry = wait_at_provisional_domain_gate(wait, reserved.error());
        if (!retry) return std::unexpected(retry.error());
        if (!*retry) return std::unexpected(memory_error(reserved.error()));
        // Other owners may have allocated or freed memory during the wait, so all plans are quoted
        // again, not just the one that was refused. The next round then repeats the ownership and
        // headroom checks on the new plans.
        for (auto& plan : plans) {
            auto fresh = requote_admission_plan(std::move(plan));
            if (!fresh) return std::unexpected(fresh.error());
            plan = std::move(*fresh);
        }
    }
}

// Keeps nothing of the old plan but its groups: footprints, observations and claims are all
// derived anew. The plan is consumed even on failure, so the caller cannot go back to the old
// figures.
std::expected<AdmissionPlan, NativeMemoryAdmissionError> requote_admission_plan(AdmissionPlan plan) {
    std::vector<BackendQuoteGroup> groups;
    for (auto& g : plan.groups) {
        auto fresh = refresh_backend_memory(std::move(g));
        if (!fresh) return std::unexpected(fresh.error());
        groups.push_back(std::move(*fresh));
    }
    return admit_native_claims(std::move(groups));
}

// Reads the statistics again once memory has been allocated, with the same health, budget and
// layout checks and the same merging across groups as before admission.
std::expected<DomainObservations, NativeMemoryAdmissionError> observe_post_allocation(
    const std::vector<BackendQuoteGroup>& groups) {
    DomainObservations combined;
    for (const auto& g : groups) {
        auto stats = query_backend_memory_stats(g.handle, ReceiptLifecycle::PostAllocationReconciliation);
        if (!stats) return std::unexpected(abi_error(stats.error()));
        // The generation check is off because the allocation itself may move the backend past the
        // quoted generation; the resulting observations therefore carry no quote generation.
        auto obs = observe_backend_group_stats(g.group_id, g.provider, *stats, false, 0);
        if (!obs) return std::unexpected(obs.error());
        if (auto m = merge_cross_group(combined, *obs); !m) return std::unexpected(m.error());
    }
    return combined;
}

}  // namespace vestral::memory_admission
