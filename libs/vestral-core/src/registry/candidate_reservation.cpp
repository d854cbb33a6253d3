/*
 * Builds the reserve steps that a candidate attempt runs before its operation, and the labels
 * under which pack bytes are booked. One step admits a declared byte count as host state; the
 * other books a verified pack as a host import. For a builtin architecture the label comes from
 * resolving its resident components for the candidate and keeping the early phases; for an
 * auxiliary one it comes from the permitted lanes and the ownership class. Refusals come back as
 * text, which the attempt records as its reserve failure.
 */
#include "registry/candidate_reservation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "arch/builtin_inventory.h"
#include "host_memory/host_state_admission.h"
#include "memory_admission/resident_topology.h"
#include "registry/host_import_reservation.h"

namespace vestral::registry {

namespace {

namespace mem = memory_admission;

constexpr uint8_t kNoSessionLimits = 3;

// A builtin component as the topology resolver checks it: no session limits, one pooled owner, and
// the placement variants its name reserves it for (the others serve both).
mem::ComponentFacet component_facet(const arch::ResidentComponent& component) {
    // The facet copies the descriptor's strings. Only the name prefix decides the variants:
    // "split-x" is kept for Split alone, while a plain "x" serves Unified and Split.
    mem::ComponentFacet facet;
    facet.session.session_class = kNoSessionLimits;
    facet.component_id = std::string(component.name);
    facet.variant = std::string(component.version);
    facet.dependencies.assign(component.dependencies.begin(), component.dependencies.end());
    facet.representations = {std::string(component.version)};  // its one representation is the declared version
    if (component.name.starts_with("unified-")) {
        facet.placement_variants = {mem::PlacementVariant::Unified};
    } else if (component.name.starts_with("split-")) {
        facet.placement_variants = {mem::PlacementVariant::Split};
    } else {
        facet.placement_variants = {mem::PlacementVariant::Unified, mem::PlacementVariant::Split};
    }
    return facet;
}

// The activation asks for one session on the candidate's device, checks the descriptor against
// itself and always permits the unified variant.
mem::ActivationContext activation_context(const ExecutionCandidate& candidate) {
    mem::ActivationContext context;
    // Kinds other than these two leave device_type at its default. The device pin below reads a
    // nonzero value as its flag, so this has to be set first.
    if (candidate.backend_kind == BackendDeviceKind::Gpu) context.device_type = 1;
    if (candidate.backend_kind == BackendDeviceKind::IntegratedGpu) context.device_type = 2;
    context.execution_mode = static_cast<uint8_t>(candidate.placement);
    context.device_target =
        ggml_runtime::ExactDevicePin{candidate.stable_id, candidate.lane, 0, context.device_type != 0, candidate.provider};
    context.envelope.session.active_slots = 1;
    context.envelope.session.session_limit = 1;
    context.envelope.unconstrained = true;
    context.unified_permit = true;
    return context;
}

// Two steps, each able to refuse: the bytes are booked under the label, then the booking is
// entered with the pack's content identity. The returned hold owns both the entered import and the
// pack's owner, so dropping its last copy lets go of the two together.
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

// The two figures are alternatives, not parts of a sum: 300 and 500 reserve 500, not 800. One
// unknown figure given as 0 is covered by the other, so only two zeros are refused.
ReserveStep reserve_declared_resident_bytes(std::string owner, uint64_t first, uint64_t second) {
    return [owner = std::move(owner), bytes = std::max(first, second)](
               const ExecutionCandidate&) -> std::expected<ReservationHold, std::string> {
        if (bytes == 0) return std::unexpected(std::string("declared resident bytes are unknown and cannot be reserved as zero"));
        // The admission's own stage failures stay here: the attempt records the refusal as its reserve failure.
        ggml_runtime::StageFailureCapture admission_failures;
        auto admitted = host_memory::admit_host_state(owner, bytes);
        if (!admitted) return std::unexpected(fmt::format("candidate activation reserve: {}", admitted.error().detail));
        // The reservation moves into shared ownership so that it lasts as long as the attempt or
        // runtime that keeps the hold.
        return std::make_shared<const host_memory::AdmittedHostReservation>(std::move(*admitted));
    };
}

// The step owns its services pointer and its pack, so it can outlive the caller. It copies neither
// out when it runs, which lets the same step serve each candidate in turn; the label is worked out
// anew each time because it depends on the candidate.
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

// The descriptor's whole footprint goes to the resolver, which picks the components for this
// candidate and gives a dependency order. Phases are computed over that order, then attached to
// the picked components in the resolver's own sequence.
std::expected<std::vector<ResidentTopologyComponent>, std::string> resolve_resident_topology(
    const arch::BuiltinArchitectureDescriptor& descriptor, const ExecutionCandidate& candidate) {
    std::vector<mem::ComponentFacet> facets;
    for (const auto& component : descriptor.resident_footprint) facets.push_back(component_facet(component));
    auto resolved = mem::candidate_resident_topology(facets, descriptor.model_architecture, activation_context(candidate));
    if (!resolved) return std::unexpected(fmt::format("candidate activation resident topology failed: {}", resolved.error().debug_form()));
    // A component's phase is its depth below the components it needs: those needing nothing are
    // prepared, those resting on them loaded, the rest come later. Dependencies precede dependents.
    std::map<std::string_view, uint8_t> phases;
    // With a needing nothing, b needing a, and c needing a and b, the phases are 0, 1 and max(1,
    // 2) = 2. at() throws if a dependency has no phase yet, so the loop depends on the order. The
    // map's keys are views into resolved->dependency_order, which must stay alive and unchanged
    // while the map is used.
    for (const std::string& id : resolved->dependency_order) {
        const auto& facet = *std::ranges::find(facets, id, &mem::ComponentFacet::component_id);
        uint8_t phase = 0;
        for (const std::string& dependency : facet.dependencies) phase = std::max<uint8_t>(phase, phases.at(dependency) + 1);
        phases[id] = phase;
    }
    std::vector<ResidentTopologyComponent> topology;
    for (const mem::ResidentComponent& selected : resolved->components) {
        // The name is taken from the descriptor because the facets, with their copied strings, end
        // with this function.
        const auto declared = std::ranges::find(descriptor.resident_footprint, selected.component->component_id,
                                                &arch::ResidentComponent::name);
        topology.push_back({declared->name, phases.at(declared->name)});
    }
    return topology;
}

// Components of phase 0 and 1 name the reservation and later ones are left out: for architecture
// "m" with a, b and c at phases 0, 1 and 2, the label is "m:a,b". A topology without such a
// component is an error, so a label never has an empty list.
std::expected<std::string, std::string> prepare_load_label(std::string_view architecture,
                                                           std::span<const ResidentTopologyComponent> topology) {
    std::vector<std::string_view> names;
    for (const auto& component : topology) {
        if (component.phase <= 1) names.push_back(component.name);
    }
    if (names.empty()) return std::unexpected(std::string("architecture resident topology has no Prepare/Load component to reserve"));
    return fmt::format("{}:{}", architecture, fmt::join(names, ","));
}

// Slot 0 of the lanes is the CPU, where any nonzero value permits it. A provider numbered p uses
// slot p + 1, with bit 1 for FullDevice and bit 2 for the other accelerated placement. For
// example, a slot holding 2 refuses FullDevice, and 3 permits both.
bool auxiliary_lane_permitted(const ExecutionLanes& lanes, const ExecutionCandidate& candidate) {
    using ggml_runtime::BackendProvider;
    if (candidate.placement == CandidatePlacement::CpuOnly) return candidate.provider == BackendProvider::Cpu && lanes[0] != 0;
    const auto provider = static_cast<size_t>(candidate.provider);
    // The range check comes before the lookup, so a provider without a slot is refused rather than
    // read past the end. The Cpu provider is accepted only with CpuOnly placement, handled above.
    if (candidate.provider == BackendProvider::Cpu || provider + 1 >= lanes.size()) return false;
    const uint8_t bit = candidate.placement == CandidatePlacement::FullDevice ? 1 : 2;
    return (lanes[provider + 1] & bit) != 0;
}

// The candidate shapes this label through the resolved topology, so two candidates of one
// architecture can book under different component names.
std::expected<std::string, std::string> builtin_reservation_label(std::string_view architecture,
                                                                  const ExecutionCandidate& candidate) {
    const arch::BuiltinArchitectureDescriptor* descriptor = arch::find_builtin_descriptor(architecture);
    if (descriptor == nullptr) return std::unexpected(fmt::format("candidate activation has no architecture descriptor for {}", architecture));
    auto topology = resolve_resident_topology(*descriptor, candidate);
    if (!topology) return std::unexpected(std::move(topology.error()));
    return prepare_load_label(architecture, *topology);
}

// Here the candidate only decides whether a label is given: permitted candidates of one
// architecture all get the same "aux:architecture:class" text. The lane is checked before the
// ownership class, so a refused lane is the error reported when both would fail.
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
