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
#include "models/whisper/encoder/encoder_graph.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/decoder/persistent_decoder.h"
#include "models/whisper/decoder/request_prompt.h"
#include "models/whisper/runtime/trace.h"
#include "models/whisper/decoder/word_anchors.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperDecoderRunnerName = "whisper-decoder-graph-ggml-v0";
inline constexpr std::uint64_t kWhisperMaxGeneratedTokens = 256;

struct WhisperTranscript {
    std::string text;
    std::vector<std::uint32_t> tokens;  // generated ids, without the prompt and end of text
    float start = 0;
    float end = 0;
    std::vector<config::WordTimestamp> words;
    std::string outcome;  // "ok" or "degraded-max-tokens-cap"
    // The carried prompt with this window's ids appended, its newest tokens, for the next window.
    std::optional<std::vector<std::uint32_t>> carried_prompt_tokens;
    std::optional<std::string> language;  // the request's, else the detected one
};

// The language whose token has the largest finite logit (the first of equals), or none; `logits`
// are those of ids [first_id, first_id + size).
std::optional<std::string> pick_whisper_language(const WhisperTokenizer& tokenizer, std::span<const float> logits,
                                                 std::uint64_t first_id = 0);

// The logits after the start-of-transcript token of the ids from the first language token to the
// last, or none when the vocabulary has none or the step fails.
struct WhisperLanguageLogits {
    std::uint64_t first_id = 0;
    std::vector<float> values;
};
std::optional<WhisperLanguageLogits> whisper_language_logits(WhisperPersistentDecoder& decoder, const WhisperTokenizer& tokenizer);

// The language whose token scores highest after the start-of-transcript token, or none.
std::optional<std::string> detect_whisper_language(WhisperPersistentDecoder& decoder, const WhisperTokenizer& tokenizer);

// Builds the decoder's cross-attention write graph as its own stage, unless one is waiting.
std::expected<void, WhisperExecutorError> prepare_whisper_cross_cache(const WhisperTracer& tracer, WhisperPersistentDecoder& decoder);

// Prepares the cross-attention write when needed, fills the store from `encoder`, then decodes.
std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_unified_runtime(
    const WhisperTracer& tracer, const MaterializedWhisperRuntime& runtime, WhisperPersistentDecoder& decoder,
    const WhisperEncoderOutput& encoder, const WhisperRequestOptions& options);

}  // namespace vestral::models::whisper
