/*
 * Works out how many bytes of self-attention cache a request needs, and how many its session
 * should reserve. plan_qwen3_asr_decoder_topology measures the text part of the prompt, then runs
 * plan_state twice, for the invocation and for the envelope, and joins both results. plan_state
 * goes from samples to mel rows, from those to prompt positions, adds the generation budget and
 * asks the registry for the byte size. The functions keep no state between calls, and every
 * refusal is returned as a typed planning error.
 */
#include "models/qwen/decoder_state_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio_frontend/stft_framer.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "registry/kv_state.h"

namespace vestral::models::qwen {

namespace {

using registry::DecoderStateAllocation;
using registry::DecoderStateError;
using P = registry::DecoderStatePlanningError;

std::unexpected<DecoderStateError> error(auto kind) { return std::unexpected(DecoderStateError{std::move(kind)}); }
std::unexpected<DecoderStateError> unavailable(std::string reason) { return error(DecoderStateError::Unavailable{std::move(reason)}); }

std::string stft_text(audio_frontend::StftError::Kind kind, std::size_t samples, const Qwen3AsrModelConfig& c) {
    return audio_frontend::StftError{.kind = kind, .samples = samples, .n_fft = c.n_fft, .hop = c.hop_length}.to_string();
}

// Mel rows of the centred STFT with its last frame dropped.
std::expected<std::uint64_t, DecoderStateError> mel_rows(std::uint64_t samples, const Qwen3AsrModelConfig& c) {
    using K = audio_frontend::StftError::Kind;
    auto invalid = [&](K kind) { return unavailable("qwen3-asr STFT shape is invalid: " + stft_text(kind, samples, c)); };
    // Tested first because the hop is a divisor below.
    if (c.n_fft == 0 || c.hop_length == 0) return invalid(K::InvalidGeometry);
    if (samples == 0) return invalid(K::NoFrames);
    std::uint64_t padded = 0;
    // The centring pads half a window on each side: 400 samples in all for an n_fft of 400, and
    // also 400 for 401, since the halving rounds down.
    if (__builtin_add_overflow(samples, 2 * (c.n_fft / 2), &padded)) return invalid(K::PaddingOverflow);
    if (padded < c.n_fft) return invalid(K::NoFrames);
    // The frame count is this quotient plus one, so dropping the last frame leaves the quotient
    // itself. With n_fft 400 and hop 160, 16000 samples are padded to 16400 and give 100 rows; 100
    // samples give 0 and are refused below.
    const std::uint64_t rows = (padded - c.n_fft) / c.hop_length;
    if (rows == 0) return unavailable("qwen3-asr audio is too short after the final mel-row drop");
    return rows;
}

// plan_state passes `key` on as the host element type and `value` as the resident one.
struct KvTypes {
    registry::KvElementType key, value;
};

// `p` counts the prompt's text positions without audio; the audio positions are added here from
// the sample count.
std::expected<DecoderStateAllocation, DecoderStateError> plan_state(const Qwen3AsrModelConfig& c, std::uint64_t samples, std::uint32_t rate,
                                                                   std::uint32_t sequences, std::uint64_t p, KvTypes kv) {
    if (rate != c.sample_rate) return error(DecoderStateError::UnsupportedSampleRate{c.sample_rate, rate});
    auto rows = mel_rows(samples, c);
    if (!rows) return std::unexpected(rows.error());
    std::uint64_t C = 0;
    // The division rounds up to whole blocks: 100 rows give 13 positions, 101 give 26, and 250
    // give 39. With p = 20 the last case makes C = 59.
    if (__builtin_mul_overflow(std::uint64_t{13}, (*rows + 99) / 100, &C) || __builtin_add_overflow(C, p, &C)) {
        return error(DecoderStateError::ArithmeticOverflow{"qwen prompt positions"});
    }
    const std::uint64_t cap = c.llm_max_positions;
    // Equality is refused too, since a prompt that fills the last position leaves no room to
    // generate. Past this line the room is at least one, and so is the budget.
    if (C >= cap) return unavailable(fmt::format("qwen prompt positions {} exhaust llm_max_positions {}", C, cap));
    const auto H = qwen3_asr_generation_budget(samples, rate, C, cap);
    if (!H) return unavailable("qwen generation budget is unavailable: audio duration token budget overflowed");
    if (auto fits = registry::check_prompt_generation_capacity(kQwen3SelfKvState, C, *H, cap); !fits) return std::unexpected(fits.error());
    // The last generated token is never fed back, so it needs no cache position: C = 59 with a
    // budget of 128 takes 186 positions.
    return registry::kv_state_bytes(registry::KvStateRequest{
        .state_id = kQwen3SelfKvState,
        .kind = registry::DecoderStateKind::SelfAttentionKv,
        .positions = C + *H - 1,
        .hard_cap = cap,
        .geometry = {c.llm_n_layers, c.llm_n_kv_heads, c.llm_head_dim},
        .host = kv.key,
        .resident = kv.value,
        .sequences = sequences,
    });
}

}  // namespace

std::optional<std::uint64_t> qwen3_asr_generation_budget(std::uint64_t samples, std::uint32_t rate, std::uint64_t prompt_len,
                                                         std::uint64_t max_positions) {
    std::uint64_t scaled = 0;
    // Adding rate - 1 makes the division round up. At 16000 Hz, 160000 samples scale to 1920000
    // and give 120 tokens, so the budget is 152 where the room allows it.
    if (rate == 0 || __builtin_mul_overflow(samples, std::uint64_t{12}, &scaled) || __builtin_add_overflow(scaled, rate - 1, &scaled)) {
        return std::nullopt;
    }
    const std::uint64_t G = scaled / rate;
    // The 32 added below must not wrap.
    if (G > UINT64_MAX - 32) return std::nullopt;
    // A prompt at or past the limit gives zero room and not a wrapped difference.
    const std::uint64_t room = max_positions > prompt_len ? max_positions - prompt_len : 0;
    return std::min(room, std::max<std::uint64_t>(G, 96) + 32);
}

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_qwen3_asr_decoder_topology(
    const Qwen3AsrDecoderStatePlanRequest& request, const Qwen3AsrModelConfig& config, const Qwen3AsrTokenizer* tokenizer) {
    auto refused = [](const Qwen3AsrPromptRefusal& r) { return std::unexpected(P{P::PromptTokenCountUnavailable{kQwen3AsrPlanningFamily, r.to_string()}}); };
    auto topology = [](DecoderStateError e) { return std::unexpected(registry::topology_failed(kQwen3AsrPlanningFamily, std::move(e))); };
    auto probe = build_qwen3_asr_decode_prompt(config, tokenizer, 1, request.options);
    if (!probe) return refused(probe.error());
    // The probe holds one audio row, taken off again here so that plan_state can add the real
    // audio length: 21 ids give p = 20.
    const std::uint64_t p = probe->token_ids.size() - 1;
    registry::TranscriptionOptions base_options = request.options;
    // Without the request's own context the base prompt is the fixed part, to which the envelope's
    // allowance is added below.
    base_options.prompt.reset();
    base_options.prompt_token_ids.reset();
    auto base = build_qwen3_asr_decode_prompt(config, tokenizer, 1, base_options);
    if (!base) return refused(base.error());
    std::uint64_t s = 0;
    if (__builtin_add_overflow(std::uint64_t{base->token_ids.size() - 1}, request.envelope.prompt_allowance, &s)) {
        return topology(DecoderStateError{DecoderStateError::ArithmeticOverflow{"stable prompt position budget overflowed"}});
    }
    // The cast relies on both enums giving the same number to the same placement.
    const auto backend = static_cast<qwen_decoder::BackendClass>(request.placement);
    const bool q8 = qwen_decoder::qwen_kv_cache_uses_q8_for_backend(backend, config.llm_head_dim);
    const KvTypes kv = q8 ? KvTypes{registry::KvElementType::Q8_0, registry::KvElementType::Q8_0}
                          : KvTypes{registry::KvElementType::F32, registry::KvElementType::F16};
    const auto& inv = request.invocation;
    const auto& env = request.envelope;
    // The reserve must cover the invocation, so the rates have to match and neither samples nor
    // sequences may exceed the envelope.
    if (inv.sample_rate != env.sample_rate || inv.samples > env.samples || inv.sequences > env.sequences) {
        return topology(DecoderStateError{DecoderStateError::InvocationOutsideEnvelope{}});
    }
    auto logical = plan_state(config, inv.samples, inv.sample_rate, inv.sequences, p, kv);
    if (!logical) return topology(std::move(logical.error()));
    // The request's context may be longer than the allowance; taking the larger count keeps the
    // reserve from falling below the actual prompt.
    auto reserve = plan_state(config, env.samples, env.sample_rate, env.sequences, std::max(s, p), kv);
    if (!reserve) return topology(std::move(reserve.error()));
    auto planned = registry::state_footprint_sum(std::span(&*logical, 1), std::span(&*reserve, 1));
    if (!planned) return topology(std::move(planned.error()));
    return std::move(*planned);
}

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> prepare_qwen3_asr_topology_from_pack(
    const Qwen3AsrDecoderStatePlanRequest& request, const ggml_runtime::GgufMetadata& pack) {
    auto config = qwen3_asr_metadata_contract(pack);
    // An unreadable configuration ends the planning, while a missing tokenizer is only passed on
    // as null for the prompt builder to judge.
    if (!config) return std::unexpected(P{P::MetadataUnavailable{kQwen3AsrPlanningFamily, config.error().to_string()}});
    auto tokenizer = load_qwen3_asr_tokenizer(pack);
    return plan_qwen3_asr_decoder_topology(request, *config, tokenizer ? &*tokenizer : nullptr);
}

}  // namespace vestral::models::qwen
