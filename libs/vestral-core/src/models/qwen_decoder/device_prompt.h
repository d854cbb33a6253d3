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
#include "ggml_runtime/graph_refusal.h"
#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::qwen_decoder {

using ggml_runtime::GgmlCpuGraphError;

// Nothing, without examining the arguments, on the CPU class or without a device token embedding.
std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> materialize_device_prompt(
    QwenDecoderRuntime& runtime, std::span<const std::uint32_t> token_ids, std::span<const float> audio_rows,
    std::span<const std::uint64_t> audio_positions);

// Strictly increasing positions below `token_count`, one per audio row.
bool audio_positions_valid(std::span<const std::uint64_t> positions, std::uint64_t audio_rows, std::uint64_t token_count);

// A spliced prompt's graph values: its token ids, and each row's place in the embedding rows
// followed by the audio rows (i itself, or T + k where audio row k goes).
struct SplicedPromptValues {
    std::vector<std::int32_t> ids, row_map;
};

// The values of valid positions; an id or position past i32 is refused with its text, ids first.
SplicedPromptValues spliced_prompt_values(ggml_runtime::GraphRun& run, std::span<const std::uint32_t> token_ids,
                                          std::span<const std::uint64_t> audio_positions, const char* id_refusal, const char* audio_refusal);

}  // namespace vestral::models::qwen_decoder
