#pragma once
// The pack contract of both Parakeet variants: the tensor obligation lists (encoder, then head)
// of a checked configuration and the two-stage pack checks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/fastconformer/obligations.h"
#include "models/parakeet/runtime_config.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::parakeet {

using fastconformer::FastConformerGeometry;
using fastconformer::TensorObligation;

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
