#pragma once
// A speech prompt embedded on the device: the embedding rows of its token ids gathered from the
// device token embedding, the audio rows put over their positions, read back once. The CPU class
// declines and its callers splice on the host.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ggml_runtime/checked_ops/common.h"
#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::qwen_decoder {

using ggml_runtime::GgmlCpuGraphError;

// Nothing, without examining the arguments, on the CPU class or without a device token embedding.
std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> materialize_device_prompt(
    QwenDecoderRuntime& runtime, std::span<const std::uint32_t> token_ids, std::span<const float> audio_rows,
    std::span<const std::uint64_t> audio_positions);

// Strictly increasing positions below `token_count`, one per audio row.
bool audio_positions_valid(std::span<const std::uint64_t> positions, std::uint64_t audio_rows, std::uint64_t token_count);

// Row i of the spliced prompt in the embedding rows followed by the audio rows: i itself, or
// T + k where audio row k goes.
std::vector<std::int32_t> spliced_prompt_row_map(std::uint64_t token_count, std::span<const std::uint64_t> positions);

}  // namespace vestral::models::qwen_decoder
