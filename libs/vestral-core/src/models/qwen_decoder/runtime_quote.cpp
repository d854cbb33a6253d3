#include "models/qwen_decoder/runtime_quote.h"

#include <fmt/format.h>

#include <algorithm>

#include "decoding/mapped_token_embedding.h"
#include "host_memory/host_state_quote.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/layer_plan.h"

namespace vestral::models::qwen_decoder {

namespace {

constexpr std::uint32_t kQuoteF32 = 0, kQuoteF16 = 1;

registry::StageFailure quote_stage_failure(std::string detail) {
    return host_memory::stage_failure_from_string(std::move(detail), registry::kPreparedRuntimeQuoteStage);
}

bool is_vocab_matrix(const ggml_runtime::GgufTensorMetadata& entry, const QwenDecoderContractGeometry& g) {
    return entry.dims.size() == 2 && entry.dims[0] == g.d_model && entry.dims[1] == g.vocab_size;
}

std::string output_weight_name(const QwenDecoderContract& c) {
    return std::string(c.tail_names.output_weight.value_or(c.tail_names.token_embd));
}

// The head the runtime keeps on the host: the norm and the output matrix as f32 copies, nothing
// when the matrix lives in the decoder's weight arena.
std::expected<decoding::TensorByteQuote, std::string> quote_logits_head(const ggml_runtime::GgufTensorIndex& index,
                                                                       const QwenDecoderContract& c, bool graph_logits) {
    const std::string name = output_weight_name(c);
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, name);
    if (entry == nullptr) return std::unexpected(fmt::format("required tensor '{}' is missing", name));
    if (!is_vocab_matrix(*entry, c.geometry)) {
        return std::unexpected(fmt::format("qwen logits head tensor '{}' must be [{}, {}]", name, c.geometry.d_model, c.geometry.vocab_size));
    }
    if (graph_logits) return decoding::TensorByteQuote{};
    std::uint64_t values, bytes;
    if (__builtin_mul_overflow(c.geometry.d_model, c.geometry.vocab_size, &values) ||
        __builtin_add_overflow(values, c.geometry.d_model, &values) || __builtin_mul_overflow(values, std::uint64_t{4}, &bytes)) {
        return std::unexpected(std::string("qwen logits head quote overflowed"));
    }
    return decoding::TensorByteQuote{bytes, bytes};
}

}  // namespace

std::expected<void, registry::StageFailure> quote_qwen_decoder_plan(registry::PreparedRuntimeQuote& quote,
                                                                     const ggml_runtime::GgufTensorIndex& index,
                                                                     const QwenDecoderContract& c) {
    auto plan = quote_qwen_decoder_plan_names(c);
    if (!plan) return std::unexpected(quote_stage_failure(plan.error()));
    if (auto ok = registry::add_prepared_runtime_component(quote, *plan, "qwen decoder metadata plan"); !ok) return ok;
    const std::string embedding(c.tail_names.token_embd);
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, embedding);
    if (entry == nullptr) return std::unexpected(quote_stage_failure(fmt::format("required tensor '{}' is missing", embedding)));
    const bool mapped = entry->ggml_type == kQuoteF32 || entry->ggml_type == kQuoteF16 || is_vocab_matrix(*entry, c.geometry);
    if (auto ok = mapped ? registry::require_prepared_runtime_tensor_meta(quote, index, embedding)
                         : registry::require_prepared_runtime_tensor(quote, index, embedding, registry::TensorByteRule::F32Values);
        !ok) {
        return ok;
    }
    if (auto ok = registry::require_prepared_runtime_tensor(quote, index, c.tail_names.output_norm, registry::TensorByteRule::F32Values); !ok) {
        return ok;
    }
    const std::string output = output_weight_name(c);
    const auto* output_entry = ggml_runtime::find_gguf_tensor_entry(index, output);
    if (output_entry == nullptr) return std::unexpected(quote_stage_failure(fmt::format("required tensor '{}' is missing", output)));
    if (qwen3_llm_logits_ggml_enabled() && is_vocab_matrix(*output_entry, c.geometry)) {
        if (auto ok = registry::require_prepared_runtime_tensor_meta(quote, index, output); !ok) return ok;
        return registry::quote_u64_elements(quote, 2, "qwen logits raw dims");
    }
    return registry::require_prepared_runtime_tensor(quote, index, output, registry::TensorByteRule::F32Values);
}

std::expected<QwenDecoderRuntimeQuote, std::string> quote_qwen_decoder_runtime(const ggml_runtime::GgufTensorIndex& index,
                                                                              const QwenDecoderContract& c, bool graph_logits) {
    std::uint64_t handles;
    if (__builtin_mul_overflow(c.geometry.n_layers, std::uint64_t{sizeof(nn::LlmDecoderLayerWeights)}, &handles)) {
        return std::unexpected(std::string("qwen decoder layer-handle quote overflowed"));
    }
    auto plan = quote_qwen_decoder_plan_names(c);
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto head = quote_logits_head(index, c, graph_logits);
    if (!head) return std::unexpected(std::move(head.error()));
    auto embedding = decoding::quote_owned_tensor_bytes(index, c.tail_names.token_embd, c.geometry.d_model, c.geometry.vocab_size);
    if (!embedding) return std::unexpected(std::move(embedding.error()));
    const std::uint64_t p = *plan;
    QwenDecoderRuntimeQuote q;
    if (__builtin_add_overflow(head->retained, handles, &q.retained) || __builtin_add_overflow(q.retained, embedding->retained, &q.retained)) {
        return std::unexpected(std::string("qwen decoder retained quote overflowed"));
    }
    std::uint64_t logits_peak, embedding_peak, graph_peak;
    if (__builtin_add_overflow(head->peak, p, &logits_peak)) return std::unexpected(std::string("qwen decoder logits construction quote overflowed"));
    if (__builtin_add_overflow(embedding->peak, head->retained, &embedding_peak) || __builtin_add_overflow(embedding_peak, p, &embedding_peak)) {
        return std::unexpected(std::string("qwen decoder embedding construction quote overflowed"));
    }
    if (__builtin_add_overflow(q.retained, p, &graph_peak)) return std::unexpected(std::string("qwen decoder graph construction quote overflowed"));
    q.peak = std::max({logits_peak, embedding_peak, graph_peak});
    return q;
}

}  // namespace vestral::models::qwen_decoder
