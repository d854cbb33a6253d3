#pragma once
// What the encoder computes on the host for each chunk: the compressed relative-position table,
// the left-context mask, the convolution modules' chunk edge scales and the softmax of a
// downsample's weights.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "models/xasr_zipformer/runtime/weight_readers.h"

namespace vestral::models::xasr_zipformer {

inline constexpr float kXasrMaskedScore = -1000.0f;

// [D, L + 2T - 1]: row r encodes the relative position r - (L + T - 1).
std::expected<std::vector<float>, std::string> xasr_relative_position_table(std::uint64_t left, std::uint64_t frames, std::uint64_t dim);
// [L + T, T]: the oldest L - valid cached frames masked for every query frame.
std::expected<std::vector<float>, std::string> xasr_left_context_mask(std::uint64_t left, std::uint64_t frames, std::uint64_t valid);
// [T, C]: 1 plus the left edge over the chunk's first W frames and the right edge over its last W.
std::expected<std::vector<float>, std::string> xasr_chunk_scale(const XasrHostTensor& scale, std::uint64_t channels, std::uint64_t frames);
// Also the joiner's token probabilities.
std::expected<std::vector<float>, std::string> xasr_softmax_weights(std::span<const float> values);

}  // namespace vestral::models::xasr_zipformer
