#pragma once
// Normalised features through the whole network as one graph: the stem, the four stages of
// residual blocks, statistics pooling over time and the embedding layer.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "audio_frontend/kaldi_fbank.h"
#include "models/wespeaker_resnet/runtime/runtime.h"

namespace vestral::models::wespeaker_resnet {

// What a caller may also read back: the stem's and each stage's output [T_s, F_s, C_s] and the
// pooled statistics.
struct WespeakerTaps {
    std::vector<float> stem;
    std::vector<std::vector<float>> stages;
    std::vector<float> pooled;
};

// `features` are frame-major [frames, 80].
std::expected<std::vector<float>, std::string> compute_wespeaker_embedding(WespeakerRuntime& runtime, const audio_frontend::FeatureMatrix& features,
                                                                           WespeakerTaps* taps = nullptr);

}  // namespace vestral::models::wespeaker_resnet
