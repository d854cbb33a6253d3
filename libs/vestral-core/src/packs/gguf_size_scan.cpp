/*
 * Walks the header, the key/value entries and the tensor table of a mapped GGUF file to collect
 * its string values and to check that the declared tensor data fits the file, without reading that
 * data. All reads go through one cursor in file order: each step must consume exactly its own
 * bytes, or the next one starts at the wrong place, and the scan ends at the first error. An
 * alignment found among the entries stays in the cursor until the data section's start is worked
 * out after the last tensor entry.
 */
#include "packs/gguf_size_scan.h"

#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/utf8_error.h"

namespace vestral::ggml_runtime {
namespace {

constexpr std::uint64_t kMaxString = 16'777'216;
// With this bound the widest array skip is 8 * 16,777,216 = 134,217,728 bytes, so the width times
// the count cannot overflow.
constexpr std::uint64_t kMaxArray = 16'777'216;

std::string eof_text() { return "unexpected EOF while scanning GGUF: failed to fill whole buffer"; }

// The caller has already checked that n bytes remain, so position stays within length; the
// absolute offset saturates at the 64-bit maximum instead of wrapping.
void advance(GgufScanCursor& c, std::uint64_t n) {
    c.position += n;
    if (__builtin_add_overflow(c.absolute_offset, n, &c.absolute_offset)) c.absolute_offset = UINT64_MAX;
}

template <class T>
std::expected<T, std::string> read_le(GgufScanCursor& c) {
    // Comparing with what is left avoids an overflowing sum, but relies on position not being
    // above length. On a short read position jumps to length, so the next read fails too, while
    // the absolute offset keeps its place.
    if (c.length - c.position < sizeof(T)) {
        c.position = c.length;
        return std::unexpected(eof_text());
    }
    T v;
    // Copies in host byte order, so the little-endian file needs a little-endian host; memcpy also
    // lets the value sit at an unaligned address.
    std::memcpy(&v, c.data + c.position, sizeof(T));
    advance(c, sizeof(T));
    return v;
}

// Fixed byte widths of the scalar GGUF value types.
std::optional<std::uint64_t> scalar_width(std::uint32_t type) {
    switch (type) {
        case 0: case 1: case 7: return 1;
        case 2: case 3: return 2;
        case 4: case 5: case 6: return 4;
        case 10: case 11: case 12: return 8;
        // Strings (8) and arrays (9) land here as well, since their size is not fixed; an array of
        // arrays is refused for this reason.
        default: return std::nullopt;
    }
}

}  // namespace

GgufScanCursor gguf_scan_cursor(std::span<const unsigned char> bytes) {
    // The bytes are borrowed, so they must outlive the cursor. 32 is the alignment that holds
    // unless a general.alignment entry replaces it.
    return GgufScanCursor{bytes.data(), bytes.size(), 0, bytes.size(), 0, 32};
}

std::expected<std::uint32_t, std::string> gguf_scan_read_u32(GgufScanCursor& c) { return read_le<std::uint32_t>(c); }
std::expected<std::uint64_t, std::string> gguf_scan_read_u64(GgufScanCursor& c) { return read_le<std::uint64_t>(c); }

namespace {

// The bytes of one length-prefixed string, not yet checked as UTF-8.
std::expected<std::string_view, std::string> take_string(GgufScanCursor& c) {
    auto len = gguf_scan_read_u64(c);
    if (!len) return std::unexpected(len.error());
    if (*len > kMaxString) return std::unexpected(fmt::format("GGUF string length {} exceeds supported bounds", *len));
    if (c.length - c.position < *len) {
        c.position = c.length;
        return std::unexpected(eof_text());
    }
    // Points into the mapped file without a copy, so it is valid only as long as those bytes.
    std::string_view out(reinterpret_cast<const char*>(c.data + c.position), static_cast<std::size_t>(*len));
    advance(c, *len);
    return out;
}

}  // namespace

std::expected<std::string, std::string> gguf_scan_read_string(GgufScanCursor& c) {
    auto bytes = take_string(c);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto e = utf8_error_description(*bytes)) return std::unexpected("GGUF string is not UTF-8: " + *e);
    return std::string(*bytes);
}

std::expected<void, std::string> gguf_scan_set_alignment(GgufScanCursor& c, std::uint64_t value) {
    // A power of two has one set bit, so value & (value - 1) is 0: 64 & 63 gives 0, while 48 & 47
    // gives 32 and is refused. The zero test is needed because 0 would pass the bit test and later
    // be a divisor.
    if (value == 0 || value > 4096 || (value & (value - 1)) != 0) return std::unexpected(fmt::format("unsupported GGUF alignment {}", value));
    c.alignment = value;
    return {};
}

