/*
 * Estimates the host memory a pack's host half will need, reading no tensor data. The metadata
 * yields the configuration, which yields the decoder's tensor contract, whose obligations decide
 * how each tensor in the index is counted. All steps add to one quote and run through one
 * first-failure chain, so the order of the steps decides which failure is returned.
 */
#include "models/qwen/prepared_runtime_quote.h"

#include <fmt/format.h>

#include <set>

#include "common/first_failure.h"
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
    // Contract errors come in their own types and are turned into stage failures here; the
    // registry's steps pass no mapper.
    auto quote_failure = [](const auto& error) { return registry::prepared_runtime_quote_failure(failure_text(error)); };
    FirstFailure<StageFailure> quoted;
    quoted.then([&] { return registry::quote_prepared_bpe_tables(quote, metadata); });
    const auto contract = quoted.then([&] { return qwen3_asr_decoder_tensor_contract(index, *config); }, quote_failure);
    const auto obligations = quoted.then([&] { return qwen_decoder::qwen_decoder_contract_obligations(contract); }, quote_failure);
    // The set holds views rather than copies, so the names behind the obligations must stay alive
    // and unchanged until the tensor loop ends.
    std::set<std::string_view> bound;
    for (const auto& obligation : obligations) bound.insert(obligation.tensor);
    // Tensors the decoder binds from the pack count as their descriptors; every other one as the
    // larger of its stored and its f32 size. The embedding and output matrix are the decoder's share.
    for (const auto& tensor : index.tensors()) {
        if (!quoted) break;
        if (tensor.name == contract.tail_names.token_embd || tensor.name == contract.tail_names.output_weight) continue;
        // A tensor outside the set adds its bytes here and its descriptor below. For example, 1000
        // f16 elements take 2000 bytes stored and 4000 as f32, so 4000 is counted.
        if (!bound.contains(tensor.name)) {
            quoted.then([&] { return registry::require_prepared_runtime_tensor(quote, index, tensor.name, registry::TensorByteRule::LargerOfF32AndStored); });
        }
        quoted.then([&] { return registry::require_prepared_runtime_tensor_meta(quote, index, tensor.name); });
    }
    // Covers the two tail tensors the loop passed over; counting them there as well would charge
    // them twice.
    quoted.then([&] { return qwen_decoder::quote_qwen_decoder_plan(quote, index, contract); });
    if (!quoted) return std::move(quoted).failure();
    return registry::finish_prepared_runtime_quote(std::move(quote));
}

}  // namespace vestral::models::qwen
