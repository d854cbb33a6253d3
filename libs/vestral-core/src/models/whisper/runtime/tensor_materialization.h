#pragma once
// Reading a Whisper binding's tensors into host memory: each bound tensor is looked up again in
// an open tensor reader, checked against what the binding recorded, and copied out as f32
// values, f16 halves or raw quantised bytes (q8_0, q3_K, q4_K kept byte for byte). Also the
// accessors later stages apply to materialised encoder tensors.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "models/whisper/import/errors.h"
#include "models/whisper/import/ggml_tensor_binding.h"
#include "ggml_runtime/tensor_payload.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::models::whisper {

struct QuantizedTensorBytes {
    std::vector<unsigned char> bytes;  // the payload exactly as stored
    std::uint32_t ggml_type = 0;
};
// F32 values, F16 bit patterns, or quantised bytes.
using MaterializedValues = std::variant<std::vector<float>, std::vector<std::uint16_t>, QuantizedTensorBytes>;

struct MaterializedWhisperTensor {
    WhisperTensorKey key;
    std::string name;                        // the pack's name for the tensor
    std::vector<std::uint64_t> source_dims;  // as stored, ggml order; never changed
    std::vector<std::uint64_t> dims;         // runtime shape; a reordered linear weight rewrites it
    MaterializedValues values;
    std::uint64_t element_count = 0;
    std::uint32_t ggml_type = 0;  // as bound
    // An f16 tensor's halves in the pack's mapping, when `values` holds none of its own.
    ggml_runtime::MappedTensorView mapped;
};

// The f16 halves of a tensor, held or in the mapping; empty for other types.
std::span<const std::uint16_t> f16_halves(const MaterializedWhisperTensor& tensor);

// Positions of a layer's tensors, in slot-kind order.
enum EncoderLayerSlot : std::size_t {
    kEncSelfAttnNormWeight, kEncSelfAttnNormBias, kEncQueryWeight, kEncQueryBias, kEncKeyWeight, kEncValueWeight, kEncValueBias,
    kEncOutWeight, kEncOutBias, kEncFinalNormWeight, kEncFinalNormBias, kEncFc1Weight, kEncFc1Bias, kEncFc2Weight, kEncFc2Bias,
    kEncoderLayerSlots
};
enum DecoderLayerSlot : std::size_t {
    kDecSelfAttnNormWeight, kDecSelfAttnNormBias, kDecSelfQueryWeight, kDecSelfQueryBias, kDecSelfKeyWeight, kDecSelfValueWeight,
    kDecSelfValueBias, kDecSelfOutWeight, kDecSelfOutBias, kDecCrossNormWeight, kDecCrossNormBias, kDecCrossQueryWeight,
    kDecCrossQueryBias, kDecCrossKeyWeight, kDecCrossValueWeight, kDecCrossValueBias, kDecCrossOutWeight, kDecCrossOutBias,
    kDecFinalNormWeight, kDecFinalNormBias, kDecFc1Weight, kDecFc1Bias, kDecFc2Weight, kDecFc2Bias, kDecoderLayerSlots
};

struct MaterializedWhisperEncoderLayer {
    std::array<MaterializedWhisperTensor, kEncoderLayerSlots> tensors;  // index with EncoderLayerSlot
    std::uint64_t layer = 0;
};

struct MaterializedWhisperEncoder {
    MaterializedWhisperTensor conv1_weight, conv1_bias, conv2_weight, conv2_bias, positional_embedding, layer_norm_weight, layer_norm_bias;
    std::vector<MaterializedWhisperEncoderLayer> layers;
};

struct MaterializedWhisperDecoderLayer {
    std::array<MaterializedWhisperTensor, kDecoderLayerSlots> tensors;  // index with DecoderLayerSlot
    std::uint64_t layer = 0;
};

struct MaterializedWhisperDecoder {
    MaterializedWhisperTensor token_embedding, positional_embedding, layer_norm_weight, layer_norm_bias;
    std::optional<MaterializedWhisperTensor> output_projection;  // absent when tied to the token embedding
    std::vector<MaterializedWhisperDecoderLayer> layers;
};

