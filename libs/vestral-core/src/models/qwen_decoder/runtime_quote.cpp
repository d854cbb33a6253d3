/*
 * Computes from a model's tensor index and contract how many bytes the decoder will take, without
 * loading any weights. `quote_qwen_decoder_plan` adds the metadata and tensors of the prepared
 * stage to a running quote, while `quote_qwen_decoder_runtime` returns what the built runtime
 * retains and the peak reached during construction. Both count the same metadata plan and find the
 * output matrix through the same fallback name. Sums that overflow are refused rather than
 * wrapped, since a wrapped total would look small.
 */
#include "models/qwen_decoder/runtime_quote.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "decoding/mapped_token_embedding.h"
#include "host_memory/host_state_quote.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "models/qwen_decoder/layer_plan.h"

namespace vestral::models::qwen_decoder {

namespace {

// The type numbers ggml writes in GGUF tensor entries for f32 and f16.
constexpr std::uint32_t kQuoteF32 = 0, kQuoteF16 = 1;

registry::StageFailure quote_stage_failure(std::string detail) {
    return host_memory::stage_failure_from_string(std::move(detail), registry::kPreparedRuntimeQuoteStage);
}

// GGUF lists the row width first, so a matrix of vocab_size rows is [d_model, vocab_size]; the
// transposed shape does not match.
bool is_vocab_matrix(const ggml_runtime::GgufTensorMetadata& entry, const QwenDecoderContractGeometry& g) {
    return entry.dims.size() == 2 && entry.dims[0] == g.d_model && entry.dims[1] == g.vocab_size;
}

// A model without its own output matrix shares the token embedding, so the embedding's name stands
// in and the same tensor is looked up.
std::string output_weight_name(const QwenDecoderContract& c) {
    return std::string(c.tail_names.output_weight.value_or(c.tail_names.token_embd));
}

// The head the runtime keeps on the host: the norm and the output matrix as f32 copies, nothing
// when the matrix lives in the decoder's weight arena.
std::expected<decoding::TensorByteQuote, std::string> quote_logits_head(const ggml_runtime::GgufTensorIndex& index,
                                                                       const QwenDecoderContract& c, bool graph_logits) {
    const std::string name = output_weight_name(c);
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, name);
    std::uint64_t values = 0, bytes = 0;
    // The matrix plus one norm row, at 4 bytes per value. With d_model 1024 and a vocabulary of
    // 1000 that is 1,024,000 + 1,024 values, or 4,100,096 bytes. The chain stops at the first
    // overflow and leaves `bytes` at 0, which the last refusal below keeps from being returned.
    const bool overflowed = __builtin_mul_overflow(c.geometry.d_model, c.geometry.vocab_size, &values) ||
                            __builtin_add_overflow(values, c.geometry.d_model, &values) ||
                            __builtin_mul_overflow(values, std::uint64_t{4}, &bytes);
    FirstFailure<std::string> run;
    // The conditions are evaluated even after an earlier refusal, so the shape test repeats the
    // null check before it dereferences `entry`.
    run.refuse_if(entry == nullptr, [&] { return fmt::format("required tensor '{}' is missing", name); })
        .refuse_if(entry != nullptr && !is_vocab_matrix(*entry, c.geometry), [&] {
            return fmt::format("qwen logits head tensor '{}' must be [{}, {}]", name, c.geometry.d_model, c.geometry.vocab_size);
        })
        .refuse_if(!graph_logits && overflowed, [] { return std::string("qwen logits head quote overflowed"); });
    // Presence and shape are checked in both cases, but a head kept in the arena adds nothing
    // here. For host copies the peak equals what is retained.
    return std::move(run).result(graph_logits ? decoding::TensorByteQuote{} : decoding::TensorByteQuote{bytes, bytes});
}

}  // namespace

