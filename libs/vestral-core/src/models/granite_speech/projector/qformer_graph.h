#pragma once
// Encoder frames to language-model rows through the Q-Former: the frames cut into windows of
// window_size (the last zero-padded), the same learned queries attending to each other and to their
// window in every layer, all windows as one batch of one graph, then the output projection.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "models/granite_speech/projector/qformer_runtime.h"

namespace vestral::models::granite_speech {

struct GraniteSpeechProjectorOutput {
    std::vector<float> values;  // rows × cols, row-major; row b·nq + q is query q of window b
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// `encoder_out` holds frames × H values, frame-major.
std::expected<GraniteSpeechProjectorOutput, GraniteSpeechProjectorError> run_granite_projector(GraniteSpeechProjectorRuntime& runtime,
                                                                                              const GraniteSpeechProjectorMetadata& metadata,
                                                                                              std::span<const float> encoder_out, std::uint64_t frames);

}  // namespace vestral::models::granite_speech
