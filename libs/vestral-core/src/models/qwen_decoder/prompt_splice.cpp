/*
 * Overwrites chosen rows of an embedded prompt with audio rows and words the errors of doing so.
 * The splice takes ownership of the token rows, proves shapes, finiteness and positions first, and
 * only then copies, so a refused call never yields a half-spliced prompt. The same buffer is moved
 * into the result. With no audio rows and no positions it comes back unchanged.
 */
#include "models/qwen_decoder/prompt_splice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vestral::models::qwen_decoder {

std::string QwenPromptEmbeddingError::to_string() const {
    // What a, b and c mean depends on the kind, so a place that builds an error must pass them in
    // the order its text prints them.
    switch (kind) {
        case Kind::TokenRowsShape:
            return fmt::format("qwen3-asr prompt embedding token rows shape is invalid: token_count={} hidden_size={} values_len={}", a, b, c);
        case Kind::AudioRowsShape:
            return fmt::format("qwen3-asr prompt embedding audio rows shape is invalid: audio_frame_count={} hidden_size={} values_len={}",
                               a, b, c);
        case Kind::AudioSpliceSpan:
            return fmt::format("qwen3-asr prompt embedding audio splice span is invalid: pad_start={} pad_count={} token_count={}", a, b, c);
        case Kind::AudioPositions:
            return fmt::format("qwen3-asr prompt embedding audio positions are invalid: positions_len={} audio_row_count={} token_count={}",
                               a, b, c);
        case Kind::NonFinite: break;
    }
    return "qwen3-asr prompt embedding values contain non-finite elements";
}

std::expected<SplicedPrompt, QwenPromptEmbeddingError> splice_prompt_audio_embeddings(std::uint64_t token_count,
                                                                                      std::span<const std::uint64_t> positions,
                                                                                      std::uint64_t hidden_size,
                                                                                      std::vector<float> token_rows,
                                                                                      std::span<const float> audio_rows) {
    using K = QwenPromptEmbeddingError::Kind;
    std::uint64_t values;
    // The overflow test runs first, so a wrapped product is never compared with the row count. A
    // zero hidden_size is refused here because the audio checks below divide by it.
    if (__builtin_mul_overflow(token_count, hidden_size, &values) || hidden_size == 0 || token_rows.size() != values) {
        return std::unexpected(QwenPromptEmbeddingError{K::TokenRowsShape, token_count, hidden_size, token_rows.size()});
    }
    auto finite = [](float v) { return std::isfinite(v); };
    if (!std::ranges::all_of(token_rows, finite) || !std::ranges::all_of(audio_rows, finite)) {
        return std::unexpected(QwenPromptEmbeddingError{K::NonFinite});
    }
    if (audio_rows.size() % hidden_size != 0) {
        return std::unexpected(QwenPromptEmbeddingError{K::AudioRowsShape, positions.size(), hidden_size, audio_rows.size()});
    }
    const std::uint64_t audio_count = audio_rows.size() / hidden_size;
    if (audio_count != positions.size()) {
        return std::unexpected(QwenPromptEmbeddingError{K::AudioPositions, positions.size(), audio_count, token_count});
    }
    // The row and position counts are known to be equal by now, so one size fills both fields.
    const QwenPromptEmbeddingError bad_positions{K::AudioPositions, positions.size(), positions.size(), token_count};
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Strict increase rules out duplicates, so no audio row overwrites another: {2, 5} passes,
        // {2, 2} and {5, 2} do not.
        if (positions[i] >= token_count || (i > 0 && positions[i] <= positions[i - 1])) return std::unexpected(bad_positions);
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // With hidden_size 4 and positions {2, 5}, audio row 1 is read from float 4 and written at
        // float 20. The offset cannot overflow, as the position is below token_count and
        // token_count * hidden_size was checked.
        std::memcpy(token_rows.data() + positions[i] * hidden_size, audio_rows.data() + i * hidden_size, hidden_size * sizeof(float));
    }
    return SplicedPrompt{std::move(token_rows), hidden_size, token_count};
}

}  // namespace vestral::models::qwen_decoder
