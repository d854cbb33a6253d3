/*
 * Turns the tensor table of a GGUF pack into a GgufTensorIndex whose entries hold a name, dims,
 * type, byte size and absolute file offset. A parse and an untrusted snapshot both go through
 * GgufTensorIndexBuilder: start checks the data offset, then append checks and adds one entry at a
 * time, in table order. The snapshot path adds the checks that the parser would otherwise make on
 * layout and sizes. The first refusal ends the work and the partial index is dropped. Lookups then
 * go by name through a map of positions into the entry vector.
 */
#include "packs/gguf_tensor_index.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utf8_error.h"
#include "ggml-ext.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::ggml_runtime {
namespace {

using IndexKind = GgufTensorIndexError::Kind;
// Code below spells out four dimensions by hand, in the rank choice of append and in the {1, 1, 1,
// 1} filler of the snapshot rebuild, so a change of this constant needs both revisited.
static_assert(kMaxTensorDims == GGML_MAX_DIMS);

// The result converts to whichever std::expected the caller returns. append returns an optional
// instead, so it builds the bare error with its own lambda.
std::unexpected<GgufTensorIndexError> fail(IndexKind kind, std::string message) {
    return std::unexpected(GgufTensorIndexError{kind, std::move(message)});
}

// The common form that both sources of entries are brought into before append judges them; nothing
// in it has been checked yet.
struct RawTensorEntry {
    std::string name;
    // Always four values, with unused trailing dimensions set to 1; append trims them.
    std::array<int64_t, GGML_MAX_DIMS> ne;
    int32_t type;
    std::uint64_t size;
    // Counted from the start of the data section, while the finished entry holds an offset from
    // the start of the file.
    std::uint64_t relative_offset;
};

}  // namespace

// The steps shared by the build from a parse and the rebuild of an untrusted snapshot.
struct GgufTensorIndexBuilder {
    // An empty index of `n` entries to come, after the data offset check.
    static std::expected<GgufTensorIndex, GgufTensorIndexError> start(std::string_view path, std::uint64_t file_size,
                                                                      std::uint64_t data_offset, std::uint64_t n) {
        // Equality passes: a pack whose data section is empty ends exactly at the data offset.
        if (file_size < data_offset) {
            return fail(IndexKind::DataOffsetBeyondFile, fmt::format("gguf data section offset exceeds file size for '{}': offset={}, file_size={}",
                                                             path, data_offset, file_size));
        }
        // append reads the path and the data offset back from the index, so both must be set
        // before the first entry is added.
        GgufTensorIndex index;
        index.path_ = std::string(path);
        index.data_section_offset_bytes_ = data_offset;
        index.tensors_.reserve(static_cast<std::size_t>(n));
        return index;
    }

