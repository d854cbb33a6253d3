/*
 * Checks a pack by running the metadata reader, tensor binder and tokenizer loader that
 * materialisation also uses, and throwing their results away. The first failure is returned as
 * text, and an empty optional means the contract holds.
 */
#include "models/whisper/runtime/runtime_contract.h"

#include <fmt/format.h>

#include "models/whisper/import/ggml_tensor_binding.h"
#include "models/whisper/import/hparams.h"
#include "models/whisper/tokenizer/tokenizer.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/pack_contract_check.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::whisper {

namespace {

std::optional<std::string> validate_whisper_runtime_contract(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    auto m = read_whisper_gguf_metadata(metadata);
    if (!m) return registry::runtime_contract_error("whisper", m.error().to_string());
    // Needs the metadata read above, because the dimensions the tensors are bound against come
    // from it. Tensor payloads are not converted here.
    if (auto bound = bind_whisper_gguf_tensors(whisper_gguf_dims(*m), index); !bound) {
        return registry::runtime_tensor_contract_error(bound.error().to_string());
    }
    // Last, so a pack with a bad tensor and a bad tokenizer reports the tensor.
    if (auto tokenizer = load_whisper_gguf_tokenizer(metadata); !tokenizer) {
        return registry::runtime_contract_error("whisper tokenizer", tokenizer.error());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> whisper_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, validate_whisper_runtime_contract);
}

}  // namespace vestral::models::whisper
