/*
 * Turns named entries of a tensor index into bounded views of the mapped GGUF file and, on
 * request, into host vectors or owned tensors that keep the mapping. A reader is built first and
 * joins an index, a mapping and an alignment for the same path; require_gguf_tensor then yields a
 * slice, and the typed readers check shape, type and width on it before they copy or decode an
 * element. Slices and layouts borrow from the index and the mapping, while the vectors are copies.
 * Refusals by the reader functions come back as GgufTensorDataError values.
 */
#include "packs/gguf_tensor_data.h"

#include <cstring>
#include <filesystem>
#include <new>

#include <fmt/format.h>

#include "ggml.h"
#include "common/half_float.h"
#include "common/assert.h"
#include "common/retained_bytes.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::ggml_runtime {
namespace {

using K = GgufTensorDataError::Kind;

// Converts to the error side of any std::expected with this error type, so one helper serves
// functions with different results.
std::unexpected<GgufTensorDataError> fail(K kind, std::string message) {
    return std::unexpected(GgufTensorDataError{kind, std::move(message)});
}

std::string type_label(const GgufTensorMetadata& e) { return fmt::format("ggml_type={} ({})", static_cast<std::int32_t>(e.ggml_type), e.type_name); }

// The product of the dims from index `from` on: the element count from 0, the rows from 1.
std::expected<std::uint64_t, GgufTensorDataError> dims_product(const GgufTensorMetadata& e, std::size_t from, std::string_view path) {
    // An empty range leaves 1, so a tensor without dims has one element and a one-dim tensor has
    // one row. The product is checked at each step from the left: a leading 0 keeps it at 0, while
    // 2^40, 2^40, 0 is refused at the second factor although the full product would be 0.
    std::uint64_t count = 1;
    for (std::size_t i = from; i < e.dims.size(); ++i) {
        if (__builtin_mul_overflow(count, e.dims[i], &count)) {
            return fail(K::ElementCountOverflow, fmt::format("gguf tensor '{}' in '{}' has element-count overflow for dims {}", e.name, path, format_dims(e.dims)));
        }
    }
    return count;
}

std::expected<std::uint64_t, GgufTensorDataError> element_count(const GgufTensorMetadata& e, std::string_view path) { return dims_product(e, 0, path); }

GgufTensorDataError report_gguf_host_allocation_failure(std::string_view path, std::string_view tensor, std::uint64_t bytes,
                                                        std::string_view failure) {
    note_stage_failure(fmt::format("tensor '{}' requested {} host bytes: {}", tensor, bytes, failure), "gguf_host_tensor_allocate");
    return GgufTensorDataError{K::HostReservation, fmt::format("could not reserve {} host bytes for gguf tensor '{}' in '{}': {}", bytes, tensor, path, failure)};
}

// A host buffer of n elements, reserved fallibly before it is filled.
template <class T>
std::expected<std::vector<T>, GgufTensorDataError> reserve_host(std::uint64_t n, std::string_view path, std::string_view tensor) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) {
        return std::unexpected(report_gguf_host_allocation_failure(path, tensor, UINT64_MAX, fmt::format("{} elements x {} bytes overflow usize", n, sizeof(T))));
    }
    std::vector<T> out;
    try {
        // Only capacity is taken: the vector comes back empty and the caller must size it. Filling
        // up to n elements then needs no second allocation, so the one that can fail for size
        // happens inside this try. Both std::bad_alloc and std::length_error derive from
        // std::exception and end in the same error.
        out.reserve(static_cast<std::size_t>(n));
    } catch (const std::exception&) {
        return std::unexpected(report_gguf_host_allocation_failure(path, tensor, bytes, "memory allocation failed"));
    }
    return out;
}

}  // namespace

