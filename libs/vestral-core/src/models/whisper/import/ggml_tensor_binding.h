#pragma once
// Binding a Whisper pack's tensors to the fixed slots the encoder and decoder need, from the
// pack's tensor index alone (names, dims, types; no tensor data is read). Two checkpoint naming
// schemes are accepted ("model.encoder.layers.N..." and "encoder.blocks.N..."); each slot lists
// its aliases in look-up order, checks element type and shape, and the assembly groups the
// slots into the encoder and decoder bindings with their cross-tensor checks.
//
// Dims are ggml order (innermost first, trailing 1s dropped). Orientation is not fixed here:
// embeddings, convolution kernels and feed-forward weights are accepted in either order and
// the consumers read the bound dims.
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "packs/gguf_tensor_index.h"

namespace vestral::models::whisper {

struct WhisperGgufDims {
    std::uint64_t n_audio_layer = 0;
    std::uint64_t n_audio_state = 0;
    std::uint64_t n_audio_head = 0;
    std::uint64_t n_mels = 0;
    std::uint64_t n_audio_ctx = 0;
    std::uint64_t n_text_layer = 0;
    std::uint64_t n_text_state = 0;
    std::uint64_t n_text_head = 0;
    std::uint64_t n_text_ctx = 0;
    std::uint64_t n_vocab = 0;
};

// Slot kinds 0..50: 5..19 per encoder layer, 24..47 per decoder layer, the rest global.
bool is_encoder_layer_kind(std::uint8_t kind);

struct WhisperTensorKey {
    std::uint8_t kind = 0;
    std::uint64_t layer = 0;  // 0 for global kinds
    auto operator<=>(const WhisperTensorKey&) const = default;
};

// "encoder.layers.3.fc2.bias"; the name used in messages.
std::string whisper_tensor_slot_name(const WhisperTensorKey& key);

struct WhisperShapeRule {
    enum class Kind : std::uint8_t { OneOf, Vector, VectorOrMatrix, Matrix, MatrixEitherOrder, MatrixWithDim };
    Kind kind = Kind::Vector;
    std::vector<std::vector<std::uint64_t>> shapes;  // OneOf
    std::uint64_t a = 0;                             // Vector(a), Matrix(a, b), MatrixEitherOrder(a, b), MatrixWithDim(a)
    std::uint64_t b = 0;
    bool accepts(const std::vector<std::uint64_t>& dims) const;
    std::string expectation() const;
};

struct WhisperTensorSlotSpec {
    WhisperTensorKey key;
    std::vector<std::string> aliases;  // full tensor names, tried in order
    WhisperShapeRule rule;
    bool float_only = false;  // f32, f16 or bf16 only
};

std::vector<WhisperTensorSlotSpec> whisper_tensor_slot_specs(const WhisperGgufDims& dims);

struct WhisperBoundTensor {
    WhisperTensorKey key;
    std::string name;  // the alias that matched: the tensor's name in the pack
    ggml_runtime::GgufTensorMetadata tensor;
};

struct WhisperEncoderLayerTensors {
    std::uint64_t layer = 0;
    WhisperBoundTensor self_attn_layer_norm_weight, self_attn_layer_norm_bias, q_proj_weight, q_proj_bias, k_proj_weight,
        v_proj_weight, v_proj_bias, out_proj_weight, out_proj_bias, final_layer_norm_weight, final_layer_norm_bias, fc1_weight,
        fc1_bias, fc2_weight, fc2_bias;
};

struct WhisperEncoderTensorBinding {
    WhisperBoundTensor conv1_weight, conv1_bias, conv2_weight, conv2_bias, positional_embedding;
    std::vector<WhisperEncoderLayerTensors> layers;
    WhisperBoundTensor layer_norm_weight, layer_norm_bias;
    std::uint64_t n_audio_layer = 0, n_audio_state = 0, n_audio_head = 0, n_audio_ctx = 0, n_mels = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t ffn_dim = 0;
};

struct WhisperDecoderLayerTensors {
    std::uint64_t layer = 0;
    WhisperBoundTensor self_attn_layer_norm_weight, self_attn_layer_norm_bias, self_attn_q_proj_weight, self_attn_q_proj_bias,
        self_attn_k_proj_weight, self_attn_v_proj_weight, self_attn_v_proj_bias, self_attn_out_proj_weight, self_attn_out_proj_bias,
        encoder_attn_layer_norm_weight, encoder_attn_layer_norm_bias, cross_attn_q_proj_weight, cross_attn_q_proj_bias,
        cross_attn_k_proj_weight, cross_attn_v_proj_weight, cross_attn_v_proj_bias, cross_attn_out_proj_weight,
        cross_attn_out_proj_bias, final_layer_norm_weight, final_layer_norm_bias, fc1_weight, fc1_bias, fc2_weight, fc2_bias;
};

struct WhisperDecoderTensorBinding {
    WhisperBoundTensor token_embedding, positional_embedding;
    std::vector<WhisperDecoderLayerTensors> layers;
    WhisperBoundTensor layer_norm_weight, layer_norm_bias;
    WhisperBoundTensor output_projection;  // the token embedding itself when the pack ties them
    std::uint64_t n_text_layer = 0, n_text_state = 0, n_text_head = 0, n_text_ctx = 0, n_vocab = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t ffn_dim = 0;
};

struct WhisperGgufTensorBinding {
    WhisperEncoderTensorBinding encoder;
    WhisperDecoderTensorBinding decoder;
};

// The tensors of one layer in slot-kind order (15 for the encoder, 24 for the decoder).
std::vector<const WhisperBoundTensor*> encoder_layer_tensors(const WhisperEncoderLayerTensors& layer);
std::vector<const WhisperBoundTensor*> decoder_layer_tensors(const WhisperDecoderLayerTensors& layer);

struct WhisperGgufBindingError {
    struct InvalidContext {
        std::string field, message;
    };
    struct MissingSlot {
        std::string slot;
        std::vector<std::string> aliases;
    };
    struct UnsupportedType {
        std::string slot, resolved, type_name, expected;
    };
    struct InvalidShape {
        std::string slot, resolved;
        std::vector<std::uint64_t> dims;
        std::string expected;
    };
    struct EncoderLayerInvariant {
        std::uint64_t layer;
        std::string message;
    };
    struct DecoderLayerInvariant {
        std::uint64_t layer;
        std::string message;
    };
    struct DecoderBindingInvariant {
        std::string message;
    };
    std::variant<InvalidContext, MissingSlot, UnsupportedType, InvalidShape, EncoderLayerInvariant, DecoderLayerInvariant,
                 DecoderBindingInvariant>
        v;
    std::string to_string() const;
};

using ResolvedWhisperSlots = std::map<WhisperTensorKey, WhisperBoundTensor>;

std::expected<WhisperGgufTensorBinding, WhisperGgufBindingError> bind_whisper_gguf_tensors(const WhisperGgufDims& dims,
                                                                                          const ggml_runtime::GgufTensorIndex& index);

}  // namespace vestral::models::whisper
