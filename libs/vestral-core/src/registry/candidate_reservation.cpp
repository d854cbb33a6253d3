#include "registry/candidate_reservation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "arch/builtin_inventory.h"
#include "host_memory/host_state_admission.h"
#include "registry/host_import_reservation.h"

namespace vestral::registry {

namespace {

constexpr std::string_view kSplitLlm = "firered-llm-conformer-adapter-qwen2";

enum class PlacementVariant : uint8_t { Unified, Split };

// Only the FireRed LLM keeps one resident runtime per variant; its unified runtime needs a whole
// discrete or integrated GPU.
PlacementVariant resolve_placement_variant(std::string_view architecture, const ExecutionCandidate& candidate) {
    if (architecture == kSplitLlm) {
        const bool gpu = candidate.backend_kind == BackendDeviceKind::Gpu || candidate.backend_kind == BackendDeviceKind::IntegratedGpu;
        const bool unified = gpu && candidate.placement == CandidatePlacement::FullDevice &&
                             candidate.provider != ggml_runtime::BackendProvider::Cpu;
        return unified ? PlacementVariant::Unified : PlacementVariant::Split;
    }
    return candidate.placement == CandidatePlacement::Hybrid ? PlacementVariant::Split : PlacementVariant::Unified;
}

// A component named for one variant belongs to it alone; the others serve both.
bool serves_variant(std::string_view component, PlacementVariant variant) {
    if (component.starts_with("unified-")) return variant == PlacementVariant::Unified;
    if (component.starts_with("split-")) return variant == PlacementVariant::Split;
    return true;
}

std::expected<ReservationHold, std::string> reserve_pack(const execution::NativeExecutionServices& services,
                                                         const VerifiedPackActivation& pack, std::string label) {
    auto reservation = reserve_candidate_host_import(pack.bytes, std::move(label));
    if (!reservation) return std::unexpected(std::move(reservation.error()));
    auto entered = enter_host_import_reservation(services, *reservation, pack.content_identity);
    if (!entered) return std::unexpected(std::move(entered.error()));
    // The mapping stays with the envelope that books it.
    auto hold = std::make_shared<std::pair<EnteredHostImport, std::shared_ptr<const void>>>(std::move(*entered), pack.owner);
    return ReservationHold(std::move(hold));
}

}  // namespace

ReserveStep reserve_declared_resident_bytes(std::string owner, uint64_t first, uint64_t second) {
    return [owner = std::move(owner), bytes = std::max(first, second)](
               const ExecutionCandidate&) -> std::expected<ReservationHold, std::string> {
        if (bytes == 0) return std::unexpected(std::string("declared resident bytes are unknown and cannot be reserved as zero"));
        // The admission's own stage failures stay here: the attempt records the refusal as its reserve failure.
        ggml_runtime::StageFailureCapture admission_failures;
        auto admitted = host_memory::admit_host_state(owner, bytes);
        if (!admitted) return std::unexpected(fmt::format("candidate activation reserve: {}", admitted.error().detail));
        return std::make_shared<const host_memory::AdmittedHostReservation>(std::move(*admitted));
    };
}

ReserveStep reserve_verified_pack(std::shared_ptr<const execution::NativeExecutionServices> services,
                                  VerifiedPackActivation pack) {
    return [services = std::move(services), pack = std::move(pack)](
               const ExecutionCandidate& candidate) -> std::expected<ReservationHold, std::string> {
        auto label = pack.auxiliary ? auxiliary_reservation_label(pack.architecture, candidate)
                                    : builtin_reservation_label(pack.architecture, candidate);
        if (!label) return std::unexpected(std::move(label.error()));
        return reserve_pack(*services, pack, std::move(*label));
    };
}

std::expected<std::vector<ResidentTopologyComponent>, std::string> resolve_resident_topology(
    const arch::BuiltinArchitectureDescriptor& descriptor, const ExecutionCandidate& candidate) {
    const PlacementVariant variant = resolve_placement_variant(descriptor.model_architecture, candidate);
    std::vector<ResidentTopologyComponent> topology;
    for (const auto& component : descriptor.resident_footprint) {
        if (!serves_variant(component.name, variant)) continue;
        // The first component prepares, the second loads, the rest belong to later phases.
        topology.push_back({component.name, static_cast<uint8_t>(std::min<size_t>(topology.size(), 2))});
    }
    if (topology.empty()) {
        return std::unexpected(fmt::format("candidate activation resident topology failed: PlacementVariantUnavailable {{ resolved: {} }}",
                                           variant == PlacementVariant::Unified ? "Unified" : "Split"));
    }
    return topology;
}

std::expected<std::string, std::string> prepare_load_label(std::string_view architecture,
                                                           std::span<const ResidentTopologyComponent> topology) {
    std::vector<std::string_view> names;
    for (const auto& component : topology) {
        if (component.phase <= 1) names.push_back(component.name);
    }
    if (names.empty()) return std::unexpected(std::string("architecture resident topology has no Prepare/Load component to reserve"));
    return fmt::format("{}:{}", architecture, fmt::join(names, ","));
}

bool auxiliary_lane_permitted(const ExecutionLanes& lanes, const ExecutionCandidate& candidate) {
    using ggml_runtime::BackendProvider;
    if (candidate.placement == CandidatePlacement::CpuOnly) return candidate.provider == BackendProvider::Cpu && lanes[0] != 0;
    const auto provider = static_cast<size_t>(candidate.provider);
    if (candidate.provider == BackendProvider::Cpu || provider + 1 >= lanes.size()) return false;
    const uint8_t bit = candidate.placement == CandidatePlacement::FullDevice ? 1 : 2;
    return (lanes[provider + 1] & bit) != 0;
}

std::expected<std::string, std::string> builtin_reservation_label(std::string_view architecture,
                                                                  const ExecutionCandidate& candidate) {
    const arch::BuiltinArchitectureDescriptor* descriptor = arch::find_builtin_descriptor(architecture);
    if (descriptor == nullptr) return std::unexpected(fmt::format("candidate activation has no architecture descriptor for {}", architecture));
    auto topology = resolve_resident_topology(*descriptor, candidate);
    if (!topology) return std::unexpected(std::move(topology.error()));
    return prepare_load_label(architecture, *topology);
}

std::expected<std::string, std::string> auxiliary_reservation_label(std::string_view architecture,
                                                                    const ExecutionCandidate& candidate) {
    auto lanes = auxiliary_execution_lanes(architecture);
    if (!lanes) return std::unexpected(fmt::format("candidate activation has no auxiliary execution descriptor for {}", architecture));
    if (!auxiliary_lane_permitted(*lanes, candidate))
        return std::unexpected(fmt::format("candidate activation lane is not permitted by auxiliary architecture {}", architecture));
    auto ownership = auxiliary_ownership_class(architecture);
    if (!ownership) return std::unexpected(fmt::format("candidate activation has no auxiliary ownership descriptor for {}", architecture));
    return fmt::format("aux:{}:{}", architecture, ownership_class_name(*ownership));
}

}  // namespace vestral::registry