std::expected<void, std::string> gguf_scan_skip(GgufScanCursor& c, std::uint64_t n) {
    std::uint64_t target = 0;
    if (__builtin_add_overflow(c.absolute_offset, n, &target)) return std::unexpected(std::string("GGUF cursor overflowed while skipping"));
    // Landing exactly on the end is allowed. No byte is touched by a skip, so this bound is what
    // keeps position within length for the next read.
    if (target > c.file_size) return std::unexpected(std::string("GGUF metadata extends past end of file"));
    c.position = target;
    c.absolute_offset = target;
    return {};
}

std::expected<std::uint64_t, std::string> gguf_scan_tensor_bytes(std::uint32_t type, std::uint64_t n) {
    const auto blocks = [&](std::uint64_t block, std::uint64_t bytes) -> std::expected<std::uint64_t, std::string> {
        std::uint64_t padded = 0;
        // Rounds up to whole blocks: 33 elements in blocks of 32 give 64 / 32 = 2 blocks, so 36
        // bytes at 18 per block, and 0 elements give 0.
        if (__builtin_add_overflow(n, block - 1, &padded)) return std::unexpected(std::string("quantized tensor block count overflow"));
        std::uint64_t out = 0;
        if (__builtin_mul_overflow(padded / block, bytes, &out)) return std::unexpected(std::string("quantized tensor size overflow"));
        return out;
    };
    switch (type) {
        case 0: case 26:
            // 2^62 elements of 4 bytes are 2^64 bytes, one more than 64 bits can hold; the tests
            // for 2 and 8 bytes cut at 2^63 and 2^61 in the same way.
            if (n >= (1ull << 62)) return std::unexpected(std::string(type == 0 ? "f32 tensor size overflow" : "i32 tensor size overflow"));
            return 4 * n;
        case 1: case 30:
            if (n >= (1ull << 63)) return std::unexpected(std::string("f16/bf16 tensor size overflow"));
            return 2 * n;
        case 25:
            if (n >= (1ull << 63)) return std::unexpected(std::string("i16 tensor size overflow"));
            return 2 * n;
        case 24: return n;
        case 27: case 28:
            if (n >= (1ull << 61)) return std::unexpected(std::string("i64/f64 tensor size overflow"));
            return 8 * n;
        case 2: return blocks(32, 18);
        case 8: return blocks(32, 34);
        case 11: return blocks(256, 110);
        case 12: return blocks(256, 144);
        case 13: return blocks(256, 176);
        case 14: return blocks(256, 210);
        default: return std::unexpected(fmt::format("unsupported GGML tensor type {}", type));
    }
}

std::expected<std::optional<std::string>, std::string> gguf_scan_metadata_value(GgufScanCursor& c, std::string_view key,
                                                                               std::uint32_t type, bool keep_string) {
    using Out = std::optional<std::string>;
    if (type == 8) {
        if (keep_string) {
            auto s = gguf_scan_read_string(c);
            if (!s) return std::unexpected(s.error());
            return Out(std::move(*s));
        }
        // Steps over the text without a copy or the UTF-8 check; the empty optional means that a
        // value was passed, not that it failed.
        if (auto s = take_string(c); !s) return std::unexpected(s.error());
        return Out();
    }
    if (type == 9) {
        auto item = gguf_scan_read_u32(c);
        if (!item) return std::unexpected(item.error());
        auto n = gguf_scan_read_u64(c);
        if (!n) return std::unexpected(n.error());
        if (*n > kMaxArray) return std::unexpected(fmt::format("GGUF array length {} exceeds supported bounds", *n));
        if (*item == 8) {
            for (std::uint64_t j = 0; j < *n; ++j) {
                if (auto s = take_string(c); !s) return std::unexpected(s.error());
            }
        } else if (auto w = scalar_width(*item)) {
            if (auto s = gguf_scan_skip(c, *w * *n); !s) return std::unexpected(s.error());
        } else {
            return std::unexpected(fmt::format("unsupported GGUF array item type {}", *item));
        }
        return Out();
    }
    const auto width = scalar_width(type);
    if (!width) return std::unexpected(fmt::format("unsupported GGUF metadata value type {}", type));
    // Only these two types are decoded as an alignment; under another scalar type the value is
    // skipped and the cursor keeps its current one.
    if (key == "general.alignment" && (type == 4 || type == 10)) {
        std::uint64_t value = 0;
        if (type == 4) {
            auto v = gguf_scan_read_u32(c);
            if (!v) return std::unexpected(v.error());
            value = *v;
        } else {
            auto v = gguf_scan_read_u64(c);
            if (!v) return std::unexpected(v.error());
            value = *v;
        }
        if (auto s = gguf_scan_set_alignment(c, value); !s) return std::unexpected(s.error());
        return Out();
    }
    if (auto s = gguf_scan_skip(c, *width); !s) return std::unexpected(s.error());
    return Out();
}

