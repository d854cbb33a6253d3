#pragma once
// Features through the whole network as one graph: stem, stages (aggregation, 2-D blocks, 1-D
// time context, upsampling, group norm), final aggregation and head, attentive statistics pooling
// and the embedding layer.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "audio_frontend/kaldi_fbank.h"
#include "models/redimnet/runtime/runtime.h"

namespace vestral::models::redimnet {

// What a caller may also read back, channel fastest: the stem's and each stage's 1-D map [T, width],
// the head's [T, rows] (row = head channel · final frequency rows + frequency row), the pooling's
// global spread over time [rows] and the pooled [2·rows].
struct RedimnetTaps {
    std::vector<float> stem;
    std::vector<std::vector<float>> stages;
    std::vector<float> head;
    std::vector<float> spread;
    std::vector<float> pooled;
};

// `features` are frame-major [frames, mel bins], at least one total time stride of frames; the
// frames past the last whole stride are left out.
std::expected<std::vector<float>, std::string> compute_redimnet_embedding(RedimnetRuntime& runtime, const audio_frontend::FeatureMatrix& features,
                                                                          RedimnetTaps* taps = nullptr);

}  // namespace vestral::models::redimnet
