#pragma once
// The check a Qwen3-ASR pack passes before it is verified: the shared composer registry's
// runtime-tensor contract over the pack's metadata and tensor index.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/qwen/pack_contract.h"
#include "packs/runtime_source.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::qwen {

struct MaterializedQwen3AsrContract {
    Qwen3AsrModelConfig config;
    qwen_decoder::QwenDecoderContract decoder;
};

// The shared composer registry materializes only the Qwen3-ASR contract (metadata first, then the
// tensors); every other architecture is refused with the runtime that owns its contract.
std::expected<MaterializedQwen3AsrContract, registry::RuntimeTensorContractError> materialize_shared_composer_contract(
    std::string_view architecture, const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index);

// None on success, else "runtime tensor contract validation failed: {registry text}".
std::optional<std::string> check_qwen3_asr_pack_contract(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::qwen