    // Checks one entry of the table against the file and appends it; the error on refusal.
    static std::optional<GgufTensorIndexError> append(GgufTensorIndex& index, std::uint64_t file_size, int64_t i, RawTensorEntry raw,
                                                      bool has_ne) {
        const std::string& path = index.path_;
        const auto error = [](IndexKind kind, std::string message) { return GgufTensorIndexError{kind, std::move(message)}; };
        std::string& name = raw.name;
        // The name comes first because the later messages print it; this one identifies the entry
        // by its index instead.
        if (auto e = utf8_error_description(name)) {
            return error(IndexKind::NameNotUtf8, fmt::format("gguf tensor name at index {} in '{}' is not valid utf-8: {}", i, path, *e));
        }
        if (!has_ne) {
            return error(IndexKind::DimensionsMissing, fmt::format("gguf tensor '{}' in '{}' has a null dimension pointer: tensor_index={}", name, path, i));
        }
        const auto& ne = raw.ne;
        // Rank is the position of the last dimension that is not 1, and at least 1. So {4096, 32,
        // 1, 1} gives 2, {8, 1, 3, 1} gives 3 with the inner 1 kept, and {1, 1, 1, 1} gives 1. A
        // zero or negative dimension counts as not 1, so the loop below sees it.
        const std::size_t rank = ne[3] != 1 ? 4 : ne[2] != 1 ? 3 : ne[1] != 1 ? 2 : 1;
        std::vector<std::uint64_t> dims;
        dims.reserve(rank);
        for (std::size_t d = 0; d < rank; ++d) {
            if (ne[d] < 0) {
                return error(IndexKind::NegativeDimension, fmt::format("gguf tensor '{}' in '{}' has negative dim: dim_index={}, value={}", name, path, d, ne[d]));
            }
            dims.push_back(static_cast<std::uint64_t>(ne[d]));
        }
        const int32_t type = raw.type;
        // The range test must run before ggml_blck_size, which looks the type up in a table. An id
        // inside the range can still have no block size, and it is refused too.
        if (type < 0 || type > 42 || ggml_blck_size(static_cast<ggml_type>(type)) <= 0) {
            return error(IndexKind::InvalidType, fmt::format("gguf tensor '{}' in '{}' has invalid ggml type {}", name, path, type));
        }
        const char* raw_type_name = ggml_type_name(static_cast<ggml_type>(type));
        if (raw_type_name == nullptr) {
            return error(IndexKind::TypeNameMissing, fmt::format("gguf tensor type name for tensor '{}' in '{}' is null (type={})", name, path, type));
        }
        std::string type_name(raw_type_name);
        if (auto e = utf8_error_description(type_name)) {
            return error(IndexKind::TypeNameNotUtf8, fmt::format("gguf tensor type name for tensor '{}' in '{}' is not valid utf-8: {}", name, path, *e));
        }
        const std::uint64_t data_offset = index.data_section_offset_bytes_;
        const std::uint64_t size = raw.size;
        std::uint64_t offset = 0;
        // Both sums are checked for wrap-around before the comparison with the file size; a
        // wrapped end would be small and pass it.
        if (__builtin_add_overflow(data_offset, raw.relative_offset, &offset)) {
            return error(IndexKind::OffsetOverflow, fmt::format("gguf tensor '{}' in '{}' has offset overflow: data_section_offset={}, tensor_offset={}",
                                                        name, path, data_offset, raw.relative_offset));
        }
        std::uint64_t end = 0;
        if (__builtin_add_overflow(offset, size, &end)) {
            return error(IndexKind::InvalidRange, fmt::format("gguf tensor '{}' in '{}' has invalid file range: offset={}, size={}", name, path, offset, size));
        }
        // The end is exclusive, so a tensor may finish on the last byte: offset 4096 with size 100
        // fits a file of 4196 bytes but not one of 4195.
        if (file_size < end) {
            return error(IndexKind::BeyondFile, fmt::format("gguf tensor '{}' in '{}' exceeds file bounds: offset={}, size={}, file_size={}",
                                                    name, path, offset, size, file_size));
        }
        // The map stores the position the entry is about to take, so this must run before the
        // push_back. On a duplicate the first entry stays and the caller gives up the whole index.
        if (!index.by_name_.emplace(name, index.tensors_.size()).second) {
            return error(IndexKind::DuplicateName, fmt::format("gguf tensor index contains duplicate tensor name '{}' in '{}'", name, path));
        }
        index.tensors_.push_back({std::move(name), std::move(dims), static_cast<std::uint32_t>(type), std::move(type_name), size, offset});
        return std::nullopt;
    }
};

namespace {

// The data alignment the parser takes from the metadata; none where it refuses the key.
std::optional<std::uint64_t> data_alignment(const GgufMetadata& metadata) {
    const auto it = metadata.values.find(GGUF_KEY_GENERAL_ALIGNMENT);
    if (it == metadata.values.end()) return GGUF_DEFAULT_ALIGNMENT;
    const auto* alignment = std::get_if<std::uint32_t>(&it->second.v);
    // A power of two shares no bit with its predecessor: 64 & 63 is 0 and passes, while 48 & 47 is
    // 32 and is refused. Zero needs its own test, as it would pass the bit test and later be used
    // as a divisor.
    if (alignment == nullptr || *alignment == 0 || (*alignment & (*alignment - 1)) != 0) return std::nullopt;
    return *alignment;
}

// The packed byte size the parser gives dims of this type; none where it refuses them. Every
// partial product must fit, even beside a zero dimension, as readers form them in their own orders.
std::optional<std::uint64_t> packed_byte_size(const std::array<int64_t, GGML_MAX_DIMS>& ne, ggml_type type) {
    // Product of the dimensions with zeros left out. For {0, 2^40, 2^40, 1} the full product is 0,
    // yet the nonzero part reaches 2^80 and is refused.
    int64_t nonzero = 1;
    for (int64_t d : ne) {
        if (d < 0 || (d > 0 && __builtin_mul_overflow(nonzero, d, &nonzero))) return std::nullopt;
    }
    const int64_t block = ggml_blck_size(type);
    // Rows are stored in whole blocks. With a block of 32 elements in 18 bytes, {64, 3, 1, 1}
    // takes 2 blocks or 36 bytes per row, 108 in all; a first dimension of 65 is refused.
    if (block <= 0 || ne[0] % block != 0) return std::nullopt;
    std::uint64_t bytes = ggml_type_size(type);
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(ne[0] / block), &bytes)) return std::nullopt;
    for (std::size_t d = 1; d < GGML_MAX_DIMS; ++d) {
        if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(ne[d]), &bytes)) return std::nullopt;
    }
    return bytes;
}

}  // namespace