std::optional<std::string> PackDescription::value(std::string_view key) const {
    auto it = strings.find(std::string(key));
    if (it == strings.end()) return std::nullopt;
    return it->second;
}

std::expected<PackDescription, std::string> scan_gguf_pack_description(std::span<const unsigned char> bytes) {
    GgufScanCursor c = gguf_scan_cursor(bytes);
    auto magic = gguf_scan_read_u32(c);
    if (!magic) return std::unexpected(magic.error());
    if (*magic != 0x46554747u) return std::unexpected(std::string("GGUF magic is missing"));
    auto version = gguf_scan_read_u32(c);
    if (!version) return std::unexpected(version.error());
    if (*version != 3) return std::unexpected(fmt::format("unsupported GGUF version {}", *version));
    auto n_tensors = gguf_scan_read_u64(c);
    if (!n_tensors) return std::unexpected(n_tensors.error());
    auto n_kv = gguf_scan_read_u64(c);
    if (!n_kv) return std::unexpected(n_kv.error());
    if (*n_tensors < 1 || *n_tensors > 1'000'000) return std::unexpected(fmt::format("tensor count {} is outside supported bounds", *n_tensors));
    if (*n_kv > 100'000) return std::unexpected(fmt::format("metadata entry count {} is outside supported bounds", *n_kv));
    PackDescription out;
    std::set<std::string> keys;
    for (std::uint64_t i = 0; i < *n_kv; ++i) {
        auto key = gguf_scan_read_string(c);
        if (!key) return std::unexpected(key.error());
        // The set holds keys of every type, whereas the strings map sees only string values and
        // would miss a repeated number.
        if (!keys.insert(*key).second) return std::unexpected(fmt::format("duplicate GGUF metadata key '{}'", *key));
        auto type = gguf_scan_read_u32(c);
        if (!type) return std::unexpected(type.error());
        auto value = gguf_scan_metadata_value(c, *key, *type, true);
        if (!value) return std::unexpected(value.error());
        if (*value) out.strings.insert_or_assign(*key, std::move(**value));
    }
    std::uint64_t data_end = 0;
    for (std::uint64_t i = 0; i < *n_tensors; ++i) {
        auto name = gguf_scan_read_string(c);
        if (!name) return std::unexpected(name.error());
        auto n_dims = gguf_scan_read_u32(c);
        if (!n_dims) return std::unexpected(n_dims.error());
        if (*n_dims > 4) return std::unexpected(fmt::format("tensor '{}' has {} dimensions", *name, *n_dims));
        // Starts at 1, so a tensor with no dims counts one element, and a dim of 0 makes the count
        // 0.
        std::uint64_t count = 1;
        for (std::uint32_t d = 0; d < *n_dims; ++d) {
            auto dim = gguf_scan_read_u64(c);
            if (!dim) return std::unexpected(dim.error());
            if (__builtin_mul_overflow(count, *dim, &count)) return std::unexpected(std::string("tensor element count overflowed u64"));
        }
        auto type = gguf_scan_read_u32(c);
        if (!type) return std::unexpected(type.error());
        auto offset = gguf_scan_read_u64(c);
        if (!offset) return std::unexpected(offset.error());
        auto size = gguf_scan_tensor_bytes(*type, count);
        if (!size) return std::unexpected(size.error());
        std::uint64_t end = 0;
        if (__builtin_add_overflow(*offset, *size, &end)) return std::unexpected(std::string("tensor end offset overflowed u64"));
        // Offsets count from the start of the data section and may come in any order, so the
        // furthest end is kept.
        data_end = std::max(data_end, end);
    }
    std::uint64_t data_start = 0;
    // Rounds the end of the tensor table up to the alignment: with 32, offset 100 becomes 131 - 3
    // = 128, and 96 becomes 127 - 31 = 96.
    if (__builtin_add_overflow(c.absolute_offset, c.alignment - 1, &data_start)) return std::unexpected(std::string("alignment overflowed u64"));
    data_start -= data_start % c.alignment;
    std::uint64_t file_end = 0;
    if (__builtin_add_overflow(data_start, data_end, &file_end)) return std::unexpected(std::string("tensor absolute offset overflowed u64"));
    // Bytes after the last tensor are allowed. Even when all tensors are empty the file must reach
    // the aligned data start.
    if (file_end > c.file_size) return std::unexpected(std::string("GGUF tensor data extends past end of file"));
    return out;
}

}  // namespace vestral::ggml_runtime
