#pragma once
// One utterance's position-encoded LFR rows through the SAN-M encoder: the encoder layers (the
// first without attention residual when its input is wider than d), their norm, the second-stage
// layers and their norm, as one graph; the tp norm's rows come back.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "models/funasr_nano/encoder/encoder_runtime.h"

namespace vestral::models::funasr_nano {

struct EncoderHiddenStates {
    std::vector<float> data;  // rows × cols, row-major
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

// `layer_states`, when given, receives every SAN-M layer's output in order ([d, rows] each).
std::expected<EncoderHiddenStates, FunasrNanoEncoderError> run_funasr_nano_encoder_graph(FunasrNanoEncoderRuntime& runtime,
                                                                                       std::span<const float> data, std::uint64_t rows,
                                                                                       std::uint64_t cols,
                                                                                       std::vector<std::vector<float>>* layer_states = nullptr);

}  // namespace vestral::models::funasr_nano
