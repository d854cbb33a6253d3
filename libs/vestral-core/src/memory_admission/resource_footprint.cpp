/*
 * Checks each resource's peak and retained bytes, adds them up phase by phase within a memory
 * domain, and flattens a domain's result into one claim. phase_footprint_sums validates every
 * entry before any adding, so the sums see only present figures with peak at least retained.
 * domain_claim_from_footprint then takes one finished footprint plus the free and total bytes
 * known to its caller. The functions share no state, and the first bad entry or overflowing sum
 * ends the computation with an error.
 */
#include "memory_admission/resource_footprint.h"

#include <algorithm>
#include <map>

#include "common/checked_math.h"
#include "common/unicode_trim.h"

namespace vestral::memory_admission {

namespace {
constexpr int kPhases = 6;
}

std::expected<std::pair<uint64_t, uint64_t>, ExecutionMemoryError> validate_resource_footprint(
    const ResourceFootprint& f) {
    using K = ExecutionMemoryErrorKind;
    if (trim_unicode_whitespace(f.resource_id).empty()) return std::unexpected(ExecutionMemoryError::simple(K::EmptyResourceId));
    if (f.live_phases == 0) return std::unexpected(ExecutionMemoryError::with_resource(K::NoLiveExecutionPhase, f.resource_id));
    if (f.footprint_class == FootprintClass::Unproven) {
        return std::unexpected(ExecutionMemoryError::with_resource(K::CapacityUnproven, f.resource_id));
    }
    // Equal values pass: 10 and 10 is accepted, 8 and 10 is not. A missing figure falls through to
    // the same error, which carries both optionals so a reader can tell absent from inverted.
    if (f.peak && f.retained && *f.peak >= *f.retained) return std::pair{*f.peak, *f.retained};
    ExecutionMemoryError e = ExecutionMemoryError::with_resource(K::InvalidIncrementalCommitment, f.resource_id);
    e.optional_peak = f.peak;
    e.optional_retained = f.retained;
    return std::unexpected(std::move(e));
}

std::expected<std::vector<DomainFootprint>, ExecutionMemoryError> phase_footprint_sums(
    const std::vector<ResourceFootprint>& footprints) {
    struct Valid {
        const ResourceFootprint* footprint;
        uint64_t peak, retained;
    };
    // Valid points into the caller's vector, which outlives this call. The ordered map yields the
    // domain order of the result.
    std::map<MemoryDomain, std::vector<Valid>> by_domain;
    for (const auto& f : footprints) {
        auto v = validate_resource_footprint(f);
        if (!v) return std::unexpected(v.error());
        by_domain[f.domain].push_back({&f, v->first, v->second});
    }
    std::vector<DomainFootprint> out;
    out.reserve(by_domain.size());
    for (auto& [domain, list] : by_domain) {
        DomainFootprint d;
        d.domain = domain;
        for (const auto& v : list) {
            d.resource_ids.push_back(v.footprint->resource_id);
            d.provisional = d.provisional || v.footprint->footprint_class == FootprintClass::Provisional;
        }
        // unique drops only adjacent repeats, hence the sort. Only the names collapse: entries
        // sharing an id still each add their bytes below.
        std::sort(d.resource_ids.begin(), d.resource_ids.end());
        d.resource_ids.erase(std::unique(d.resource_ids.begin(), d.resource_ids.end()), d.resource_ids.end());
        // With A (peak 6, retained 2) alive in phase 0 and B (4, 3) in phase 1, the domain gets
        // peak 6 and retained 3, not 10 and 5. The two maxima may come from different phases.
        for (int phase = 0; phase < kPhases; ++phase) {
            uint64_t peak = 0, retained = 0;
            for (const auto& v : list) {
                if ((v.footprint->live_phases & (1u << phase)) == 0) continue;
                auto p = checked_add(peak, v.peak);
                if (!p) return std::unexpected(ExecutionMemoryError::overflow("phase footprint peak sum"));
                auto r = checked_add(retained, v.retained);
                if (!r) return std::unexpected(ExecutionMemoryError::overflow("phase footprint retained sum"));
                peak = *p;
                retained = *r;
            }
            d.peak = std::max(d.peak, peak);
            d.retained = std::max(d.retained, retained);
        }
        out.push_back(std::move(d));
    }
    return out;
}

DomainClaim domain_claim_from_footprint(DomainFootprint footprint, uint64_t free_bytes, uint64_t total_bytes,
                                        ObservationConfidence confidence) {
    std::string id;
    // Ids "a" and "b" become "a+b"; since the list is sorted, input order does not change the
    // joined id.
    for (size_t i = 0; i < footprint.resource_ids.size(); ++i) {
        if (i) id += '+';
        id += footprint.resource_ids[i];
    }
    DomainClaim claim;
    claim.resource_id = std::move(id);
    claim.domain = std::move(footprint.domain);
    claim.free_bytes = free_bytes;
    claim.total_bytes = total_bytes;
    claim.confidence = confidence;
    claim.peak = footprint.peak;
    claim.retained = footprint.retained;
    claim.provisional = footprint.provisional;
    return claim;
}

}  // namespace vestral::memory_admission
