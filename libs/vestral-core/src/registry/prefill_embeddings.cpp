/*
 * Checks a flat buffer against its stated shape, then each value, and moves it into the matrix if
 * both pass.
 */
#include "registry/prefill_embeddings.h"

#include <bit>

#include <fmt/format.h>

namespace vestral::registry {

std::string PrefillEmbeddingError::to_string() const {
    if (kind == Kind::NonFinite) return "qwen3-asr llm prefill embeddings contain non-finite values";
    return fmt::format("qwen3-asr llm prefill embeddings shape is invalid: token_count={} hidden_size={} values_len={}",
                       token_count, hidden_size, values_len);
}

std::expected<PrefillEmbeddingMatrix, PrefillEmbeddingError> check_prefill_embeddings(std::vector<float> values,
                                                                                      std::uint64_t token_count,
                                                                                      std::uint64_t hidden_size) {
    using K = PrefillEmbeddingError::Kind;
    std::uint64_t expected = 0;
    // The overflow test is needed because a wrapped product could match: 2^63 rows of 2 wrap to 0,
    // the length of an empty buffer. Zero rows with no values pass.
    if (__builtin_mul_overflow(token_count, hidden_size, &expected) || expected != values.size()) {
        return std::unexpected(PrefillEmbeddingError{K::Shape, token_count, hidden_size, values.size()});
    }
    constexpr std::uint32_t kLargestFinite = 0x7f7fffffu;
    for (float v : values) {
        // Masking off the sign lets one integer comparison catch infinities and NaNs: negative
        // infinity, 0xff800000, becomes 0x7f800000, just above the limit.
        if ((std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) > kLargestFinite) {
            return std::unexpected(PrefillEmbeddingError{K::NonFinite, token_count, hidden_size, values.size()});
        }
    }
    return PrefillEmbeddingMatrix{std::move(values), token_count, hidden_size};
}

}  // namespace vestral::registry
