#pragma once
// Digest texts and the content-object paths of the model store: the pack whose SHA-256 is d
// lies at <models>/objects/sha256/<d>/content.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::backend {

// Exactly 64 characters from 0-9 and a-f.
bool is_lower_hex_sha256(std::string_view text);

// Exactly 64 ASCII hex digits of either case; otherwise "{label} must be exactly 64 hex characters".
std::expected<void, std::string> parse_sha256_hex_digest(std::string_view label, std::string_view value);

// objects/sha256/<digest>/content, relative to the models directory.
std::filesystem::path content_object_relative_path(std::string_view digest);

// The digest naming `path` when it ends in objects/sha256/<lower-hex digest>/content; looks at
// path components only.
std::optional<std::string> content_object_digest(const std::filesystem::path& path);

// As content_object_digest, but only for a path inside <root>/objects/sha256, and only when enabled.
std::optional<std::string> content_object_digest_under(const std::filesystem::path& path,
                                                       const std::filesystem::path& root, bool enabled);

}  // namespace vestral::backend
