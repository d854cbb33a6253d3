#pragma once
// Rules every stored derived text keeps: the canonical text form, identifier shapes and the
// identifier of a stored version.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vestral::derived_text {

inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;
inline constexpr std::uint64_t kMaxEpochMs = 8'640'000'000'000'000;
inline constexpr std::size_t kMaxDerivedTextBytes = 262'144;

// Control characters other than tab and line breaks removed, NFC, line breaks as LF, tabs as
// spaces, runs of LF or of spaces collapsed, white space trimmed.
std::string canonicalize_derived_text(std::string_view text);
// "The derived text is empty, non-canonical, or too large." unless already canonical.
std::expected<void, std::string> check_derived_text(std::string_view text);

inline std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// 1 to 160 bytes of ASCII letters, digits, '-', '.', ':' and '_'.
bool is_identifier(std::string_view value);
// "The {label} is invalid." unless `value` is an identifier.
std::expected<void, std::string> check_identifier(std::string_view value, std::string_view label);
bool is_lower_hex(std::string_view value, std::size_t digits);

// "record-v1-" and the SHA-256 of the tag, the length-prefixed scope and track and the version.
std::string derived_text_record_id(std::string_view scope_id, std::string_view track_id, std::uint64_t version);
// The bytes that id hashes (exposed for the layout's sake).
std::string derived_text_record_id_preimage(std::string_view scope_id, std::string_view track_id, std::uint64_t version);

// Wall-clock milliseconds, saturating; "The system clock is invalid." before the epoch.
std::expected<std::uint64_t, std::string> derived_text_now_ms();

}  // namespace vestral::derived_text
