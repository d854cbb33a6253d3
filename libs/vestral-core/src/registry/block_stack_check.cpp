/*
 * Checks one stage of a descriptor against what a family built, stopping at the first difference.
 * Later comparisons rely on earlier ones: the declaration and the stack must exist before their
 * fields are read. The returned error holds string views, so the text behind the arguments must
 * outlive it.
 */
#include "registry/block_stack_check.h"

namespace vestral::registry {

std::expected<void, BlockStackDescriptorError> check_block_stack_descriptor(std::string_view architecture,
                                                                            const std::optional<BlockStackDeclaration>& declaration,
                                                                            arch::StageRole role, arch::OrchestrationShape expected,
                                                                            const BlockStackHook& hook, std::uint64_t descriptor_count) {
    using E = BlockStackDescriptorError;
    auto fail = [](auto kind) { return std::unexpected(E{kind}); };
    if (!declaration) return fail(E::MissingBlockStack{architecture});
    if (declaration->shape != expected) return fail(E::OrchestrationShapeMismatch{architecture, expected, declaration->shape});
    // Any role other than Encoder is treated as the decoder.
    const bool encoder = role == arch::StageRole::Encoder;
    const std::optional<arch::BlockStack>& stack = encoder ? declaration->encoder : declaration->decoder;
    if (!stack) {
        // A missing decoder is reported this way whatever the declared shape is.
        if (!encoder) return fail(E::DecoderRequestedForCtcShape{architecture});
        return fail(E::StageRoleAbsent{architecture, role});
    }
    if (stack->block_kind != hook.kind) return fail(E::BlockKindMismatch{architecture, role, stack->block_kind, hook.kind});
    if (stack->tensor_scope != hook.tensor_prefix) return fail(E::TensorScopeMismatch{architecture, role, stack->tensor_scope, hook.tensor_prefix});
    // Compared before the counts, since counts read under different keys would say nothing about
    // each other. The error carries the descriptor's key only.
    if (stack->layer_count_hparam != hook.layer_count_hparam) return fail(E::LayerCountHparamUnresolved{architecture, stack->layer_count_hparam});
    // With 12 layers from the descriptor and 11 from the family, the error reports
    // descriptor_count 12 and family_count 11.
    if (descriptor_count != hook.layer_count) {
        return fail(E::LayerCountMismatch{architecture, role, stack->layer_count_hparam, descriptor_count, hook.layer_count});
    }
    return {};
}

}  // namespace vestral::registry
