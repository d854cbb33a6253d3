#pragma once
// What a Granite Speech pack must hold: the geometry keys (through the metadata readers), the
// width agreements, the audio placeholder, every tensor the encoder, projector and decoder bind
// with its shape, and a token table that reaches the stop token and holds "<|audio|>".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/granite_speech/import/pack_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "registry/tensor_shape_contract.h"

namespace vestral::models::granite_speech {

struct GraniteSpeechContractGeometry {
    GraniteSpeechEncoderMetadata encoder;
    GraniteSpeechProjectorMetadata projector;
    GraniteSpeechDecoderMetadata decoder;
};

// 2 + 32 per encoder layer + 4 + 3 + 26 per Q-Former layer + 2 + 3 + 9 per decoder layer, in that order.
std::expected<std::vector<registry::TensorShapeContract>, GraniteSpeechPackError> granite_speech_tensor_obligations(
    const GraniteSpeechContractGeometry& geometry);

std::optional<std::string> check_granite_speech_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                              const ggml_runtime::GgufTensorIndex& index);
std::optional<std::string> granite_speech_runtime_contract_check(const ggml_runtime::RuntimeSource& pack);

// Encoder and projector weights 0, other weights 1, anything else 5.
std::uint8_t classify_granite_speech_tensor_name(std::string_view name);

}  // namespace vestral::models::granite_speech
