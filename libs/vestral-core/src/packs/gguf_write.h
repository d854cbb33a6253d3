#pragma once
// The pack writer: validates a metadata map and tensors and writes a plain GGUF file through
// ggml's GGUF writer, never over an existing path, with the build provenance key when configured.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vestral::ggml_runtime {

struct PackMetadataValue {
    // Declaration order: String, U32, U64, F32, Bool, StringArray, U32Array.
    std::variant<std::string, std::uint32_t, std::uint64_t, float, bool, std::vector<std::string>,
                 std::vector<std::uint32_t>>
        v;
    friend bool operator==(const PackMetadataValue&, const PackMetadataValue&) = default;
};

using PackMetadataMap = std::map<std::string, PackMetadataValue>;

// Storage types with their ggml type numbers.
enum class GgufPackTensorType : std::uint32_t { F32 = 0, F16 = 1, Q8_0 = 8, Q3_K = 11, Q4_K = 12, Q5_K = 13, Q6_K = 14, BF16 = 30 };
std::string_view pack_tensor_type_name(GgufPackTensorType type);

struct GgufPackTensor {
    std::string name;
    std::vector<std::uint64_t> dims;  // ggml order, dims[0] innermost
    std::span<const unsigned char> data;
    GgufPackTensorType type = GgufPackTensorType::F32;
};

struct GgufWriteError {
    enum class Kind : std::uint8_t {
        OutputExists, ProvenanceInvalid, OutputPathNotCString, StringFieldHasNul, MetadataNonFiniteF32,
        MetadataKeyEmpty, MetadataKeyDuplicated, TensorNameEmpty, TensorNameDuplicated, TensorRank,
        TensorDimensionZero, TensorDimensionTooLarge, TensorElementCountOverflow, TensorByteLengthOverflow,
        TensorInvalidBlockSize, TensorFirstDimensionUnaligned, TensorDataLengthMismatch,
        QuantizationTargetUnsupported, QuantizationSourceCountMismatch, QuantizationSourceNonFinite,
        QuantizationByteCountMismatch, GgmlContextSizeOverflow, GgmlContextInitFailed, GgufContextInitFailed,
        TensorDefinitionNull, SetNameNull, WriteFailed, TensorNameTooLong
    };
    Kind kind;
    std::string message;
    int os_error = 0;  // the system's reason of a WriteFailed (ENOSPC for a full disk), 0 when none
    const std::string& to_string() const { return message; }
};

std::expected<void, GgufWriteError> write_gguf_pack(const std::filesystem::path& path, const PackMetadataMap& metadata,
                                                    std::span<const GgufPackTensor> tensors);
// The writer's refusal of a tensor name longer than a GGUF file holds, or none.
std::optional<GgufWriteError> tensor_name_length_refusal(std::string_view name);
std::expected<std::uint64_t, GgufWriteError> pack_tensor_byte_length(std::string_view name, std::span<const std::uint64_t> dims,
                                                                     GgufPackTensorType type);
// A tensor quantized a block of whole rows at a time, so that its values need never be held whole:
// the same bytes, and the same refusals, as quantize_import_tensor gives for all of them at once.
class RowBlockQuantizer {
public:
    static std::expected<RowBlockQuantizer, GgufWriteError> start(GgufPackTensorType target, std::span<const std::uint64_t> dims, std::uint64_t value_count);
    std::uint64_t row_length() const { return row_length_; }
    // The next whole rows, in order.
    std::expected<void, GgufWriteError> add(std::span<const float> rows);
    // The bytes, once every row was added.
    std::expected<std::vector<unsigned char>, GgufWriteError> finish() &&;

private:
    RowBlockQuantizer() = default;
    GgufPackTensorType target_ = GgufPackTensorType::Q8_0;
    std::vector<std::uint64_t> dims_;
    std::uint64_t row_length_ = 0;
    std::uint64_t rows_left_ = 0;
    std::uint64_t written_ = 0;
    std::vector<unsigned char> bytes_;
};
std::expected<void, GgufWriteError> quantize_import_tensor(GgufPackTensorType target, std::span<const std::uint64_t> dims,
                                                           std::span<const float> values, std::vector<unsigned char>& output);
std::expected<std::vector<unsigned char>, GgufWriteError> quantize_to_new_bytes(GgufPackTensorType target, std::span<const std::uint64_t> dims,
                                                                                std::span<const float> values);
// VESTRAL_BUILD_COMMIT as 40 lower-case hex digits; none when unset or blank; else the reason.
std::expected<std::optional<std::string>, std::string> read_build_provenance();
// NUL-terminated copies for gguf_set_arr_str; a NUL inside a string is refused.
std::expected<std::vector<std::string>, GgufWriteError> string_array_to_c_strings(std::span<const std::string> strings);

}  // namespace vestral::ggml_runtime
