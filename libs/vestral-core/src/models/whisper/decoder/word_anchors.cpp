/*
 * Gives decoded tokens times and has them joined into words. The cross-attention path pulls
 * records one by one through a pass, turns each record's weights into a time, and stops at the
 * first bad record; the post-hoc path has times assigned from the segment's bounds. Both leave the
 * word building to the shared decoding helpers, which call back into the tokenizer for text, and
 * both report a failed decode as an executor error.
 */
#include "models/whisper/decoder/word_anchors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/expected_chain.h"

namespace vestral::models::whisper {

using EK = WhisperExecutorError::Kind;

namespace {

// NaN fails the comparison too, so it becomes 0 just as a negative duration does.
float clamped_duration(float duration) { return duration > 0 ? duration : 0.0f; }

// The returned function refers to the tokenizer and must not outlive it; both callers use it up
// within one call.
decoding::PrefixTextDecoder decode_anchor_tokens(const WhisperTokenizer& tokenizer) {
    return [&tokenizer](std::span<const std::uint32_t> ids) -> std::expected<std::string, std::string> {
        return whisper_decode_tokens(tokenizer, std::vector<std::uint32_t>(ids.begin(), ids.end()));
    };
}

}  // namespace

std::expected<float, WhisperExecutorError> whisper_cross_attention_anchor_time(std::span<const float> p, float duration) {
    // Written as a negated test so that a NaN duration also gives 0.
    if (p.empty() || !(duration > 0)) return 0.0f;
    float sum = 0, total = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!std::isfinite(p[i])) {
            return std::unexpected(WhisperExecutorError::of(
                EK::DecoderExecution, "whisper cross-attention word timestamp probabilities contain non-finite values"));
        }
        // A negative weight counts as no weight, so it cannot pull the mean outside the frames.
        const float w = std::max(p[i], 0.0f);
        // Half a frame is added to use the frame's centre. Weights 0, 1, 1, 0 over 4 seconds give
        // (1.5 + 2.5) / 2 = 2 frames of 4, which is 2 seconds.
        sum += (static_cast<float>(i) + 0.5f) * w;
        total += w;
    }
    // Finite weights can still add up to infinity, so the total is tested as well.
    if (!(total > 0) || !std::isfinite(total)) return 0.0f;
    return std::clamp(sum / total / static_cast<float>(p.size()) * duration, 0.0f, duration);
}

std::optional<decoding::TimedToken> next_word_anchor(WordAnchorPass& pass) {
    // A recorded failure ends the pass for good: further calls return nothing.
    if (pass.failure || pass.next >= pass.entries.size()) return std::nullopt;
    // Moves on before the time is computed, so one index serves both the record and its
    // confidence.
    const std::size_t i = pass.next++;
    const CrossAttentionRecord& entry = pass.entries[i];
    auto time = whisper_cross_attention_anchor_time(entry.probabilities, pass.duration);
    if (!time) {
        pass.failure = std::move(time.error());
        return std::nullopt;
    }
    std::optional<float> confidence;
    if (pass.confidence_per_entry && i < pass.confidences.size()) confidence = pass.confidences[i];
    return decoding::TimedToken{confidence, entry.token, *time};
}

std::expected<std::vector<config::WordTimestamp>, WhisperExecutorError> whisper_cross_attention_word_timestamps(
    const WhisperTokenizer& tokenizer, std::span<const CrossAttentionRecord> records, std::span<const float> confidences,
    float duration) {
    if (records.empty()) return std::vector<config::WordTimestamp>{};
    const float d = clamped_duration(duration);
    // Confidences count only when their number matches the records: 3 records with 2 confidences
    // leave all three tokens without one.
    WordAnchorPass pass{records, 0, d, confidences, confidences.size() == records.size(), std::nullopt};
    std::vector<decoding::TimedToken> anchored;
    while (auto item = next_word_anchor(pass)) anchored.push_back(*item);
    // The loop ends the same way at the last record and on a failure, so this test must come
    // before the anchored tokens are used.
    if (pass.failure) return std::unexpected(std::move(*pass.failure));
    return transform_error(
        decoding::build_seq2seq_word_timestamps(anchored, 0.0f, d, decoding::DecodeTextRule::KeepText, decode_anchor_tokens(tokenizer)),
        [](const auto& error) {
            return WhisperExecutorError::of(EK::DecoderTokenDecode,
                                            fmt::format("whisper cross-attention word timestamp token decode failed: {}", error));
        });
}

std::expected<std::vector<config::WordTimestamp>, WhisperExecutorError> whisper_word_timestamps(
    std::span<const std::uint32_t> tokens, float start, float end, std::span<const float> confidences,
    const WhisperTokenizer& tokenizer) {
    return transform_error(
        decoding::assign_seq2seq_word_timestamps(tokens, confidences, start, end, decoding::DecodeTextRule::KeepText,
                                                 decode_anchor_tokens(tokenizer)),
        [](const auto& error) {
            return WhisperExecutorError::of(EK::DecoderTokenDecode, fmt::format("whisper post-hoc word anchor token decode failed: {}", error));
        });
}

}  // namespace vestral::models::whisper
