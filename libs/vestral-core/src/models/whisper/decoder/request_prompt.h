#pragma once
// The decoder prompt of a Whisper request: the tokenizer's prefix (start of transcript,
// language, task, no-timestamps) and the newest tokens of previous text, within the decoder
// context; and how long that prompt can grow over the windows of a long transcription. Only the
// pack's metadata and tokenizer are read, so the decoder-state plan counts the prompt of a pack
// that is not materialised by the same rule the run builds it with.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/phrase_bias_encoding.h"
#include "ggml_runtime/job_cancel.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/import/hparams.h"
#include "models/whisper/tokenizer/tokenizer.h"

namespace vestral::models::whisper {

struct WhisperRequestOptions {
    std::optional<std::string> language;
    bool translate = false;
    std::optional<std::string> prompt_text;
    std::optional<std::vector<std::uint32_t>> prompt_token_ids;
    // Previous text conditions the window (context mode set, previous-text flag on); carrying
    // also passes the window's own text on to the next one.
    bool condition_on_previous_text = false;
    bool carry_previous_text = false;
    std::optional<std::vector<decoding::BiasPhrase>> phrases;  // favoured during decoding
    bool word_timestamps = false;
    bool post_hoc_word_anchors = false;  // spread over the segment instead of cross-attention anchors
    float duration_seconds = 0;
    bool reusable_steps = true;  // after the prompt, steps run on one graph built for every position
    // The self-attention rows the request's decoder-state plan reserved, when it was planned.
    std::optional<std::uint64_t> planned_self_kv_rows;
    ggml_runtime::JobCancelToken cancel;
};

struct WhisperPromptError {
    enum class Kind : std::uint8_t { UnknownLanguage, NoTranslateToken, EmptyPrefix, PromptEncoding, NoBudget, PositionOverflow };
    Kind kind;
    std::string detail;  // the language code, or the encoder's message
    std::uint64_t prefix_length = 0;
    std::uint64_t context_length = 0;
};
std::string fmt_whisper_prompt_error(const WhisperPromptError& error);

// Vocabularies above 51,864 ids carry the language and task tokens.
bool whisper_pack_is_multilingual(const WhisperGgufMetadata& metadata);

// A multilingual pack detects the language of a request that names none.
bool whisper_detects_language(const WhisperGgufMetadata& metadata, const WhisperRequestOptions& options);

// An English-only pack refuses a translation and any language but English.
std::expected<std::vector<std::uint32_t>, WhisperPromptError> encode_whisper_prompt(
    const WhisperGgufMetadata& metadata, const WhisperTokenizer& tokenizer, const WhisperRequestOptions& options,
    std::optional<std::string_view> language_override);

struct WhisperPromptLengthRange {
    std::uint64_t initial = 0;  // the first window's prompt
    std::uint64_t maximum = 0;  // the longest prompt a later window can have
};
std::expected<WhisperPromptLengthRange, WhisperPromptError> whisper_prompt_length_range(
    const WhisperGgufMetadata& metadata, const WhisperTokenizer& tokenizer, const WhisperRequestOptions& options,
    std::uint64_t carried_tokens);

// The request's prompt, its failures as executor errors.
std::expected<std::vector<std::uint32_t>, WhisperExecutorError> resolve_whisper_request_prompt(
    const WhisperGgufMetadata& metadata, const WhisperTokenizer& tokenizer, const WhisperRequestOptions& options);

// The previous-text tokens a conditioned prompt keeps; a window carries on as many.
inline constexpr std::uint64_t kConditionedPreviousTokens = 32;

// The prompt a request carries on to its next window: none unless previous text conditions and
// carries; then the request's prompt ids, or its prompt text encoded, or an empty list.
std::expected<std::optional<std::vector<std::uint32_t>>, WhisperExecutorError> whisper_carry_prompt(
    const WhisperTokenizer& tokenizer, const WhisperRequestOptions& options);

}  // namespace vestral::models::whisper
