#pragma once
// One request through the SenseVoice encoder: the prompt rows before the LFR rows, scaled by
// sqrt(d) and given sinusoidal positions, the encoder SAN-M blocks and their norm, the
// transcription blocks and theirs, then the CTC head: one logit row per input row.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/sensevoice/encoder_runtime.h"

namespace vestral::models::sensevoice {

struct SenseVoiceEncoderInput {
    std::span<const float> lfr;  // F rows of feature_dim values, row-major
    std::uint64_t frames = 0;
    std::span<const std::int32_t> prompt_ids;  // row indices into the prompt table
};

struct SenseVoiceLogits {
    std::vector<float> values;  // row t of vocab_size values; rows 0 .. P-1 belong to the prompt
    std::uint64_t rows = 0;
    std::vector<ggml_runtime::GraphLifecycleEvidence> evidence;  // one per row when the compute gave evidence
};

// The output of every SAN-M block in order, [d, T] each.
struct SenseVoiceEncoderTaps {
    std::vector<std::vector<float>> states;
};

std::expected<SenseVoiceLogits, SenseVoiceEncoderError> compute_sensevoice_encoder(SenseVoiceEncoderRuntime& runtime,
                                                                                   const SenseVoiceEncoderInput& input,
                                                                                   SenseVoiceEncoderTaps* taps = nullptr);

// Rows of logits are read back at most this many bytes at a time on the streamed path.
inline constexpr std::uint64_t kSenseVoiceRowChunkBytes = 4194304;

// Takes one logit row (in order, prompt rows first); a refusal text stops the reading.
using SenseVoiceRowVisitor = std::function<std::optional<std::string>(std::uint64_t row, std::span<const float> logits)>;

// The same encoder, its logits handed to `visit` chunk by chunk without the whole matrix on the
// host; the row count on success, the visitor's refusal as a shape error.
std::expected<std::uint64_t, SenseVoiceEncoderError> stream_sensevoice_encoder_rows(SenseVoiceEncoderRuntime& runtime,
                                                                                const SenseVoiceEncoderInput& input,
                                                                                const SenseVoiceRowVisitor& visit);

}  // namespace vestral::models::sensevoice
