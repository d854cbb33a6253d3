/*
 * Looks up typed values in GGUF metadata and turns unusable ones into error text built from the
 * label and key. The optional u32 reader treats an absent key as success without a value, and the
 * required variant turns that into an error. The array readers return the lookup's pointer without
 * copying the list, so the metadata must outlive the result.
 */
#include "packs/tokenizer_keys.h"

#include <fmt/format.h>

#include "common/unicode_trim.h"

namespace vestral::ggml_runtime {
namespace {

std::string missing(std::string_view label, std::string_view key) { return fmt::format("{} GGUF tokenizer is missing required key '{}'", label, key); }

}  // namespace

// Tries a stored u32, then a u64, then decimal text; a value in none of these forms gives the same
// empty result as an absent key.
std::expected<std::optional<std::uint32_t>, std::string> gguf_tokenizer_u32(const GgufMetadata& m, std::string_view key, std::string_view label) {
    if (const auto* u = find_metadata_value<std::uint32_t>(m, key)) return std::optional<std::uint32_t>{*u};
    if (const auto* u = find_metadata_value<std::uint64_t>(m, key)) {
        // Checked before the cast, which would otherwise wrap: 4294967295 passes, while 4294967296
        // would become 0.
        if (*u > 0xFFFF'FFFFull) return std::unexpected(fmt::format("{} GGUF tokenizer key '{}' value {} does not fit u32", label, key, *u));
        return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*u)};
    }
    if (const auto* s = metadata_string_value(m, key)) {
        const std::string_view text = trim_unicode_whitespace(*s);
        auto v = parse_decimal_u64(text);
        // Text such as "4294967296" parses as u64, so the range failure is put into `v` to share
        // the message below with syntax errors.
        if (v && *v > 0xFFFF'FFFFull) v = std::unexpected(std::string("number too large to fit in target type"));
        if (!v) return std::unexpected(fmt::format("{} GGUF tokenizer key '{}' cannot parse '{}' as u32: {}", label, key, text, v.error()));
        return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*v)};
    }
    return std::optional<std::uint32_t>{};
}

std::expected<std::uint32_t, std::string> gguf_tokenizer_required_u32(const GgufMetadata& m, std::string_view key, std::string_view label) {
    auto v = gguf_tokenizer_u32(m, key, label);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(missing(label, key));
    return **v;
}

std::expected<std::string, std::string> gguf_tokenizer_nonempty_string(const GgufMetadata& m, std::string_view key, std::string_view label) {
    const auto* s = metadata_string_value(m, key);
    if (s == nullptr) return std::unexpected(missing(label, key));
    // Whitespace alone counts as empty, and " abc " comes back as "abc".
    const std::string_view text = trim_unicode_whitespace(*s);
    if (text.empty()) return std::unexpected(fmt::format("{} GGUF tokenizer key '{}' cannot be empty", label, key));
    return std::string(text);
}

std::expected<const std::vector<std::uint32_t>*, std::string> gguf_tokenizer_u32_array(const GgufMetadata& m, std::string_view key,
                                                                                     std::string_view label) {
    // Unlike the scalar reader, this converts nothing: an absent key and another element type end
    // in the same error.
    if (const auto* a = find_metadata_value<std::vector<std::uint32_t>>(m, key)) return a;
    return std::unexpected(fmt::format("{} GGUF tokenizer requires key '{}' as array[uint32]", label, key));
}

std::expected<const std::vector<std::string>*, std::string> gguf_tokenizer_string_array(const GgufMetadata& m, std::string_view key,
                                                                                      std::string_view label) {
    if (const auto* a = find_metadata_value<std::vector<std::string>>(m, key)) return a;
    return std::unexpected(fmt::format("{} GGUF tokenizer requires key '{}' as array[string]", label, key));
}

std::expected<const std::vector<std::string>*, std::string> gguf_tokenizer_nonempty_string_array(const GgufMetadata& m,
                                                                                               std::string_view key,
                                                                                               std::string_view label) {
    auto list = gguf_tokenizer_string_array(m, key, label);
    // Testing `list` first protects the dereference and lets a lookup error pass through
    // unchanged.
    if (list && (*list)->empty()) return std::unexpected(fmt::format("{} GGUF tokenizer key '{}' cannot be empty", label, key));
    return list;
}

}  // namespace vestral::ggml_runtime
