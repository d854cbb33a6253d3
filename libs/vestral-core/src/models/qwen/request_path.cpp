/*
 * Carries one request from samples to text in three calls: features, encoder, decode. The caller
 * passes each result to the next, and the encoder's output is consumed by the decode. The decode
 * half builds the prompt, proves budget, planned cache and layer stacks, and only then allocates
 * the key/value cache and runs the greedy loop. The host half is read and never changed, while the
 * encoder runner and the decoder are passed as mutable. Profile stages are closed only on success,
 * so a failed stage leaves no end mark.
 */
#include "models/qwen/request_path.h"

#include <fmt/format.h>

#include <numeric>
#include <utility>

#include "actors/job_steps.h"
#include "common/expected_chain.h"
#include "decoding/decode_policy.h"
#include "decoding/seq2seq_greedy_driver.h"
#include "decoding/word_timestamps.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/qwen/decode_prompt.h"
#include "models/qwen/decode_step.h"
#include "models/qwen/decoder_state_plan.h"
#include "models/qwen/policy_tokenizer.h"
#include "models/qwen/request_checks.h"
#include "models/qwen/stage_profile.h"
#include "models/qwen_decoder/host_kv_admission.h"
#include "registry/family_result.h"

namespace vestral::models::qwen {

namespace {

using Error = Qwen3AsrExecutionError;

constexpr const char* kQwen3AsrHostKvResource = "qwen3-asr.decoder.self-kv.host";

// Wraps one error kind and leaves the other fields of the error at their defaults; the greedy-loop
// failure below sets a second field and so builds its error directly.
std::unexpected<Error> failed(auto kind) { return std::unexpected(Error{std::move(kind)}); }

// The text of generated ids: the tokenizer's, or the ids in decimal separated by blanks without one.
std::expected<std::string, std::string> qwen3_asr_generated_text(const Qwen3AsrHostRuntime& runtime, std::span<const std::uint32_t> ids) {
    if (runtime.tokenizer) return qwen3_asr_token_text(*runtime.tokenizer, ids);
    std::string text;
    // Ids 12 and 7 become "12 7"; no ids give an empty text.
    for (std::uint32_t id : ids) text += (text.empty() ? "" : " ") + std::to_string(id);
    return text;
}

}  // namespace

std::expected<QwenLogMel, Qwen3AsrExecutionError> qwen3_asr_features(const Qwen3AsrHostRuntime& host, std::span<const float> samples) {
    // The buffer borrows the caller's samples, which must stay alive through the call. They are
    // labelled as mono at the configured rate and not resampled here, so the caller must supply
    // them that way.
    const audio::AudioBuffer buffer{audio::AudioSamples::borrowed(samples), host.config.sample_rate, 1};
    const QwenProfileTimer timer = profile_stage_start();
    auto mel = qwen_logmel(buffer, host.frontend);
    if (!mel) return failed(Error::MelFrontend{mel.error().to_string()});
    profile_stage_end("mel_frontend", timer);
    return std::move(*mel);
}

std::expected<QwenAudioEncoderOutput, Qwen3AsrExecutionError> run_qwen3_asr_encoder(const Qwen3AsrHostRuntime& host,
                                                                                   QwenAudioEncoderRunner& encoder, const QwenLogMel& features) {
    const QwenProfileTimer timer = profile_stage_start();
    // The runner keeps only its weights between jobs: its scheduler's working set goes back
    // after every pass; the encoder's own failure goes before a failed release.
    auto encoded = actors::run_and_release_scheduler(
        [&] { return run_qwen_audio_encoder(encoder, host.encoder_weights, host.encoder_config, features); },
        [&]() -> std::expected<void, ggml_runtime::GgmlCpuGraphError> {
            // Without a runner there is no scheduler to release, which counts as success.
            if (!encoder.runner) return {};
            return ggml_runtime::release_runner_scheduler(*encoder.runner);
        },
        &QwenAudioEncoderError::graph_build);
    if (!encoded) return failed(Error::AudioEncoder{encoded.error().to_string()});
    profile_stage_end("audio_encoder_actor", timer);
    return std::move(*encoded);
}

std::expected<Qwen3AsrRequestResult, Qwen3AsrExecutionError> decode_qwen3_asr_request(const Qwen3AsrHostRuntime& runtime,
                                                                                     qwen_decoder::QwenDecoderRuntime& llm, std::uint64_t samples,
                                                                                     QwenAudioEncoderOutput encoded,
                                                                                     const registry::TranscriptionOptions& options,
                                                                                     const ggml_runtime::JobCancelToken& control,
                                                                                     const registry::DecoderStatePlan* plan) {
    const Qwen3AsrModelConfig& config = runtime.config;
    QwenProfileTimer timer;
    // Null when the pack has no usable tokenizer; the prompt builder and the policy tokenizer are
    // handed the null, and the end token then comes from the configuration.
    const Qwen3AsrTokenizer* tokenizer = runtime.tokenizer ? &*runtime.tokenizer : nullptr;
    timer = profile_stage_start();
    // Reads the encoder's row count, so that the prompt can reserve its audio span, before the
    // encoder's values are moved into the step decoder.
    auto prompt = build_qwen3_asr_decode_prompt(config, tokenizer, encoded.rows, options);
    if (!prompt) return failed(Error::DecodePrompt{prompt.error().to_string()});
    profile_stage_end("decode_prompt", timer);
    if (llm.layers.empty()) return failed(Error::RuntimeContract{"qwen3-asr runtime exposes zero llm layers; at least 1 is required"});
    timer = profile_stage_start();
    const std::uint64_t prompt_len = prompt->token_ids.size();
    // One result serves three places: the budget limits the greedy loop, and the position count is
    // matched against the plan and sizes the cache. Computing any of them separately could let the
    // loop outgrow its cache.
    auto capacity = qwen3_asr_decode_capacity(prompt_len, samples, config.sample_rate, config.llm_max_positions);
    if (!capacity) return failed(Error::DecodeTokenBudget{std::move(capacity.error())});
    const std::uint64_t budget = capacity->budget;
    // A planned request's cache was proved for exactly these positions.
    if (plan != nullptr) {
        // Only the failure matters here; the resident position count it returns on success is
        // dropped.
        if (auto planned = check_qwen3_asr_planned_capacity(plan, capacity->kv_positions); !planned) return std::unexpected(std::move(planned.error()));
    }
    profile_stage_end("decode_token_budget", timer);
    timer = profile_stage_start();
    // Pairs the pack's declared layer counts with the layers actually held, in the field order of
    // Qwen3AsrLayerCounts: audio then llm from the metadata, audio then llm as built.
    auto stacks = check_qwen3_asr_block_stacks({config.audio_n_layers, config.llm_n_layers, runtime.encoder_weights.layers.size(),
                                                llm.layers.size()});
    if (!stacks) return failed(Error::RuntimeContract{std::move(stacks.error())});
    profile_stage_end("validate_materialized_block_stacks", timer);

    // The sum itself is not used; the test proves that the positions listed next cannot wrap
    // around.
    if (std::uint64_t end = 0; __builtin_add_overflow(std::uint64_t{prompt->audio_span_start}, std::uint64_t{prompt->audio_span_len}, &end)) {
        return failed(Error::PromptEmbeddingAssembly{"audio pad position overflowed"});
    }
    // The prompt positions that encoder rows replace, in row order: a span starting at 9 with
    // length 4 gives 9, 10, 11, 12.
    std::vector<std::uint64_t> positions(prompt->audio_span_len);
    std::iota(positions.begin(), positions.end(), std::uint64_t{prompt->audio_span_start});
    const auto& g = llm.geometry;
    // Both branches yield the same owner type; on the device path its admission is empty.
    timer = profile_stage_start();
    // Beside a device decoder the cache is allocated directly; otherwise it is admitted against the
    // host-memory budget for as long as the decode runs.
    auto cache = llm.runner.backend_kind != ggml_runtime::GraphBackendKind::Cpu
                     ? transform_value(qwen_decoder::build_qwen_host_kv_cache(g.n_layers, capacity->kv_positions, g.n_kv_heads, g.head_dim,
                                                                              llm.host_kv_element_type, false),
                                       [](qwen_decoder::QwenHostKvCache built) { return qwen_decoder::QwenHostKvCacheOwner{std::nullopt, std::move(built)}; })
                     : qwen_decoder::allocate_qwen_host_kv_cache(kQwen3AsrHostKvResource, g.n_layers, capacity->kv_positions, g.n_kv_heads,
                                                                 g.head_dim, llm.host_kv_element_type, false);
    if (!cache) return failed(Error::RuntimeContract{std::move(cache.error())});
    profile_stage_end("layer_kv_cache_alloc", timer);
    // Only the cache moves out of the owner. Any admission stays in the local until this function
    // returns, so the owner must not be moved or scoped away earlier. The token ids are passed
    // without a move because the decode options read them next.
    Qwen3AsrStepDecoder decoder(llm, runtime.embedding, std::move(cache->cache),
                                Qwen3AsrTokenPrompt{prompt->token_ids, std::move(encoded.values), std::move(positions)}, control);

    decoding::Seq2SeqDecodeOptions decode_options{prompt->token_ids, static_cast<std::size_t>(config.llm_vocab_size),
                                                  static_cast<std::size_t>(budget),
                                                  tokenizer ? tokenizer->eos_id : config.eos_token_id};
    // Lets the loop turn ids into text through the same helper the word timestamps use, with its
    // plain error text wrapped in the loop's own error type.
    const decoding::Seq2SeqTextDecoder text_decoder =
        [&runtime](std::span<const std::uint32_t> ids) -> std::expected<std::string, decoding::Seq2SeqGreedyDecodeError> {
        auto text = qwen3_asr_generated_text(runtime, ids);
        if (!text) return std::unexpected(decoding::Seq2SeqGreedyDecodeError::tokenizer_decode_failed(std::move(text.error())));
        return std::move(*text);
    };
    const auto phrases = registry::requested_bias_phrases(options, kQwen3AsrPhraseBoost);
    timer = profile_stage_start();
    auto decoded = decoding::run_seq2seq_greedy_decode(kQwen3AsrDecodePolicy, decode_options, Qwen3AsrPolicyTokenizer(config, tokenizer), phrases,
                                                       decoder, text_decoder, control);
    if (!decoded) {
        // The loop can fail with more than one error type. Its own errors get this family's
        // wording and the rest their generic text; the flag telling whether the request itself is
        // refused is carried along in both cases.
        const auto* greedy = std::get_if<decoding::Seq2SeqGreedyDecodeError>(&decoded.error().error);
        return std::unexpected(Error{Error::GreedyDecodeLoop{greedy ? fmt_qwen3_asr_greedy_decode_error(*greedy) : decoded.error().to_string()},
                                     decoded.error().refuses_request()});
    }
    profile_stage_end("greedy_decode_loop", timer);

    // The loop's text comes trimmed by the decode policy's text rule.
    timer = profile_stage_start();
    // Text and tokens are moved out of the loop's output, so the word step reads tokens from the
    // result; the token probabilities stay behind and are still valid there.
    Qwen3AsrRequestResult result{std::move(decoded->text), {}, std::move(decoded->tokens),
                                 decoding::stop_reason_of(*decoded)};
    profile_stage_end("decode_text_postprocess", timer);
    timer = profile_stage_start();
    // An empty text skips the words and leaves the list empty without an error.
    if (options.word_timestamps && !result.text.empty()) {
        // The rate cannot be zero here, since the capacity check refused that earlier. At 16000
        // Hz, 480000 samples give 30 seconds.
        const float duration = static_cast<float>(samples) / static_cast<float>(config.sample_rate);
        // Times start at zero, so they are relative to this window and a caller with several
        // windows has to add its own offset. The text rule keeps tokens before the marker from
        // becoming words.
        auto words = decoding::assign_seq2seq_word_timestamps(
            result.tokens, decoded->token_probabilities, 0.0f, duration, decoding::DecodeTextRule::AfterAsrTextMarker,
            [&runtime](std::span<const std::uint32_t> ids) { return qwen3_asr_generated_text(runtime, ids); });
        // A failure here fails the whole request, even though its text is already decoded.
        if (!words) return failed(Error::GreedyDecodeLoop{std::move(words.error())});
        result.words = std::move(*words);
    }
    profile_stage_end("word_timestamps", timer);
    return result;
}

}  // namespace vestral::models::qwen
