#pragma once
// Loading a pack's token-embedding matrix for host gathers, in either orientation: F32 and F16
// stay in the mapping (read across when stored feature-major), quantized token-major rows stay
// packed, and only a quantized feature-major matrix is expanded to token-major f32 rows.
#include <cstdint>
#include <expected>
#include <string_view>

#include "decoding/mapped_token_embedding.h"

namespace vestral::decoding {

// `width` values per token, `vocab_size` tokens: dims [width, vocab] (token-major, also when the
// matrix is square) or [vocab, width] (feature-major).
std::expected<MappedTokenEmbedding, MappedTokenEmbeddingError> load_token_embedding_matrix(const ggml_runtime::GgufTensorReader& reader,
                                                                                         std::string_view tensor_name, std::uint64_t width,
                                                                                         std::uint64_t vocab_size);

}  // namespace vestral::decoding
