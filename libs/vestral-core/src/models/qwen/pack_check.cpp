#include "models/qwen/pack_check.h"

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_index.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::qwen {

std::optional<std::string> check_qwen3_asr_pack_contract(const ggml_runtime::RuntimeSource& pack) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return metadata.error().message;
    auto index = ggml_runtime::parse_gguf_tensor_index(pack, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return index.error().message;
    auto contract = registry::materialize_shared_composer_contract("qwen3-asr-encoder-decoder", *metadata, *index);
    if (!contract) return registry::runtime_tensor_contract_error(contract.error().to_string());
    return std::nullopt;
}

}  // namespace vestral::models::qwen
