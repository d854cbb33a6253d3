#pragma once
// One utterance's normalised filterbank frames through the FireRed conformer encoder: six zero
// frames appended, two stride-2 convolutions with ReLU, the flattening projection, the relative
// positions and key mask of the run, then every conformer layer.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "models/firered_aed/encoder/encoder_runtime.h"

namespace vestral::models::firered_aed {

struct FireRedEncoderOutput {
    std::vector<float> data;  // frames × width, frame-major
    std::uint64_t frames = 0;
    std::uint64_t width = 0;
};

// Encoder frames of F input frames, F ≥ 7: two unpadded stride-2 kernel-3 convolutions over F + 6.
std::uint64_t firered_encoder_frames(std::uint64_t input_frames);

// `features` holds frames × feature_dim values. With `taps`, also the rows after the projection
// and after each layer, for inspection.
std::expected<FireRedEncoderOutput, FireRedAedEncoderError> run_firered_aed_encoder_graph(FireRedConformerEncoderRuntime& runtime,
                                                                                       std::span<const float> features, std::uint64_t frames,
                                                                                       std::vector<std::vector<float>>* taps = nullptr);

}  // namespace vestral::models::firered_aed
