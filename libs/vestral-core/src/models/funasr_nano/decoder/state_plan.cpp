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

}  // namespace

std::uint64_t funasr_nano_planned_audio_rows(std::uint64_t samples) {
    const std::uint64_t frames = samples < 400 ? 0 : (samples - 400) / 160 + 1;
    const std::uint64_t lfr = (frames + 5) / 6;
    return lfr == 0 ? 0 : funasr_nano_audio_token_count(lfr);
}

std::expected<registry::DecoderStateAllocation, E> plan_funasr_nano_prompt_positions(const FunasrNanoLlmMetadata& llm, std::uint64_t fixed_prompt,
                                                                                     FunasrNanoKvStorage storage, std::uint64_t samples,
                                                                                     std::uint32_t sample_rate, std::uint64_t sequences) {
    FirstFailure<E> positions;
    positions.refuse_if(sample_rate != 16000, [&] { return E{E::UnsupportedSampleRate{16000, sample_rate}}; });
    positions.refuse_if(samples > kFunasrNanoMaxSamples, [&] { return E{E::InvocationSampleLimitExceeded{samples, kFunasrNanoMaxSamples}}; });
    const std::uint64_t audio = funasr_nano_planned_audio_rows(samples);
    positions.refuse_if(audio == 0, [] { return E{E::Unavailable{"funasr-nano audio is too short to produce one fbank frame"}}; });
    std::uint64_t prompt = 0, total = 0;
    const bool prompt_overflows = __builtin_add_overflow(audio, fixed_prompt, &prompt);
    positions.refuse_if(prompt_overflows, [] { return E{E::ArithmeticOverflow{"funasr-nano prompt positions"}}; });
    const bool total_overflows = __builtin_add_overflow(prompt, kFunasrNanoGenerationBudget, &total);
    positions.refuse_if(total_overflows, [] { return E{E::ArithmeticOverflow{"causal semantic prompt plus generation positions"}}; });
    positions.refuse_if(total > llm.max_positions, [&] {
        return E{E::SemanticContextCapExceeded{kFunasrNanoSelfKvState, prompt, kFunasrNanoGenerationBudget, total, llm.max_positions}};
    });
    if (!positions) return std::move(positions).failure();
    return registry::kv_state_bytes({.state_id = kFunasrNanoSelfKvState,
                                     .kind = registry::DecoderStateKind::SelfAttentionKv,
                                     .positions = total - 1,
                                     .hard_cap = llm.max_positions,
                                     .geometry = {llm.n_layers, llm.n_kv_heads, llm.head_dim},
                                     .host = storage.host,
                                     .resident = storage.resident,
                                     .sequences = sequences});
}

FunasrNanoKvStorage funasr_nano_kv_storage(registry::PlacementClass placement, std::uint64_t head_dim) {
    const bool q8 = qwen_decoder::qwen_kv_cache_uses_q8_for_backend(static_cast<qwen_decoder::BackendClass>(placement), head_dim);
    if (q8) return {registry::KvElementType::Q8_0, registry::KvElementType::Q8_0};
    return {registry::KvElementType::F32, registry::KvElementType::F16};
}

std::expected<registry::PlannedDecoderState, P> plan_funasr_nano_decoder_state(const ggml_runtime::GgufMetadata& metadata,
                                                                               const registry::DecoderInvocation& invocation,
                                                                               const registry::DecoderInvocationEnvelope& envelope,
                                                                               registry::PlacementClass placement) {
    FirstFailure<P> plan;
    auto llm = plan.value([&] { return read_funasr_nano_llm_metadata(metadata); },
                          [](const auto& e) { return P{P::MetadataUnavailable{kFamily, e.to_string()}}; });
    const auto count_unavailable = [](const auto& e) { return P{P::PromptTokenCountUnavailable{kFamily, failure_text(e)}}; };
    auto tokenizer = plan.value([&] { return load_funasr_nano_pack_tokenizer(metadata); }, count_unavailable);
    auto prompt = plan.value([&] { return build_funasr_nano_prompt_tokens(*tokenizer, 1); }, count_unavailable);
    if (!plan) return std::move(plan).failure();
    const std::uint64_t fixed = prompt->ids.size() - 1;
    const FunasrNanoKvStorage storage = funasr_nano_kv_storage(placement, llm->head_dim);
    return registry::plan_within_envelope(kFamily, invocation, envelope, [&](const registry::DecoderStateAsk& ask) {
        return plan_funasr_nano_prompt_positions(*llm, fixed, storage, ask.samples, ask.sample_rate_hz, 1);
    });
}

}  // namespace vestral::models::funasr_nano
