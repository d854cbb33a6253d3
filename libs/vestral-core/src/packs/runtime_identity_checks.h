#pragma once
// Checks made before a pack is trusted: the content identifier's form, the minimum engine version
// a pack asks for, and the display of a failed sandboxed preflight.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

namespace vestral::ggml_runtime {

inline constexpr std::string_view kEngineVersion = "0.1.41";

// The 64 hex digits of "sha256:" + 64 hex digits (either case, kept as given); else the detail
// "runtime source returned non-sha256 content id '{}'".
std::expected<std::string, std::string> require_sha256_content_id(std::string_view content_id);

// MAJOR.MINOR.PATCH with optional "+" per part; else the reason text.
std::expected<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::string> parse_semver_triple(std::string_view text);

// True when `required` parses and is not above this engine's version.
bool engine_meets_min_version(std::string_view required);

struct SandboxedPreflightError {
    enum class Kind : std::uint8_t { InvalidPath, ParseFailed };
    Kind kind;
    std::string path;
    std::string inner;  // the runtime source's or the sandboxed parser's error text
    std::string to_string() const;
};

}  // namespace vestral::ggml_runtime
