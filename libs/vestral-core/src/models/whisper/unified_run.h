#pragma once
// The decoder half of one Whisper request on the calling thread: request prompt, the cross-
// attention store filled from the encoder output, language detection, the greedy decode loop
// over the persistent decoder and the transcript with its word anchors.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "ggml_runtime/job_cancel.h"
#include "models/whisper/encoder_graph.h"
#include "models/whisper/errors.h"
#include "models/whisper/persistent_decoder.h"
#include "models/whisper/trace.h"
#include "models/whisper/word_anchors.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperDecoderRunnerName = "whisper-decoder-graph-ggml-v0";
inline constexpr std::uint64_t kWhisperMaxGeneratedTokens = 256;

struct WhisperRequestOptions {
    std::optional<std::string> language;
    bool translate = false;
    std::optional<std::string> prompt_text;
    std::optional<std::vector<std::uint32_t>> prompt_token_ids;
    bool word_timestamps = false;
    bool post_hoc_word_anchors = false;  // spread over the segment instead of cross-attention anchors
    float duration_seconds = 0;
    bool reusable_steps = true;  // after the prompt, steps run on one graph built for every position
    ggml_runtime::JobCancelToken cancel;
};

struct WhisperTranscript {
    std::string text;
    std::vector<std::uint32_t> tokens;  // generated ids, without the prompt and end of text
    float start = 0;
    float end = 0;
    std::vector<config::WordTimestamp> words;
    std::string outcome;  // "ok" or "degraded-max-tokens-cap"
};

// Vocabularies above 51,864 ids carry the language and task tokens.
bool whisper_pack_is_multilingual(const WhisperGgufMetadata& metadata);

std::expected<std::vector<std::uint32_t>, WhisperExecutorError> resolve_whisper_request_prompt(
    const MaterializedWhisperRuntime& runtime, const WhisperRequestOptions& options);

// The language whose token has the largest finite logit (the first of equals), or none.
std::optional<std::string> pick_whisper_language(const WhisperTokenizer& tokenizer, std::span<const float> logits);

// The language whose token scores highest after the start-of-transcript token, or none.
std::optional<std::string> detect_whisper_language(WhisperPersistentDecoder& decoder, const WhisperTokenizer& tokenizer);

std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_unified_runtime(
    const WhisperTracer& tracer, const MaterializedWhisperRuntime& runtime, WhisperPersistentDecoder& decoder,
    const WhisperEncoderOutput& encoder, const WhisperRequestOptions& options);

}  // namespace vestral::models::whisper
