#pragma once
// Audio rows put over the placeholder rows of an embedded prompt, in place: the families embed
// every prompt token, then replace the rows at the audio positions with their encoder's rows.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vestral::models::qwen_decoder {

struct QwenPromptEmbeddingError {
    enum class Kind : std::uint8_t { TokenRowsShape, AudioRowsShape, AudioSpliceSpan, AudioPositions, NonFinite };
    Kind kind;
    std::uint64_t a = 0, b = 0, c = 0;  // the numbers of the kind's text, in its order
    std::string to_string() const;
};

struct SplicedPrompt {
    std::vector<float> rows;
    std::uint64_t hidden_size = 0;
    std::uint64_t token_count = 0;
};

// Positions strictly increasing and below `token_count`, one per audio row.
std::expected<SplicedPrompt, QwenPromptEmbeddingError> splice_prompt_audio_embeddings(std::uint64_t token_count,
                                                                                      std::span<const std::uint64_t> positions,
                                                                                      std::uint64_t hidden_size,
                                                                                      std::vector<float> token_rows,
                                                                                      std::span<const float> audio_rows);

}  // namespace vestral::models::qwen_decoder
