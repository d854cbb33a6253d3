#pragma once
// Prompt embedding rows gathered as f32 from a token-embedding matrix that stays in the mapped
// pack (F32/F16 in either orientation, quantized token-major rows) or, for a quantized
// vocabulary-major matrix, from an owned transposed f32 table.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "packs/gguf_tensor_data.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::decoding {

struct MappedTokenEmbeddingError {
    enum class Kind : std::uint8_t { ReadFailed, InvalidShape, TokenOutOfVocab, Overflow, NonFinite };
    Kind kind;
    std::string message;  // ReadFailed: the cause
    std::string tensor_name, shape, detail;  // InvalidShape
    std::uint64_t vocab_size = 0;            // TokenOutOfVocab
    std::uint32_t token_id = 0;
    std::string to_string() const;
};

struct MappedElements {
    ggml_runtime::GgufOwnedTensor tensor;  // F32 (0) or F16 (1)
    bool vocab_major = false;
};

struct MappedRows {
    ggml_runtime::GgufOwnedTensor tensor;  // token-major rows of any dequantizable type
    std::uint64_t row_bytes = 0;
};

struct OwnedF32Embedding {
    std::vector<float> values;  // token-major
};

struct MappedTokenEmbedding {
    std::variant<MappedElements, MappedRows, OwnedF32Embedding> data;
    std::uint64_t width = 0;
    std::uint64_t vocab_size = 0;
};

// (number of ids) × width values, rows in id order; no partial rows on failure.
std::expected<std::vector<float>, MappedTokenEmbeddingError> gather_mapped_token_embeddings(const MappedTokenEmbedding& embedding,
                                                                                           std::span<const std::uint32_t> ids);

// The named [width, vocab] matrix of a pack as a token embedding, left in the mapping.
std::expected<MappedTokenEmbedding, MappedTokenEmbeddingError> map_token_embedding(const ggml_runtime::GgufTensorReader& reader,
                                                                                 std::string_view tensor_name, std::uint64_t width,
                                                                                 std::uint64_t vocab_size);

// n rows of m values to m rows of n values.
std::expected<std::vector<float>, MappedTokenEmbeddingError> transpose_f32_embedding_matrix(std::span<const float> values,
                                                                                           std::string_view tensor_name,
                                                                                           std::uint64_t rows, std::uint64_t columns);

std::expected<std::uint64_t, std::string> quote_mapped_token_embedding_bytes(const MappedTokenEmbedding& embedding);

struct TensorByteQuote {
    std::uint64_t peak = 0;
    std::uint64_t retained = 0;
    bool operator==(const TensorByteQuote&) const = default;
};

// Host bytes needed to hold the named tensor as a token embedding of the given shape.
std::expected<TensorByteQuote, std::string> quote_owned_tensor_bytes(const ggml_runtime::GgufTensorIndex& index,
                                                                    std::string_view tensor_name, std::uint64_t width,
                                                                    std::uint64_t vocab_size);

}  // namespace vestral::decoding
