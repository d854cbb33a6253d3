/*
 * Works out from a sample count how large the self-attention cache must be, without touching
 * audio. Samples become adaptor rows, rows plus fixed tokens and marker digits become the prompt
 * length, and the prompt and duration give the generation budget; prompt and budget together fix
 * the positions that are turned into bytes. The pack is read once into a topology, and each ask
 * from the envelope is then planned against it. Each step refuses what would wrap or not fit
 * before the next one uses its result.
 */
#include "models/moss_td/decoder/kv_capacity.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "common/first_failure.h"
#include "models/moss_td/decoder/decode_prompt.h"
#include "models/moss_td/encoder/audio_rows.h"
#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::moss_td {

namespace {

using registry::DecoderStateError;
using BudgetError = decoding::GenerationBudgetError;

std::unexpected<DecoderStateError> capacity_overflow(std::string_view what) { return std::unexpected(DecoderStateError{DecoderStateError::ArithmeticOverflow{what}}); }

}  // namespace

std::uint64_t moss_td_context_cap(std::uint64_t max_positions) { return std::min(max_positions, kMossTdContextCap); }

// For 480,000 samples the estimate is 11,040,000 / 16,000 = 690, so the budget is 818 if the room
// allows it. The result lies between 128 and 4096, and prompt plus budget does not pass the cap.
std::expected<std::uint64_t, BudgetError> moss_td_decode_token_budget(std::uint64_t samples, std::uint64_t prompt_tokens, std::uint64_t cap) {
    // Tested before the subtraction, which would wrap. A prompt equal to the cap passes here with
    // no room left and is refused by the minimum below.
    if (prompt_tokens > cap) return std::unexpected(BudgetError{BudgetError::PromptExhaustsContext{prompt_tokens, cap}});
    const std::uint64_t room = cap - prompt_tokens;
    if (room < kMossTdMinimumBudget) return std::unexpected(BudgetError{BudgetError::RoomBelowMinimum{room, kMossTdMinimumBudget}});
    std::uint64_t scaled = 0;
    // The second test keeps the rounding-up addition on the next line from wrapping.
    if (__builtin_mul_overflow(samples, std::uint64_t{23}, &scaled) || scaled >= UINT64_MAX - 15'999) return std::unexpected(BudgetError{BudgetError::DurationOverflow{}});
    const std::uint64_t estimate = (scaled + 15'999) / 16'000;
    return std::min(room, std::min<std::uint64_t>(estimate, 3968) + kMossTdMinimumBudget);
}

// With a merge of 4 the stride is 1280 samples. A full 480,000-sample window gives 375 · 4 = 1500
// frames, or 375 rows if max_source_positions is 1500; a last window of 1281 samples rounds up to
// 8 frames, or 2 rows. Zero samples give zero rows.
std::optional<std::uint64_t> moss_td_audio_rows(std::uint64_t samples, std::uint64_t merge, std::uint64_t max_source_positions) {
    std::uint64_t stride = 0;
    if (merge == 0 || __builtin_mul_overflow(merge, kMossTdSamplesPerFrame, &stride)) return std::nullopt;
    std::uint64_t kept = 0;
    for (std::uint64_t at = 0; at < samples; at += kMossTdWindowSamples) {
        const std::uint64_t w = std::min(kMossTdWindowSamples, samples - at);
        const std::uint64_t frames = std::min(max_source_positions, (w + stride - 1) / stride * merge);
        if (__builtin_add_overflow(kept, frames, &kept)) return std::nullopt;
    }
    return kept / merge;
}

// One token is counted per decimal digit. 375 rows are 30 seconds, so the markers 5, 10, 15, 20,
// 25 and 30 cost 1 + 5 · 2 = 11 tokens.
std::uint64_t moss_td_marker_digit_tokens(std::uint64_t rows) {
    const std::uint64_t seconds = 2 * rows / 25;
    std::uint64_t digits = 0;
    for (std::uint64_t marker = kMossTdSecondsPerMarker; marker <= seconds; marker += kMossTdSecondsPerMarker) digits += std::to_string(marker).size();
    return digits;
}

std::expected<registry::DecoderStateAllocation, DecoderStateError> plan_moss_td_kv_capacity(const MossTdCapacityTopology& t, std::uint64_t samples,
                                                                                           std::uint32_t rate, std::uint32_t sequences) {
    // The frame, window and budget arithmetic counts samples at 16 kHz, so another rate is
    // refused, not converted.
    if (rate != 16'000) return std::unexpected(DecoderStateError{DecoderStateError::UnsupportedSampleRate{16'000, rate}});
    // At 16 kHz the limit is 60 seconds. Checking it first also bounds the window loop in
    // `moss_td_audio_rows`.
    if (samples > kMossTdMaxSamples) return std::unexpected(DecoderStateError{DecoderStateError::InvocationSampleLimitExceeded{samples, kMossTdMaxSamples}});
    auto rows = moss_td_audio_rows(samples, t.merge_size, t.max_source_positions);
    if (!rows) return capacity_overflow("moss kept encoder frames");
    std::uint64_t prompt = 0;
    if (__builtin_add_overflow(*rows, t.fixed_prompt_tokens, &prompt) || __builtin_add_overflow(prompt, moss_td_marker_digit_tokens(*rows), &prompt)) {
        return capacity_overflow("moss prompt positions");
    }
    const std::uint64_t cap = moss_td_context_cap(t.llm_max_positions);
    auto budget = moss_td_decode_token_budget(samples, prompt, cap);
    if (!budget) {
        return std::unexpected(DecoderStateError{DecoderStateError::Unavailable{"moss generation budget is unavailable: " + decoding::fmt_generation_budget_error(budget.error())}});
    }
    std::uint64_t positions = 0;
    // A granted budget is at least 128, so subtracting 1 cannot wrap. With 50 fixed tokens, 30
    // seconds give a prompt of 375 + 50 + 11 = 436 and 436 + 817 = 1253 positions.
    if (__builtin_add_overflow(prompt, *budget - 1, &positions)) return capacity_overflow("causal prompt plus incremental cache writes");
    return registry::kv_state_bytes(registry::KvStateRequest{
        .state_id = kMossTdSelfKvState,
        .kind = registry::DecoderStateKind::SelfAttentionKv,
        .positions = positions,
        .hard_cap = cap,
        .geometry = {t.llm_layers, t.llm_kv_heads, t.llm_head_dim},
        .host = t.host_kv,
        .resident = t.resident_kv,
        .sequences = sequences,
    });
}

