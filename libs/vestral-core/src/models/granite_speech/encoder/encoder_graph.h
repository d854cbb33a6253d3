#pragma once
// One request's stacked log-mel rows through the Granite Speech encoder: the input projection, every
// conformer layer and, after the middle one, the CTC head's softmax projected back and added.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "models/granite_speech/encoder/encoder_runtime.h"

namespace vestral::models::granite_speech {

struct GraniteSpeechEncoderOutput {
    std::vector<float> mid_tap;      // [H, T] after the middle layer, before its CTC residual; empty unless asked
    std::vector<float> encoder_out;  // [H, T], frame-major
    std::uint64_t frames = 0;
    std::uint64_t hidden_dim = 0;
};

// The layer whose output takes the CTC head's residual: the last of the first half; none for a
// single layer.
std::optional<std::uint64_t> granite_ctc_residual_layer(std::uint64_t num_layers);

// `features` holds frames × input_dim values, frame-major. The mid tap needs two layers or more.
std::expected<GraniteSpeechEncoderOutput, GraniteSpeechEncoderError> run_granite_speech_encoder(GraniteSpeechEncoderRuntime& runtime,
                                                                                             const GraniteSpeechEncoderMetadata& metadata,
                                                                                             std::span<const float> features, std::uint64_t frames,
                                                                                             bool want_mid_tap);

}  // namespace vestral::models::granite_speech
