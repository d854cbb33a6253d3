/*
 * Writes tensors and metadata to a new GGUF file, and quantizes float tensors into the bytes such
 * a file holds. The writer checks the target path, the metadata keys and the tensors first, then
 * fills a gguf context and writes it out in one call. Quantizing runs as start, then add with
 * blocks of whole rows in order, then finish, which hands the buffer over. Both halves share
 * pack_tensor_byte_length: it sizes the quantizer's buffer and gives the length the writer demands
 * of a tensor's data. Bad input comes back as a GgufWriteError, while misuse of the add and finish
 * order hits an assertion.
 */
#include "packs/gguf_write.h"

#include <cerrno>
#include <cmath>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "arch/debug_form.h"
#include "common/assert.h"
#include "common/env.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "packs/gguf_tensor_index.h"
#include "gguf.h"

namespace vestral::ggml_runtime {

// Gives nullopt when the name is acceptable. The length is counted in bytes, not characters: with
// ggml's default GGML_MAX_NAME of 64, a name of 63 bytes passes and one of 64 is refused.
std::optional<GgufWriteError> tensor_name_length_refusal(std::string_view name) {
    // ggml keeps a name in GGML_MAX_NAME bytes with its NUL, and readers refuse longer ones.
    if (name.size() < GGML_MAX_NAME) return std::nullopt;
    return GgufWriteError{GgufWriteError::Kind::TensorNameTooLong,
                          fmt::format("gguf tensor name '{}' is {} bytes long; a GGUF tensor name holds at most {} bytes", name, name.size(), GGML_MAX_NAME - 1)};
}

namespace {

using WriteKind = GgufWriteError::Kind;

std::unexpected<GgufWriteError> fail(WriteKind kind, std::string message) { return std::unexpected(GgufWriteError{kind, std::move(message)}); }

std::unexpected<GgufWriteError> nul_field(std::string_view field) {
    return fail(WriteKind::StringFieldHasNul, fmt::format("gguf string field '{}' cannot contain NUL bytes", field));
}

// Strings reach gguf through c_str(), where a NUL ends the text: "ab\0cd" would be read as "ab".
// Callers therefore refuse such a string before passing it on.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Checks one tensor against the rules of the pack and against the names already in `seen`. The set
// holds views into the tensors' own names, so the tensors must outlive it and keep their names
// unchanged.
std::expected<void, GgufWriteError> validate_tensor(const GgufPackTensor& t, std::set<std::string_view>& seen) {
    // Trimming is only for this test: a name made of whitespace alone is refused, but surrounding
    // whitespace in other names is kept and counts when duplicates are compared.
    if (trim_unicode_whitespace(t.name).empty()) return fail(WriteKind::TensorNameEmpty, "gguf tensor name cannot be empty");
    if (!seen.insert(t.name).second) return fail(WriteKind::TensorNameDuplicated, fmt::format("gguf tensor name '{}' is duplicated", t.name));
    if (auto refused = tensor_name_length_refusal(t.name)) return std::unexpected(std::move(*refused));
    // The upper bound also protects write_gguf_pack, which copies the dims into an array of four.
    if (t.dims.empty() || t.dims.size() > 4) {
        return fail(WriteKind::TensorRank, fmt::format("gguf tensor '{}' rank must be 1, 2, 3, or 4; got rank={}", t.name, t.dims.size()));
    }
    for (std::size_t i = 0; i < t.dims.size(); ++i) {
        // Stricter than RowBlockQuantizer, which accepts a zero dim and yields no bytes for it.
        if (t.dims[i] == 0) return fail(WriteKind::TensorDimensionZero, fmt::format("gguf tensor '{}' dimension at index {} must be > 0", t.name, i));
        // write_gguf_pack casts each dim to int64_t, and a larger value would turn negative there.
        if (t.dims[i] > kMaxGgufDim) return fail(WriteKind::TensorDimensionTooLarge, fmt::format("gguf tensor '{}' dimension {} does not fit i64", t.name, t.dims[i]));
    }
    auto expected = pack_tensor_byte_length(t.name, t.dims, t.type);
    if (!expected) return std::unexpected(expected.error());
    // The data must match exactly, since gguf is given only a pointer and works out the length
    // from type and dims. For F32 with dims {4, 2}, a row is 16 bytes and there are 2 rows, so 32
    // bytes are required.
    if (t.data.size() != *expected) {
        return fail(WriteKind::TensorDataLengthMismatch, fmt::format("gguf tensor '{}' data length {} does not match expected {} for dims {}",
                                                             t.name, t.data.size(), *expected, format_dims(t.dims)));
    }
    return {};
}

// Stores one entry with the gguf setter that fits the type held in `value.v`. A type without a
// branch here falls through to the success return and its key is not written, so a new alternative
// needs its own branch.
std::expected<void, GgufWriteError> set_metadata_value(gguf_context* ctx, const std::string& key, const PackMetadataValue& value) {
    if (has_nul(key)) return nul_field("metadata.key");
    const char* k = key.c_str();
    if (const auto* s = std::get_if<std::string>(&value.v)) {
        if (has_nul(*s)) return nul_field("metadata.string_value");
        gguf_set_val_str(ctx, k, s->c_str());
    } else if (const auto* u = std::get_if<std::uint32_t>(&value.v)) {
        gguf_set_val_u32(ctx, k, *u);
    } else if (const auto* u64 = std::get_if<std::uint64_t>(&value.v)) {
        gguf_set_val_u64(ctx, k, *u64);
    } else if (const auto* f = std::get_if<float>(&value.v)) {
        if (!std::isfinite(*f)) return fail(WriteKind::MetadataNonFiniteF32, fmt::format("gguf metadata key '{}' has a non-finite f32 value", key));
        gguf_set_val_f32(ctx, k, *f);
    } else if (const auto* b = std::get_if<bool>(&value.v)) {
        gguf_set_val_bool(ctx, k, *b);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&value.v)) {
        auto strings = string_array_to_c_strings(*list);
        if (!strings) return std::unexpected(strings.error());
        // The pointers refer into `strings`, so they are collected only once that vector is
        // complete, and it must stay unchanged until gguf_set_arr_str returns.
        std::vector<const char*> pointers;
        for (const auto& s2 : *strings) pointers.push_back(s2.c_str());
        gguf_set_arr_str(ctx, k, pointers.data(), pointers.size());
    } else if (const auto* items = std::get_if<std::vector<std::uint32_t>>(&value.v)) {
        gguf_set_arr_data(ctx, k, GGUF_TYPE_UINT32, items->data(), items->size());
    }
    return {};
}

// These deleters let unique_ptr release the C contexts on every early return of write_gguf_pack.
struct GgufFree {
    void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};

}  // namespace

