#pragma once
// Prompt positions written straight into the resident planes of the runtime's one-sequence
// hidden-row decode graph, so the steps after them need no history upload: one chunk from hidden
// rows or from token ids gathered from the device embedding with audio rows put over their
// positions, and the two drivers that cut a prompt into 256-position chunks.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen_decoder/reuse_graph.h"

namespace vestral::models::qwen_decoder {

// Hidden rows (`tokens` off), or token ids with audio rows (d_model values each) and the chunk
// positions they replace.
struct ResidentPrefillInput {
    bool tokens = false;
    std::span<const float> hidden;
    std::span<const std::uint32_t> token_ids;
    std::span<const float> audio_rows;
    std::span<const std::uint64_t> audio_positions;
};

// The prompt as ids with the audio rows (d_model values each) over the positions they replace.
struct QwenTokenPrompt {
    std::vector<std::uint32_t> ids;
    std::vector<float> audio_rows;
    std::vector<std::uint64_t> audio_positions;
};

// Positions [history_len, history_len + token_count) into the planes of a span of `span`; the
// result holds the last position's final hidden row, or one value when `want_final_hidden` is off.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> prefill_whole_decoder_resident_chunk(
    QwenDecoderRuntime& runtime, const ResidentPrefillInput& input, std::uint64_t token_count, std::uint64_t history_len,
    std::uint64_t span, float rope_base, bool want_final_hidden);

// The whole prompt from token ids in chunks from position 0; nothing without a device token
// embedding or in host mode. `host` is only checked against the planned capacity.
std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> prefill_whole_decoder_tokens(
    QwenDecoderRuntime& runtime, const QwenTokenPrompt& prompt, const QwenHostKvCache& host, std::uint64_t planned_capacity, std::uint64_t span,
    float rope_base, const std::function<bool()>& canceled);

// The same from the prompt's hidden rows; nothing in host mode.
std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> prefill_whole_decoder_hidden(
    QwenDecoderRuntime& runtime, std::span<const float> hidden, std::uint64_t token_count, const QwenHostKvCache& host,
    std::uint64_t planned_capacity, std::uint64_t span, float rope_base, const std::function<bool()>& canceled);

}  // namespace vestral::models::qwen_decoder