// Each of these makers ties one kind to one wording; the reason is plain text, so a caller with a
// structured error must turn it into words first.
GgufTensorDataError GgufTensorDataError::inspect(std::string_view path, std::string_view reason) {
    return {K::Inspect, fmt::format("could not inspect gguf runtime source metadata for '{}': {}", path, reason)};
}
GgufTensorDataError GgufTensorDataError::open(std::string_view path, std::string_view reason) {
    return {K::Open, fmt::format("could not open gguf runtime source file '{}' for tensor materialization: {}", path, reason)};
}
GgufTensorDataError GgufTensorDataError::map(std::string_view path, std::string_view reason) {
    return {K::Map, fmt::format("could not memory-map gguf runtime source file '{}' for tensor materialization: {}", path, reason)};
}
GgufTensorDataError GgufTensorDataError::mapped_length(std::string_view path, std::uint64_t length) {
    return {K::MappedLength, fmt::format("mapped file length does not fit in u64 for '{}': length={}", path, length)};
}
GgufTensorDataError GgufTensorDataError::mapped_length_mismatch(std::string_view path, std::uint64_t mapped_len, std::uint64_t file_size) {
    return {K::MappedLengthMismatch, fmt::format("mapped file length mismatch for '{}': mapped_len={}, file_size={}", path, mapped_len, file_size)};
}
GgufTensorDataError GgufTensorDataError::index_out_of_bounds(std::string_view path, std::uint64_t tensor_id, std::uint64_t tensor_count) {
    return {K::IndexOutOfBounds, fmt::format("gguf tensor index out of bounds in '{}': tensor_id={}, tensor_count={}", path, tensor_id, tensor_count)};
}
GgufTensorDataError GgufTensorDataError::offset_width(std::string_view tensor, std::string_view path, std::uint64_t offset) {
    return {K::OffsetWidth, fmt::format("gguf tensor '{}' offset does not fit usize in '{}': offset={}", tensor, path, offset)};
}
GgufTensorDataError GgufTensorDataError::size_width(std::string_view tensor, std::string_view path, std::uint64_t size_bytes) {
    return {K::SizeWidth, fmt::format("gguf tensor '{}' size does not fit usize in '{}': size_bytes={}", tensor, path, size_bytes)};
}
GgufTensorDataError GgufTensorDataError::element_count_width(std::string_view tensor, std::string_view path, std::uint64_t num_elements) {
    return {K::ElementCountWidth, fmt::format("gguf tensor '{}' element count does not fit usize in '{}': num_elements={}", tensor, path, num_elements)};
}
GgufTensorDataError GgufTensorDataError::payload_length_width(std::string_view tensor, std::string_view path, std::uint64_t payload_len) {
    return {K::PayloadLengthWidth, fmt::format("gguf tensor '{}' payload length does not fit u64 in '{}': payload_len={}", tensor, path, payload_len)};
}

std::expected<std::int64_t, std::int32_t> validate_ggml_type_id(std::int32_t ggml_type) {
    // The range test comes first because ggml looks the id up in its type table, so 42 must stay
    // within the table of the linked ggml.
    if (ggml_type < 0 || ggml_type > 42) return std::unexpected(ggml_type);
    const int64_t block = ggml_blck_size(static_cast<enum ggml_type>(ggml_type));
    // A slot that ggml no longer uses has block size 0; refusing it here also keeps callers from
    // taking a remainder by zero.
    if (block < 1) return std::unexpected(ggml_type);
    return block;
}

