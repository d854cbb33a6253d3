/*
 * Sizes the decoder's self-attention cache before any audio is processed. The pack's metadata
 * gives the cache shape, and a trial prompt with one placeholder gives the fixed token count. Each
 * shape asked about by the envelope planner then combines that fixed count with the audio rows
 * predicted from its sample count. The steps that read the pack run once and their results are
 * shared by every shape.
 */
#include "models/funasr_nano/decoder/state_plan.h"

#include <utility>

#include "common/first_failure.h"
#include "models/funasr_nano/decoder/greedy_decode.h"
#include "models/funasr_nano/decoder/prompt.h"
#include "models/funasr_nano/tokenizer/pack_tokenizer.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "registry/kv_state.h"

namespace vestral::models::funasr_nano {

namespace {

using E = registry::DecoderStateError;
using P = registry::DecoderStatePlanningError;

constexpr std::string_view kFamily = "funasr-nano";

// The cast carries the placement's numeric value over to BackendClass, so the two enums must keep
// matching values. Reordering either one would silently choose the cache types of another backend.
FunasrNanoKvStorage funasr_nano_kv_storage(registry::PlacementClass placement, std::uint64_t head_dim) {
    const bool q8 = qwen_decoder::qwen_kv_cache_uses_q8_for_backend(static_cast<qwen_decoder::BackendClass>(placement), head_dim);
    if (q8) return {registry::KvElementType::Q8_0, registry::KvElementType::Q8_0};
    return {registry::KvElementType::F32, registry::KvElementType::F16};
}

}  // namespace

// A 400-sample window moves by 160 samples, and six frames make one LFR row, rounded up. For 16000
// samples that is 98 frames, 17 LFR rows and 3 audio rows. Fewer than 400 samples give zero,
// returned directly because the token count function would answer 1 for it.
std::uint64_t funasr_nano_planned_audio_rows(std::uint64_t samples) {
    const std::uint64_t frames = samples < 400 ? 0 : (samples - 400) / 160 + 1;
    const std::uint64_t lfr = (frames + 5) / 6;
    return lfr == 0 ? 0 : funasr_nano_audio_token_count(lfr);
}

std::expected<registry::DecoderStateAllocation, E> plan_funasr_nano_prompt_positions(const FunasrNanoLlmMetadata& llm, std::uint64_t fixed_prompt,
                                                                                     FunasrNanoKvStorage storage, std::uint64_t samples,
                                                                                     std::uint32_t sample_rate, std::uint64_t sequences) {
    const registry::KvStateRequest kv{kFunasrNanoSelfKvState, registry::DecoderStateKind::SelfAttentionKv, 0, llm.max_positions,
                                      {llm.n_layers, llm.n_kv_heads, llm.head_dim}, storage.host, storage.resident, sequences};
    // Zero predicted rows become an Unavailable error here, so audio too short for one frame is
    // refused rather than planned as a prompt without audio.
    const auto audio_rows = [](std::uint64_t s) -> std::expected<std::uint64_t, E> {
        if (const std::uint64_t rows = funasr_nano_planned_audio_rows(s); rows > 0) return rows;
        return std::unexpected(E{E::Unavailable{"funasr-nano audio is too short to produce one fbank frame"}});
    };
    return registry::plan_audio_prompt_kv_state({kFunasrNanoMaxSamples, fixed_prompt, kFunasrNanoGenerationBudget, "funasr-nano prompt positions", kv},
                                                sample_rate, samples, audio_rows);
}

std::expected<registry::PlannedDecoderState, P> plan_funasr_nano_decoder_state(const ggml_runtime::GgufMetadata& metadata,
                                                                               const registry::DecoderInvocation& invocation,
                                                                               const registry::DecoderInvocationEnvelope& envelope,
                                                                               registry::PlacementClass placement) {
    // The first failed step decides the error returned. The later lambdas dereference earlier
    // results, such as *tokenizer, and so rely on being skipped once a step has failed.
    FirstFailure<P> plan;
    auto llm = plan.value([&] { return read_funasr_nano_llm_metadata(metadata); },
                          [](const auto& e) { return P{P::MetadataUnavailable{kFamily, e.to_string()}}; });
    const auto count_unavailable = [](const auto& e) { return P{P::PromptTokenCountUnavailable{kFamily, failure_text(e)}}; };
    auto tokenizer = plan.value([&] { return load_funasr_nano_pack_tokenizer(metadata); }, count_unavailable);
    // The prompt builder refuses zero rows, so the fixed tokens are measured with one.
    auto prompt = plan.value([&] { return build_funasr_nano_prompt_tokens(*tokenizer, 1); }, count_unavailable);
    // The one placeholder is a prompt position the count below takes away.
    plan.refuse_if(prompt && prompt->ids.empty(), [] { return P{P::PromptTokenCountUnavailable{kFamily, "dummy audio span was absent from the tokenized prompt"}}; });
    if (!plan) return std::move(plan).failure();
    // The empty-prompt refusal above keeps this unsigned subtraction from wrapping.
    const std::uint64_t fixed = prompt->ids.size() - 1;
    const FunasrNanoKvStorage storage = funasr_nano_kv_storage(placement, llm->head_dim);
    return registry::plan_within_envelope(kFamily, invocation, envelope, [&](const registry::DecoderStateAsk& ask) {
        return plan_funasr_nano_prompt_positions(*llm, fixed, storage, ask.samples, ask.sample_rate_hz, 1);
    });
}

}  // namespace vestral::models::funasr_nano
