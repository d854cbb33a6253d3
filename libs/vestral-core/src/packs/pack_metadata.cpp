/*
 * Fills a pack's metadata map and reads values back with the key attached to each error. The puts
 * replace whatever the key held, and floating-point values go in as text, which
 * `require_metadata_f32` parses again. Reads keep an absent key (Missing) apart from an unusable
 * value (Invalid). The range checks take a number already read, so a caller chains them after a
 * read and passes the key again for the message.
 */
#include "packs/pack_metadata.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::ggml_runtime {
namespace {

// Returning `std::unexpected` rather than a full result lets readers with different value types
// share this helper.
std::unexpected<MetadataEntryError> invalid(std::string_view key, std::string message) {
    return std::unexpected(MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(key), std::move(message)});
}

std::unexpected<MetadataEntryError> missing(std::string_view key) {
    return std::unexpected(MetadataEntryError{MetadataEntryError::Kind::Missing, std::string(key), {}});
}

template <class F>
std::string plain(F value) {
    // Fixed form is longest for tiny doubles: about 308 leading zeros and 17 digits near 2.2e-308,
    // some 327 characters. 512 therefore holds any value, which is why `r.ec` is not looked at.
    // 1e-7 becomes "0.0000001".
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string plain_decimal_text(float value) { return plain(value); }
std::string plain_decimal_text(double value) { return plain(value); }

void put_pack_metadata_string(PackMetadataMap& map, std::string_view key, std::string_view value) {
    map.insert_or_assign(std::string(key), PackMetadataValue{std::string(value)});
}
// Stores text, not a U32: 32 becomes the string "32", so a reader must ask for a string.
void put_pack_metadata_decimal(PackMetadataMap& map, std::string_view key, std::uint32_t value) {
    put_pack_metadata_string(map, key, std::to_string(value));
}
void put_pack_metadata_f32_text(PackMetadataMap& map, std::string_view key, float value) { put_pack_metadata_string(map, key, plain(value)); }
void put_pack_metadata_f64_text(PackMetadataMap& map, std::string_view key, double value) { put_pack_metadata_string(map, key, plain(value)); }
PackMetadataMap& put_pack_metadata_u32(PackMetadataMap& map, std::string_view key, std::uint32_t value) {
    map.insert_or_assign(std::string(key), PackMetadataValue{value});
    return map;
}
void put_pack_metadata_u32_array(PackMetadataMap& map, std::string_view key, std::vector<std::uint32_t> values) {
    map.insert_or_assign(std::string(key), PackMetadataValue{std::move(values)});
}
// Entries ahead of the refused one stay in the map. 4294967295 is put; 4294967296 is handed back.
std::optional<PackU32Entry> put_pack_metadata_u32_entries(PackMetadataMap& map, std::span<const PackU32Entry> entries) {
    for (const PackU32Entry& entry : entries) {
        if (entry.value > std::numeric_limits<std::uint32_t>::max()) return entry;
        put_pack_metadata_u32(map, entry.key, static_cast<std::uint32_t>(entry.value));
    }
    return std::nullopt;
}
void put_pack_metadata_string_array(PackMetadataMap& map, std::string_view key, std::vector<std::string> values) {
    map.insert_or_assign(std::string(key), PackMetadataValue{std::move(values)});
}

GgufMetadata pack_metadata_as_read(const PackMetadataMap& map) {
    GgufMetadata read;
    for (const auto& [key, value] : map) {
        // The visit hands over the held alternative itself, so a U32 arrives as a 32-bit value and
        // not as the map's variant.
        std::visit([&read, &key](const auto& v) { read.values[key] = GgufMetadataValue{v}; }, value.v);
    }
    return read;
}

std::expected<std::optional<std::uint64_t>, MetadataEntryError> optional_metadata_u64(const GgufMetadata& metadata, std::string_view key) {
    auto v = require_import_u64_entry(metadata, key);
    if (v) return std::optional<std::uint64_t>{*v};
    // Only absence becomes an empty success; a key that is present but unusable still fails.
    if (v.error().kind == MetadataEntryError::Kind::Missing) return std::optional<std::uint64_t>{};
    return std::unexpected(v.error());
}

std::expected<std::uint64_t, MetadataEntryError> require_metadata_u64(const GgufMetadata& metadata, std::string_view key) {
    return require_import_u64_entry(metadata, key);
}

std::expected<float, MetadataEntryError> require_metadata_f32(const GgufMetadata& metadata, std::string_view key) {
    const auto* s = metadata_string_value(metadata, key);
    if (s == nullptr) return missing(key);
    const std::string_view text = trim_unicode_whitespace(*s);
    if (text.empty()) return invalid(key, "value must be non-empty");
    std::string_view digits = text;
    const bool plus = digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    float value = 0;
    // from_chars takes a '-' but no '+', so one leading '+' is stripped here.
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
    // The whole text must be used up: "1.5x" stops at the 'x' and fails. A lone "+" leaves no
    // digits, and "+-1" is refused here because from_chars would accept the "-1" left after
    // stripping.
    const bool consumed = !digits.empty() && !(plus && digits.front() == '-') && r.ptr == digits.data() + digits.size();
    // Out of range is let through to the next check, so that "1e50" is reported as not finite
    // instead of as a bad literal.
    if (!consumed || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
        return invalid(key, fmt::format("cannot parse '{}' as f32: invalid float literal", text));
    }
    // from_chars also accepts "inf" and "nan" without an error, hence the separate finite test.
    if (r.ec == std::errc::result_out_of_range || !std::isfinite(value)) return invalid(key, fmt::format("value '{}' must be a finite f32", text));
    return value;
}

// Returns the trimmed text, so " abc " reads as "abc", and a value of whitespace alone is Invalid,
// not Missing.
std::expected<std::string, MetadataEntryError> require_metadata_string(const GgufMetadata& metadata, std::string_view key) {
    const auto* s = metadata_string_value(metadata, key);
    if (s == nullptr) return missing(key);
    const std::string_view text = trim_unicode_whitespace(*s);
    if (text.empty()) return invalid(key, "value must be non-empty");
    return std::string(text);
}

std::expected<std::uint32_t, MetadataEntryError> metadata_value_to_u32(std::uint64_t value, std::string_view key) {
    if (value > 0xFFFF'FFFFull) return invalid(key, "value does not fit target u32");
    return static_cast<std::uint32_t>(value);
}

// The ceiling itself is allowed: with a ceiling of 8, 8 passes and 9 is refused.
std::expected<void, MetadataEntryError> check_metadata_value_ceiling(std::uint64_t value, std::uint64_t ceiling, std::string_view key) {
    if (value > ceiling) return invalid(key, fmt::format("value {} exceeds the architecture ceiling {}", value, ceiling));
    return {};
}

std::expected<void, MetadataEntryError> require_positive_metadata_value(std::uint64_t value, std::string_view key) {
    if (value == 0) return invalid(key, "value must be greater than 0");
    return {};
}

}  // namespace vestral::ggml_runtime