std::expected<GgufTensorReader, GgufTensorDataError> new_gguf_tensor_reader(const RuntimeSource& source, const GgufMetadata& metadata,
                                                                           std::shared_ptr<const GgufTensorIndex> index) {
    const std::string source_path = source.path_text();
    // Equal text is the quick case; otherwise the paths are compared by component, so a//b matches
    // a/b, but this comparison does not consult the disk and a link to the same file does not
    // match.
    if (index->path() != source_path && std::filesystem::path(index->path()) != std::filesystem::path(source_path)) {
        return fail(K::PathMismatch, fmt::format("preflight tensor index path '{}' does not match runtime source path '{}'", index->path(), source_path));
    }
    std::uint64_t alignment = 32;
    // Only a U32 value counts; with the key missing or of another kind the default of 32 stays.
    if (const auto* a = find_metadata_value<std::uint32_t>(metadata, "general.alignment")) {
        // Zero is refused before the remainder, and because the alignment is a divisor in
        // require_gguf_tensor. 32 and 64 pass, 12 leaves 4 and fails.
        if (*a == 0 || *a % 8 != 0) {
            return fail(K::Alignment, fmt::format("gguf tensor data alignment is invalid for '{}': alignment={}", index->path(), *a));
        }
        alignment = *a;
    }
    auto file_size = source.current_file_length();
    if (!file_size) return std::unexpected(GgufTensorDataError::inspect(source_path, file_size.error().to_string()));
    const std::uint64_t mapped_len = source.bytes().size();
    // Compares the mapped length with the one the source reports now, so a file whose length no
    // longer agrees is refused before slices are cut from the mapping.
    if (mapped_len != *file_size) {
        return std::unexpected(GgufTensorDataError::mapped_length_mismatch(source_path, mapped_len, *file_size));
    }
    // The index pointer is moved only here because the error texts above still read its path; the
    // reader then shares ownership of the index and holds the mapping.
    return GgufTensorReader{std::move(index), source.mapping(), alignment};
}

std::expected<GgufTensorSlice, GgufTensorDataError> require_gguf_tensor(const GgufTensorReader& reader, std::string_view name) {
    const GgufTensorIndex& index = *reader.index;
    const GgufTensorMetadata* e = find_gguf_tensor_entry(index, name);
    if (e == nullptr) return fail(K::NotFound, fmt::format("gguf tensor '{}' not found in '{}'", name, index.path()));
    const std::uint64_t data = index.data_section_offset_bytes();
    // Entry offsets count from the start of the file, not of the data section. This test has to
    // precede the subtraction below, which would wrap for an offset under the section start.
    if (e->offset_bytes < data) {
        return fail(K::BeforeDataSection, fmt::format("gguf tensor '{}' in '{}' has offset before data section: tensor_offset={}, data_section_offset={}",
                                                      e->name, index.path(), e->offset_bytes, data));
    }
    // The distance from the section start is what must be a multiple: with the section at 4096 and
    // alignment 32, offset 4160 gives 64 and passes, 4106 gives 10 and fails.
    if ((e->offset_bytes - data) % reader.alignment != 0) {
        return fail(K::Misaligned, fmt::format("gguf tensor '{}' in '{}' violates tensor-data alignment: tensor_offset={}, data_section_offset={}, alignment={}",
                                               e->name, index.path(), e->offset_bytes, data, reader.alignment));
    }
    std::uint64_t end = 0;
    // Without this test a huge size could wrap end to a small number and pass the mapping bound.
    if (__builtin_add_overflow(e->offset_bytes, e->size_bytes, &end)) {
        return fail(K::RangeOverflow, fmt::format("gguf tensor '{}' in '{}' has range overflow: offset={}, size_bytes={}", e->name, index.path(), e->offset_bytes, e->size_bytes));
    }
    const auto mapping = reader.mapped->bytes();
    if (end > mapping.size()) {
        return fail(K::OutOfMapping, fmt::format("gguf tensor '{}' in '{}' exceeds mapped file bounds: offset={}, size_bytes={}, file_size={}",
                                                 e->name, index.path(), e->offset_bytes, e->size_bytes, mapping.size()));
    }
    // Both casts keep the value, as end lies within the mapping. The slice points at the index
    // entry and the mapped bytes, so it must not outlive the index and mapping the reader holds.
    return GgufTensorSlice{e, mapping.subspan(static_cast<std::size_t>(e->offset_bytes), static_cast<std::size_t>(e->size_bytes)), e->offset_bytes};
}

