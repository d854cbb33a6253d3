#pragma once
// One request through the FastConformer encoder in a single graph: the subsampling by 8 in time
// and frequency, the projection (scaled by sqrt(d) when the variant asks), the conformer layers
// and the head (CTC logits, or the projection into the TDT joint space).
#include <cstdint>
#include <expected>
#include <vector>

#include "models/fastconformer/encoder_runtime.h"
#include <span>

namespace vestral::models::fastconformer {

// The front end's features, frame-major: row t holds the n_mels values of frame t.
struct LogMelFeatures {
    std::span<const float> values;
    std::uint64_t frames = 0;
    std::uint64_t n_mels = 0;
};

struct EncoderOutput {
    std::vector<float> values;  // frame-major
    std::uint64_t frames = 0;   // ceil(T / 8)
    std::uint64_t width = 0;
};

// The encoder's intermediate states, frame-major [T', d] each: after the (scaled) projection,
// then after every layer.
struct EncoderTaps {
    std::vector<std::vector<float>> states;
    // The graph's placed storage while it computed, the tapped states included.
    std::uint64_t working_bytes = 0;
};

std::expected<EncoderOutput, FastConformerEncoderError> compute_fastconformer_encoder(FastConformerEncoderRuntime& runtime,
                                                                                      const LogMelFeatures& features,
                                                                                      EncoderTaps* taps = nullptr);

}  // namespace vestral::models::fastconformer
