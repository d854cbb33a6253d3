#pragma once
// The bounded structural scan of a runtime pack's GGUF header: every count, length and offset is
// checked before use, values other than the package version and the alignment are skipped.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vestral::registry {

inline constexpr std::string_view kPackageVersion = "1";

// Success, or the refusal text.
std::expected<void, std::string> scan_pack_header(std::string_view path, std::span<const unsigned char> bytes);

}  // namespace vestral::registry