std::expected<void, GgufTensorDataError> check_gguf_tensor_shape(const GgufTensorMetadata& entry, std::span<const std::uint64_t> expected,
                                                                 std::string_view path) {
    // The four-iterator form compares lengths too, so {512} does not match {512, 1}; the order of
    // dims counts as well.
    if (!std::equal(entry.dims.begin(), entry.dims.end(), expected.begin(), expected.end())) {
        return fail(K::ShapeMismatch, fmt::format("gguf tensor '{}' in '{}' has shape mismatch: expected={}, actual={}", entry.name, path,
                                                  format_dims(expected), format_dims(entry.dims)));
    }
    return {};
}

std::expected<void, GgufTensorDataError> check_gguf_storage_width(const GgufTensorMetadata& e, std::uint64_t w, std::string_view path) {
    // Only 0 is a multiple of 0; the separate case avoids an undefined remainder when w is 0.
    const auto multiple = [w](std::uint64_t v) { return w == 0 ? v == 0 : v % w == 0; };
    if (!multiple(e.offset_bytes)) {
        return fail(K::OffsetNotElementAligned, fmt::format("gguf tensor '{}' in '{}' has offset not aligned to element width {}: offset={}", e.name, path, w, e.offset_bytes));
    }
    if (!multiple(e.size_bytes)) {
        return fail(K::SizeNotElementAligned, fmt::format("gguf tensor '{}' in '{}' has size not aligned to element width {}: size_bytes={}", e.name, path, w, e.size_bytes));
    }
    auto count = element_count(e, path);
    if (!count) return std::unexpected(count.error());
    std::uint64_t bytes = 0;
    // The bytes the dims call for must equal the stored size: dims {80, 512} at width 4 need
    // 40,960 * 4 = 163,840 bytes.
    if (__builtin_mul_overflow(*count, w, &bytes)) {
        return fail(K::StorageWidthOverflow, fmt::format("gguf tensor '{}' in '{}' has storage-width overflow: num_elements={}, element_size_bytes={}", e.name, path, *count, w));
    }
    if (bytes != e.size_bytes) {
        return fail(K::StorageWidthMismatch, fmt::format("gguf tensor '{}' in '{}' has storage-width mismatch: expected={}, actual={}", e.name, path, bytes, e.size_bytes));
    }
    return {};
}

