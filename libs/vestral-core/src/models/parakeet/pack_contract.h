#pragma once
// The pack contract of both Parakeet variants: the checked metadata records, the encoder geometry
// they give, the tensor obligation lists (encoder, then head) and the two-stage pack checks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/fastconformer/obligations.h"
#include "models/parakeet/ctc_metadata.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::parakeet {

using fastconformer::FastConformerGeometry;
using fastconformer::TensorObligation;
using ParakeetCtcRuntimeConfig = ParakeetCtcGeometry;

struct ParakeetTdtRuntimeConfig {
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
    std::uint64_t pred_hidden = 0;
    std::uint64_t pred_layers = 0;
    std::uint64_t joint_hidden = 0;
    std::uint64_t n_durations = 0;
    std::uint64_t max_symbols_per_step = 0;
    std::uint32_t blank_token_id = 0;
    bool scale_input = false;
};

FastConformerGeometry fastconformer_geometry(const ParakeetCtcRuntimeConfig& config);
FastConformerGeometry fastconformer_geometry(const ParakeetTdtRuntimeConfig& config);

// The bare metadata errors; the pack checks wrap them.
std::expected<ParakeetCtcRuntimeConfig, ggml_runtime::MetadataEntryError> read_parakeet_ctc_config(const ggml_runtime::GgufMetadata& metadata);
std::expected<ParakeetTdtRuntimeConfig, ggml_runtime::MetadataEntryError> check_parakeet_tdt_metadata(const ggml_runtime::GgufMetadata& metadata);

std::vector<TensorObligation> parakeet_ctc_tensor_obligations(const ParakeetCtcRuntimeConfig& config);
std::vector<TensorObligation> parakeet_tdt_tensor_obligations(const ParakeetTdtRuntimeConfig& config);

// Success, or the wrapped metadata or tensor contract failure.
std::expected<void, std::string> check_parakeet_ctc_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                                   const ggml_runtime::GgufTensorIndex& index);
std::expected<void, std::string> check_parakeet_tdt_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                                   const ggml_runtime::GgufTensorIndex& index);
// The same over a pack file, as the architecture inventory calls them; none when the pack holds.
std::optional<std::string> parakeet_ctc_runtime_contract_check(const ggml_runtime::RuntimeSource& pack);
std::optional<std::string> parakeet_tdt_runtime_contract_check(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::parakeet