// Gives "[4096, 32]" for two dims and "[]" for none.
std::string format_dims(std::span<const std::uint64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

std::expected<GgufTensorIndex, GgufTensorIndexError> parse_gguf_tensor_index(const RuntimeSource& source,
                                                                            const GgufParseLimits& limits) {
    const gguf_parse_limits l{limits.max_tensors, limits.max_kv, limits.max_string_bytes, limits.max_array_elements,
                              limits.max_total_bytes};
    const auto bytes = source.bytes();
    int32_t status = 0;
    // The first parameter asks for no tensor allocation and the null for no ggml context, so the
    // parse yields the table and leaves the payloads where they are.
    gguf_context* ctx = gguf_init_from_buffer_with_limits(bytes.data(), bytes.size(), {true, nullptr}, &l, &status);
    const std::string path = source.path_text();
    if (ctx == nullptr) {
        // Running out of memory is told apart from a malformed pack and is also recorded as a
        // stage failure; other parse failures are just returned.
        if (status == GGUF_PARSE_ALLOC_FAILED) {
            note_stage_failure(fmt::format("allocation failed while parsing {}", path), "gguf-bounded-tensor-index-parse");
            return fail(IndexKind::AllocationFailed, fmt::format("gguf tensor index allocation failed for '{}'", path));
        }
        return fail(IndexKind::InitializationFailed, fmt::format("gguf tensor index initialization failed for '{}'", path));
    }
    // The context is freed whether the build succeeded or refused. The index can outlive it
    // because names are copied into strings on the way.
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
    // Must precede the cast below, which would turn a negative count into a huge reservation.
    if (n < 0) return fail(IndexKind::NegativeCount, fmt::format("gguf tensor count is negative for '{}': {}", path, n));
    const std::uint64_t data_offset = gguf_get_data_offset(ctx);
    auto index = GgufTensorIndexBuilder::start(path, file_size, data_offset, static_cast<std::uint64_t>(n));
    if (!index) return std::unexpected(index.error());
    for (int64_t i = 0; i < n; ++i) {
        const char* raw_name = gguf_get_tensor_name(ctx, i);
        // Tested here and not in append, since building a std::string from a null pointer is
        // undefined.
        if (raw_name == nullptr) return fail(IndexKind::NameMissing, fmt::format("gguf tensor name at index {} in '{}' is null", i, path));
        RawTensorEntry raw{raw_name, {}, static_cast<int32_t>(gguf_get_tensor_type(ctx, i)), gguf_get_tensor_size(ctx, i),
                           gguf_get_tensor_offset(ctx, i)};
        const bool has_ne = gguf_get_tensor_ne(ctx, i, raw.ne.data());
        if (auto e = GgufTensorIndexBuilder::append(*index, file_size, i, std::move(raw), has_ne)) return std::unexpected(std::move(*e));
    }
    return index;
}

// Accepts a snapshot only if its entries agree with the layout the parser would enforce. Refusals
// by the shared builder keep their specific kind; those made here carry the same kind and text as
// a failed parse.
std::expected<GgufTensorIndex, GgufTensorIndexError> gguf_tensor_index_from_untrusted_snapshot(std::string_view path,
                                                                                              std::uint64_t file_size,
                                                                                              const GgufMetadata& metadata,
                                                                                              std::uint64_t max_tensors,
                                                                                              GgufTensorIndexSnapshot snapshot) {
    const auto refused = [&] { return fail(IndexKind::InitializationFailed, fmt::format("gguf tensor index initialization failed for '{}'", path)); };
    const auto alignment = data_alignment(metadata);
    const std::uint64_t data_offset = snapshot.data_section_offset_bytes;
    const std::uint64_t n = snapshot.tensors.size();
    // The alignment is known to be nonzero once the first test passes, so the remainder is
    // defined. With alignment 32, a data offset of 4100 leaves 4 and is refused. The count is held
    // to its limit before start reserves room for it.
    if (!alignment || n > max_tensors || data_offset % *alignment != 0) return refused();
    auto index = GgufTensorIndexBuilder::start(path, file_size, data_offset, n);
    if (!index) return std::unexpected(index.error());
    // The parser lays the tensors out one after another, each at the aligned end of the last.
    std::uint64_t expected_relative = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        GgufTensorMetadata& entry = snapshot.tensors[i];
        const std::vector<std::uint64_t>& dims = entry.dims;
        // The build keeps the dims up to the last one that is not 1, and at least one.
        if (dims.empty() || dims.size() > GGML_MAX_DIMS || (dims.size() > 1 && dims.back() == 1)) return refused();
        // The length must leave room for a terminator. A name with an embedded NUL could not come
        // from a build, which reads names as C strings and would stop there.
        if (entry.name.size() >= GGML_MAX_NAME || entry.name.find('\0') != std::string::npos) return refused();
        // An offset below the data section wraps here and is caught in append: 4000 - 4096 becomes
        // 2^64 - 96, and adding 4096 back overflows. A type id too large for int32_t turns
        // negative and is refused there as well.
        RawTensorEntry raw{std::move(entry.name), {1, 1, 1, 1}, static_cast<int32_t>(entry.ggml_type), entry.size_bytes,
                           entry.offset_bytes - data_offset};
        // A dimension above the int64_t range becomes negative, which append refuses.
        for (std::size_t d = 0; d < dims.size(); ++d) raw.ne[d] = static_cast<int64_t>(dims[d]);
        const auto ne = raw.ne;
        const std::uint64_t relative = raw.relative_offset;
        if (auto e = GgufTensorIndexBuilder::append(*index, file_size, static_cast<int64_t>(i), std::move(raw), true)) return std::unexpected(std::move(*e));
        // append has vetted the type by now, so the cast and the block size lookup in
        // packed_byte_size are in range. The reference is used only until the next append.
        const GgufTensorMetadata& kept = index->tensors().back();
        const auto size = packed_byte_size(ne, static_cast<ggml_type>(kept.ggml_type));
        // The claimed size must equal the one derived from dims and type, and the tensor must
        // start where the previous one's padding ends. With alignment 32, a first tensor of 100
        // bytes at 0 puts the second at 128; a gap, an overlap or another order is refused.
        if (!size || *size != kept.size_bytes || kept.type_name != entry.type_name || relative != expected_relative) return refused();
        // The range lies inside the file, so its aligned end cannot overflow.
        expected_relative = GGML_PAD(relative + kept.size_bytes, *alignment);
    }
    return index;
}