std::expected<GgufTensorLayout, GgufTensorDataError> describe_gguf_tensor_payload(const GgufTensorReader& reader, const GgufTensorSlice& slice) {
    const GgufTensorMetadata& e = *slice.entry;
    const std::string& path = reader.index->path();
    const auto type = static_cast<std::int32_t>(e.ggml_type);
    GgufStorageKind kind;
    if (type == 0) {
        kind = GgufStorageKind::F32;
    } else if (type == 1) {
        // The id is validated before ggml_is_quantized sees it, since that call looks it up in
        // ggml's table; a known type that is neither F32, F16 nor quantized, such as an integer
        // one, is refused.
        kind = GgufStorageKind::F16;
    } else if (validate_ggml_type_id(type) && ggml_is_quantized(static_cast<enum ggml_type>(type))) {
        kind = GgufStorageKind::Quantized;
    } else {
        return fail(K::UnsupportedType, fmt::format("gguf tensor '{}' in '{}' uses unsupported type for weight materialization: {}", e.name, path, type_label(e)));
    }
    const auto rank_error = [&] {
        return fail(K::UnsupportedRank, fmt::format("gguf tensor '{}' in '{}' has unsupported rank for weight materialization: rank={}, max_supported_rank={}",
                                                    e.name, path, e.dims.size(), 4));
    };
    if (e.dims.empty() || e.dims.size() > 4) return rank_error();
    // A zero dim is refused under the rank error. The unchecked row product further down depends
    // on this.
    for (std::uint64_t d : e.dims) {
        if (d == 0) return rank_error();
    }
    auto count = element_count(e, path);
    if (!count) return std::unexpected(count.error());
    std::uint64_t total = 0;
    if (kind == GgufStorageKind::Quantized) {
        auto block = validate_ggml_type_id(type);
        if (!block) return fail(K::InvalidType, fmt::format("gguf tensor '{}' in '{}' has invalid ggml type {}", e.name, path, type));
        const std::uint64_t ne0 = e.dims[0];
        if (ne0 > kMaxGgufDim) {
            return fail(K::ElementCountOverflow, fmt::format("gguf tensor '{}' in '{}' has element-count overflow for dims {}", e.name, path, format_dims(e.dims)));
        }
        // Quantized data is stored in whole blocks along the first dim: with a block of 32, ne0 64
        // is two blocks and ne0 48 is refused.
        if (ne0 % static_cast<std::uint64_t>(*block) != 0) {
            return fail(K::RowNotBlockAligned, fmt::format("gguf tensor '{}' in '{}' has row width not aligned to quant block size: {}, block_size={}, ne0={}",
                                                           e.name, path, type_label(e), *block, ne0));
        }
        const std::uint64_t row = ggml_row_size(static_cast<enum ggml_type>(type), static_cast<int64_t>(ne0));
        // With every dim at least 1, this product is at most the element count, which has already
        // been shown to fit 64 bits. At 36 bytes a row, dims {64, 10} give 360 bytes.
        std::uint64_t rows = 1;
        for (std::size_t i = 1; i < e.dims.size(); ++i) rows *= e.dims[i];  // bounded by the element count
        if (__builtin_mul_overflow(row, rows, &total)) {
            return fail(K::StorageWidthOverflow, fmt::format("gguf tensor '{}' in '{}' has storage-width overflow: num_elements={}, element_size_bytes={}", e.name, path, rows, row));
        }
    } else {
        const std::uint64_t w = kind == GgufStorageKind::F32 ? 4 : 2;
        if (auto c = check_gguf_storage_width(e, w, path); !c) return std::unexpected(c.error());
        // Cannot overflow, as check_gguf_storage_width has just made the same product under a
        // check.
        total = *count * w;
    }
    if (total != slice.bytes.size()) {
        return fail(K::PayloadLengthMismatch, fmt::format("gguf tensor '{}' payload length mismatch in '{}': expected_bytes={}, actual_bytes={}", e.name, path, total, slice.bytes.size()));
    }
    // The entry pointer and the byte view are borrowed, so the layout has the same lifetime limits
    // as the slice.
    return GgufTensorLayout{e.dims, kind, type, &e, slice.bytes, total, *count};
}

std::expected<std::vector<unsigned char>, GgufTensorDataError> read_gguf_tensor_to_host(const GgufTensorReader& reader, std::string_view name) {
    auto slice = require_gguf_tensor(reader, name);
    if (!slice) return std::unexpected(slice.error());
    // Copies the stored bytes as they are, whatever the type: there is no shape or width check,
    // and quantized data stays packed.
    auto out = reserve_host<unsigned char>(slice->bytes.size(), reader.index->path(), slice->entry->name);
    if (!out) return out;
    out->assign(slice->bytes.begin(), slice->bytes.end());
    return out;
}

