/*
 * Resolves an architecture to its composer contract, reads the Qwen3-ASR configuration from the
 * metadata, then checks the tensor index against that configuration. The pack-level check runs
 * this on a pack's parsed metadata and index and keeps only the error text, dropping the
 * configuration and decoder contract.
 */
#include "models/qwen/pack_check.h"

#include "common/first_failure.h"
#include "packs/gguf_tensor_index.h"
#include "packs/pack_contract_check.h"

namespace vestral::models::qwen {

std::expected<MaterializedQwen3AsrContract, registry::RuntimeTensorContractError> materialize_shared_composer_contract(
    std::string_view architecture, const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    using E = registry::RuntimeTensorContractError;
    FirstFailure<E> check;
    const std::string contract(check.then([&] { return registry::shared_composer_contract(architecture); }));
    // The configuration has to come first because the tensor contract takes its widths and layer
    // counts from it. A metadata refusal is reported as MetadataParse and a tensor refusal as
    // Validation, both under the contract id resolved above.
    const auto config = check.then([&] { return qwen3_asr_metadata_contract(metadata); },
                                   [&](const Qwen3AsrContractError& error) { return E{E::MetadataParse{contract, error.to_string()}}; });
    const auto decoder = check.then([&] { return qwen3_asr_tensor_contract(index, config); },
                                    [&](const Qwen3AsrContractError& error) { return E{E::Validation{contract, error.to_string()}}; });
    return std::move(check).result(MaterializedQwen3AsrContract{config, decoder});
}

std::optional<std::string> check_qwen3_asr_pack_contract(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, [](const auto& metadata, const auto& index) -> std::optional<std::string> {
        auto contract = materialize_shared_composer_contract("qwen3-asr-encoder-decoder", metadata, index);
        if (!contract) return registry::runtime_tensor_contract_error(contract.error().to_string());
        return std::nullopt;
    });
}

}  // namespace vestral::models::qwen
