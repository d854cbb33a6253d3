#pragma once
// The runtime metadata contract of a FireRed AED pack: the configuration, the fixed front-end
// values, every runtime tensor's shape and the token list, checked in that order; the first
// failure is the one finished message.
#include <optional>
#include <string>
#include <vector>

#include "models/firered_aed/import/config.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "registry/tensor_shape_contract.h"

namespace vestral::models::firered_aed {

// 34 entries per encoder block, 7 for the encoder front, 24 per decoder block, 8 for the tail.
std::vector<registry::TensorShapeContract> build_firered_aed_tensor_contract(const FireRedConfig& config);

std::optional<std::string> validate_firered_aed_runtime_metadata(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index);

// The registry's check of a pack of this architecture.
std::optional<std::string> firered_aed_runtime_contract_check(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::firered_aed
