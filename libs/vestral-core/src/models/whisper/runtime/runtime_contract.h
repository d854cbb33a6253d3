#pragma once
// The runtime contract of a Whisper pack: its metadata, the binding of its tensors and its
// tokenizer, checked together; here, above the tokenizer, since the check reads it.
#include <optional>
#include <string>

#include "packs/runtime_source.h"

namespace vestral::models::whisper {

// None when the contract holds for a pack file, as the architecture inventory calls it.
std::optional<std::string> whisper_runtime_contract_check(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::whisper