MossTdCapacityTopology moss_td_capacity_topology(const MossTdPackMetadata& m, std::uint64_t fixed_prompt_tokens, bool accelerated) {
    // The values are matched to the fields by position, so their order must follow the struct's
    // declaration.
    MossTdCapacityTopology t{m.encoder.max_source_positions, m.llm.n_layers, m.llm.n_kv_heads, m.llm.head_dim, m.llm.max_positions, m.adaptor.merge_size,
                             fixed_prompt_tokens};
    const auto backend = accelerated ? qwen_decoder::BackendClass::Gpu : qwen_decoder::BackendClass::Cpu;
    // Host and resident types change together; otherwise the struct's defaults stand, F32 on the
    // host and F16 resident.
    if (qwen_decoder::qwen_kv_cache_uses_q8_for_backend(backend, m.llm.head_dim)) t.host_kv = t.resident_kv = registry::KvElementType::Q8_0;
    return t;
}

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_moss_td_decoder_state(
    const ggml_runtime::GgufMetadata& metadata, const registry::DecoderInvocation& invocation, const registry::DecoderInvocationEnvelope& envelope,
    bool accelerated) {
    using P = registry::DecoderStatePlanningError;
    constexpr std::string_view kFamily = "moss-transcribe-diarize";
    FirstFailure<P> read;
    // Shared by the tokenizer load and the token count, as either failure leaves the prompt length
    // unknown.
    const auto prompt_unavailable = [kFamily](const auto& e) { return P{P::PromptTokenCountUnavailable{kFamily, prefixed("")(e)}}; };
    const auto checked = read.take([&] { return read_moss_td_pack_metadata(metadata); }, [kFamily](const auto& e) { return P{P::MetadataUnavailable{kFamily, e.to_string()}}; });
    const auto tokenizer = read.take([&] { return load_moss_td_tokenizer(metadata); }, prompt_unavailable);
    const auto fixed = read.take([&] { return count_moss_td_prompt_fixed_tokens(tokenizer); }, prompt_unavailable);
    // The topology is built from all three reads, so the first failure has to be returned before
    // they are used.
    if (auto ok = std::move(read).status(); !ok) return std::unexpected(std::move(ok.error()));
    const MossTdCapacityTopology t = moss_td_capacity_topology(checked, fixed, accelerated);
    return registry::plan_within_envelope(kFamily, invocation, envelope, [&](const registry::DecoderStateAsk& ask) {
        // Each ask is planned for one sequence.
        return plan_moss_td_kv_capacity(t, ask.samples, ask.sample_rate_hz, 1);
    });
}

}  // namespace vestral::models::moss_td
