/*
 * Checks that the encoder layers read from a pack agree with the architecture's built-in
 * descriptor. The overload taking weights looks up the declaration and counts the loaded layers,
 * then hands both to the other overload, which does the comparison and words the error.
 */
#include "models/parakeet/block_stack.h"

#include "arch/builtin_inventory.h"

namespace vestral::models::parakeet {

namespace {

constexpr std::string_view kArchitecture = "parakeet-fastconformer-ctc";

}  // namespace

std::expected<void, std::string> check_parakeet_ctc_block_stack(const std::optional<registry::BlockStackDeclaration>& declaration,
                                                                std::uint64_t hparam_layers, std::uint64_t layers_read) {
    // Carries the count of layers really loaded; the count stated by the metadata is passed
    // separately below.
    const registry::BlockStackHook hook{"enc.blk", layers_read, arch::BlockKind::ConformerBlock, "parakeet.n_layers"};
    auto ok = registry::check_block_stack_descriptor(kArchitecture, declaration, arch::StageRole::Encoder, arch::OrchestrationShape::Ctc, hook,
                                                     hparam_layers);
    if (!ok) return std::unexpected("parakeet-ctc encoder block-stack descriptor mismatch: " + ok.error().debug());
    return {};
}

std::expected<void, std::string> check_parakeet_ctc_block_stack(std::uint64_t hparam_layers, const fastconformer::FastConformerEncoderWeights& weights) {
    const arch::BuiltinArchitectureDescriptor* d = arch::find_builtin_descriptor(kArchitecture);
    std::optional<registry::BlockStackDeclaration> declaration;
    // With no descriptor, or one without any stack, the declaration stays empty and the check
    // still runs, so the registry decides what that means.
    if (d != nullptr && (d->encoder_stack || d->decoder_stack)) declaration = registry::BlockStackDeclaration{d->orchestration_shape, d->encoder_stack, d->decoder_stack};
    return check_parakeet_ctc_block_stack(declaration, hparam_layers, weights.layers.size());
}

}  // namespace vestral::models::parakeet
