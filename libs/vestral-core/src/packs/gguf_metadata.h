#pragma once
// A GGUF file's key/value section as an ordered map of the seven value kinds the engine keeps,
// its JSON form (the sandbox child sends it to the parent) and the checked reads over it.
#include <bit>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"

struct gguf_context;

namespace vestral::ggml_runtime {

struct GgufMetadataValue {
    // Declaration order: String, U32, U64, Bool, F32, StringArray, U32Array.
    std::variant<std::string, std::uint32_t, std::uint64_t, bool, float, std::vector<std::string>,
                 std::vector<std::uint32_t>>
        v;
    // Floats compare by their bits, as the sandbox record carries them: a NaN equals itself.
    friend bool operator==(const GgufMetadataValue& a, const GgufMetadataValue& b) {
        const float* fa = std::get_if<float>(&a.v);
        const float* fb = std::get_if<float>(&b.v);
        if (fa != nullptr && fb != nullptr) return std::bit_cast<std::uint32_t>(*fa) == std::bit_cast<std::uint32_t>(*fb);
        return a.v == b.v;
    }
};

struct GgufParseLimits {
    std::uint64_t max_tensors;
    std::uint64_t max_kv;
    std::uint64_t max_string_bytes;
    std::uint64_t max_array_elements;
    std::uint64_t max_total_bytes;
};

inline constexpr GgufParseLimits kRuntimePackParseLimits{1'000'000, 100'000, 16'777'216, 16'777'216, 268'435'456};

// The JSON form carries no more keys than a runtime pack's parse can give, each once.
struct GgufMetadata {
    using Values = std::map<std::string, GgufMetadataValue>;
    using ValuesCodec = json::MapCodec<Values, kRuntimePackParseLimits.max_kv, json::RepeatedKey::Refuse>;
    Values values;
    friend bool operator==(const GgufMetadata&, const GgufMetadata&) = default;

    static constexpr auto json_record =
        json::record("GgufMetadata", json::lenient,
                     json::field("values", &GgufMetadata::values, json::with<ValuesCodec>));
};

struct GgufMetadataError {
    std::string message;
    const std::string& to_string() const { return message; }
};

// Reads every key of a parse context; `path` names the file in error texts.
std::expected<GgufMetadata, GgufMetadataError> read_gguf_metadata_from_context(std::string_view path, const gguf_context* ctx);

// Bounded parse of a mapped GGUF file into its metadata (no tensor data). An allocation failure
// is noted under the stage "gguf-bounded-metadata-parse".
std::expected<GgufMetadata, GgufMetadataError> parse_gguf_metadata_bounded(std::string_view path,
                                                                          std::span<const unsigned char> bytes,
                                                                          const GgufParseLimits& limits);

// Checks metadata that another process sent against what the bounded parse under `limits` can
// give: its initialization-failed error when the parser could not have produced it.
std::optional<GgufMetadataError> check_untrusted_gguf_metadata(std::string_view path, const GgufMetadata& metadata,
                                                               const GgufParseLimits& limits);

// The value under `key` when it is of kind T; null for a missing key or another kind.
template <class T>
const T* find_metadata_value(const GgufMetadata& metadata, std::string_view key) {
    const auto it = metadata.values.find(std::string(key));
    return it == metadata.values.end() ? nullptr : std::get_if<T>(&it->second.v);
}

// The key's text when its value is a string; null otherwise.
inline const std::string* metadata_string_value(const GgufMetadata& metadata, std::string_view key) {
    return find_metadata_value<std::string>(metadata, key);
}

// A missing or wrongly typed key, or an invalid value (with a reason), for the checked reads.
struct MetadataEntryError {
    enum class Kind : std::uint8_t { Missing, Invalid };
    Kind kind;
    std::string key;
    std::string message;  // Invalid only
    // "missing required metadata key '{key}'" or "metadata '{key}' is invalid: {message}".
    std::string to_string() const;
};

// U32 or U64 directly; a String trimmed, with an optional "+", as decimal digits within 64 bits.
std::expected<std::uint64_t, MetadataEntryError> require_import_u64_entry(const GgufMetadata& metadata, std::string_view key);
std::expected<std::uint32_t, MetadataEntryError> read_gguf_u32_metadata(const GgufMetadata& metadata, std::string_view key);

// Decimal parse with the integer parser's reasons ("cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type").
std::expected<std::uint64_t, std::string> parse_decimal_u64(std::string_view text);

}  // namespace vestral::ggml_runtime

namespace vestral::json {
template <>
struct Codec<ggml_runtime::GgufMetadataValue> {
    static Result<void> from_value(const Value& v, ggml_runtime::GgufMetadataValue& out);
    static Result<void> from_text(Reader& r, ggml_runtime::GgufMetadataValue& out);
    static void write(Writer& w, const ggml_runtime::GgufMetadataValue& v);
};
}  // namespace vestral::json
