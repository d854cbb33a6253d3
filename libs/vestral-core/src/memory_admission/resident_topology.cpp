/*
 * Chooses which components are resident for an activation and in which order they come. The facets
 * and the session envelope are checked first, then the declared generations and proofs against the
 * current ones. Only then is a placement resolved from the architecture and the context, the
 * components offering it selected, ordered by dependency and matched against the envelope. The
 * first failing step decides the error, so moving a step changes what callers see reported.
 */
#include "memory_admission/resident_topology.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "arch/debug_form.h"
#include "memory_admission/device_lane.h"

namespace vestral::memory_admission {

namespace {

using Kind = ResidentTopologyError::Kind;

// A session of this class skips the limit checks, and a component with it matches whatever
// envelope is asked for.
constexpr uint8_t kNoLimitsClass = 3;
constexpr uint8_t kFullDevice = 1, kHybrid = 2;
constexpr std::string_view kFireRedLlm = "firered-llm-conformer-adapter-qwen2";

std::unexpected<FacetError> fail(FacetError error) { return std::unexpected(error); }

// Active slots and limit, then the serve-batch variants when there are any.
std::expected<void, FacetError> check_session(const SessionFacet& s) {
    using E = FacetError;
    // With variants present, two chains of limits must hold: active slots within the session
    // limit, and variant slots within batch active slots within batch sessions within the session
    // limit. Variant slots 4, batch active 4, batch sessions 6 and limit 8 pass; batch sessions 10
    // with limit 8 fail at the end.
    if (s.active_slots == 0 || s.session_limit == 0) return fail(E::ZeroSessionLimit);
    if (s.active_slots > s.session_limit) return fail(E::ActiveSlotsExceedSessions);
    if (!s.serve_batch_variants) return {};
    const auto& variants = *s.serve_batch_variants;
    if (variants.empty()) return fail(E::EmptyServeBatchVariants);
    if (s.serve_batch_active_slots == 0 || s.serve_batch_sessions == 0) return fail(E::ZeroSessionLimit);
    if (s.serve_batch_active_slots > s.serve_batch_sessions) return fail(E::ActiveSlotsExceedSessions);
    for (auto it = variants.begin(); it != variants.end(); ++it) {
        if (it->width == 0) return fail(E::ZeroServeBatchWidth);
        if (it->slots == 0) return fail(E::ZeroServeBatchSlots);
        if (it->slots > s.serve_batch_active_slots) return fail(E::VariantSlotsExceedActiveSlots);
        // Only the variants before this one are searched, so it cannot match itself. Widths 1, 4,
        // 4 fail at the third.
        if (std::any_of(variants.begin(), it, [&](const ServeBatchVariant& v) { return v.width == it->width; })) {
            return fail(E::DuplicateServeBatchWidth);
        }
    }
    if (s.session_limit < s.serve_batch_sessions) return fail(E::ServeBatchExceedsSessions);
    return {};
}

std::expected<void, FacetError> check_component(std::span<const ComponentFacet> all, size_t index) {
    using E = FacetError;
    const ComponentFacet& c = all[index];
    // A component is identified by id and variant together: one id may appear several times with
    // different variants. Dependencies name the id alone.
    for (size_t earlier = 0; earlier < index; ++earlier) {
        if (all[earlier].component_id == c.component_id && all[earlier].variant == c.variant) return fail(E::DuplicateComponent);
    }
    if (c.component_id.empty()) return fail(E::EmptyComponent);
    if (c.variant.empty()) return fail(E::EmptyVariant);
    if (c.representations.empty()) return fail(E::EmptyRepresentations);
    if (c.placement_variants.empty()) return fail(E::EmptyPlacementVariants);
    if (c.checkout_maximum == 0) return fail(E::ZeroCheckoutMaximum);
    // Zero was refused just above, so outside pooled checkout the one maximum that passes is 1.
    if (c.checkout_mode != ComponentFacet::kPooledCheckout && c.checkout_maximum != 1) {
        return fail(E::SerializedCheckoutMustBeOne);
    }
    if (c.session.session_class != kNoLimitsClass) {
        if (auto session = check_session(c.session); !session) return session;
    }
    for (auto dep = c.dependencies.begin(); dep != c.dependencies.end(); ++dep) {
        if (*dep == c.component_id) return fail(E::SelfDependency);
        if (std::find(c.dependencies.begin(), dep, *dep) != dep) return fail(E::DuplicateDependency);
        // The search covers the full list, whatever placements the components offer. That the
        // dependency is also selected is not established here.
        if (std::none_of(all.begin(), all.end(), [&](const ComponentFacet& o) { return o.component_id == *dep; })) {
            return fail(E::MissingDependency);
        }
    }
    return {};
}

PlacementVariant resolve_placement(std::string_view architecture_id, const ActivationContext& context) {
    if (architecture_id == kFireRedLlm) {
        // For this architecture Unified needs all four conditions, and missing one gives Split. In
        // full-device mode without unified_permit it resolves to Split, where another architecture
        // in the same context resolves to Unified.
        const bool gpu = context.device_type == 1 || context.device_type == 2;
        const bool accelerated = execution::coarse_device_lane(&context.device_target) != execution::kNoProvider;
        return gpu && context.unified_permit && context.execution_mode == kFullDevice && accelerated ? PlacementVariant::Unified
                                                                                                     : PlacementVariant::Split;
    }
    return context.execution_mode == kHybrid ? PlacementVariant::Split : PlacementVariant::Unified;
}

bool same_class(const SessionFacet& a, const SessionFacet& b) {
    if (a.session_class != b.session_class) return false;
    // Class 1 compares all its values and class 2 just the first, so class 2 sessions that differ
    // elsewhere still count as the same. Other classes carry no value that is compared.
    switch (a.session_class) {
        case 1: return a.class_values == b.class_values;
        case 2: return a.class_values[0] == b.class_values[0];
        default: return true;
    }
}

bool matches_envelope(const SessionFacet& c, const SessionFacet& e) {
    if (c.session_class == kNoLimitsClass) return true;
    // Active slots must be equal, but the component's session limit may exceed the envelope's: 8
    // covers an envelope of 4, while 3 does not.
    if (!same_class(c, e) || c.active_slots != e.active_slots || c.session_limit < e.session_limit) return false;
    // An envelope without variants refuses a component that has them; the batch counts are not
    // looked at in that case.
    if (!e.serve_batch_variants) return !c.serve_batch_variants;
    return c.serve_batch_variants == e.serve_batch_variants && c.serve_batch_active_slots == e.serve_batch_active_slots &&
           c.serve_batch_sessions == e.serve_batch_sessions;
}

// Sweeps in list order, each time taking every component whose dependencies are all taken.
std::optional<std::vector<std::string>> dependency_order(const std::vector<ResidentComponent>& selected) {
    std::vector<std::string> order;
    std::vector<bool> taken(selected.size(), false);
    while (order.size() < selected.size()) {
        bool progressed = false;
        for (size_t i = 0; i < selected.size(); ++i) {
            if (taken[i]) continue;
            const auto& deps = selected[i].component->dependencies;
            // The order built so far includes components taken earlier in the same sweep. For A
            // needing B, then B, then C needing B, the first sweep takes B and C and the second
            // takes A, giving B, C, A.
            if (std::all_of(deps.begin(), deps.end(), [&](const std::string& d) {
                    return std::find(order.begin(), order.end(), d) != order.end();
                })) {
                order.push_back(selected[i].component->component_id);
                taken[i] = progressed = true;
            }
        }
        // A sweep that takes nothing would repeat forever, so it ends the search. This happens on
        // a cycle, and also when a dependency is not among the selected components.
        if (!progressed) return std::nullopt;
    }
    return order;
}

}  // namespace

std::string_view facet_error_name(FacetError error) {
    // The names are indexed by the enumerator's numeric value, so they must stand in that order,
    // and a new error needs its name at the matching position.
    static constexpr std::array<std::string_view, 19> kNames = {
        "EmptyComponents",           "EmptyComponent",        "EmptyVariant",
        "DuplicateComponent",        "EmptyRepresentations",  "EmptyPlacementVariants",
        "MissingDependency",         "DuplicateDependency",   "SelfDependency",
        "ZeroCheckoutMaximum",       "SerializedCheckoutMustBeOne", "EmptyServeBatchVariants",
        "ZeroServeBatchWidth",       "ZeroServeBatchSlots",   "DuplicateServeBatchWidth",
        "VariantSlotsExceedActiveSlots", "ZeroSessionLimit",  "ActiveSlotsExceedSessions",
        "ServeBatchExceedsSessions",
    };
    return kNames[static_cast<size_t>(error)];
}

std::string ResidentTopologyError::debug_form() const {
    // The facet code is printed for the two facet kinds only, and the resolved placement only when
    // no component offers it; for other kinds those fields mean nothing.
    switch (kind) {
        case Kind::DependencyCycle: return "DependencyCycle";
        case Kind::InvalidFacet: return fmt::format("InvalidFacet({})", facet_error_name(code));
        case Kind::InvalidSessionEnvelope: return fmt::format("InvalidSessionEnvelope({})", facet_error_name(code));
        case Kind::GenerationMismatch: return "GenerationMismatch";
        case Kind::ProofPreflightMismatch: return "ProofPreflightMismatch";
        case Kind::PlacementVariantUnavailable:
            return arch::debug_struct("PlacementVariantUnavailable",
                                      {{"resolved", resolved == PlacementVariant::Unified ? "Unified" : "Split"}});
        case Kind::SessionEnvelopeMismatch: return "SessionEnvelopeMismatch";
    }
    return {};
}

std::expected<void, FacetError> validate_component_facets(std::span<const ComponentFacet> components) {
    if (components.empty()) return fail(FacetError::EmptyComponents);
    // The whole list goes along with the index because duplicates and dependencies are judged
    // against the other components.
    for (size_t i = 0; i < components.size(); ++i) {
        if (auto checked = check_component(components, i); !checked) return checked;
    }
    return {};
}

std::expected<ResidentTopology, ResidentTopologyError> candidate_resident_topology(std::span<const ComponentFacet> components,
                                                                                  std::string_view architecture_id,
                                                                                  const ActivationContext& context) {
    auto refuse = [](Kind kind) { return std::unexpected(ResidentTopologyError{kind}); };
    if (auto valid = validate_component_facets(components); !valid) {
        return std::unexpected(ResidentTopologyError{Kind::InvalidFacet, valid.error()});
    }
    // The envelope's own limits are checked even when it is unconstrained; that flag only waives
    // the matching of components further down.
    if (context.envelope.session.session_class != kNoLimitsClass) {
        if (auto valid = check_session(context.envelope.session); !valid) {
            return std::unexpected(ResidentTopologyError{Kind::InvalidSessionEnvelope, valid.error()});
        }
    }
    // Scalars come before proofs, so when both differ the generation mismatch is the one reported.
    if (context.declared.scalars != context.current.scalars) return refuse(Kind::GenerationMismatch);
    if (context.declared.proofs != context.current.proofs) return refuse(Kind::ProofPreflightMismatch);
    const PlacementVariant placement = resolve_placement(architecture_id, context);
    std::vector<ResidentComponent> selected;
    for (const ComponentFacet& c : components) {
        // The entry points into the caller's span instead of copying the component, so the
        // components must outlive the returned topology.
        if (std::ranges::find(c.placement_variants, placement) != c.placement_variants.end()) selected.push_back({&c, placement});
    }
    if (selected.empty()) {
        // The facet code here only fills its place ahead of the placement; debug_form does not
        // print it for this kind.
        return std::unexpected(ResidentTopologyError{Kind::PlacementVariantUnavailable, FacetError::EmptyComponents, placement});
    }
    auto order = dependency_order(selected);
    if (!order) return refuse(Kind::DependencyCycle);
    if (!context.envelope.unconstrained) {
        // Only selected components have to fit the envelope, so one left out by its placement
        // cannot cause a mismatch.
        for (const ResidentComponent& r : selected) {
            if (!matches_envelope(r.component->session, context.envelope.session)) return refuse(Kind::SessionEnvelopeMismatch);
        }
    }
    return ResidentTopology{context.envelope, std::move(selected), std::move(*order), std::string(architecture_id)};
}

}  // namespace vestral::memory_admission
