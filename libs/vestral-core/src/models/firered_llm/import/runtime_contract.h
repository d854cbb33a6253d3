#pragma once
// The runtime contract of a FireRed LLM pack: the three geometries, the adapter width equal to the
// decoder width, then every tensor the runtime binds (CMVN, subsampling, the conformer layers, the
// adapter and the Qwen2 decoder) against the pack's tensor index, in that order.
#include <optional>
#include <string>
#include <vector>

#include "models/firered_llm/import/config.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "registry/tensor_shape_contract.h"

namespace vestral::models::firered_llm {

// The ordered obligations, or the geometry text of an overflow or a refused decoder geometry.
std::expected<std::vector<registry::TensorShapeContract>, std::string> firered_llm_tensor_obligations(const firered_aed::FireRedConfig& encoder,
                                                                                                     const FireRedLlmAdapterConfig& adapter,
                                                                                                     const FireRedLlmDecoderConfig& decoder);

std::optional<std::string> validate_firered_llm_runtime_metadata(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index);

// The registry's check of a pack of this architecture.
std::optional<std::string> check_firered_llm_runtime_contract(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::firered_llm