// Takes offsets, sizes, dims and types as they stand and refuses nothing but a repeated name. A
// snapshot whose contents have not been checked belongs in
// gguf_tensor_index_from_untrusted_snapshot.
std::expected<GgufTensorIndex, GgufTensorIndexError> gguf_tensor_index_from_snapshot(GgufTensorIndexSnapshot snapshot) {
    GgufTensorIndex index;
    for (std::size_t i = 0; i < snapshot.tensors.size(); ++i) {
        if (!index.by_name_.emplace(snapshot.tensors[i].name, i).second) {
            return fail(IndexKind::DuplicateName, fmt::format("gguf tensor index contains duplicate tensor name '{}' in '{}'",
                                                      snapshot.tensors[i].name, snapshot.path));
        }
    }
    // The moves wait until the loop is done, as it reads the names and its error text reads the
    // path. The entries keep their order, so the positions in the map still hold.
    index.path_ = std::move(snapshot.path);
    index.tensors_ = std::move(snapshot.tensors);
    index.data_section_offset_bytes_ = snapshot.data_section_offset_bytes;
    return index;
}

// Returns null for an unknown name. The pointer refers into the index's own entries, so it must
// not be used after the index is gone.
const GgufTensorMetadata* find_gguf_tensor_entry(const GgufTensorIndex& index, std::string_view name) {
    auto it = index.by_name_.find(name);
    if (it == index.by_name_.end() || it->second >= index.tensors_.size()) return nullptr;
    const GgufTensorMetadata& entry = index.tensors_[it->second];
    TensorAccessTrace& trace = *index.trace_;
    // While tracing is on, each successful lookup adds a record, repeats included; misses leave
    // none. The lock lets concurrent lookups on one const index share the record list, and lookups
    // with tracing off do not take it.
    if (trace.enabled) {
        std::lock_guard lock(trace.lock);
        trace.records.push_back({entry.name, entry.dims});
    }
    return &entry;
}

}  // namespace vestral::ggml_runtime
