#pragma once
// The decoder's failures with their texts, and the write of a graph's key and value rows into the
// host self-attention cache position by position, every layer at one position before the next.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "models/qwen_decoder/host_kv_cache.h"

namespace vestral::models::firered_llm {

inline constexpr const char* kFireRedLlmHostKvLabel = "firered-llm.decoder.self-kv.host";

struct FireRedLlmDecoderError {
    enum class Kind : std::uint8_t { TensorRead, Graph, TokenEmbeddingGather, PromptEmbedding, LogitsHead, KvCacheWrite, PrefillNoFinalHidden };
    Kind kind;
    std::string message;
    std::string to_string() const;
};

// Per source layer (keys, values), each `rows` × kv_width values in row order.
using FireRedLlmLayerKvRows = std::pair<std::vector<float>, std::vector<float>>;

std::expected<void, FireRedLlmDecoderError> append_firered_llm_host_kv_rows(std::uint64_t first_position, std::uint64_t rows,
                                                                          std::span<const FireRedLlmLayerKvRows> layers, std::uint64_t kv_width,
                                                                          qwen_decoder::QwenHostKvCache& cache);

}  // namespace vestral::models::firered_llm