namespace {

// The element count of a tensor stored as `Type` with elements of `T`, once its shape, type and
// storage width are checked.
template <class T, std::uint32_t Type>
std::expected<std::uint64_t, GgufTensorDataError> typed_count(const GgufTensorIndex& index, const GgufTensorSlice& slice,
                                                              std::span<const std::uint64_t> expected_dims) {
    const GgufTensorMetadata& e = *slice.entry;
    if (auto s = check_gguf_tensor_shape(e, expected_dims, index.path()); !s) return std::unexpected(s.error());
    if (e.ggml_type != Type) {
        return fail(K::TypeMismatch, fmt::format("gguf tensor '{}' in '{}' has type mismatch: expected={}, actual={} ({})", e.name, index.path(),
                                                 Type, static_cast<std::int32_t>(e.ggml_type), e.type_name));
    }
    if (auto w = check_gguf_storage_width(e, sizeof(T), index.path()); !w) return std::unexpected(w.error());
    // The width check has already multiplied these dims without overflow, so this second count
    // cannot fail for a tensor that got here.
    return element_count(e, index.path());
}

template <class T, std::uint32_t Type>
std::expected<std::vector<T>, GgufTensorDataError> read_typed(const GgufTensorIndex& index, const GgufTensorSlice& slice,
                                                              std::span<const std::uint64_t> expected_dims) {
    const GgufTensorMetadata& e = *slice.entry;
    auto count = typed_count<T, Type>(index, slice, expected_dims);
    if (!count) return std::unexpected(count.error());
    auto out = reserve_host<T>(*count, index.path(), e.name);
    if (!out) return out;
    // reserve_host left the size at 0, and memcpy may write only to elements that exist, so the
    // vector is sized first.
    out->resize(static_cast<std::size_t>(*count));
    // Little-endian host: one block copy (memcpy does not care about the payload's alignment). An
    // empty tensor's vector and payload may both be null, which memcpy may not be given.
    if (!out->empty()) std::memcpy(out->data(), slice.bytes.data(), std::min<std::size_t>(slice.bytes.size(), out->size() * sizeof(T)));
    return out;
}

}  // namespace

std::expected<std::vector<float>, GgufTensorDataError> read_gguf_f32_tensor(const GgufTensorIndex& index, const GgufTensorSlice& slice,
                                                                          std::span<const std::uint64_t> expected_dims) {
    return read_typed<float, 0>(index, slice, expected_dims);
}

std::expected<std::vector<std::uint16_t>, GgufTensorDataError> read_gguf_f16_tensor(const GgufTensorIndex& index, const GgufTensorSlice& slice,
                                                                                  std::span<const std::uint64_t> expected_dims) {
    // Returns the raw 16-bit patterns; read_gguf_tensor_values is the path that widens them to
    // float.
    return read_typed<std::uint16_t, 1>(index, slice, expected_dims);
}

std::expected<std::vector<float>, GgufTensorDataError> read_named_gguf_f32_tensor(const GgufTensorReader& reader, std::string_view name,
                                                                                std::span<const std::uint64_t> expected_dims) {
    auto slice = require_gguf_tensor(reader, name);
    if (!slice) return std::unexpected(slice.error());
    return read_gguf_f32_tensor(*reader.index, *slice, expected_dims);
}

