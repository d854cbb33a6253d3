#pragma once
// A family's contract check run on a pack's metadata and tensor index, both read with the runtime
// parse limits; a pack that does not parse is refused in the parser's own words.
#include <functional>
#include <optional>
#include <string>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::ggml_runtime {

using PackContractCheck = std::function<std::optional<std::string>(const GgufMetadata&, const GgufTensorIndex&)>;

std::optional<std::string> check_runtime_pack(const RuntimeSource& pack, const PackContractCheck& check);

}  // namespace vestral::ggml_runtime
