/*
 * Builds and recognizes content-object paths from their components alone, without touching the
 * disk. content_object_relative_path writes the layout and content_object_digest reads it back
 * from the end of a path, so the two must change together. content_object_digest_under puts a
 * prefix test on the store root in front of that. A digest inside a path must be lower case, while
 * parse_sha256_hex_digest takes either case.
 */
#include "backend/content_object.h"

#include <algorithm>

#include "common/text.h"

namespace vestral::backend {

namespace {

bool is_hex_digit(char c, bool allow_upper) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (allow_upper && c >= 'A' && c <= 'F');
}

bool is_sha256_text(std::string_view text, bool allow_upper) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [&](char c) { return is_hex_digit(c, allow_upper); });
}

// The final component of `path` as UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<std::string> utf8_name(const std::filesystem::path& path) {
    std::string name = path.filename().native();
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace

bool is_lower_hex_sha256(std::string_view text) { return is_sha256_text(text, false); }

std::expected<void, std::string> parse_sha256_hex_digest(std::string_view label, std::string_view value) {
    if (is_sha256_text(value, true)) return {};
    return std::unexpected(std::string(label) + " must be exactly 64 hex characters");
}

std::filesystem::path content_object_relative_path(std::string_view digest) {
    return std::filesystem::path("objects") / "sha256" / std::string(digest) / "content";
}

std::optional<std::string> content_object_digest(const std::filesystem::path& path) {
    // An optional without a value is unequal to any text, so a final name that is not UTF-8 ends
    // here too.
    if (utf8_name(path) != "content") return std::nullopt;
    std::filesystem::path digest_dir = path.parent_path();
    std::optional<std::string> digest = utf8_name(digest_dir);
    if (!digest || !is_lower_hex_sha256(*digest)) return std::nullopt;
    std::filesystem::path algo_dir = digest_dir.parent_path();
    if (algo_dir.filename() != "sha256" || algo_dir.parent_path().filename() != "objects") return std::nullopt;
    return digest;
}

std::optional<std::string> content_object_digest_under(const std::filesystem::path& path,
                                                       const std::filesystem::path& root, bool enabled) {
    if (!enabled) return std::nullopt;
    std::filesystem::path store = root / "objects" / "sha256";
    // Compares whole components, so a root of /models does not take in /models2. store_end reaches
    // the end only if each store component matched; a path shorter than the store stops earlier.
    auto [store_end, path_it] = std::mismatch(store.begin(), store.end(), path.begin(), path.end());
    if (store_end != store.end()) return std::nullopt;
    return content_object_digest(path);
}

}  // namespace vestral::backend
