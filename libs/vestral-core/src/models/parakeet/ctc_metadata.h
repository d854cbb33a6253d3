#pragma once
// The geometry of a Parakeet-CTC runtime pack, read from its metadata and checked against the fixed
// shape of the shared FastConformer graph and against ceilings before any weight is bound.
#include <cstdint>
#include <expected>
#include <functional>

#include "packs/gguf_metadata.h"

namespace vestral::models::parakeet {

struct ParakeetCtcGeometry {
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
    std::uint32_t blank_token_id = 0;
};

inline constexpr std::uint64_t PARAKEET_CTC_OBLIGATION_CEILING = 1'000'000;

// The tensor bindings the FastConformer subsampling stack and encoder layers need for a geometry
// (saturating); the encoder's binding plan supplies it.
using FastConformerBindingCount = std::function<std::uint64_t(const ParakeetCtcGeometry&)>;

std::expected<ParakeetCtcGeometry, ggml_runtime::MetadataEntryError> check_parakeet_ctc_metadata(
    const ggml_runtime::GgufMetadata& import_values, const FastConformerBindingCount& encoder_bindings);

}  // namespace vestral::models::parakeet