std::expected<std::vector<float>, GgufTensorDataError> read_gguf_tensor_values(const GgufTensorReader& reader, std::string_view name,
                                                                             std::span<const std::uint64_t> expected_dims) {
    auto slice = require_gguf_tensor(reader, name);
    if (!slice) return std::unexpected(slice.error());
    const GgufTensorMetadata& e = *slice->entry;
    const std::string& path = reader.index->path();
    if (auto s = check_gguf_tensor_shape(e, expected_dims, path); !s) return std::unexpected(s.error());
    if (e.ggml_type == 0) return read_gguf_f32_tensor(*reader.index, *slice, expected_dims);
    if (e.ggml_type == 1) {
        // Widened straight from the payload: no host copy of the halves on the way.
        auto count = typed_count<std::uint16_t, 1>(*reader.index, *slice, expected_dims);
        if (!count) return std::unexpected(count.error());
        auto out = reserve_host<float>(*count, path, e.name);
        if (!out) return out;
        // The loop stays within both the element count and the bytes in the slice; after the width
        // check the two agree, so the resize at the end changes nothing then.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(*count), slice->bytes.size() / sizeof(std::uint16_t));
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t h;
            std::memcpy(&h, slice->bytes.data() + i * sizeof h, sizeof h);  // the payload need not be aligned
            out->push_back(half_to_float(h));
        }
        out->resize(static_cast<std::size_t>(*count));
        return out;
    }
    // Other types are decoded row by row through ggml's converter, so dims[0] must exist and a row
    // must be made of whole blocks.
    auto count = element_count(e, path);
    if (!count) return std::unexpected(count.error());
    if (e.dims.empty()) {
        return fail(K::UnsupportedRank, fmt::format("gguf tensor '{}' in '{}' has unsupported rank for weight materialization: rank={}, max_supported_rank={}", e.name, path, 0, 4));
    }
    const std::uint64_t ne0 = e.dims[0];
    if (ne0 > kMaxGgufDim) return fail(K::DimWidth, fmt::format("gguf tensor '{}' in '{}' has dim that does not fit usize: dim_index={}, value={}", e.name, path, 0, ne0));
    const auto type = static_cast<std::int32_t>(e.ggml_type);
    auto block = validate_ggml_type_id(type);
    if (!block) return fail(K::InvalidType, fmt::format("gguf tensor '{}' in '{}' has invalid ggml type {}", e.name, path, type));
    if (ne0 % static_cast<std::uint64_t>(*block) != 0) {
        return fail(K::StorageWidthMismatch, fmt::format("gguf tensor '{}' in '{}' has storage-width mismatch: expected={}, actual={}", e.name, path, *block, ne0));
    }
    const std::uint64_t row = ggml_row_size(static_cast<enum ggml_type>(type), static_cast<int64_t>(ne0));
    // Unlike in describe_gguf_tensor_payload, a zero first dim gets this far, so the element count
    // does not bound the rows: {0, 2^40, 2^40} counts 0 elements, but its rows overflow and are
    // refused here.
    auto rows = dims_product(e, 1, path);
    if (!rows) return std::unexpected(rows.error());
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(row, *rows, &total)) {
        return fail(K::StorageWidthOverflow, fmt::format("gguf tensor '{}' in '{}' has storage-width overflow: num_elements={}, element_size_bytes={}", e.name, path, *count, row));
    }
    if (total != slice->bytes.size()) {
        return fail(K::PayloadLengthMismatch, fmt::format("gguf tensor '{}' payload length mismatch in '{}': expected_bytes={}, actual_bytes={}", e.name, path, total, slice->bytes.size()));
    }
    const ggml_type_traits* traits = ggml_get_type_traits(static_cast<enum ggml_type>(type));
    // Some types, such as the integer ones, have a size in ggml but no converter.
    if (traits == nullptr || traits->to_float == nullptr) {
        return fail(K::UnsupportedType, fmt::format("gguf tensor '{}' in '{}' uses unsupported type for weight materialization: {}", e.name, path, type_label(e)));
    }
    auto out = reserve_host<float>(*count, path, e.name);
    if (!out) return out;
    out->assign(static_cast<std::size_t>(*count), 0.0f);
    // Behind an empty first dim the other dims may give 2^62 rows, none of which holds a value.
    for (std::uint64_t r = 0; ne0 > 0 && r < *rows; ++r) {
        // Row r starts at byte r * row and writes from float r * ne0: at ne0 64 and 36 bytes a
        // row, row 2 reads from byte 72 and writes from float 128. The length test above and an
        // output of ne0 * rows floats keep both within bounds.
        traits->to_float(slice->bytes.data() + r * row, out->data() + r * ne0, static_cast<int64_t>(ne0));
    }
    return out;
}

std::expected<GgufOwnedTensor, GgufTensorDataError> read_owned_gguf_tensor(const GgufTensorReader& reader, std::string_view name) {
    auto slice = require_gguf_tensor(reader, name);
    if (!slice) return std::unexpected(slice.error());
    auto layout = describe_gguf_tensor_payload(reader, *slice);
    if (!layout) return std::unexpected(layout.error());
    // Holds a copy of the index entry and a share in the mapping, so the result can outlive
    // reader, index and slice. The absolute offset and the length are kept, and
    // mapped_tensor_byte_slice turns them back into bytes.
    return GgufOwnedTensor{*slice->entry, layout->dims, layout->kind, layout->ggml_type, reader.mapped, layout->element_count,
                           slice->offset, layout->payload_bytes};
}

