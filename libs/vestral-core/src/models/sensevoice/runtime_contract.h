#pragma once
// What a SenseVoice pack must hold: the geometry keys (checked before a runtime is quoted or
// built, and sizing every tensor), the tensors of both SAN-M stacks and the tails, the prompt
// table and the token table.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "registry/tensor_shape_contract.h"

namespace vestral::models::sensevoice {

struct SenseVoiceGeometry {
    std::uint64_t n_layers = 0;
    std::uint64_t tp_layers = 0;
    std::uint64_t d_model = 0;
    std::uint64_t n_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t ffn_dim = 0;
    std::uint64_t fsmn_kernel = 0;
    std::uint64_t feature_dim = 0;
    std::uint64_t vocab_size = 0;
    std::uint32_t blank_token_id = 0;
    friend bool operator==(const SenseVoiceGeometry&, const SenseVoiceGeometry&) = default;
};

// The prompt table needs the language, the two fixed rows and the option row (index 15 at most).
inline constexpr std::uint64_t kSenseVoiceMinPromptRows = 16;

// The nine geometry keys in reading order; the first failure names its key.
std::expected<SenseVoiceGeometry, ggml_runtime::MetadataEntryError> check_sensevoice_runtime_contract(
    const ggml_runtime::GgufMetadata& metadata);

enum class SenseVoiceStack : std::uint8_t { Encoder, Transcription };

// "enc.blk.{n}" or "tp.blk.{n}".
std::string sensevoice_layer_prefix(SenseVoiceStack stack, std::uint64_t layer);

// The 13 tensors of one layer; encoder layer 0 reads feature_dim wide rows, every other layer d_model.
std::vector<registry::TensorShapeContract> sensevoice_layer_tensor_contract(const SenseVoiceGeometry& geometry,
                                                                           SenseVoiceStack stack, std::uint64_t layer);

// None when the pack meets the contract, else the first failure: metadata, tensors, prompt table,
// token table, in that order.
std::optional<std::string> validate_sensevoice_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                             const ggml_runtime::GgufTensorIndex& index);
std::optional<std::string> check_sensevoice_pack_contract(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::sensevoice
