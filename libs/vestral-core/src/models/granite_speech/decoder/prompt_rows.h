#pragma once
// The prompt's audio placeholders, and the host prompt rows of the host decode path: the text ids'
// rows gathered from the mapped token embedding, each audio placeholder replaced by the next
// projector row in order.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "decoding/mapped_token_embedding.h"

namespace vestral::models::granite_speech {

// Indices of the audio placeholder in the prompt, ascending.
std::vector<std::uint64_t> granite_audio_positions(std::span<const std::int32_t> prompt_ids);

std::expected<std::vector<float>, std::string> splice_granite_prompt_embeddings(std::span<const std::int32_t> prompt_ids,
                                                                         const decoding::MappedTokenEmbedding& embedding,
                                                                         std::span<const float> audio_rows, std::uint64_t hidden_size);

}  // namespace vestral::models::granite_speech
