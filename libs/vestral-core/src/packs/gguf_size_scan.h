#pragma once
// The engine's own pure GGUF size scanner over a mapped file (cursor primitives and per-type
// byte sizes), and the pack description it reads: the standard keys a pack declares.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vestral::ggml_runtime {

struct GgufScanCursor {
    const unsigned char* data = nullptr;
    std::uint64_t length = 0;
    std::uint64_t position = 0;
    std::uint64_t file_size = 0;
    std::uint64_t absolute_offset = 0;
    std::uint64_t alignment = 32;
};

GgufScanCursor gguf_scan_cursor(std::span<const unsigned char> bytes);
std::expected<std::uint32_t, std::string> gguf_scan_read_u32(GgufScanCursor& c);
std::expected<std::uint64_t, std::string> gguf_scan_read_u64(GgufScanCursor& c);
std::expected<std::string, std::string> gguf_scan_read_string(GgufScanCursor& c);
std::expected<void, std::string> gguf_scan_set_alignment(GgufScanCursor& c, std::uint64_t value);
std::expected<void, std::string> gguf_scan_skip(GgufScanCursor& c, std::uint64_t n);
std::expected<std::uint64_t, std::string> gguf_scan_tensor_bytes(std::uint32_t ggml_type, std::uint64_t element_count);
// One metadata value of `type` stored under `key`. "general.alignment" as u32 or u64 sets the
// cursor's alignment; a string value is returned when `keep_string` is set; everything else is
// skipped by its size without being decoded.
std::expected<std::optional<std::string>, std::string> gguf_scan_metadata_value(GgufScanCursor& c, std::string_view key,
                                                                               std::uint32_t type, bool keep_string);

// The string values of the standard keys of a pack, after a scan of the whole file.
struct PackDescription {
    std::map<std::string, std::string> strings;  // general.architecture, vestral.* string keys
    std::optional<std::string> value(std::string_view key) const;
};

std::expected<PackDescription, std::string> scan_gguf_pack_description(std::span<const unsigned char> bytes);

}  // namespace vestral::ggml_runtime
