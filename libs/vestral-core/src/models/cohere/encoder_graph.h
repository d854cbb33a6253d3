#pragma once
// One utterance's log-mel features through the Cohere conformer encoder in a single graph: the
// subsampling by 8 in time and frequency, the input projection, the conformer blocks and the
// projection to the decoder width.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "models/cohere/encoder_runtime.h"

namespace vestral::models::cohere {

// Frame-major: value of band m in frame t at t·n_mels + m.
struct CohereEncoderFeatures {
    std::span<const float> values;
    std::uint64_t n_frames = 0;
    std::uint64_t n_mels = 0;
};

struct CohereEncoderRows {
    std::vector<float> values;  // rows × width, frame-major
    std::uint64_t rows = 0;     // ceil(n_frames / 8)
    std::uint64_t width = 0;    // decoder width
};

// Frame-major [rows, d] states: after the input projection, then after every block.
struct CohereEncoderTaps {
    std::vector<std::vector<float>> states;
};

std::expected<CohereEncoderRows, CohereEncoderError> run_cohere_encoder(CohereEncoderRuntime& runtime, const CohereEncoderFeatures& features,
                                                                       CohereEncoderTaps* taps = nullptr);

}  // namespace vestral::models::cohere
