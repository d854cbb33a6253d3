#pragma once
// The tensors a Moonshine pack must hold and their shapes against its geometry, read from the
// tensor index alone; and the pack check the registry runs before it accepts a pack.
#include <expected>
#include <optional>
#include <string>

#include "models/moonshine/geometry.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::moonshine {

std::expected<void, MoonshinePackError> check_moonshine_tensor_contract(const ggml_runtime::GgufTensorIndex& index, const MoonshineGeometry& g);

// Geometry, tensors, tokenizer and its coverage of every sampleable id; the first failure's text.
std::optional<std::string> check_moonshine_pack_contract(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index);
std::optional<std::string> moonshine_runtime_contract_check(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::moonshine
