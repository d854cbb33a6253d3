#pragma once
// Taking tensor payloads out of a mapped GGUF pack: look-up by name with range and alignment
// proofs, payload classification, and host copies as bytes, f32 values or f16 halves.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::ggml_runtime {

struct GgufTensorDataError {
    enum class Kind : std::uint8_t {
        RuntimeSource, TensorIndex, Metadata, PathMismatch, Inspect, Open, Map, MappedLength, HostReservation,
        MappedLengthMismatch, Alignment, NotFound, IndexOutOfBounds, BeforeDataSection, Misaligned, OffsetWidth,
        SizeWidth, RangeOverflow, OutOfMapping, ShapeMismatch, TypeMismatch, ElementCountOverflow, ElementCountWidth,
        StorageWidthMismatch, StorageWidthOverflow, OffsetNotElementAligned, SizeNotElementAligned, UnsupportedType,
        InvalidType, NoRowTraits, RowNotBlockAligned, UnsupportedRank, DimWidth, PayloadLengthWidth, PayloadLengthMismatch
    };
    Kind kind;
    std::string message;
    const std::string& to_string() const { return message; }

    // The refusals of the code that opens and maps a pack for tensor materialisation, and of
    // callers that address tensors by position or hold sizes in host words.
    static GgufTensorDataError inspect(std::string_view path, std::string_view reason);
    static GgufTensorDataError open(std::string_view path, std::string_view reason);
    static GgufTensorDataError map(std::string_view path, std::string_view reason);
    static GgufTensorDataError mapped_length(std::string_view path, std::uint64_t length);
    static GgufTensorDataError mapped_length_mismatch(std::string_view path, std::uint64_t mapped_len, std::uint64_t file_size);
    static GgufTensorDataError index_out_of_bounds(std::string_view path, std::uint64_t tensor_id, std::uint64_t tensor_count);
    static GgufTensorDataError offset_width(std::string_view tensor, std::string_view path, std::uint64_t offset);
    static GgufTensorDataError size_width(std::string_view tensor, std::string_view path, std::uint64_t size_bytes);
    static GgufTensorDataError element_count_width(std::string_view tensor, std::string_view path, std::uint64_t num_elements);
    static GgufTensorDataError payload_length_width(std::string_view tensor, std::string_view path, std::uint64_t payload_len);
};

enum class GgufStorageKind : std::uint8_t { F32, F16, Quantized };

struct GgufTensorReader {
    std::shared_ptr<const GgufTensorIndex> index;
    std::shared_ptr<const MappedRegion> mapped;
    std::uint64_t alignment = 32;
};

struct GgufTensorSlice {
    const GgufTensorMetadata* entry;
    std::span<const unsigned char> bytes;
    std::uint64_t offset;
};

struct GgufTensorLayout {
    std::vector<std::uint64_t> dims;
    GgufStorageKind kind;
    std::int32_t ggml_type;
    const GgufTensorMetadata* entry;
    std::span<const unsigned char> bytes;
    std::uint64_t payload_bytes;
    std::uint64_t element_count;
};

struct GgufOwnedTensor {
    GgufTensorMetadata metadata;
    std::vector<std::uint64_t> dims;
    GgufStorageKind kind;
    std::int32_t ggml_type;
    std::shared_ptr<const MappedRegion> mapped;
    std::uint64_t element_count;
    std::uint64_t payload_offset;
    std::uint64_t payload_length;
};

struct NamedTensorValues {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::vector<float> values;
};

// The source's mapping must still span its whole file: one that has grown or shrunk since it was
// mapped (a truncated tail would fault when read) is refused.
std::expected<GgufTensorReader, GgufTensorDataError> new_gguf_tensor_reader(const RuntimeSource& source, const GgufMetadata& metadata,
                                                                           std::shared_ptr<const GgufTensorIndex> index);
std::expected<GgufTensorSlice, GgufTensorDataError> require_gguf_tensor(const GgufTensorReader& reader, std::string_view name);
std::expected<GgufTensorLayout, GgufTensorDataError> describe_gguf_tensor_payload(const GgufTensorReader& reader, const GgufTensorSlice& slice);
std::expected<std::vector<unsigned char>, GgufTensorDataError> read_gguf_tensor_to_host(const GgufTensorReader& reader, std::string_view name);
std::expected<std::vector<float>, GgufTensorDataError> read_gguf_f32_tensor(const GgufTensorIndex& index, const GgufTensorSlice& slice,
                                                                          std::span<const std::uint64_t> expected_dims);
std::expected<std::vector<std::uint16_t>, GgufTensorDataError> read_gguf_f16_tensor(const GgufTensorIndex& index, const GgufTensorSlice& slice,
                                                                                  std::span<const std::uint64_t> expected_dims);
std::expected<std::vector<float>, GgufTensorDataError> read_gguf_tensor_values(const GgufTensorReader& reader, std::string_view name,
                                                                             std::span<const std::uint64_t> expected_dims);
std::expected<GgufOwnedTensor, GgufTensorDataError> read_owned_gguf_tensor(const GgufTensorReader& reader, std::string_view name);
std::span<const unsigned char> mapped_tensor_byte_slice(const GgufOwnedTensor& tensor);
// Host bytes the owned tensor's metadata retains (by reserved capacity); the error is a finished text.
std::expected<std::uint64_t, std::string> quote_owned_tensor_metadata(const GgufOwnedTensor& tensor);
std::expected<NamedTensorValues, GgufTensorDataError> read_named_gguf_tensor(const GgufTensorReader& reader, std::string_view name);
std::expected<void, GgufTensorDataError> check_gguf_tensor_shape(const GgufTensorMetadata& entry, std::span<const std::uint64_t> expected,
                                                                 std::string_view path);
std::expected<void, GgufTensorDataError> check_gguf_storage_width(const GgufTensorMetadata& entry, std::uint64_t width, std::string_view path);
// Appends ne0 values of one row; the error is a finished text.
std::expected<void, std::string> dequantize_gguf_row(std::int32_t ggml_type, std::span<const unsigned char> row, std::uint64_t ne0,
                                                     std::vector<float>& out);
// The type's block size, or the refused id.
std::expected<std::int64_t, std::int32_t> validate_ggml_type_id(std::int32_t ggml_type);

}  // namespace vestral::ggml_runtime
