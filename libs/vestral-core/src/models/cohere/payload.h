#pragma once
// Reading one named tensor of a Cohere Transcribe pack as a weight record: decoded f32 host values
// in stored order, an owned view of its bytes in the mapped pack, or both, after checking its
// rank and dims. Large weights in the graphs' layout stay in the pack (owned-only).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packs/gguf_tensor_data.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::cohere {

struct CohereOwnedGgufPayload {
    std::vector<std::uint64_t> platform_dims;
    ggml_runtime::GgufOwnedTensor tensor;
    std::uint32_t ggml_type = 0;
};

struct CohereVectorPayload {
    std::string name;
    std::vector<float> values;  // empty when the payload alone is kept
    std::optional<CohereOwnedGgufPayload> payload;
    std::uint64_t len = 0;
};

struct CohereMatrixPayload {
    std::string name;
    std::vector<float> values;
    std::optional<CohereOwnedGgufPayload> payload;
    std::uint64_t rows = 0, cols = 0;
    bool row_major = false;  // stored [cols, rows]; reports the listed order only
};

struct CohereTensorPayload {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::vector<float> values;
    std::optional<CohereOwnedGgufPayload> payload;
};

struct CohereTensorError {
    enum class Kind : std::uint8_t { ReadFailed, InvalidShape, NonFinite };
    Kind kind;
    std::string name;     // InvalidShape, NonFinite; the message of ReadFailed
    std::string shape{};  // InvalidShape
    std::string reason{};
    std::string to_string() const;
    static CohereTensorError read_failed(std::string message) { return {Kind::ReadFailed, std::move(message)}; }
    static CohereTensorError invalid_shape(std::string_view name, std::string shape, std::string reason) {
        return {Kind::InvalidShape, std::string(name), std::move(shape), std::move(reason)};
    }
    static CohereTensorError non_finite(std::string_view name) { return {Kind::NonFinite, std::string(name)}; }
};

using ggml_runtime::GgufTensorReader;

std::expected<const ggml_runtime::GgufTensorMetadata*, CohereTensorError> find_cohere_payload_entry(const GgufTensorReader& reader,
                                                                                                 std::string_view name);
std::expected<CohereVectorPayload, CohereTensorError> read_cohere_vector_payload(const GgufTensorReader& reader, std::string_view name,
                                                                                std::uint64_t len, bool allow_owned_only);
std::expected<CohereMatrixPayload, CohereTensorError> read_cohere_matrix_payload(const GgufTensorReader& reader, std::string_view name,
                                                                                std::uint64_t rows, std::uint64_t cols,
                                                                                bool require_row_major_payload, bool allow_owned_only);
std::expected<CohereVectorPayload, CohereTensorError> read_cohere_exact_dims_payload(const GgufTensorReader& reader, std::string_view name,
                                                                                    std::uint64_t a, std::uint64_t b);
std::expected<CohereTensorPayload, CohereTensorError> read_cohere_ranked_payload(const GgufTensorReader& reader, std::string_view name,
                                                                                std::span<const std::uint64_t> ranks,
                                                                                std::span<const std::uint64_t> required_dims,
                                                                                bool allow_owned_only);
std::expected<CohereTensorPayload, CohereTensorError> read_cohere_rank_n_payload(const GgufTensorReader& reader, std::string_view name,
                                                                                std::uint64_t rank, std::uint32_t owned_only_type);
std::expected<CohereTensorPayload, CohereTensorError> read_cohere_conv_payload(const GgufTensorReader& reader, std::string_view name,
                                                                              std::span<const std::uint64_t> ranks,
                                                                              std::span<const std::uint64_t> required_dims,
                                                                              std::uint32_t owned_only_type);
std::expected<CohereTensorPayload, CohereTensorError> read_cohere_payload_with_dims(const GgufTensorReader& reader, std::string_view name,
                                                                                   std::span<const std::uint64_t> dims,
                                                                                   std::uint32_t owned_only_type);

// Host bytes a record retains, added to `total`; a failing term leaves it as it was.
std::expected<void, std::string> quote_cohere_payload_weight(const CohereVectorPayload& weight, std::uint64_t& total, std::string_view label);
std::expected<void, std::string> quote_cohere_payload_weight(const CohereMatrixPayload& weight, std::uint64_t& total, std::string_view label);
std::expected<void, std::string> quote_cohere_payload_tensor(const CohereTensorPayload& tensor, std::uint64_t& total, std::string_view label);

std::span<const unsigned char> cohere_owned_payload_bytes(const CohereOwnedGgufPayload& payload);

// A matrix's values stored with the row index fastest, moved so each row's cols values are
// contiguous; an overflowing count (no text) or a count other than rows × cols is refused.
struct CohereTransposeError {
    bool overflow = false;
    std::string text;
};
std::expected<std::vector<float>, CohereTransposeError> transpose_cohere_matrix(const CohereMatrixPayload& matrix);

}  // namespace vestral::models::cohere
