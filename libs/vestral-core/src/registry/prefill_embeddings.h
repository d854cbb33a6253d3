#pragma once
// Host-side embedding rows for a language-model prefill, checked before they reach a graph:
// the buffer must match its stated shape and hold finite numbers only.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vestral::registry {

struct PrefillEmbeddingMatrix {
    std::vector<float> values;  // row-major
    std::uint64_t token_count = 0;
    std::uint64_t hidden_size = 0;
};

struct PrefillEmbeddingError {
    enum class Kind : std::uint8_t { Shape, NonFinite };
    Kind kind;
    std::uint64_t token_count = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t values_len = 0;
    // The Qwen3-ASR decoder's wording.
    std::string to_string() const;
};

std::expected<PrefillEmbeddingMatrix, PrefillEmbeddingError> check_prefill_embeddings(std::vector<float> values,
                                                                                      std::uint64_t token_count,
                                                                                      std::uint64_t hidden_size);

}  // namespace vestral::registry
