/*
 * Walks a GGUF header once from front to back with a single cursor: fixed fields, metadata
 * entries, tensor records. Each read advances the cursor, so the order of the reads is the file
 * format itself and none can be left out or swapped. Tensor ranges are collected on the way and
 * checked at the end, when the start of the data section is known. The first failure ends the scan
 * with its text.
 */
#include "registry/pack_header_scan.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "arch/required_pack_metadata.h"
#include "packs/gguf_size_scan.h"

namespace vestral::registry {
namespace {

using ggml_runtime::GgufScanCursor;

// These limits cap the loops below before a count taken from the file can drive them.
constexpr std::uint64_t kMaxTensors = 1'000'000;
constexpr std::uint64_t kMaxMetadataEntries = 100'000;
constexpr std::uint32_t kMaxDims = 8;
constexpr std::uint32_t kGgufMagic = 0x46554747u;  // "GGUF" read little-endian

// Expands to a declaration and an if, so it needs a braced scope and a new variable name each
// time. The variable stays an expected and is read as *var.
#define VESTRAL_TRY(var, expr)                                      \
    auto var = (expr);                                              \
    if (!var) return std::unexpected(std::move(var).error())

}  // namespace

std::expected<void, std::string> scan_pack_header(std::string_view path, std::span<const unsigned char> bytes) {
    GgufScanCursor c = ggml_runtime::gguf_scan_cursor(bytes);
    VESTRAL_TRY(magic, ggml_runtime::gguf_scan_read_u32(c));
    if (*magic != kGgufMagic) return std::unexpected(fmt::format("expected GGUF magic in '{}'", path));
    VESTRAL_TRY(version, ggml_runtime::gguf_scan_read_u32(c));
    if (*version != 3) return std::unexpected(fmt::format("unsupported GGUF version {}; expected 3", *version));
    VESTRAL_TRY(n_tensors, ggml_runtime::gguf_scan_read_u64(c));
    VESTRAL_TRY(n_kv, ggml_runtime::gguf_scan_read_u64(c));
    if (*n_tensors < 1 || *n_tensors > kMaxTensors) {
        return std::unexpected(fmt::format("tensor count {} is outside supported bounds", *n_tensors));
    }
    // Zero entries pass here, but such a pack is refused at the end for its missing package
    // version.
    if (*n_kv > kMaxMetadataEntries) return std::unexpected(fmt::format("metadata entry count {} is outside supported bounds", *n_kv));

    std::optional<std::string> package_version;
    std::unordered_set<std::string> keys;
    for (std::uint64_t i = 0; i < *n_kv; ++i) {
        VESTRAL_TRY(key, ggml_runtime::gguf_scan_read_string(c));
        VESTRAL_TRY(type, ggml_runtime::gguf_scan_read_u32(c));
        const bool is_version = *key == arch::kPackageVersionKey;
        // The value must be consumed even when it is not wanted, since the next key starts right
        // behind it. Only the package version asks for its text.
        VESTRAL_TRY(value, ggml_runtime::gguf_scan_metadata_value(c, *key, *type, is_version));
        if (is_version && *value) package_version = std::move(**value);
        // A repeated version key may already have replaced package_version here, but the scan
        // fails before that value is used.
        if (keys.contains(*key)) return std::unexpected(fmt::format("duplicate GGUF metadata key '{}'", *key));
        keys.insert(std::move(*key));
    }

    std::unordered_set<std::string> names;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // (relative offset, byte size)
    // The claimed count alone must not size the allocation. A tensor record takes more than 24
    // bytes, so the input length bounds it too: 2,400 bytes claiming 1,000,000 tensors reserve
    // room for 101.
    ranges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n_tensors, bytes.size() / 24 + 1)));
    for (std::uint64_t i = 0; i < *n_tensors; ++i) {
        VESTRAL_TRY(name, ggml_runtime::gguf_scan_read_string(c));
        if (names.contains(*name)) return std::unexpected(fmt::format("duplicate GGUF tensor name '{}'", *name));
        names.insert(std::move(*name));
        VESTRAL_TRY(n_dims, ggml_runtime::gguf_scan_read_u32(c));
        if (*n_dims < 1 || *n_dims > kMaxDims) return std::unexpected(fmt::format("tensor dim count {} is outside supported bounds", *n_dims));
        std::uint64_t elements = 1;
        for (std::uint32_t d = 0; d < *n_dims; ++d) {
            VESTRAL_TRY(dim, ggml_runtime::gguf_scan_read_u64(c));
            if (*dim == 0) return std::unexpected(std::string("tensor dimensions must be greater than zero"));
            // Dimensions 4, 3 and 2 give 24 elements; two dimensions of 2^32 would wrap to 0 and
            // pass for a tiny tensor without this check.
            if (__builtin_mul_overflow(elements, *dim, &elements)) return std::unexpected(std::string("tensor element count overflowed u64"));
        }
        VESTRAL_TRY(type, ggml_runtime::gguf_scan_read_u32(c));
        VESTRAL_TRY(offset, ggml_runtime::gguf_scan_read_u64(c));
        VESTRAL_TRY(size, ggml_runtime::gguf_scan_tensor_bytes(*type, elements));
        ranges.emplace_back(*offset, *size);
    }

    std::uint64_t data_start = 0;
    // Rounds the end of the header up to the alignment: offset 1000 with alignment 32 gives 1031,
    // less the remainder 7, so 1024. This has to follow the metadata loop, because the alignment
    // can be set there.
    if (__builtin_add_overflow(c.absolute_offset, c.alignment - 1, &data_start)) return std::unexpected(std::string("alignment overflowed u64"));
    data_start -= data_start % c.alignment;
    if (data_start > c.file_size) return std::unexpected(std::string("GGUF data section starts past end of file"));
    // Offsets are relative to the data section. With a start of 1024, offset 64 and size 100 the
    // range is [1088, 1188), which needs a file of at least 1188 bytes. Both sums are checked for
    // overflow, as a wrapped end would look small enough.
    for (const auto& [offset, size] : ranges) {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        if (__builtin_add_overflow(data_start, offset, &start)) return std::unexpected(std::string("tensor absolute offset overflowed u64"));
        if (__builtin_add_overflow(start, size, &end)) return std::unexpected(std::string("tensor end offset overflowed u64"));
        if (end > c.file_size) return std::unexpected(fmt::format("tensor payload range [{}, {}) exceeds file size {}", start, end, c.file_size));
    }

    if (!package_version) return std::unexpected(fmt::format("missing required metadata '{}'", arch::kPackageVersionKey));
    if (*package_version != kPackageVersion) {
        return std::unexpected(fmt::format("unsupported Vestral package version '{}'; expected {}", *package_version, kPackageVersion));
    }
    return {};
}

}  // namespace vestral::registry
