/*
 * Checks component facets first as a plain list and then as input to candidate_resident_topology,
 * which picks a placement variant, keeps the components offering it and orders them by dependency.
 * Three helpers build facets and a context that pass as they stand, and a table row then spoils
 * one of them and names the error it must cause. Rows work on fresh copies, so no state passes
 * from one to the next. The topology tests compare the error's debug_form text, so a changed
 * wording fails them too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "memory_admission/resident_topology.h"

namespace vestral::memory_admission::test {
namespace {

using E = FacetError;
using Kind = ResidentTopologyError::Kind;
constexpr PlacementVariant kUnified = PlacementVariant::Unified, kSplit = PlacementVariant::Split;

// Builds a component that passes validation with one active slot in a session limit of one. Both
// numbers sit on their bound: a second active slot, or a limit of 0, is already an error. Both
// placement variants are offered by default, so a test that doesn't care about placement never
// loses the component to the variant filter.
ComponentFacet facet(std::string id, std::vector<std::string> deps = {}, std::vector<PlacementVariant> variants = {kUnified, kSplit}) {
    ComponentFacet c;
    c.session.active_slots = 1;
    c.session.session_limit = 1;
    c.component_id = std::move(id);
    c.variant = "default";
    c.dependencies = std::move(deps);
    c.representations = {"f16"};
    c.placement_variants = std::move(variants);
    return c;
}

// Adds serve-batch limits whose numbers also touch their bounds. The entry {4, 2} has width 4 and
// 2 slots, equal to the 2 active serve-batch slots, and the 4 serve-batch sessions equal the
// session limit. Raising the slots to 3 or lowering the limit to 3 therefore breaks exactly one
// rule. Changing either helper number means rechecking the rows that rely on it.
ComponentFacet batching(ComponentFacet c) {
    c.session.session_limit = 4;
    c.session.serve_batch_variants = std::vector<ServeBatchVariant>{{1, 1}, {4, 2}};
    c.session.serve_batch_active_slots = 2;
    c.session.serve_batch_sessions = 4;
    return c;
}

// The envelope is unconstrained, so component session limits are not held against it; a test of
// that comparison has to clear the flag itself. No device target is set here, which the placement
// test treats as having no accelerated lane.
ActivationContext context(uint8_t mode = 1) {
    ActivationContext c;
    c.execution_mode = mode;
    c.envelope.session.active_slots = 1;
    c.envelope.session.session_limit = 1;
    c.envelope.unconstrained = true;
    c.unified_permit = true;
    return c;
}

TEST(ComponentFacets, EachRuleHasItsCode) {
    // In the rows below l[0] is the encoder, l[1] the decoder that depends on it, and l[2] the
    // batcher, the one entry with a serve-batch list. Rows that dereference serve_batch_variants
    // must therefore use l[2].
    struct Case {
        const char* name;
        std::function<void(std::vector<ComponentFacet>&)> change;
        FacetError expected;
    } cases[] = {
        {"no components", [](auto& l) { l.clear(); }, E::EmptyComponents},
        {"same id and variant twice", [](auto& l) { l.push_back(l[0]); }, E::DuplicateComponent},
        {"empty id", [](auto& l) { l[1].component_id.clear(); }, E::EmptyComponent},
        {"empty variant", [](auto& l) { l[1].variant.clear(); }, E::EmptyVariant},
        {"no representation", [](auto& l) { l[1].representations.clear(); }, E::EmptyRepresentations},
        {"no placement variant", [](auto& l) { l[1].placement_variants.clear(); }, E::EmptyPlacementVariants},
        {"pooled with maximum 0", [](auto& l) { l[1].checkout_maximum = 0; }, E::ZeroCheckoutMaximum},
        {"serialized with maximum 0", [](auto& l) { l[1].checkout_mode = 0, l[1].checkout_maximum = 0; }, E::ZeroCheckoutMaximum},
        {"serialized with maximum 2", [](auto& l) { l[1].checkout_mode = 0, l[1].checkout_maximum = 2; }, E::SerializedCheckoutMustBeOne},
        {"session limit 0", [](auto& l) { l[1].session.session_limit = 0; }, E::ZeroSessionLimit},
        {"more active slots than sessions", [](auto& l) { l[1].session.active_slots = 2; }, E::ActiveSlotsExceedSessions},
        {"empty serve-batch list", [](auto& l) { l[2].session.serve_batch_variants->clear(); }, E::EmptyServeBatchVariants},
        {"serve-batch sessions 0", [](auto& l) { l[2].session.serve_batch_sessions = 0; }, E::ZeroSessionLimit},
        {"serve-batch active above sessions", [](auto& l) { l[2].session.serve_batch_active_slots = 5; }, E::ActiveSlotsExceedSessions},
        {"width 0", [](auto& l) { (*l[2].session.serve_batch_variants)[1].width = 0; }, E::ZeroServeBatchWidth},
        {"slots 0", [](auto& l) { (*l[2].session.serve_batch_variants)[1].slots = 0; }, E::ZeroServeBatchSlots},
        {"slots above active", [](auto& l) { (*l[2].session.serve_batch_variants)[1].slots = 3; }, E::VariantSlotsExceedActiveSlots},
        {"width twice", [](auto& l) { (*l[2].session.serve_batch_variants)[1].width = 1; }, E::DuplicateServeBatchWidth},
        {"limit below serve-batch sessions", [](auto& l) { l[2].session.session_limit = 3; }, E::ServeBatchExceedsSessions},
        {"own id", [](auto& l) { l[1].dependencies = {"decoder"}; }, E::SelfDependency},
        {"dependency twice", [](auto& l) { l[1].dependencies = {"encoder", "encoder"}; }, E::DuplicateDependency},
        {"unknown dependency", [](auto& l) { l[1].dependencies = {"adapter"}; }, E::MissingDependency},
    };
    for (const auto& c : cases) {
        std::vector<ComponentFacet> list = {facet("encoder"), facet("decoder", {"encoder"}), batching(facet("batcher"))};
        // The untouched list has to pass first; otherwise an error after the change could come
        // from the helpers and not from the rule under test.
        ASSERT_TRUE(validate_component_facets(list).has_value());
        c.change(list);
        auto checked = validate_component_facets(list);
        ASSERT_FALSE(checked.has_value()) << c.name;
        // Comparing names instead of enum values makes a failure print which rule answered.
        EXPECT_EQ(facet_error_name(checked.error()), facet_error_name(c.expected)) << c.name;
    }
    // A component without session limits skips the session rules.
    std::vector<ComponentFacet> unlimited = {facet("x")};
    // Assigning a whole new facet also discards the slot and session limits that facet() had set,
    // leaving only the class.
    unlimited[0].session = SessionFacet{.session_class = 3};
    EXPECT_TRUE(validate_component_facets(unlimited).has_value());
}

TEST(ResidentTopology, PlacementVariantByArchitectureModeAndLane) {
    // An exact pin to a device stands for the accelerated lane; rows that pass {} have no target
    // at all.
    const ggml_runtime::LaneDevice cuda = ggml_runtime::ExactDevicePin{"GPU-0", std::nullopt, 0, true, ggml_runtime::BackendProvider::Cuda};
    // For the firered-llm architecture, the rows expect Unified only when full-device mode 1, the
    // permit, a pinned lane and a non-CPU device type come together. Losing one is enough for
    // Split: the hybrid row differs from the unified row in its mode alone, the CPU row in its
    // device type alone. For whisper the mode decides: mode 1 stays Unified even with device type
    // 0, no permit and no lane.
    struct Case {
        const char* name;
        std::string architecture;
        uint8_t mode, device_type;
        bool permit;
        ggml_runtime::LaneDevice target;
        PlacementVariant expected;
    } cases[] = {
        {"firered-llm hybrid", "firered-llm-conformer-adapter-qwen2", 2, 2, true, cuda, kSplit},
        {"firered-llm full device, integrated GPU", "firered-llm-conformer-adapter-qwen2", 1, 2, true, cuda, kUnified},
        {"firered-llm without permit", "firered-llm-conformer-adapter-qwen2", 1, 1, false, cuda, kSplit},
        {"firered-llm without accelerated lane", "firered-llm-conformer-adapter-qwen2", 1, 1, true, {}, kSplit},
        {"firered-llm on a CPU device", "firered-llm-conformer-adapter-qwen2", 1, 0, true, cuda, kSplit},
        {"other full device", "whisper", 1, 0, false, {}, kUnified},
        {"other hybrid", "whisper", 2, 1, true, cuda, kSplit},
    };
    // Each component offers a single variant, so the one that survives the filter reveals which
    // placement was resolved.
    const std::vector<ComponentFacet> list = {facet("unified-only", {}, {kUnified}), facet("split-only", {}, {kSplit})};
    for (const auto& c : cases) {
        ActivationContext ctx = context(c.mode);
        ctx.device_type = c.device_type;
        ctx.unified_permit = c.permit;
        ctx.device_target = c.target;
        auto topology = candidate_resident_topology(list, c.architecture, ctx);
        ASSERT_TRUE(topology.has_value()) << c.name;
        ASSERT_EQ(topology->components.size(), 1u) << c.name;
        EXPECT_EQ(topology->components[0].placement, c.expected) << c.name;
        EXPECT_EQ(topology->components[0].component->component_id, c.expected == kUnified ? "unified-only" : "split-only");
    }
    // Mode 2 resolves to Split, which this component does not offer. With nothing left to place,
    // the call must fail and name the resolved variant instead of returning an empty topology.
    const std::vector<ComponentFacet> unified_only = {facet("u", {}, {kUnified})};
    auto none = candidate_resident_topology(unified_only, "whisper", context(2));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().debug_form(), "PlacementVariantUnavailable { resolved: Split }");
}

TEST(ResidentTopology, DependencyOrderAndCycles) {
    // The list runs against the dependencies, decoder first, so the expected order can't come from
    // simply copying it.
    const std::vector<ComponentFacet> chain = {facet("decoder", {"adapter"}), facet("adapter", {"encoder"}), facet("encoder")};
    auto ordered = candidate_resident_topology(chain, "a", context());
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(ordered->dependency_order, (std::vector<std::string>{"encoder", "adapter", "decoder"}));
    EXPECT_EQ(ordered->components[0].component->component_id, "decoder");  // entries keep list order

    // In the second row b exists, so facet validation finds the dependency. Mode 1 then resolves
    // to Unified, b offers only Split and is filtered out, and a waits for a component that is
    // never placed. That is reported as a cycle, just like a true one.
    struct Case {
        const char* name;
        std::vector<ComponentFacet> list;
    } cycles[] = {
        {"mutual", {facet("a", {"b"}), facet("b", {"a"})}},
        {"dependency only in the other variant", {facet("a", {"b"}), facet("b", {}, {kSplit})}},
    };
    for (const auto& c : cycles) {
        auto t = candidate_resident_topology(c.list, "a", context());
        ASSERT_FALSE(t.has_value()) << c.name;
        EXPECT_EQ(t.error().debug_form(), "DependencyCycle") << c.name;
    }
}

TEST(ResidentTopology, RefusalsInCheckOrder) {
    // In the active slots row the component's limit is raised to 2 along with its slots, because 2
    // slots in 1 session would already fail as a bad facet. The larger limit is itself acceptable,
    // as the matching case further down shows, so the slot count is what gets refused.
    struct Case {
        const char* name;
        std::function<void(std::vector<ComponentFacet>&, ActivationContext&)> change;
        std::string expected;
    } cases[] = {
        {"bad facet", [](auto& l, auto&) { l[0].variant.clear(); }, "InvalidFacet(EmptyVariant)"},
        {"bad envelope", [](auto&, auto& c) { c.envelope.session.session_limit = 0; }, "InvalidSessionEnvelope(ZeroSessionLimit)"},
        {"generation", [](auto&, auto& c) { c.current.scalars[4] = 1; }, "GenerationMismatch"},
        {"proofs", [](auto&, auto& c) { c.current.proofs = {"p"}; }, "ProofPreflightMismatch"},
        {"active slots differ", [](auto& l, auto& c) { c.envelope.unconstrained = false, l[0].session.session_limit = 2, l[0].session.active_slots = 2; },
         "SessionEnvelopeMismatch"},
        {"class value differs", [](auto& l, auto& c) {
             // Both sides get class 2, so the classes agree and the first class value, 9 on the
             // component only, is left as the difference.
             c.envelope.unconstrained = false;
             c.envelope.session.session_class = l[0].session.session_class = 2;
             l[0].session.class_values[0] = 9;
         }, "SessionEnvelopeMismatch"},
        {"serve-batch component under an envelope without", [](auto& l, auto& c) {
             // The envelope limit is raised to 4 to equal the batching component's, which leaves
             // the absent serve-batch part as the reason for refusal.
             c.envelope.unconstrained = false;
             c.envelope.session.session_limit = 4;
             l[0] = batching(l[0]);
         }, "SessionEnvelopeMismatch"},
    };
    for (const auto& c : cases) {
        std::vector<ComponentFacet> list = {facet("a")};
        ActivationContext ctx = context();
        c.change(list, ctx);
        auto t = candidate_resident_topology(list, "a", ctx);
        ASSERT_FALSE(t.has_value()) << c.name;
        EXPECT_EQ(t.error().debug_form(), c.expected) << c.name;
    }
    // Matching: a larger session limit; class 2 compares only its first value; class 3 is exempt.
    std::vector<ComponentFacet> list = {facet("a"), facet("b")};
    // The limit of 3 exceeds the envelope's 1, and the second class value of 5 differs from the
    // envelope's. Neither may cause a refusal while the class is 2.
    list[0].session.session_class = 2;
    list[0].session.session_limit = 3;
    list[0].session.class_values[1] = 5;
    list[1].session = SessionFacet{.session_class = 3};
    ActivationContext ctx = context();
    ctx.envelope.unconstrained = false;
    ctx.envelope.session.session_class = 2;
    EXPECT_TRUE(candidate_resident_topology(list, "a", ctx).has_value());
    // Only the class changes, on both sides at once. The 5 that class 2 ignored must now be enough
    // to refuse the same list.
    ctx.envelope.session.session_class = list[0].session.session_class = 1;  // class 1 compares both
    EXPECT_EQ(candidate_resident_topology(list, "a", ctx).error().debug_form(), "SessionEnvelopeMismatch");
}

}  // namespace
}  // namespace vestral::memory_admission::test
