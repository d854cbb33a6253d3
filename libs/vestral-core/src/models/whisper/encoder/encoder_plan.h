#pragma once
// The encoder plan of one request: per encoder layer the ten tensors the encoder graph
// multiplies with, each checked for rank and orientation against the model width.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/whisper/import/errors.h"
#include "models/whisper/runtime/runtime_materialization.h"
#include "models/whisper/runtime/trace.h"

namespace vestral::models::whisper {

struct LayerNormBinding {
    WhisperRuntimeTensorDescriptor weight;
    WhisperRuntimeTensorDescriptor bias;
};

struct LinearProjectionBinding {
    std::string name;
    std::array<std::uint64_t, 2> dims{};
    std::uint64_t element_count = 0;
    RuntimeLinearWeightLayout linear_layout = RuntimeLinearWeightLayout::Unknown;
    std::uint64_t input_dim = 0;
    std::uint64_t output_dim = 0;
    bool transposed = false;  // stored [output, input] in ggml order
};

struct EncoderLayerPlan {
    LayerNormBinding self_attn_layer_norm;
    LinearProjectionBinding q_proj, k_proj, v_proj, out_proj;
    LayerNormBinding final_layer_norm;
    LinearProjectionBinding fc1, fc2;
    std::uint64_t layer_index = 0;
};

struct WhisperEncoderPlan {
    std::vector<EncoderLayerPlan> layers;
    LayerNormBinding final_norm;
    std::vector<std::string_view> primitives;
    std::uint64_t frames = 0;
    std::uint64_t hidden_size = 0;
};

// A rank-2 projection read by its declared layout.
std::expected<LinearProjectionBinding, WhisperDecoderBindingError> bind_whisper_linear_projection(
    const std::string& location, const std::string& role, const WhisperRuntimeTensorDescriptor* descriptor,
    std::uint64_t input_dim, std::optional<std::uint64_t> expected_output);

std::expected<WhisperEncoderPlan, WhisperExecutorError> run_whisper_encoder_plan(const WhisperTracer& tracer,
                                                                                const MaterializedWhisperRuntime& runtime,
                                                                                std::uint64_t frames,
                                                                                std::uint64_t hidden_size);

}  // namespace vestral::models::whisper
