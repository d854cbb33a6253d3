#pragma once
// One request through the SenseVoice encoder: the prompt rows before the LFR rows, scaled by
// sqrt(d) and given sinusoidal positions, the encoder SAN-M blocks and their norm, the
// transcription blocks and theirs, then the CTC head: one logit row per input row.
#include <cstdint>
#include <expected>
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
};

// The output of every SAN-M block in order, [d, T] each.
struct SenseVoiceEncoderTaps {
    std::vector<std::vector<float>> states;
};

std::expected<SenseVoiceLogits, SenseVoiceEncoderError> compute_sensevoice_encoder(SenseVoiceEncoderRuntime& runtime,
                                                                                   const SenseVoiceEncoderInput& input,
                                                                                   SenseVoiceEncoderTaps* taps = nullptr);

// The same encoder input built on the host, for executors that feed a SAN-M encoder themselves.
struct PositionEncodedRows {
    std::vector<float> values;
    std::uint64_t rows = 0;
    std::uint64_t width = 0;
};

std::expected<PositionEncodedRows, std::string> sensevoice_position_encoding(std::span<const std::vector<float>> prompt_rows,
                                                                           std::span<const float> lfr, std::uint64_t feature_dim,
                                                                           std::uint64_t d_model);

}  // namespace vestral::models::sensevoice