std::string_view pack_tensor_type_name(GgufPackTensorType type) {
    switch (type) {
        case GgufPackTensorType::F32: return "F32";
        case GgufPackTensorType::F16: return "F16";
        case GgufPackTensorType::Q8_0: return "Q8_0";
        case GgufPackTensorType::Q3_K: return "Q3_K";
        case GgufPackTensorType::Q4_K: return "Q4_K";
        case GgufPackTensorType::Q5_K: return "Q5_K";
        case GgufPackTensorType::Q6_K: return "Q6_K";
        case GgufPackTensorType::BF16: return "BF16";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "unknown";
}

// Copies the list, or refuses all of it at the first string that holds a NUL.
std::expected<std::vector<std::string>, GgufWriteError> string_array_to_c_strings(std::span<const std::string> strings) {
    std::vector<std::string> out;
    out.reserve(strings.size());
    for (const auto& s : strings) {
        if (has_nul(s)) return nul_field("metadata.string_array_value");
        out.push_back(s);
    }
    return out;
}

// Has three outcomes: nullopt when the variable is unset or blank, an error when it is set but
// malformed, and otherwise the sha trimmed and in lower case. Forty hex digits in upper case with
// a trailing newline are thus accepted and normalized.
std::expected<std::optional<std::string>, std::string> read_build_provenance() {
    const auto raw = env_var("VESTRAL_BUILD_COMMIT");
    if (!raw) return std::optional<std::string>{};
    if (!is_valid_utf8(*raw)) return std::unexpected(std::string("VESTRAL_BUILD_COMMIT is not valid unicode"));
    const std::string value = to_ascii_lower(trim_unicode_whitespace(*raw));
    if (value.empty()) return std::optional<std::string>{};
    const bool hex = value.size() == 40 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
    // Quotes the raw value rather than the trimmed one, so the message shows what was really set.
    if (!hex) return std::unexpected(fmt::format("VESTRAL_BUILD_COMMIT must be a 40-hex git commit sha, got {}", arch::debug_quoted(*raw)));
    return std::optional<std::string>{value};
}

// Computes the size as bytes per row times the number of rows, where a row is dims[0] values and
// the other dims multiply up to the rows. For Q8_0 with dims {64, 3}, each block of 32 values
// takes 34 bytes, so a row is 68 bytes and the total 204. Only an empty dims list is refused for
// its rank here; the limit of four is checked in validate_tensor.
std::expected<std::uint64_t, GgufWriteError> pack_tensor_byte_length(std::string_view name, std::span<const std::uint64_t> dims,
                                                                     GgufPackTensorType type) {
    if (dims.empty()) return fail(WriteKind::TensorRank, fmt::format("gguf tensor '{}' rank must be 1, 2, 3, or 4; got rank={}", name, 0));
    if (dims[0] > kMaxGgufDim) return fail(WriteKind::TensorDimensionTooLarge, fmt::format("gguf tensor '{}' dimension {} does not fit i64", name, dims[0]));
    // The cast relies on the enumerators having the same numbers as ggml_type.
    const auto ggml = static_cast<ggml_type>(type);
    const int64_t block = ggml_blck_size(ggml);
    // Must come before the remainder below, which would otherwise divide by zero.
    if (block <= 0) return fail(WriteKind::TensorInvalidBlockSize, fmt::format("gguf tensor '{}' has invalid ggml block size {}", name, block));
    // Blocks do not run across rows, so each row has to be a whole number of them: with a block
    // size of 32, a first dim of 64 passes and 70 is refused.
    if (dims[0] % static_cast<std::uint64_t>(block) != 0) {
        return fail(WriteKind::TensorFirstDimensionUnaligned, fmt::format("gguf tensor '{}' first dimension {} is not aligned to ggml block size {}", name, dims[0], block));
    }
    const std::uint64_t row = ggml_row_size(ggml, static_cast<int64_t>(dims[0]));
    // A one-dimensional tensor skips the loop and counts as a single row.
    std::uint64_t rows = 1;
    for (std::size_t i = 1; i < dims.size(); ++i) {
        if (__builtin_mul_overflow(rows, dims[i], &rows)) {
            return fail(WriteKind::TensorElementCountOverflow, fmt::format("gguf tensor '{}' element count overflows u64 for dims {}", name, format_dims(dims)));
        }
    }
    std::uint64_t total = 0;
    // Both factors can fit while their product does not: F32 dims {2^40, 2^30} give 2^42 bytes per
    // row and 2^30 rows, which makes 2^72.
    if (__builtin_mul_overflow(row, rows, &total)) {
        return fail(WriteKind::TensorByteLengthOverflow, fmt::format("gguf tensor '{}' expected byte length overflows usize", name));
    }
    return total;
}

namespace {

// The element count of `dims`, once `target` is a type that quantization writes.
std::expected<std::uint64_t, GgufWriteError> quantization_source_count(GgufPackTensorType target, std::span<const std::uint64_t> dims) {
    if (target == GgufPackTensorType::F32 || target == GgufPackTensorType::F16 || target == GgufPackTensorType::BF16) {
        return fail(WriteKind::QuantizationTargetUnsupported, fmt::format("gguf quantization supports only q8_0/q4_k output, got {}", pack_tensor_type_name(target)));
    }
    // Empty dims give a count of 1 here; they are refused later by pack_tensor_byte_length.
    std::uint64_t count = 1;
    for (std::uint64_t d : dims) {
        if (__builtin_mul_overflow(count, d, &count)) {
            return fail(WriteKind::TensorElementCountOverflow, fmt::format("gguf tensor '{}' element count overflows u64 for dims {}", "quantization-source", format_dims(dims)));
        }
    }
    return count;
}

std::expected<void, GgufWriteError> check_source_count(std::uint64_t count, std::uint64_t expected, std::span<const std::uint64_t> dims) {
    if (count == expected) return {};
    return fail(WriteKind::QuantizationSourceCountMismatch, fmt::format("gguf quantization source value count {} does not match expected {} for dims {}",
                                                                count, expected, format_dims(dims)));
}

std::expected<void, GgufWriteError> check_finite(std::span<const float> values) {
    for (float v : values) {
        if (!std::isfinite(v)) return fail(WriteKind::QuantizationSourceNonFinite, "gguf quantization source contains non-finite f32 values");
    }
    return {};
}

}  // namespace

// Checks type, count and shape, then allocates the whole output up front. `value_count` is the
// number of floats that the add calls will bring in total, not the size of the first block.
std::expected<RowBlockQuantizer, GgufWriteError> RowBlockQuantizer::start(GgufPackTensorType target, std::span<const std::uint64_t> dims,
                                                                          std::uint64_t value_count) {
    auto count = quantization_source_count(target, dims);
    if (!count) return std::unexpected(count.error());
    if (auto c = check_source_count(value_count, *count, dims); !c) return std::unexpected(c.error());
    // Has to run before dims[0] is read below, because it is what refuses an empty dims list.
    auto expected = pack_tensor_byte_length("quantization-target", dims, target);
    if (!expected) return std::unexpected(expected.error());
    const std::uint64_t row_length = dims[0];
    std::uint64_t rows = 1;
    for (std::size_t i = 1; i < dims.size(); ++i) rows *= dims[i];  // bounded by the element count above
    // ggml_quantize_chunk takes both numbers as int64_t, so they must fit before add casts them.
    if (row_length > kMaxGgufDim || rows > kMaxGgufDim) {
        return fail(WriteKind::TensorDimensionTooLarge, fmt::format("gguf tensor '{}' dimension {} does not fit i64", "quantization-target", std::max(row_length, rows)));
    }
    RowBlockQuantizer q;
    q.target_ = target;
    q.dims_.assign(dims.begin(), dims.end());
    q.row_length_ = row_length;
    // A tensor with a zero dim has no values, so no rows to add, whichever dim it is.
    q.rows_left_ = *count == 0 ? 0 : rows;
    q.bytes_.assign(static_cast<std::size_t>(*expected), 0);
    return q;
}

// Quantizes the next rows and appends them at `written_`, so blocks must arrive in tensor order.
// With a row length of 256, a span of 512 floats is 2 rows.
std::expected<void, GgufWriteError> RowBlockQuantizer::add(std::span<const float> rows) {
    if (rows.empty()) return {};  // nothing to quantize, and the row length may be 0
    const std::uint64_t n = rows.size() / row_length_;
    VESTRAL_ASSERT(n * row_length_ == rows.size() && n <= rows_left_, "quantized rows come whole and no more than the tensor holds");
    // Runs before any state changes, so a refused block leaves the row count and the bytes written
    // so far as they were.
    if (auto finite = check_finite(rows); !finite) return finite;
    // Rows are quantized independently (no importance matrix), so a block of them is the same
    // bytes as it is within the whole tensor.
    written_ += ggml_quantize_chunk(static_cast<ggml_type>(target_), rows.data(), bytes_.data() + written_, 0, static_cast<int64_t>(n),
                                    static_cast<int64_t>(row_length_), nullptr);
    rows_left_ -= n;
    return {};
}

// Callable only on an rvalue, because it moves the buffer out and leaves the quantizer spent. A
// tensor with a zero dim may come here without any add call and gives an empty vector.
std::expected<std::vector<unsigned char>, GgufWriteError> RowBlockQuantizer::finish() && {
    VESTRAL_ASSERT(rows_left_ == 0, "every row was quantized");
    if (written_ != bytes_.size()) {
        return fail(WriteKind::QuantizationByteCountMismatch, fmt::format("gguf quantization produced byte count {} but expected {} for dims {} and type {}",
                                                                  written_, bytes_.size(), format_dims(dims_), pack_tensor_type_name(target_)));
    }
    return std::move(bytes_);
}

// Quantizes a whole tensor as one block. `output` is assigned only at the end, so on an error it
// keeps its earlier content.
std::expected<void, GgufWriteError> quantize_import_tensor(GgufPackTensorType target, std::span<const std::uint64_t> dims,
                                                           std::span<const float> values, std::vector<unsigned char>& output) {
    auto count = quantization_source_count(target, dims);
    if (!count) return std::unexpected(count.error());
    if (auto c = check_source_count(values.size(), *count, dims); !c) return c;
    // add checks this again, but testing here reports non-finite values ahead of any shape error
    // from start.
    if (auto finite = check_finite(values); !finite) return finite;
    auto q = RowBlockQuantizer::start(target, dims, values.size());
    if (!q) return std::unexpected(q.error());
    if (auto added = q->add(values); !added) return added;
    auto bytes = std::move(*q).finish();
    if (!bytes) return std::unexpected(bytes.error());
    output = std::move(*bytes);
    return {};
}

std::expected<std::vector<unsigned char>, GgufWriteError> quantize_to_new_bytes(GgufPackTensorType target, std::span<const std::uint64_t> dims,
                                                                                std::span<const float> values) {
    std::vector<unsigned char> bytes;
    if (auto q = quantize_import_tensor(target, dims, values, bytes); !q) return std::unexpected(std::move(q.error()));
    return bytes;
}

// Refusals before the final gguf_write_to_file call happen while everything is still in memory, so
// they create no file.
std::expected<void, GgufWriteError> write_gguf_pack(const std::filesystem::path& path, const PackMetadataMap& metadata,
                                                    std::span<const GgufPackTensor> tensors) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling symlink at the path counts as
    // existing output.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
        return fail(WriteKind::OutputExists, "gguf output path already exists: " + path.string());
    }
    auto provenance = read_build_provenance();
    if (!provenance) return fail(WriteKind::ProvenanceInvalid, "gguf build provenance is invalid: " + provenance.error());
    // The caller's map is copied only when there is a commit to add, and that commit replaces any
    // entry already under the key. `entries` may point at this local map, which therefore has to
    // live as long as it is used.
    PackMetadataMap with_provenance;
    const PackMetadataMap* entries = &metadata;
    if (*provenance) {
        with_provenance = metadata;
        with_provenance.insert_or_assign("vestral.build.commit", PackMetadataValue{**provenance});
        entries = &with_provenance;
    }
    for (const auto& [key, value] : *entries) {
        if (trim_unicode_whitespace(key).empty()) return fail(WriteKind::MetadataKeyEmpty, "gguf metadata key cannot be empty");
    }
    std::set<std::string_view> names;
    for (const auto& t : tensors) {
        if (auto r = validate_tensor(t, names); !r) return r;
    }
    if (has_nul(path.native())) return fail(WriteKind::OutputPathNotCString, "gguf output path cannot be represented as C string: " + path.string());
    std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_empty());
    if (!gguf) return fail(WriteKind::GgufContextInitFailed, "gguf context initialization failed");
    const std::uint64_t count = tensors.size();
    // This is the largest count whose size fits in 64 bits: times 4096 plus 1,048,576 it gives
    // 2^64 - 4096, and one tensor more would reach 2^64 and wrap to 0.
    if (count > 4'503'599'627'370'239ull) {
        return fail(WriteKind::GgmlContextSizeOverflow, fmt::format("ggml context allocation size overflow for {} tensor definitions", count));
    }
    const std::uint64_t mem = count * 4096 + 1'048'576;
    // The null buffer makes ggml allocate the memory itself, and the last flag (no_alloc) keeps it
    // from reserving room for tensor data, so the context holds definitions only.
    std::unique_ptr<ggml_context, GgmlFree> ctx(ggml_init({static_cast<std::size_t>(mem), nullptr, true}));
    if (!ctx) {
        return fail(WriteKind::GgmlContextInitFailed, fmt::format("ggml context initialization failed for {} tensor definitions using {} bytes", count, mem));
    }
    for (const auto& [key, value] : *entries) {
        if (auto r = set_metadata_value(gguf.get(), key, value); !r) return r;
    }
    for (const auto& t : tensors) {
        if (has_nul(t.name)) return nul_field("tensor.name");
        const auto type = static_cast<ggml_type>(t.type);
        // Dims that the tensor does not have stay 1, which leaves the element count unchanged.
        int64_t ne[4] = {1, 1, 1, 1};
        for (std::size_t i = 0; i < t.dims.size(); ++i) ne[i] = static_cast<int64_t>(t.dims[i]);
        ggml_tensor* tensor = nullptr;
        switch (t.dims.size()) {
            case 1: tensor = ggml_new_tensor_1d(ctx.get(), type, ne[0]); break;
            case 2: tensor = ggml_new_tensor_2d(ctx.get(), type, ne[0], ne[1]); break;
            case 3: tensor = ggml_new_tensor_3d(ctx.get(), type, ne[0], ne[1], ne[2]); break;
            default: tensor = ggml_new_tensor_4d(ctx.get(), type, ne[0], ne[1], ne[2], ne[3]); break;
        }
        if (tensor == nullptr) return fail(WriteKind::TensorDefinitionNull, fmt::format("ggml tensor definition for '{}' returned null", t.name));
        // The name must be set before gguf_add_tensor, because the two gguf setters after it find
        // the tensor by name. ggml_set_name cuts a long name short, and the length check in
        // validate_tensor ensures that the stored name equals the full one.
        if (ggml_set_name(tensor, t.name.c_str()) == nullptr) return fail(WriteKind::SetNameNull, fmt::format("ggml_set_name returned null for tensor '{}'", t.name));
        gguf_add_tensor(gguf.get(), tensor);
        gguf_set_tensor_type(gguf.get(), t.name.c_str(), type);
        // gguf keeps only this pointer, so the data in `tensors` must stay alive and in place
        // until the file is written.
        gguf_set_tensor_data(gguf.get(), t.name.c_str(), t.data.data());
    }
    // The false argument asks for the tensor data as well as the metadata.
    if (!gguf_write_to_file(gguf.get(), path.c_str(), false)) {
        // Saved at once, since building the message could change errno.
        const int error = errno;
        std::string message = fmt::format("gguf write failed for '{}'", path.string());
        if (error != 0) message += ": " + std::error_code(error, std::generic_category()).message();
        return std::unexpected(GgufWriteError{WriteKind::WriteFailed, std::move(message), error});
    }
    return {};
}

}  // namespace vestral::ggml_runtime
