#include "models/qwen/prepared_runtime_quote.h"

#include <fmt/format.h>

#include <set>

#include "models/qwen/pack_contract.h"
#include "models/qwen_decoder/runtime_quote.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::models::qwen {

using ggml_runtime::StageFailure;

std::expected<host_memory::HostStateQuote, StageFailure> quote_qwen3_asr_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                         const ggml_runtime::GgufTensorIndex& index,
                                                                                         std::string_view content_id) {
    auto refused = [](std::string text) { return std::unexpected(registry::prepared_runtime_quote_failure(std::move(text))); };
    auto config = qwen3_asr_metadata_contract(metadata);
    if (!config) return refused(config.error().to_string());
    registry::PreparedRuntimeQuote quote{registry::prepared_runtime_resource_id(registry::PreparedRuntimeType::Qwen3Asr, content_id)};
    if (auto tables = registry::quote_prepared_tokenizer_tables(quote, metadata, true); !tables) return std::unexpected(std::move(tables.error()));
    auto contract = qwen3_asr_decoder_tensor_contract(index, *config);
    if (!contract) return refused(contract.error().to_string());
    auto obligations = qwen_decoder::qwen_decoder_contract_obligations(*contract);
    if (!obligations) return refused(std::move(obligations.error()));
    std::set<std::string_view> bound;
    for (const auto& obligation : *obligations) bound.insert(obligation.tensor);
    // Tensors the decoder binds from the pack count as their descriptors; every other one as the
    // larger of its stored and its f32 size. The embedding and output matrix are the decoder's share.
    for (const auto& tensor : index.tensors()) {
        if (tensor.name == contract->tail_names.token_embd || tensor.name == contract->tail_names.output_weight) continue;
        if (!bound.contains(tensor.name)) {
            auto payload = registry::require_prepared_runtime_tensor(quote, index, tensor.name, registry::TensorByteRule::LargerOfF32AndStored);
            if (!payload) return std::unexpected(std::move(payload.error()));
        }
        if (auto meta = registry::require_prepared_runtime_tensor_meta(quote, index, tensor.name); !meta) return std::unexpected(std::move(meta.error()));
    }
    if (auto decoder = qwen_decoder::quote_qwen_decoder_plan(quote, index, *contract); !decoder) return std::unexpected(std::move(decoder.error()));
    return registry::finish_prepared_runtime_quote(std::move(quote));
}

}  // namespace vestral::models::qwen