struct WhisperTensorMaterializationError {
    struct Message {
        std::string text;
    };
    struct TypeMismatch {
        std::string slot, tensor, expected_name, actual_name;
        std::uint32_t expected, actual;
    };
    struct ShapeMismatch {
        std::string slot, tensor;
        std::vector<std::uint64_t> expected, actual;
    };
    struct UnsupportedType {
        std::string slot, tensor, type_name;
        std::uint32_t ggml_type;
    };
    struct ReadFailed {
        std::string slot, tensor;
        std::shared_ptr<const ggml_runtime::GgufTensorDataError> error;
    };
    std::variant<Message, TypeMismatch, ShapeMismatch, UnsupportedType, ReadFailed> v;
};

// The failure as an executor error of the `side` ("encoder" or "decoder") that read the tensor.
WhisperExecutorError whisper_materialization_error(const WhisperTensorMaterializationError& error, std::string_view side);

// With `halves_stay_mapped`, an f16 tensor of a mapped pack is checked but not read: its values
// stay empty and `mapped` views its halves in the mapping.
std::expected<MaterializedWhisperTensor, WhisperTensorMaterializationError> materialize_whisper_tensor(const WhisperBoundTensor& bound,
                                                                                                    const ggml_runtime::GgufTensorReader& reader,
                                                                                                    bool halves_stay_mapped = false);
// With `layer_halves_stay_mapped`, the layers' f16 tensors of a mapped pack stay in the mapping.
std::expected<MaterializedWhisperEncoder, WhisperTensorMaterializationError> materialize_whisper_encoder_tensors(
    const WhisperEncoderTensorBinding& binding, const ggml_runtime::GgufTensorReader& reader, bool layer_halves_stay_mapped = false);
std::expected<MaterializedWhisperDecoderLayer, WhisperTensorMaterializationError> materialize_whisper_decoder_layer(
    const WhisperDecoderLayerTensors& binding, const ggml_runtime::GgufTensorReader& reader, bool halves_stay_mapped = false);
// Layers first, then the global tensors (the reverse of the encoder).
std::expected<MaterializedWhisperDecoder, WhisperTensorMaterializationError> materialize_whisper_decoder_tensors(
    const WhisperDecoderTensorBinding& binding, const ggml_runtime::GgufTensorReader& reader, bool halves_stay_mapped = false);

// Name index over a materialised encoder: prelude tensors, every layer's, then the final norm.
using MaterializedEncoderIndex = std::unordered_map<std::string_view, const MaterializedWhisperTensor*>;
MaterializedEncoderIndex index_materialized_encoder_weights(const MaterializedWhisperEncoder& encoder);
std::expected<const MaterializedWhisperTensor*, std::string> lookup_materialized_encoder_tensor(const MaterializedEncoderIndex& index,
                                                                                               std::string_view name);

// The last n values as f32 (f16 widened); quantised tensors are refused.
std::expected<std::vector<float>, std::string> read_tensor_tail_f32(const MaterializedWhisperTensor& tensor, std::uint64_t n);
std::expected<std::vector<std::uint16_t>, std::string> materialized_linear_to_f16(const MaterializedWhisperTensor& tensor);
// rows x cols output-input values to input-output order.
std::expected<std::vector<std::uint16_t>, std::string> transpose_linear_weight_f16(const std::vector<std::uint16_t>& values, std::uint64_t rows,
                                                                                  std::uint64_t cols);

// Values whose exponent bits are all ones (infinity or NaN) in IEEE single precision.
inline bool is_non_finite_f32(float v) {
    std::uint32_t bits;
    static_assert(sizeof bits == sizeof v);
    __builtin_memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7fffffffu) > 0x7f7fffffu;
}
// Round-to-nearest-even halves of finite values; none when a value is not finite.
std::optional<std::vector<std::uint16_t>> finite_f32_to_f16(const std::vector<float>& values);
// f32 values become f16 (all finite required); f16 and quantised tensors stay as they are.
// `side` ("encoder" or "decoder") names the tensor's owner in the error.
std::expected<void, WhisperExecutorError> prepare_whisper_f16_tensor(MaterializedWhisperTensor& tensor, std::string_view side = "encoder");

}  // namespace vestral::models::whisper
