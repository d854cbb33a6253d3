/*
 * Parses content ids and version numbers, and words preflight errors. The version test runs both
 * the required text and `kEngineVersion` through the same parser, so neither has a looser form.
 */
#include "packs/runtime_identity_checks.h"

#include <vector>

#include <fmt/format.h>

#include "packs/gguf_metadata.h"

namespace vestral::ggml_runtime {

std::expected<std::string, std::string> require_sha256_content_id(std::string_view id) {
    // 71 is the 7 characters of "sha256:" plus 64 digits; the length test comes first, so
    // `substr(7)` is never out of range.
    const bool ok = id.size() == 71 && id.starts_with("sha256:") &&
                    id.substr(7).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    if (!ok) return std::unexpected(fmt::format("runtime source returned non-sha256 content id '{}'", id));
    return std::string(id.substr(7));
}

std::expected<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::string> parse_semver_triple(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        // Empty parts are kept: "1.2.3." gives four parts and fails the count, while "1..3" gives
        // three and fails as non-numeric.
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return std::unexpected(fmt::format("'{}' is not a MAJOR.MINOR.PATCH version", text));
    std::uint64_t values[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto v = parse_decimal_u64(parts[i]);
        if (!v) return std::unexpected(fmt::format("'{}' has a non-numeric version component '{}'", text, parts[i]));
        values[i] = *v;
    }
    return std::tuple{values[0], values[1], values[2]};
}

bool engine_meets_min_version(std::string_view required) {
    auto need = parse_semver_triple(required);
    auto have = parse_semver_triple(kEngineVersion);
    // Tuples compare number by number from the left, so 0.1.9 is below 0.1.41 although its text
    // sorts after it. A requirement that does not parse gives false.
    return need && have && *need <= *have;
}

std::string SandboxedPreflightError::to_string() const {
    if (kind == Kind::InvalidPath) return "runtime source path is invalid: " + inner;
    return fmt::format("sandboxed C-side GGUF parse failed for '{}': {}", path, inner);
}

}  // namespace vestral::ggml_runtime
