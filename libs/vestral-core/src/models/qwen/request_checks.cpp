/*
 * Settles, before any decoding, how many tokens a request may generate and how many cache
 * positions that takes, and whether the runtime's layers agree with the architecture descriptor.
 * The capacity result feeds the planned-cache check, which compares its position count with the
 * plan's. The block-stack checks stand apart from these and work on layer counts alone. Nothing
 * here keeps state; each check returns its first failure.
 */
#include "models/qwen/request_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "arch/builtin_inventory.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/qwen/decoder_state_plan.h"
#include "models/qwen/prompt_budget_error.h"
#include "registry/kv_state.h"

namespace vestral::models::qwen {

namespace {

// Spelled as kQwen3AsrArchitecture in prepared_runtime.h; the builtin descriptor is looked up by
// this text, so the two must change together.
constexpr std::string_view kArchitecture = "qwen3-asr-encoder-decoder";
constexpr std::string_view kAudioLayersKey = "qwen3-asr.audio.n_layers";
constexpr std::string_view kLlmLayersKey = "qwen3-asr.llm.n_layers";

// Resolves a key named by a descriptor to the pack's count; none means the key is neither of the
// two known ones.
std::optional<std::uint64_t> layer_count_for_hparam(const Qwen3AsrLayerCounts& c, std::string_view key) {
    if (key == kLlmLayersKey) return c.llm_metadata;
    if (key == kAudioLayersKey) return c.audio_metadata;
    return std::nullopt;
}

std::expected<void, std::string> check_stack(const std::optional<registry::BlockStackDeclaration>& declaration, arch::StageRole role,
                                             const Qwen3AsrLayerCounts& counts) {
    const bool encoder = role == arch::StageRole::Encoder;
    // Absence has two levels: a null pointer when there is no declaration, and an empty optional
    // when the declaration lacks this role's stack.
    const std::optional<arch::BlockStack>* stack = declaration ? (encoder ? &declaration->encoder : &declaration->decoder) : nullptr;
    // Either key resolves through the pack's counts; the comparison then falls to the counts.
    std::string_view key = encoder ? kAudioLayersKey : kLlmLayersKey;
    std::uint64_t resolved = encoder ? counts.audio_metadata : counts.llm_metadata;
    if (stack && *stack) {
        // The declared key wins over the role's own. An encoder stack naming the llm key is
        // therefore held to the llm count: with 28 llm layers in the metadata and 18 encoder
        // layers built, 28 is what the 18 is compared with. An unknown key leaves the role's
        // defaults in place.
        if (auto count = layer_count_for_hparam(counts, (*stack)->layer_count_hparam)) {
            key = (*stack)->layer_count_hparam;
            resolved = *count;
        }
    }
    const registry::BlockStackHook hook{encoder ? "audio.blk" : "blk", encoder ? counts.audio_built : counts.llm_built,
                                        encoder ? arch::BlockKind::TransformerEncoderLayer : arch::BlockKind::LlmDecoderLayer, key};
    return transform_error(registry::check_block_stack_descriptor(kArchitecture, declaration, role, arch::OrchestrationShape::LlmDecoder, hook, resolved),
                           [&](const registry::BlockStackDescriptorError& error) {
                               return fmt::format("qwen3-asr {} block-stack descriptor mismatch: {}", encoder ? "audio-encoder" : "decoder", error.debug());
                           });
}

}  // namespace

std::expected<Qwen3AsrDecodeCapacity, std::string> qwen3_asr_decode_capacity(std::uint64_t prompt_len, std::uint64_t samples,
                                                                            std::uint32_t rate, std::uint64_t max_positions) {
    using B = QwenPromptBudgetError;
    // Each check reads only what the ones before it proved.
    const std::optional<std::uint64_t> budget = qwen3_asr_generation_budget(samples, rate, prompt_len, max_positions);
    // The order picks the message: a missing budget is reported as an overflow, so the exhausted
    // prompt and the zero rate must be tested first. A prompt equal to the limit is refused too,
    // since it leaves no position to generate into.
    FirstFailure<std::string> checks;
    checks.refuse_if(prompt_len >= max_positions, [&] { return fmt_qwen_prompt_budget_error({B::PromptExhaustsPositions{prompt_len, max_positions}}); })
        .refuse_if(rate == 0, [] { return fmt_qwen_prompt_budget_error({B::SampleRateZero{}}); })
        .refuse_if(!budget, [] { return fmt_qwen_prompt_budget_error({B::AudioTokenBudgetOverflow{}}); });
    // Dereferences the budget, so it has to follow the refusal of a missing one.
    checks.take([&] { return registry::check_prompt_generation_capacity(kQwen3SelfKvState, prompt_len, *budget, max_positions); });
    // With a prompt of 100 tokens and a budget of 50, the cache needs 149 positions.
    return std::move(checks).result([&] { return Qwen3AsrDecodeCapacity{*budget, prompt_len + *budget - 1}; });
}

std::expected<std::uint64_t, Qwen3AsrExecutionError> check_qwen3_asr_planned_capacity(const registry::DecoderStatePlan* plan,
                                                                                     std::uint64_t kv_positions) {
    return transform_error(qwen_decoder::check_causal_planned_capacity(plan, kQwen3SelfKvState, kv_positions), [](auto error) {
        return Qwen3AsrExecutionError{Qwen3AsrExecutionError::DecoderStateCapacity{std::move(error)}};
    });
}

std::expected<void, std::string> check_qwen3_asr_block_stacks(const std::optional<registry::BlockStackDeclaration>& declaration,
                                                             const Qwen3AsrLayerCounts& counts) {
    // When both stacks disagree, the encoder's mismatch is the one reported.
    if (auto ok = check_stack(declaration, arch::StageRole::Encoder, counts); !ok) return ok;
    return check_stack(declaration, arch::StageRole::Decoder, counts);
}

std::expected<void, std::string> check_qwen3_asr_block_stacks(const Qwen3AsrLayerCounts& counts) {
    const arch::BuiltinArchitectureDescriptor* d = arch::find_builtin_descriptor(kArchitecture);
    std::optional<registry::BlockStackDeclaration> declaration;
    // One declared stack is enough for a declaration, the other staying empty inside it. An
    // unknown architecture or a descriptor with neither stack is passed on as none.
    if (d != nullptr && (d->encoder_stack || d->decoder_stack)) declaration = registry::BlockStackDeclaration{d->orchestration_shape, d->encoder_stack, d->decoder_stack};
    return check_qwen3_asr_block_stacks(declaration, counts);
}

}  // namespace vestral::models::qwen
