#pragma once
// What a candidate activation keeps resident: the architecture's component facets are checked,
// the Unified or Split placement variant is chosen, the components of that variant are selected
// and put in dependency order, and each is matched against the activation's session envelope.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/thread_graph_state.h"

namespace vestral::memory_admission {

enum class PlacementVariant : uint8_t { Unified = 0, Split = 1 };

struct ServeBatchVariant {
    uint16_t width = 0, slots = 0;
    bool operator==(const ServeBatchVariant&) const = default;
};

// The session fields a component and the session envelope share. Class 3 has no session limits;
// class 1 is told apart by both values, class 2 by the first.
struct SessionFacet {
    uint8_t session_class = 0;
    std::array<uint64_t, 2> class_values{};
    uint16_t active_slots = 0, session_limit = 0;
    std::optional<std::vector<ServeBatchVariant>> serve_batch_variants;
    uint16_t serve_batch_active_slots = 0, serve_batch_sessions = 0;
};

struct ComponentFacet {
    SessionFacet session;
    std::string component_id, variant;
    std::vector<std::string> dependencies;  // component ids
    std::vector<std::string> representations;
    std::vector<PlacementVariant> placement_variants;
    uint8_t checkout_mode = kPooledCheckout;  // any other value: serialized
    uint16_t checkout_maximum = 1;
    static constexpr uint8_t kPooledCheckout = 1;
};

enum class FacetError : uint8_t {
    EmptyComponents,
    EmptyComponent,
    EmptyVariant,
    DuplicateComponent,
    EmptyRepresentations,
    EmptyPlacementVariants,
    MissingDependency,
    DuplicateDependency,
    SelfDependency,
    ZeroCheckoutMaximum,
    SerializedCheckoutMustBeOne,
    EmptyServeBatchVariants,
    ZeroServeBatchWidth,
    ZeroServeBatchSlots,
    DuplicateServeBatchWidth,
    VariantSlotsExceedActiveSlots,
    ZeroSessionLimit,
    ActiveSlotsExceedSessions,
    ServeBatchExceedsSessions,
};
std::string_view facet_error_name(FacetError error);

struct SessionEnvelope {
    SessionFacet session;
    bool unconstrained = false;
};

// The identity a descriptor is compared by between planning and activation.
struct DescriptorIdentity {
    std::array<uint64_t, 5> scalars{};
    std::vector<std::string> proofs;
};

struct ActivationContext {
    DescriptorIdentity declared, current;
    uint8_t device_type = 0;     // 1 GPU, 2 integrated GPU
    uint8_t execution_mode = 0;  // LanePlacement of the request
    ggml_runtime::LaneDevice device_target;
    SessionEnvelope envelope;
    bool unified_permit = false;
};

struct ResidentTopologyError {
    enum class Kind : uint8_t {
        DependencyCycle,
        InvalidFacet,
        InvalidSessionEnvelope,
        GenerationMismatch,
        ProofPreflightMismatch,
        PlacementVariantUnavailable,
        SessionEnvelopeMismatch,
    };
    Kind kind = Kind::DependencyCycle;
    FacetError code = FacetError::EmptyComponents;              // the two Invalid kinds
    PlacementVariant resolved = PlacementVariant::Unified;      // PlacementVariantUnavailable
    // `InvalidFacet(DuplicateComponent)`, `PlacementVariantUnavailable { resolved: Split }`, ...
    std::string debug_form() const;
    bool operator==(const ResidentTopologyError&) const = default;
};

struct ResidentComponent {
    const ComponentFacet* component = nullptr;  // an element of the facets passed in
    PlacementVariant placement = PlacementVariant::Unified;
};

struct ResidentTopology {
    SessionEnvelope envelope;
    std::vector<ResidentComponent> components;  // in list order
    std::vector<std::string> dependency_order;  // component ids
    std::string architecture_id;
};

std::expected<void, FacetError> validate_component_facets(std::span<const ComponentFacet> components);

std::expected<ResidentTopology, ResidentTopologyError> candidate_resident_topology(std::span<const ComponentFacet> components,
                                                                                  std::string_view architecture_id,
                                                                                  const ActivationContext& context);

}  // namespace vestral::memory_admission
