#include "models/qwen/pack_check.h"

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::qwen {

std::expected<MaterializedQwen3AsrContract, registry::RuntimeTensorContractError> materialize_shared_composer_contract(
    std::string_view architecture, const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    using E = registry::RuntimeTensorContractError;
    auto contract = registry::shared_composer_contract(architecture);
    if (!contract) return std::unexpected(std::move(contract.error()));
    auto config = qwen3_asr_metadata_contract(metadata);
    if (!config) return std::unexpected(E{E::MetadataParse{std::string(*contract), config.error().to_string()}});
    auto decoder = qwen3_asr_tensor_contract(index, *config);
    if (!decoder) return std::unexpected(E{E::Validation{std::string(*contract), decoder.error().to_string()}});
    return MaterializedQwen3AsrContract{*config, *decoder};
}

std::optional<std::string> check_qwen3_asr_pack_contract(const ggml_runtime::RuntimeSource& pack) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return metadata.error().message;
    auto index = ggml_runtime::parse_gguf_tensor_index(pack, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return index.error().message;
    auto contract = materialize_shared_composer_contract("qwen3-asr-encoder-decoder", *metadata, *index);
    if (!contract) return registry::runtime_tensor_contract_error(contract.error().to_string());
    return std::nullopt;
}

}  // namespace vestral::models::qwen
