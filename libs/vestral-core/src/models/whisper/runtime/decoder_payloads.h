#pragma once
// The Whisper decoder's weights as the decoder graphs take them: a tensor table (name, dims,
// element count and ggml type of every decoder tensor, from the pack's index) and three
// payload maps keyed by tensor name (f32 values, f16 halves, quantised bytes). The ten weight
// matrices of every layer, the token embedding and a separate output projection are held as
// f16 (or their quantised bytes); norms, biases and the positional embedding as materialised.
// Halves the pack stores as f16 are read in its mapping, not copied: the token embedding alone is
// most of a small model's pack. Payloads are shared and immutable: every decoder runtime built
// from them reads the same bytes.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ggml_runtime/tensor_payload.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/import/ggml_tensor_binding.h"
#include "models/whisper/runtime/tensor_materialization.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperDecoderPayloadSource = "gguf-decoder-weights-v0";

struct WhisperDecoderTensorSpec {
    std::string name;
    std::vector<std::uint64_t> dims;  // as in the pack's index, ggml order
    std::uint64_t element_count = 0;
    std::uint32_t ggml_type = 0;
};

// f16 halves: converted from f32 and held here, or the pack's own, viewed in its mapping.
struct SharedHalves {
    std::shared_ptr<const std::vector<std::uint16_t>> held;
    ggml_runtime::MappedTensorView mapped;  // read when nothing is held
    std::span<const std::uint16_t> values() const;
    std::size_t size() const { return values().size(); }
};

struct SharedQuantizedPayload {
    std::uint32_t ggml_type = 0;
    std::shared_ptr<const std::vector<unsigned char>> bytes;
};

struct WhisperDecoderPayloads {
    // Token embedding, positional embedding, final norm weight and bias, output projection (the
    // token embedding's own tensor when tied).
    std::vector<WhisperDecoderTensorSpec> global_tensors;
    std::vector<std::vector<WhisperDecoderTensorSpec>> layer_tables;  // 24 rows per layer, slot order
    std::string_view source = kWhisperDecoderPayloadSource;
    std::uint64_t capacity = 0;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<float>>> f32;
    std::unordered_map<std::string, SharedHalves> f16;
    std::unordered_map<std::string, SharedQuantizedPayload> quantized;
};

std::expected<WhisperDecoderPayloads, WhisperExecutorError> bind_whisper_decoder_weights(const WhisperDecoderTensorBinding& binding,
                                                                                        const ggml_runtime::GgufTensorReader& reader);
// f32 values become f16 (all finite required); f16 and quantised tensors stay as they are.
std::expected<void, WhisperExecutorError> prepare_decoder_tensor_f16(MaterializedWhisperTensor& tensor);
std::expected<void, WhisperExecutorError> store_decoder_tensor_payload(MaterializedWhisperTensor tensor, WhisperDecoderPayloads& payloads);

}  // namespace vestral::models::whisper