std::span<const unsigned char> mapped_tensor_byte_slice(const GgufOwnedTensor& tensor) {
    const auto bytes = tensor.mapped->bytes();
    // The length is compared with what is left after the offset, because offset + length could
    // wrap; the first half of the condition keeps that subtraction from wrapping.
    VESTRAL_ASSERT(tensor.payload_offset <= bytes.size() && tensor.payload_length <= bytes.size() - tensor.payload_offset,
                   "owned tensor range was proven inside the mapping");
    return bytes.subspan(static_cast<std::size_t>(tensor.payload_offset), static_cast<std::size_t>(tensor.payload_length));
}

std::expected<std::uint64_t, std::string> quote_owned_tensor_metadata(const GgufOwnedTensor& tensor) {
    // The mapped payload is shared, not retained here; only the owned copies count.
    RetainedByteSum sum(tensor.metadata.name.capacity());
    auto step = sum.add_capacity("owned GGUF tensor metadata dims", tensor.metadata.dims.capacity(), 8);
    if (step) step = sum.add_bytes("owned GGUF tensor type name", tensor.metadata.type_name.capacity());
    if (step) step = sum.add_capacity("owned GGUF tensor dims", tensor.dims.capacity(), 8);
    if (!step) return std::unexpected(step.error());
    return sum.total();
}

std::expected<NamedTensorValues, GgufTensorDataError> read_named_gguf_tensor(const GgufTensorReader& reader, std::string_view name) {
    const GgufTensorMetadata* e = find_gguf_tensor_entry(*reader.index, name);
    if (e == nullptr) return fail(K::NotFound, fmt::format("gguf tensor '{}' not found in '{}'", name, reader.index->path()));
    // The entry's own dims serve as the expected shape, so the shape check passes for whatever
    // shape the index declares; the lookup above is needed to get them.
    auto values = read_gguf_tensor_values(reader, name, e->dims);
    if (!values) return std::unexpected(values.error());
    return NamedTensorValues{e->name, e->dims, std::move(*values)};
}

std::expected<void, std::string> dequantize_gguf_row(std::int32_t ggml_type, std::span<const unsigned char> row, std::uint64_t ne0,
                                                     std::vector<float>& out) {
    if (!validate_ggml_type_id(ggml_type)) return std::unexpected(fmt::format("ggml type {} is outside 0..GGML_TYPE_COUNT or is a retired slot", ggml_type));
    if (ne0 > kMaxGgufDim) return std::unexpected(fmt::format("quantized row dequantize ne0 {} does not fit i64", ne0));
    const auto type = static_cast<enum ggml_type>(ggml_type);
    const std::size_t expected = ggml_row_size(type, static_cast<int64_t>(ne0));
    // The converter is given ne0 but no byte length, so a short row must be refused here or it
    // would read past the end.
    if (row.size() != expected) {
        return std::unexpected(fmt::format("quantized row dequantize length mismatch for ggml_type {}: row is {} bytes, expected {}", ggml_type, row.size(), expected));
    }
    const ggml_type_traits* traits = ggml_get_type_traits(type);
    if (traits == nullptr || traits->to_float == nullptr) return std::unexpected(fmt::format("ggml_type {} has no to_float trait for row dequantize", ggml_type));
    // The row is appended: 128 floats in out and ne0 64 give 192, with the new ones from index
    // 128. The refusals above all return before out changes.
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(ne0), 0.0f);
    // The output pointer is taken after the resize, which may have moved the storage.
    traits->to_float(row.data(), out.data() + start, static_cast<int64_t>(ne0));
    return {};
}

}  // namespace vestral::ggml_runtime
