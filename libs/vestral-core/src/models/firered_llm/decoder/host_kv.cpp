/*
 * Turns decoder failures into their texts and hands a graph's key and value rows to the shared
 * prefill append of the host cache. The append reports failure as plain text, which is wrapped
 * here in the decoder's own error kind.
 */
#include "models/firered_llm/decoder/host_kv.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "models/qwen_decoder/whole_decoder.h"

namespace vestral::models::firered_llm {

std::string FireRedLlmDecoderError::to_string() const {
    switch (kind) {
        case Kind::TensorRead: return fmt::format("firered-llm decoder tensor read failed: {}", message);
        case Kind::Graph: return fmt::format("firered-llm decoder graph failed: {}", message);
        case Kind::TokenEmbeddingGather: return fmt::format("firered-llm decoder token-embedding gather failed: {}", message);
        case Kind::PromptEmbedding: return fmt::format("firered-llm decoder prompt embedding failed: {}", message);
        case Kind::LogitsHead: return fmt::format("firered-llm decoder logits head failed: {}", message);
        case Kind::KvCacheWrite: return fmt::format("firered-llm decoder KV cache write failed: {}", message);
        // This kind carries no detail, so it leaves the switch for the fixed text below and any
        // `message` set on it is dropped.
        case Kind::PrefillNoFinalHidden: break;
    }
    return "firered-llm decoder prefill produced no final hidden state";
}

std::expected<void, FireRedLlmDecoderError> append_firered_llm_host_kv_rows(std::uint64_t first_position, std::uint64_t rows,
                                                                          std::span<const FireRedLlmLayerKvRows> layers, std::uint64_t kv_width,
                                                                          qwen_decoder::QwenHostKvCache& cache) {
    // With no layers there is nothing to write: the call succeeds, and the cache is left untouched
    // whatever `rows` and `first_position` say.
    if (layers.empty()) return {};
    return transform_error(qwen_decoder::append_prefill_kv_rows(cache, layers, {0, first_position, rows}, kv_width, ""),
                           [](std::string text) { return FireRedLlmDecoderError{FireRedLlmDecoderError::Kind::KvCacheWrite, std::move(text)}; });
}

}  // namespace vestral::models::firered_llm
