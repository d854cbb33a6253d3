#pragma once
// The runtime contract of a Whisper pack: its metadata, the binding of its tensors and its
// tokenizer, checked together; here, above the tokenizer, since the check reads it.
#include <optional>
#include <string>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::whisper {

// None when the contract holds.
std::optional<std::string> validate_whisper_runtime_contract(const ggml_runtime::GgufMetadata& metadata,
                                                             const ggml_runtime::GgufTensorIndex& index);
// The same for a pack file, as the architecture inventory calls it.
std::optional<std::string> whisper_runtime_contract_check(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::whisper
