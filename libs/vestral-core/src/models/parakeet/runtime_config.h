#pragma once
// The checked geometry of a Parakeet pack, one record per variant, read from its metadata and
// checked against the fixed shape of the shared FastConformer graph and against ceilings before
// any weight is bound.
#include <cstdint>
#include <expected>
#include <functional>

#include "models/fastconformer/obligations.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::parakeet {

// The keys both variants carry, each under its variant's prefix.
struct ParakeetEncoderKeys {
    std::uint64_t n_layers = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t n_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t ffn_dim = 0;
    std::uint64_t conv_kernel = 0;
    std::uint64_t n_mels = 0;
    std::uint64_t subsampling_factor = 0;
    std::uint64_t subsampling_channels = 0;
    std::uint64_t vocab_size = 0;
};

struct ParakeetCtcRuntimeConfig : ParakeetEncoderKeys {
    std::uint32_t blank_token_id = 0;
};
// The metadata check's name for the same record.
using ParakeetCtcGeometry = ParakeetCtcRuntimeConfig;

struct ParakeetTdtRuntimeConfig : ParakeetEncoderKeys {
    std::uint64_t pred_hidden = 0;
    std::uint64_t pred_layers = 0;
    std::uint64_t joint_hidden = 0;
    std::uint64_t n_durations = 0;
    std::uint64_t max_symbols_per_step = 0;
    std::uint32_t blank_token_id = 0;
    bool scale_input = false;
};

// The encoder geometry of either record; only CTC packs carry the linear biases.
fastconformer::FastConformerGeometry fastconformer_geometry(const ParakeetCtcRuntimeConfig& config);
fastconformer::FastConformerGeometry fastconformer_geometry(const ParakeetTdtRuntimeConfig& config);

inline constexpr std::uint64_t PARAKEET_CTC_OBLIGATION_CEILING = 1'000'000;

// The tensor bindings the FastConformer subsampling stack and encoder layers need for a geometry
// (saturating); the encoder's obligation count supplies it.
using FastConformerBindingCount = std::function<std::uint64_t(const ParakeetCtcGeometry&)>;

// The bare metadata errors; the pack checks wrap them.
std::expected<ParakeetCtcGeometry, ggml_runtime::MetadataEntryError> check_parakeet_ctc_metadata(
    const ggml_runtime::GgufMetadata& import_values, const FastConformerBindingCount& encoder_bindings);
std::expected<ParakeetCtcRuntimeConfig, ggml_runtime::MetadataEntryError> read_parakeet_ctc_config(const ggml_runtime::GgufMetadata& metadata);
std::expected<ParakeetTdtRuntimeConfig, ggml_runtime::MetadataEntryError> check_parakeet_tdt_metadata(const ggml_runtime::GgufMetadata& metadata);

}  // namespace vestral::models::parakeet
