/*
 * Finds the tensor in the index, settles its orientation from the dims, and then picks one of
 * three storage forms by element type and orientation. Float types are handled first for both
 * orientations, then quantized token-major rows; what remains is quantized feature-major and gets
 * expanded and transposed. Each failure returns an error of its own kind, and shape errors carry
 * the tensor name and the dims found.
 */
#include "decoding/token_embedding_matrix.h"

#include <fmt/format.h>

#include <cmath>

#include "ggml.h"

namespace vestral::decoding {

namespace {

using EmbeddingErrorKind = MappedTokenEmbeddingError::Kind;

std::unexpected<MappedTokenEmbeddingError> shape_refused(std::string_view name, std::string shape, std::string detail) {
    MappedTokenEmbeddingError e{EmbeddingErrorKind::InvalidShape};
    e.tensor_name = std::string(name);
    e.shape = std::move(shape);
    e.detail = std::move(detail);
    return std::unexpected(std::move(e));
}

std::unexpected<MappedTokenEmbeddingError> embedding_read_failed(std::string message) {
    MappedTokenEmbeddingError e{EmbeddingErrorKind::ReadFailed};
    e.message = std::move(message);
    return std::unexpected(std::move(e));
}

}  // namespace

std::expected<MappedTokenEmbedding, MappedTokenEmbeddingError> load_token_embedding_matrix(const ggml_runtime::GgufTensorReader& reader,
                                                                                         std::string_view name, std::uint64_t width,
                                                                                         std::uint64_t vocab) {
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(*reader.index, name);
    if (entry == nullptr) return shape_refused(name, "[]", "tensor is missing from GGUF tensor index");
    const std::string shape = ggml_runtime::format_dims(entry->dims);
    if (entry->dims.size() != 2) return shape_refused(name, shape, "expected rank-2 matrix");
    // A square matrix matches both orders, and testing this one first settles it as token-major.
    const bool token_major = entry->dims[0] == width && entry->dims[1] == vocab;
    if (!token_major && !(entry->dims[0] == vocab && entry->dims[1] == width)) {
        return shape_refused(name, shape, fmt::format("expected [{} x {}] or [{} x {}]", width, vocab, vocab, width));
    }
    MappedTokenEmbedding out;
    out.width = width;
    out.vocab_size = vocab;
    const auto type = static_cast<std::int32_t>(entry->ggml_type);
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) {
        auto tensor = ggml_runtime::read_owned_gguf_tensor(reader, name);
        if (!tensor) return embedding_read_failed(tensor.error().to_string());
        // The flag is true for feature-major storage, where one token's values are not adjacent.
        out.data = MappedElements{std::move(*tensor), !token_major};
        return out;
    }
    if (token_major) {
        // The type id comes from the file, so it is checked before the cast to the enum; the width
        // check keeps the signed 64-bit conversion below from turning negative.
        if (!ggml_runtime::validate_ggml_type_id(type) || width > static_cast<std::uint64_t>(INT64_MAX)) {
            return embedding_read_failed(fmt::format("unsupported quantized token-embedding type {}", type));
        }
        // Quantized values are packed in blocks, so a row's size comes from the type: in Q8_0, 32
        // values take 34 bytes, and a width of 64 gives 68 bytes per row.
        const std::uint64_t row_bytes = ggml_row_size(static_cast<ggml_type>(type), static_cast<std::int64_t>(width));
        std::uint64_t expected = 0;
        // Width and vocabulary size come from the caller, so the product is checked; a wrapped
        // value would make the length comparison below meaningless.
        if (__builtin_mul_overflow(row_bytes, vocab, &expected)) {
            MappedTokenEmbeddingError e{EmbeddingErrorKind::Overflow};
            return std::unexpected(std::move(e));
        }
        auto tensor = ggml_runtime::read_owned_gguf_tensor(reader, name);
        if (!tensor) return embedding_read_failed(tensor.error().to_string());
        // Rows are addressed by a fixed byte stride, so the payload must hold exactly vocab rows:
        // 1,000 rows of 68 bytes need 68,000.
        if (tensor->payload_length != expected) {
            return shape_refused(name, shape, fmt::format("quantized token-embedding payload is {} bytes, expected {}", tensor->payload_length, expected));
        }
        out.data = MappedRows{std::move(*tensor), row_bytes};
        return out;
    }
    // Here one token's values are spread over many packed rows, so the whole matrix is decoded to
    // floats before it is turned round.
    auto values = ggml_runtime::read_gguf_tensor_values(reader, name, entry->dims);
    if (!values) return embedding_read_failed(values.error().to_string());
    for (float v : *values) {
        // A single NaN or infinity refuses the whole matrix, before the transposed copy is made.
        if (!std::isfinite(v)) return std::unexpected(MappedTokenEmbeddingError{EmbeddingErrorKind::NonFinite});
    }
    auto rows = transpose_f32_embedding_matrix(*values, name, width, vocab);
    if (!rows) return std::unexpected(std::move(rows.error()));
    out.data = OwnedF32Embedding{std::move(*rows)};
    return out;
}

}  // namespace vestral::decoding
