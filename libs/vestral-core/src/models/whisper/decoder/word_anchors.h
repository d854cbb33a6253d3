#pragma once
// Word timestamps of a Whisper transcript: each token placed at the centroid of its cross-
// attention weights over the encoder frames (cross-attention anchors), or the tokens spread
// evenly over the segment (post-hoc anchors).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "config/transcript.h"
#include "decoding/word_timestamps.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/tokenizer/tokenizer.h"

namespace vestral::models::whisper {

// The token fed at a decode step and its cross-attention weights, one per encoder frame.
struct CrossAttentionRecord {
    std::uint32_t token = 0;
    std::vector<float> probabilities;
};

// The mean frame of the weights, as a time in [0, duration]; 0 without weight or duration.
std::expected<float, WhisperExecutorError> whisper_cross_attention_anchor_time(std::span<const float> probabilities,
                                                                            float duration);

// One walk over the records; `failure` holds what stopped it.
struct WordAnchorPass {
    std::span<const CrossAttentionRecord> entries;
    std::size_t next = 0;
    float duration = 0;
    std::span<const float> confidences;
    bool confidence_per_entry = false;  // one confidence per entry, else none is given
    std::optional<WhisperExecutorError> failure;
};

// The next anchored token; none at the end, or when the pass stopped (with `failure` set).
std::optional<decoding::TimedToken> next_word_anchor(WordAnchorPass& pass);

// Cross-attention anchors: one word per decoded word, times from the records.
std::expected<std::vector<config::WordTimestamp>, WhisperExecutorError> whisper_cross_attention_word_timestamps(
    const WhisperTokenizer& tokenizer, std::span<const CrossAttentionRecord> records, std::span<const float> confidences,
    float duration);

// Post-hoc anchors: token i at start + (i + 0.5) / n of the span.
std::expected<std::vector<config::WordTimestamp>, WhisperExecutorError> whisper_word_timestamps(
    std::span<const std::uint32_t> tokens, float start, float end, std::span<const float> confidences,
    const WhisperTokenizer& tokenizer);

}  // namespace vestral::models::whisper
