#include "models/firered_llm/decoder/host_kv.h"

#include <fmt/format.h>

namespace vestral::models::firered_llm {

std::string FireRedLlmDecoderError::to_string() const {
    switch (kind) {
        case Kind::TensorRead: return fmt::format("firered-llm decoder tensor read failed: {}", message);
        case Kind::Graph: return fmt::format("firered-llm decoder graph failed: {}", message);
        case Kind::TokenEmbeddingGather: return fmt::format("firered-llm decoder token-embedding gather failed: {}", message);
        case Kind::PromptEmbedding: return fmt::format("firered-llm decoder prompt embedding failed: {}", message);
        case Kind::LogitsHead: return fmt::format("firered-llm decoder logits head failed: {}", message);
        case Kind::KvCacheWrite: return fmt::format("firered-llm decoder KV cache write failed: {}", message);
        case Kind::PrefillNoFinalHidden: break;
    }
    return "firered-llm decoder prefill produced no final hidden state";
}

std::expected<void, FireRedLlmDecoderError> append_firered_llm_host_kv_rows(std::uint64_t first_position, std::uint64_t rows,
                                                                          std::span<const FireRedLlmLayerKvRows> layers, std::uint64_t kv_width,
                                                                          qwen_decoder::QwenHostKvCache& cache) {
    using K = FireRedLlmDecoderError::Kind;
    auto failed = [](std::string text) { return std::unexpected(FireRedLlmDecoderError{K::KvCacheWrite, std::move(text)}); };
    if (layers.empty()) return {};
    if (layers.size() != cache.size()) return failed("layer-KV count mismatch");
    for (std::uint64_t i = 0; i < rows; ++i) {
        for (std::size_t l = 0; l < layers.size(); ++l) {
            const auto& [keys, values] = layers[l];
            std::uint64_t end = 0;
            if (__builtin_mul_overflow(i + 1, kv_width, &end) || end > keys.size()) return failed("K row out of bounds");
            if (end > values.size()) return failed("V row out of bounds");
            const std::span<const float> key_row(keys.data() + i * kv_width, kv_width), value_row(values.data() + i * kv_width, kv_width);
            if (auto ok = qwen_decoder::append_qwen_host_kv_rows(cache[l], first_position + i, key_row, value_row); !ok) return failed(std::move(ok.error()));
        }
    }
    return {};
}

}  // namespace vestral::models::firered_llm
