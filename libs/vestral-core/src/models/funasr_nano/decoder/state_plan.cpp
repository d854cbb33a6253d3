#include "models/funasr_nano/decoder/state_plan.h"

#include <utility>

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
    if (sample_rate != 16000) return std::unexpected(E{E::UnsupportedSampleRate{16000, sample_rate}});
    if (samples > kFunasrNanoMaxSamples) return std::unexpected(E{E::InvocationSampleLimitExceeded{samples, kFunasrNanoMaxSamples}});
    const std::uint64_t audio = funasr_nano_planned_audio_rows(samples);
    if (audio == 0) return std::unexpected(E{E::Unavailable{"funasr-nano audio is too short to produce one fbank frame"}});
    std::uint64_t prompt = 0, total = 0;
    if (__builtin_add_overflow(audio, fixed_prompt, &prompt)) return std::unexpected(E{E::ArithmeticOverflow{"funasr-nano prompt positions"}});
    if (__builtin_add_overflow(prompt, kFunasrNanoGenerationBudget, &total)) {
        return std::unexpected(E{E::ArithmeticOverflow{"causal semantic prompt plus generation positions"}});
    }
    if (total > llm.max_positions) {
        return std::unexpected(E{E::SemanticContextCapExceeded{kFunasrNanoSelfKvState, prompt, kFunasrNanoGenerationBudget, total, llm.max_positions}});
    }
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
    auto llm = read_funasr_nano_llm_metadata(metadata);
    if (!llm) return std::unexpected(P{P::MetadataUnavailable{kFamily, llm.error().to_string()}});
    auto tokenizer = load_funasr_nano_pack_tokenizer(metadata);
    if (!tokenizer) return std::unexpected(P{P::PromptTokenCountUnavailable{kFamily, std::move(tokenizer.error())}});
    auto prompt = build_funasr_nano_prompt_tokens(*tokenizer, 1);
    if (!prompt) return std::unexpected(P{P::PromptTokenCountUnavailable{kFamily, prompt.error().to_string()}});
    const std::uint64_t fixed = prompt->ids.size() - 1;
    auto topology_failed = [](E e) { return std::unexpected(registry::topology_failed(kFamily, std::move(e))); };
    if (!registry::invocation_within_envelope(invocation, envelope)) return topology_failed(E{E::InvocationOutsideEnvelope{}});
    const FunasrNanoKvStorage storage = funasr_nano_kv_storage(placement, llm->head_dim);
    auto logical = plan_funasr_nano_prompt_positions(*llm, fixed, storage, invocation.samples, invocation.sample_rate_hz, 1);
    if (!logical) return topology_failed(logical.error());
    auto reserve = plan_funasr_nano_prompt_positions(*llm, fixed, storage, envelope.max_samples, envelope.sample_rate_hz, 1);
    if (!reserve) return topology_failed(reserve.error());
    const registry::DecoderStateAllocation l[] = {*logical}, r[] = {*reserve};
    auto planned = registry::state_footprint_sum(l, r);
    if (!planned) return topology_failed(planned.error());
    return std::move(*planned);
}

}  // namespace vestral::models::funasr_nano
