#include "packs/gguf_tensor_index.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utf8_error.h"
#include "ggml-ext.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::ggml_runtime {
namespace {

using IndexKind = GgufTensorIndexError::Kind;

std::unexpected<GgufTensorIndexError> fail(IndexKind kind, std::string message) {
    return std::unexpected(GgufTensorIndexError{kind, std::move(message)});
}

}  // namespace

std::string format_dims(std::span<const std::uint64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

std::expected<GgufTensorIndex, GgufTensorIndexError> parse_gguf_tensor_index(const RuntimeSource& source,
                                                                            const GgufParseLimits& limits) {
    const gguf_parse_limits l{limits.max_tensors, limits.max_kv, limits.max_string_bytes, limits.max_array_elements,
                              limits.max_total_bytes};
    const auto bytes = source.bytes();
    int32_t status = 0;
    gguf_context* ctx = gguf_init_from_buffer_with_limits(bytes.data(), bytes.size(), {true, nullptr}, &l, &status);
    const std::string path = source.path_text();
    if (ctx == nullptr) {
        if (status == GGUF_PARSE_ALLOC_FAILED) {
            note_stage_failure(fmt::format("allocation failed while parsing {}", path), "gguf-bounded-tensor-index-parse");
            return fail(IndexKind::AllocationFailed, fmt::format("gguf tensor index allocation failed for '{}'", path));
        }
        return fail(IndexKind::InitializationFailed, fmt::format("gguf tensor index initialization failed for '{}'", path));
    }
    auto out = build_gguf_tensor_index(source, ctx);
    gguf_free(ctx);
    return out;
}

std::expected<GgufTensorIndex, GgufTensorIndexError> build_gguf_tensor_index(const RuntimeSource& source, const gguf_context* ctx) {
    return build_gguf_tensor_index_over(source.path_text(), source.bytes().size(), ctx);
}

std::expected<GgufTensorIndex, GgufTensorIndexError> build_gguf_tensor_index_over(std::string_view path,
                                                                                 std::uint64_t file_size,
                                                                                 const gguf_context* ctx) {
    const int64_t n = gguf_get_n_tensors(ctx);
    if (n < 0) return fail(IndexKind::NegativeCount, fmt::format("gguf tensor count is negative for '{}': {}", path, n));
    const std::uint64_t data_offset = gguf_get_data_offset(ctx);
    if (file_size < data_offset) {
        return fail(IndexKind::DataOffsetBeyondFile, fmt::format("gguf data section offset exceeds file size for '{}': offset={}, file_size={}",
                                                         path, data_offset, file_size));
    }
    GgufTensorIndex index;
    index.path_ = std::string(path);
    index.data_section_offset_bytes_ = data_offset;
    index.tensors_.reserve(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const char* raw_name = gguf_get_tensor_name(ctx, i);
        if (raw_name == nullptr) return fail(IndexKind::NameMissing, fmt::format("gguf tensor name at index {} in '{}' is null", i, path));
        std::string name(raw_name);
        if (auto e = utf8_error_description(name)) {
            return fail(IndexKind::NameNotUtf8, fmt::format("gguf tensor name at index {} in '{}' is not valid utf-8: {}", i, path, *e));
        }
        int64_t ne[GGML_MAX_DIMS];
        if (!gguf_get_tensor_ne(ctx, i, ne)) {
            return fail(IndexKind::DimensionsMissing, fmt::format("gguf tensor '{}' in '{}' has a null dimension pointer: tensor_index={}", name, path, i));
        }
        const std::size_t rank = ne[3] != 1 ? 4 : ne[2] != 1 ? 3 : ne[1] != 1 ? 2 : 1;
        std::vector<std::uint64_t> dims;
        dims.reserve(rank);
        for (std::size_t d = 0; d < rank; ++d) {
            if (ne[d] < 0) {
                return fail(IndexKind::NegativeDimension, fmt::format("gguf tensor '{}' in '{}' has negative dim: dim_index={}, value={}", name, path, d, ne[d]));
            }
            dims.push_back(static_cast<std::uint64_t>(ne[d]));
        }
        const auto type = static_cast<int32_t>(gguf_get_tensor_type(ctx, i));
        if (type < 0 || type > 42 || ggml_blck_size(static_cast<ggml_type>(type)) <= 0) {
            return fail(IndexKind::InvalidType, fmt::format("gguf tensor '{}' in '{}' has invalid ggml type {}", name, path, type));
        }
        const char* raw_type_name = ggml_type_name(static_cast<ggml_type>(type));
        if (raw_type_name == nullptr) {
            return fail(IndexKind::TypeNameMissing, fmt::format("gguf tensor type name for tensor '{}' in '{}' is null (type={})", name, path, type));
        }
        std::string type_name(raw_type_name);
        if (auto e = utf8_error_description(type_name)) {
            return fail(IndexKind::TypeNameNotUtf8, fmt::format("gguf tensor type name for tensor '{}' in '{}' is not valid utf-8: {}", name, path, *e));
        }
        const std::uint64_t size = gguf_get_tensor_size(ctx, i);
        const std::uint64_t relative = gguf_get_tensor_offset(ctx, i);
        std::uint64_t offset = 0;
        if (__builtin_add_overflow(data_offset, relative, &offset)) {
            return fail(IndexKind::OffsetOverflow, fmt::format("gguf tensor '{}' in '{}' has offset overflow: data_section_offset={}, tensor_offset={}",
                                                       name, path, data_offset, relative));
        }
        std::uint64_t end = 0;
        if (__builtin_add_overflow(offset, size, &end)) {
            return fail(IndexKind::InvalidRange, fmt::format("gguf tensor '{}' in '{}' has invalid file range: offset={}, size={}", name, path, offset, size));
        }
        if (file_size < end) {
            return fail(IndexKind::BeyondFile, fmt::format("gguf tensor '{}' in '{}' exceeds file bounds: offset={}, size={}, file_size={}",
                                                   name, path, offset, size, file_size));
        }
        if (!index.by_name_.emplace(name, index.tensors_.size()).second) {
            return fail(IndexKind::DuplicateName, fmt::format("gguf tensor index contains duplicate tensor name '{}' in '{}'", name, path));
        }
        index.tensors_.push_back({std::move(name), std::move(dims), static_cast<std::uint32_t>(type), std::move(type_name), size, offset});
    }
    return index;
}

std::expected<GgufTensorIndex, GgufTensorIndexError> gguf_tensor_index_from_snapshot(GgufTensorIndexSnapshot snapshot) {
    GgufTensorIndex index;
    for (std::size_t i = 0; i < snapshot.tensors.size(); ++i) {
        if (!index.by_name_.emplace(snapshot.tensors[i].name, i).second) {
            return fail(IndexKind::DuplicateName, fmt::format("gguf tensor index contains duplicate tensor name '{}' in '{}'",
                                                      snapshot.tensors[i].name, snapshot.path));
        }
    }
    index.path_ = std::move(snapshot.path);
    index.tensors_ = std::move(snapshot.tensors);
    index.data_section_offset_bytes_ = snapshot.data_section_offset_bytes;
    return index;
}

const GgufTensorMetadata* find_gguf_tensor_entry(const GgufTensorIndex& index, std::string_view name) {
    auto it = index.by_name_.find(name);
    if (it == index.by_name_.end() || it->second >= index.tensors_.size()) return nullptr;
    const GgufTensorMetadata& entry = index.tensors_[it->second];
    TensorAccessTrace& trace = *index.trace_;
    if (trace.enabled) {
        std::lock_guard lock(trace.lock);
        trace.records.push_back({entry.name, entry.dims});
    }
    return &entry;
}

}  // namespace vestral::ggml_runtime
