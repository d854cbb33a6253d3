#pragma once
// The Qwen3-ASR audio encoder's weight set: vectors and convolution kernels copied out as f32,
// matrices only named (the encoder binds them in place from its runner's loaded weights), with
// the shape checks made at load and the host bytes the set keeps.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ggml_runtime/graph_error.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::models::qwen {

struct QwenAudioWeight {
    std::string name;
    std::vector<std::uint64_t> shape;  // ggml order
    std::vector<float> values;         // empty for a matrix
};

struct QwenAudioEncoderLayerWeights {
    QwenAudioWeight attn_norm_weight, attn_norm_bias, q_weight, q_bias, k_weight, k_bias, v_weight, v_bias, out_weight, out_bias,
        ffn_norm_weight, ffn_norm_bias, ffn_up_weight, ffn_up_bias, ffn_down_weight, ffn_down_bias;
};

// A layer's weights in the order of its tensor names and of nn::TransformerBlockWeights.
template <class Layer>
auto qwen_audio_layer_slots(Layer& l) {
    return std::array{&l.attn_norm_weight, &l.attn_norm_bias, &l.q_weight,       &l.q_bias,        &l.k_weight,      &l.k_bias,
                      &l.v_weight,         &l.v_bias,         &l.out_weight,     &l.out_bias,      &l.ffn_norm_weight, &l.ffn_norm_bias,
                      &l.ffn_up_weight,    &l.ffn_up_bias,    &l.ffn_down_weight, &l.ffn_down_bias};
}
constexpr bool qwen_audio_layer_matrix(std::size_t slot) { return slot == 2 || slot == 4 || slot == 6 || slot == 8 || slot == 12 || slot == 14; }

struct QwenAudioEncoderWeights {
    QwenAudioWeight conv1_weight, conv1_bias, conv2_weight, conv2_bias, conv3_weight, conv3_bias, conv_out_weight, post_norm_weight,
        post_norm_bias, proj1_weight, proj1_bias, proj2_weight, proj2_bias;
    std::vector<QwenAudioEncoderLayerWeights> layers;
    std::optional<QwenAudioWeight> conv_out_bias;
    std::uint64_t channels = 0;        // C: output channels of the third convolution
    std::uint64_t frequency_rows = 0;  // F = ceil(n_mels / 8)
};

struct QwenAudioEncoderConfig {
    std::uint64_t n_mels = 0, n_layers = 0, d_model = 0, n_heads = 0, output_width = 0;
};

struct QwenAudioEncoderError {
    struct TensorRead { std::string tensor, cause; };
    struct InvalidShape { std::string tensor, shape, message; };
    struct MelFeaturesInvalid { std::string message; };
    struct GraphConstruction { std::string step, cause; };
    struct GraphExecution { std::string message; };
    struct ShapeOverflow {};
    std::variant<TensorRead, InvalidShape, MelFeaturesInvalid, GraphConstruction, GraphExecution, ShapeOverflow> kind;
    std::string to_string() const;
    // A graph step's failure; a tensor the arena cannot hold is a failure of its step.
    static QwenAudioEncoderError graph_build(std::string step, const ggml_runtime::GgmlCpuGraphError& e) {
        return {GraphConstruction{std::move(step), e.to_string()}};
    }
    static QwenAudioEncoderError shape(std::string message) { return {GraphConstruction{"arena_tensor", std::move(message)}}; }
};

// "[3 x 3 x 1 x 8]"; "[]" for no dims.
std::string qwen_audio_shape_text(const std::vector<std::uint64_t>& shape);

std::expected<QwenAudioEncoderWeights, QwenAudioEncoderError> load_qwen_audio_encoder_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                              const QwenAudioEncoderConfig& config);
std::expected<std::uint64_t, std::string> quote_qwen_audio_encoder(const QwenAudioEncoderWeights& weights);

}  // namespace vestral::models::qwen
