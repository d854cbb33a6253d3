#pragma once
// The check a Qwen3-ASR pack passes before it is verified: the shared composer registry's
// runtime-tensor contract over the pack's metadata and tensor index.
#include <optional>
#include <string>

#include "packs/runtime_source.h"

namespace vestral::models::qwen {

// None on success, else "runtime tensor contract validation failed: {registry text}".
std::optional<std::string> check_qwen3_asr_pack_contract(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::qwen
