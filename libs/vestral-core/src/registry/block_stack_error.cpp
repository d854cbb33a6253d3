/*
 * Renders a block-stack error as debug text by visiting its variant, with one overload for each
 * failure. Each overload lists its fields in the order they are printed, starting with the
 * architecture. Ids, scopes and hparam keys are quoted, while enum names and counts are printed
 * bare.
 */
#include "registry/block_stack_error.h"

#include "arch/debug_form.h"

namespace vestral::registry {

namespace {

using DescriptorError = BlockStackDescriptorError;
using arch::debug_quoted;
using arch::debug_struct;
using arch::DebugField;

// Shared by all the overloads, so the architecture has the same label and quoting in each failure.
DebugField arch_field(std::string_view architecture) { return {"model_architecture", debug_quoted(architecture)}; }
DebugField role_field(arch::StageRole role) { return {"role", std::string(arch::stage_role_name(role))}; }

// The visitor needs an overload for every alternative of the variant; adding an alternative
// without one stops the build at the visit below.
struct Debug {
    std::string operator()(const DescriptorError::MissingBlockStack& e) const {
        return debug_struct("MissingBlockStack", {arch_field(e.model_architecture)});
    }
    // The expected shape is the caller's and the declared one is the descriptor's, so swapping
    // them would reverse the meaning of the message.
    std::string operator()(const DescriptorError::OrchestrationShapeMismatch& e) const {
        return debug_struct("OrchestrationShapeMismatch",
                            {arch_field(e.model_architecture),
                             {"expected", std::string(arch::orchestration_shape_name(e.expected))},
                             {"declared", std::string(arch::orchestration_shape_name(e.declared))}});
    }
    std::string operator()(const DescriptorError::StageRoleAbsent& e) const {
        return debug_struct("StageRoleAbsent", {arch_field(e.model_architecture), role_field(e.role)});
    }
    // The descriptor's side is printed before the family's hook, and the scope mismatch below
    // keeps the same order.
    std::string operator()(const DescriptorError::BlockKindMismatch& e) const {
        return debug_struct("BlockKindMismatch", {arch_field(e.model_architecture), role_field(e.role),
                                                  {"descriptor_kind", std::string(arch::block_kind_name(e.descriptor_kind))},
                                                  {"hook_kind", std::string(arch::block_kind_name(e.hook_kind))}});
    }
    std::string operator()(const DescriptorError::TensorScopeMismatch& e) const {
        return debug_struct("TensorScopeMismatch", {arch_field(e.model_architecture), role_field(e.role),
                                                    {"descriptor_scope", debug_quoted(e.descriptor_scope)},
                                                    {"hook_scope", debug_quoted(e.hook_scope)}});
    }
    // The key is printed beside both counts, so the text shows which hparam the numbers belong to.
    // Counts of 12 and 11 end as descriptor_count 12, family_count 11.
    std::string operator()(const DescriptorError::LayerCountMismatch& e) const {
        return debug_struct("LayerCountMismatch", {arch_field(e.model_architecture), role_field(e.role),
                                                   {"layer_count_hparam", debug_quoted(e.layer_count_hparam)},
                                                   {"descriptor_count", std::to_string(e.descriptor_count)},
                                                   {"family_count", std::to_string(e.family_count)}});
    }
    std::string operator()(const DescriptorError::LayerCountHparamUnresolved& e) const {
        return debug_struct("LayerCountHparamUnresolved",
                            {arch_field(e.model_architecture), {"layer_count_hparam", debug_quoted(e.layer_count_hparam)}});
    }
    // Carries no role field, since the alternative's name already says that the decoder was
    // requested.
    std::string operator()(const DescriptorError::DecoderRequestedForCtcShape& e) const {
        return debug_struct("DecoderRequestedForCtcShape", {arch_field(e.model_architecture)});
    }
};

}  // namespace

// The text is built on each call from views the error does not own, so call this while the strings
// they refer to are still alive.
std::string BlockStackDescriptorError::debug() const { return std::visit(Debug{}, kind); }

}  // namespace vestral::registry
