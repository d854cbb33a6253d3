#pragma once
// The Moonshine encoder over raw 16 kHz samples: the strided convolution stem with its per-frame
// norm, the rotary transformer layers and the output norm, one graph per request.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "models/moonshine/runtime.h"

namespace vestral::models::moonshine {

struct MoonshineEncoderOutput {
    std::vector<float> rows;  // frames × d, frame-major
    std::uint64_t frame_count = 0;
    std::uint64_t d_model = 0;
};

// `states`, when given, gets the stem's output and every layer's (d × frames each), in order.
std::expected<MoonshineEncoderOutput, MoonshineGraphError> run_moonshine_encoder(MoonshineRuntime& runtime, std::span<const float> samples,
                                                                                std::vector<std::vector<float>>* states = nullptr);

}  // namespace vestral::models::moonshine