std::expected<void, registry::StageFailure> quote_qwen_decoder_plan(registry::PreparedRuntimeQuote& quote,
                                                                     const ggml_runtime::GgufTensorIndex& index,
                                                                     const QwenDecoderContract& c) {
    FirstFailure<registry::StageFailure> run;
    const auto missing = [](const std::string& name) { return quote_stage_failure(fmt::format("required tensor '{}' is missing", name)); };
    const std::uint64_t plan = run.take([&] { return quote_qwen_decoder_plan_names(c); }, quote_stage_failure);
    run.take([&] { return registry::add_prepared_runtime_component(quote, plan, "qwen decoder metadata plan"); });
    const std::string embedding(c.tail_names.token_embd);
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, embedding);
    run.refuse_if(entry == nullptr, [&] { return missing(embedding); });
    // An f32 or f16 embedding, or one of any type with the vocabulary shape, is charged for its
    // metadata alone. Anything else is charged as if expanded to f32 values. A missing entry gives
    // false, and its refusal is already recorded.
    const bool mapped = entry != nullptr && (entry->ggml_type == kQuoteF32 || entry->ggml_type == kQuoteF16 || is_vocab_matrix(*entry, c.geometry));
    run.take([&] {
        return mapped ? registry::require_prepared_runtime_tensor_meta(quote, index, embedding)
                      : registry::require_prepared_runtime_tensor(quote, index, embedding, registry::TensorByteRule::F32Values);
    });
    run.take([&] { return registry::require_prepared_runtime_tensor(quote, index, c.tail_names.output_norm, registry::TensorByteRule::F32Values); });
    const std::string output = output_weight_name(c);
    const auto* output_entry = ggml_runtime::find_gguf_tensor_entry(index, output);
    run.refuse_if(output_entry == nullptr, [&] { return missing(output); });
    // Must come before the next test, which dereferences `output_entry`.
    if (!run) return std::move(run).result();
    if (qwen3_llm_logits_ggml_enabled() && is_vocab_matrix(*output_entry, c.geometry)) {
        // The matrix keeps its stored form, so just its metadata and two 64-bit dimensions are
        // charged; otherwise the last line charges the full f32 expansion.
        return and_then(registry::require_prepared_runtime_tensor_meta(quote, index, output),
                        [&] { return registry::quote_u64_elements(quote, 2, "qwen logits raw dims"); });
    }
    return registry::require_prepared_runtime_tensor(quote, index, output, registry::TensorByteRule::F32Values);
}

std::expected<QwenDecoderRuntimeQuote, std::string> quote_qwen_decoder_runtime(const ggml_runtime::GgufTensorIndex& index,
                                                                              const QwenDecoderContract& c, bool graph_logits) {
    FirstFailure<std::string> run;
    std::uint64_t handles = 0;
    // Layer handles are counted by the size of the weights struct, not by the tensor data it
    // refers to.
    refuse_text_if(run, __builtin_mul_overflow(c.geometry.n_layers, std::uint64_t{sizeof(nn::LlmDecoderLayerWeights)}, &handles),
                    "qwen decoder layer-handle quote overflowed");
    const std::uint64_t p = run.take([&] { return quote_qwen_decoder_plan_names(c); });
    const auto head = run.take([&] { return quote_logits_head(index, c, graph_logits); });
    const auto embedding = run.take(
        [&] { return decoding::quote_owned_tensor_bytes(index, c.tail_names.token_embd, c.geometry.d_model, c.geometry.vocab_size); });
    QwenDecoderRuntimeQuote q;
    std::uint64_t logits_peak = 0, embedding_peak = 0, graph_peak = 0;
    // Head, handles and embedding stay for the runtime's life. The metadata plan `p` is left out
    // because it is counted in the construction peaks alone.
    refuse_text_if(run, __builtin_add_overflow(head.retained, handles, &q.retained) || __builtin_add_overflow(q.retained, embedding.retained, &q.retained),
                    "qwen decoder retained quote overflowed");
    refuse_text_if(run, __builtin_add_overflow(head.peak, p, &logits_peak), "qwen decoder logits construction quote overflowed");
    // The embedding is built while the finished head is still held, so the head's retained bytes
    // are added to the embedding's own peak.
    refuse_text_if(run, __builtin_add_overflow(embedding.peak, head.retained, &embedding_peak) || __builtin_add_overflow(embedding_peak, p, &embedding_peak),
                    "qwen decoder embedding construction quote overflowed");
    refuse_text_if(run, __builtin_add_overflow(q.retained, p, &graph_peak), "qwen decoder graph construction quote overflowed");
    // The stages follow one another, so the largest counts, not their sum. With a head of 400, an
    // embedding retaining 300 and peaking at 500, handles of 10 and a plan of 50, the stages reach
    // 450, 950 and 760: the peak is 950 and 710 is retained.
    q.peak = std::max({logits_peak, embedding_peak, graph_peak});
    return std::move(run).result(q);
}

}  // namespace vestral::models::qwen_decoder
