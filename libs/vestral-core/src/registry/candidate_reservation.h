#pragma once
// The reserve steps of candidate activation. A verified pack's mapping is reserved as system
// memory under a label naming what will hold it: the Prepare and Load components of a builtin
// architecture's resident topology, or an auxiliary architecture's ownership kind once the
// candidate's lane is permitted. Without a pack, the larger of the owner's two declared byte
// counts is admitted as system memory under the owner's name for as long as the hold lives.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arch/architecture_descriptor.h"
#include "registry/auxiliary_inventory.h"
#include "registry/candidate_activation.h"

namespace vestral::registry {

ReserveStep reserve_declared_resident_bytes(std::string owner, uint64_t first, uint64_t second);

// The pack an attempt activates; `bytes` stays mapped while `owner` lives.
struct VerifiedPackActivation {
    std::shared_ptr<const void> owner;
    std::span<const uint8_t> bytes;
    bool auxiliary = false;
    std::string architecture;  // the builtin or auxiliary architecture id
    std::string content_identity;
};

ReserveStep reserve_verified_pack(std::shared_ptr<const execution::NativeExecutionServices> services,
                                  VerifiedPackActivation pack);

// Prepare (0) and Load (1) come first; later phases have higher codes.
struct ResidentTopologyComponent {
    std::string_view name;
    uint8_t phase = 0;
};

// The components of the placement variant the candidate resolves to, in declaration order, each
// in the phase of its depth below the components it depends on.
std::expected<std::vector<ResidentTopologyComponent>, std::string> resolve_resident_topology(
    const arch::BuiltinArchitectureDescriptor& descriptor, const ExecutionCandidate& candidate);

// "{architecture}:{Prepare/Load components joined by commas}".
std::expected<std::string, std::string> prepare_load_label(std::string_view architecture,
                                                           std::span<const ResidentTopologyComponent> topology);

// Byte 0 permits the host lane; byte 1 + provider holds the provider's placement mask.
bool auxiliary_lane_permitted(const ExecutionLanes& lanes, const ExecutionCandidate& candidate);

// The reservation label of each road, or the road's refusal.
std::expected<std::string, std::string> builtin_reservation_label(std::string_view architecture,
                                                                  const ExecutionCandidate& candidate);
std::expected<std::string, std::string> auxiliary_reservation_label(std::string_view architecture,
                                                                    const ExecutionCandidate& candidate);

}  // namespace vestral::registry
