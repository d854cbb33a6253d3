#pragma once
// Resource footprints of one stage turned into one claim per domain. A domain's footprint is its
// worst execution phase: resources never alive together do not add up.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory_admission/execution_memory_ledger.h"

namespace vestral::memory_admission {

enum class FootprintClass : uint8_t { Exact = 0, Provisional = 2, Unproven = 3 };

struct ResourceFootprint {
    std::optional<uint64_t> peak, retained;
    std::string resource_id;
    MemoryDomain domain = MemoryDomain::system_memory();
    FootprintClass footprint_class = FootprintClass::Exact;
    uint8_t live_phases = 0;  // bit n: alive in execution phase n (0..5)
};

struct DomainFootprint {
    std::vector<std::string> resource_ids;  // sorted, without repeats
    MemoryDomain domain = MemoryDomain::system_memory();
    uint64_t peak = 0, retained = 0;
    bool provisional = false;
};

std::expected<std::pair<uint64_t, uint64_t>, ExecutionMemoryError> validate_resource_footprint(
    const ResourceFootprint& footprint);
// One footprint per domain, in domain order.
std::expected<std::vector<DomainFootprint>, ExecutionMemoryError> phase_footprint_sums(
    const std::vector<ResourceFootprint>& footprints);
DomainClaim domain_claim_from_footprint(DomainFootprint footprint, uint64_t free_bytes, uint64_t total_bytes,
                                        ObservationConfidence confidence);

}  // namespace vestral::memory_admission
