#pragma once
// The bounded index of one GGUF file's tensors: name, dims, ggml type, type name, byte size and
// absolute file offset, each checked against the mapped file while the index is built.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packs/gguf_metadata.h"
#include "packs/runtime_source.h"
#include "json/record.h"

struct gguf_context;

namespace vestral::ggml_runtime {

// The most dims a tensor has (ggml's own bound); the JSON form carries no more.
inline constexpr std::size_t kMaxTensorDims = 4;

struct GgufTensorMetadata {
    using Dims = std::vector<std::uint64_t>;
    std::string name;
    Dims dims;
    std::uint32_t ggml_type = 0;
    std::string type_name;
    std::uint64_t size_bytes = 0;
    std::uint64_t offset_bytes = 0;
    friend bool operator==(const GgufTensorMetadata&, const GgufTensorMetadata&) = default;

    static constexpr auto json_record = json::record(
        "GgufTensorMetadata", json::lenient, json::field("name", &GgufTensorMetadata::name),
        json::field("dims", &GgufTensorMetadata::dims, json::with<json::SequenceCodec<Dims, kMaxTensorDims>>),
        json::field("ggml_type", &GgufTensorMetadata::ggml_type),
        json::field("type_name", &GgufTensorMetadata::type_name), json::field("size_bytes", &GgufTensorMetadata::size_bytes),
        json::field("offset_bytes", &GgufTensorMetadata::offset_bytes));
};

// The JSON form carries no more tensors than a runtime pack's parse can give.
struct GgufTensorIndexSnapshot {
    using Tensors = std::vector<GgufTensorMetadata>;
    std::string path;
    std::uint64_t data_section_offset_bytes = 0;
    Tensors tensors;
    friend bool operator==(const GgufTensorIndexSnapshot&, const GgufTensorIndexSnapshot&) = default;

    static constexpr auto json_record = json::record(
        "GgufTensorIndexSnapshot", json::lenient, json::field("path", &GgufTensorIndexSnapshot::path),
        json::field("data_section_offset_bytes", &GgufTensorIndexSnapshot::data_section_offset_bytes),
        json::field("tensors", &GgufTensorIndexSnapshot::tensors,
                    json::with<json::SequenceCodec<Tensors, kRuntimePackParseLimits.max_tensors>>));
};

struct TensorAccessRecord {
    std::string name;
    std::vector<std::uint64_t> dims;
};

// Records successful look-ups while switched on (nothing switches it on in the engine itself).
struct TensorAccessTrace {
    bool enabled = false;
    std::mutex lock;
    std::vector<TensorAccessRecord> records;
};

struct GgufTensorIndexError {
    enum class Kind : std::uint8_t {
        RuntimeSource, InitializationFailed, AllocationFailed, NegativeCount, DataOffsetBeyondFile, NameMissing,
        NameNotUtf8, DimensionsMissing, NegativeDimension, TypeNameMissing, InvalidType, TypeNameNotUtf8,
        OffsetOverflow, InvalidRange, BeyondFile, DuplicateName
    };
    Kind kind;
    std::string message;
    const std::string& to_string() const { return message; }
};

class GgufTensorIndex {
public:
    const std::string& path() const { return path_; }
    const std::vector<GgufTensorMetadata>& tensors() const { return tensors_; }
    std::uint64_t data_section_offset_bytes() const { return data_section_offset_bytes_; }
    TensorAccessTrace& trace() const { return *trace_; }
    GgufTensorIndexSnapshot snapshot() const { return {path_, data_section_offset_bytes_, tensors_}; }

private:
    friend struct GgufTensorIndexBuilder;
    friend std::expected<GgufTensorIndex, GgufTensorIndexError> gguf_tensor_index_from_snapshot(GgufTensorIndexSnapshot);
    friend const GgufTensorMetadata* find_gguf_tensor_entry(const GgufTensorIndex&, std::string_view);

    std::string path_;
    std::vector<GgufTensorMetadata> tensors_;
    std::map<std::string, std::size_t, std::less<>> by_name_;
    std::uint64_t data_section_offset_bytes_ = 0;
    std::shared_ptr<TensorAccessTrace> trace_ = std::make_shared<TensorAccessTrace>();
};

std::expected<GgufTensorIndex, GgufTensorIndexError> parse_gguf_tensor_index(const RuntimeSource& source,
                                                                            const GgufParseLimits& limits);
std::expected<GgufTensorIndex, GgufTensorIndexError> build_gguf_tensor_index(const RuntimeSource& source, const gguf_context* ctx);
// The build over a file named `path` whose mapping holds `file_size` bytes.
std::expected<GgufTensorIndex, GgufTensorIndexError> build_gguf_tensor_index_over(std::string_view path,
                                                                                 std::uint64_t file_size,
                                                                                 const gguf_context* ctx);
std::expected<GgufTensorIndex, GgufTensorIndexError> gguf_tensor_index_from_snapshot(GgufTensorIndexSnapshot snapshot);
// The rebuild of a snapshot that another process sent, for the file `path` of `file_size` bytes
// whose metadata is given: each entry is checked as the parser and the build check one, and what
// the parser refuses gives the initialization-failed error. The index takes `path`.
std::expected<GgufTensorIndex, GgufTensorIndexError> gguf_tensor_index_from_untrusted_snapshot(std::string_view path,
                                                                                              std::uint64_t file_size,
                                                                                              const GgufMetadata& metadata,
                                                                                              std::uint64_t max_tensors,
                                                                                              GgufTensorIndexSnapshot snapshot);
const GgufTensorMetadata* find_gguf_tensor_entry(const GgufTensorIndex& index, std::string_view name);

// Dims as a bracketed list: [4096, 32].
std::string format_dims(std::span<const std::uint64_t> dims);

// The largest dimension a GGUF file can hold (its dims are signed 64-bit).
inline constexpr std::uint64_t kMaxGgufDim = 0x7FFF'FFFF'FFFF'FFFFull;

}  // namespace vestral::ggml_runtime
