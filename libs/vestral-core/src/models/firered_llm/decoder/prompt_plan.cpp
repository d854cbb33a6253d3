/*
 * Works out, from pack metadata and a sample count alone, how many decoder positions a request
 * needs and in which element type its self-KV is stored. Planning reads the configs and tokenizer,
 * builds a one-row prompt to count the text positions, then gives the registry a callback that
 * sizes the state for each ask. The same row arithmetic serves the search for the shortest usable
 * audio, so both agree on when a clip yields a speech row.
 */
#include "models/firered_llm/decoder/prompt_plan.h"

#include <fmt/format.h>

#include "common/fewest_accepted.h"
#include "common/first_failure.h"
#include "decoding/prompt_tokens.h"
#include "models/firered_aed/executor/request_features.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "registry/kv_state.h"

namespace vestral::models::firered_llm {

namespace {

using StateError = registry::DecoderStateError;
using PlanError = registry::DecoderStatePlanningError;

constexpr std::string_view kFamily = "firered-llm";

}  // namespace

std::expected<FireRedLlmPrompt, std::string> build_firered_llm_prompt(const FireRedLlmTokenizer& tokenizer, std::uint64_t speech_rows) {
    auto built = decoding::build_chatml_prompt(tokenizer.bpe, tokenizer.speech_token_id, speech_rows);
    if (!built) {
        // An empty error is the builder's sign for zero speech rows; a filled one holds the
        // tokenizer's own text.
        if (!built.error()) return std::unexpected(std::string("firered-llm decode prompt requires at least one audio frame"));
        return std::unexpected(fmt::format("firered-llm decode prompt tokenization failed: {}", *built.error()));
    }
    FireRedLlmPrompt prompt{{}, built->audio_start, built->audio_tokens};
    prompt.ids.assign(built->ids.begin(), built->ids.end());
    return prompt;
}

// Gives the refusal text, or nothing when the audio is long enough; a clip of exactly the minimum
// passes.
std::optional<std::string> firered_llm_short_audio(std::uint64_t samples) {
    if (samples >= firered_aed::kFireRedAedMinimumSamples) return std::nullopt;
    return fmt::format("firered-llm audio too short: {} samples, at least {} needed", samples, firered_aed::kFireRedAedMinimumSamples);
}

std::expected<std::uint64_t, StateError> firered_llm_speech_rows(std::uint64_t samples, std::uint64_t downsample_rate) {
    if (downsample_rate == 0) return std::unexpected(StateError{StateError::DivisionByZero{}});
    // Must stay ahead of the subtraction below, which is unsigned and would wrap to a huge frame
    // count for a clip under 400 samples.
    if (auto refused = firered_llm_short_audio(samples)) return std::unexpected(StateError{StateError::Unavailable{std::move(*refused)}});
    // Every division rounds down, so the order of the steps matters. For 16000 samples: 15600 /
    // 160 + 1 = 98 fbank frames, then (101 / 2 - 2) / 2 + 1 = 25 encoder frames, and at a rate of
    // 2 that leaves 12 speech rows. The result is 0, not an error, when there are fewer encoder
    // frames than the rate.
    const std::uint64_t fbank = (samples - kFireRedLlmMinSamples) / 160 + 1;
    const std::uint64_t encoder = (((fbank + 3) / 2) - 2) / 2 + 1;
    return encoder / downsample_rate;
}

std::expected<void, StateError> check_firered_llm_position_capacity(std::uint64_t prompt_positions, std::uint64_t max_positions) {
    return registry::check_prompt_generation_capacity(kFireRedLlmSelfKvState, prompt_positions, kFireRedLlmGenerationBudget, max_positions);
}

std::expected<registry::DecoderStateAllocation, StateError> firered_llm_state_topology(std::uint32_t sample_rate, std::uint64_t samples, std::uint64_t sequences,
                                                                                      std::uint64_t text_positions, const FireRedLlmAdapterConfig& adapter,
                                                                                      const FireRedLlmDecoderConfig& decoder, ggml_runtime::KvElementType storage) {
    const registry::KvStateRequest kv{kFireRedLlmSelfKvState, registry::DecoderStateKind::SelfAttentionKv, 0, decoder.max_positions,
                                      {decoder.n_layers, decoder.n_kv_heads, decoder.head_dim}, storage, storage, sequences};
    // The planner gets the row count as a callback, so the registry needs no knowledge of the
    // adapter; a refusal for short audio or a zero rate comes back through it as a state error.
    return registry::plan_audio_prompt_kv_state({kFireRedLlmMaxSamples, text_positions, kFireRedLlmGenerationBudget, "firered-llm prompt positions", kv},
                                                sample_rate, samples, [&](std::uint64_t s) { return firered_llm_speech_rows(s, adapter.downsample_rate); });
}

std::expected<registry::PlannedDecoderState, PlanError> plan_firered_llm_decoder_state(const ggml_runtime::GgufMetadata& metadata,
                                                                                       const registry::DecoderInvocation& invocation,
                                                                                       const registry::DecoderInvocationEnvelope& envelope,
                                                                                       ggml_runtime::GraphBackendKind backend) {
    const auto metadata_unavailable = [](const auto& e) { return PlanError{PlanError::MetadataUnavailable{kFamily, failure_text(e)}}; };
    const auto count_unavailable = [](const auto& e) { return PlanError{PlanError::PromptTokenCountUnavailable{kFamily, failure_text(e)}}; };
    // Keeps the first failure of the four reads. The prompt step dereferences the tokenizer, so it
    // has to stay after the tokenizer step in this chain.
    FirstFailure<PlanError> plan;
    auto decoder = plan.value([&] { return read_firered_llm_decoder_config(metadata); }, metadata_unavailable);
    auto adapter = plan.value([&] { return read_firered_llm_adapter_config(metadata); }, metadata_unavailable);
    auto tokenizer = plan.value([&] { return materialize_firered_llm_tokenizer(metadata); }, count_unavailable);
    auto prompt = plan.value([&] { return build_firered_llm_prompt(*tokenizer, 1); }, count_unavailable);
    if (!plan) return std::move(plan).failure();
    // The prompt was built with one speech row, and taking that row off leaves the positions that
    // do not depend on the audio. A prompt of 15 ids thus gives 14 text positions.
    const std::uint64_t text_positions = prompt->ids.size() - 1;
    const bool native_gqa = qwen_decoder::qwen_llm_native_gqa_enabled(backend == ggml_runtime::GraphBackendKind::Gpu);
    // One choice covers both keys and values: Q8_0 where the shared Qwen rule allows it for this
    // backend and head width, F32 otherwise.
    const auto storage = qwen_decoder::qwen_kv_cache_uses_q8(backend, decoder->head_dim, native_gqa, false) ? ggml_runtime::KvElementType::Q8_0
                                                                                                           : ggml_runtime::KvElementType::F32;
    return registry::plan_within_envelope(kFamily, invocation, envelope, [&](const registry::DecoderStateAsk& ask) {
        return firered_llm_state_topology(ask.sample_rate_hz, ask.samples, ask.generation_steps, text_positions, *adapter, *decoder, storage);
    });
}

std::expected<std::uint64_t, std::string> firered_llm_audio_minimum(const ggml_runtime::GgufMetadata& metadata) {
    auto adapter = read_firered_llm_adapter_config(metadata);
    if (!adapter) return std::unexpected(adapter.error().to_string());
    // More samples never give fewer rows, so acceptance flips once from no to yes. At a rate of 4,
    // 2319 samples make 12 fbank and 3 encoder frames, hence 0 rows, while 2320 make 13 and 4,
    // hence 1 row. A rate of 0 is refused at every length and ends in the error below.
    const auto fewest = fewest_accepted(kFireRedLlmMaxSamples, [&](std::uint64_t samples) {
        auto rows = firered_llm_speech_rows(samples, adapter->downsample_rate);
        return rows && *rows > 0;
    });
    if (!fewest) return std::unexpected(fmt::format("firered-llm audio of {} samples gives no speech row", kFireRedLlmMaxSamples));
    return *fewest;
}

}  // namespace vestral::models::firered_llm
