/*
 * Turns GGUF key-value entries into a typed map that owns its data, reads integers out of that map
 * and carries its values through JSON. A bounded parse builds a ggml context over the bytes,
 * copies the entries out and frees the context. A map that did not come from such a parse can be
 * held to the same text and count limits by a separate check. In JSON each value is an object with
 * one member, whose name is picked by the index of the variant alternative, so the name table and
 * the variant must keep the same order.
 */
#include "packs/gguf_metadata.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/overloaded.h"
#include "common/utf8_error.h"
#include "common/unicode_trim.h"
#include "ggml-ext.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::ggml_runtime {
namespace {

GgufMetadataError err(std::string message) { return GgufMetadataError{std::move(message)}; }

// Shared by the bounded parse and the check of a finished map, so a map refused by the check
// reports the same text as a file ggml refused.
GgufMetadataError initialization_failed(std::string_view path) {
    return err(fmt::format("gguf metadata initialization failed for '{}'", path));
}

// A text the parser would keep: within the length limit, and without a NUL (it hands texts out
// as C strings).
bool parsed_text(std::string_view text, const GgufParseLimits& limits) {
    return text.size() <= limits.max_string_bytes && text.find('\0') == std::string_view::npos;
}

}  // namespace

// Copies each supported entry out of the context, which stays the caller's to free. A malformed
// key or value fails the whole read, whereas an entry of an unsupported type is left out silently.
std::expected<GgufMetadata, GgufMetadataError> read_gguf_metadata_from_context(std::string_view path, const gguf_context* ctx) {
    const int64_t n = gguf_get_n_kv(ctx);
    if (n < 0) return std::unexpected(err(fmt::format("gguf metadata key count is negative for '{}': {}", path, n)));
    GgufMetadata out;
    for (int64_t i = 0; i < n; ++i) {
        const char* raw_key = gguf_get_key(ctx, i);
        if (raw_key == nullptr) return std::unexpected(err(fmt::format("gguf metadata key {} in '{}' is null", i, path)));
        const std::string key(raw_key);
        // The key is checked before its type is looked at, so a malformed key fails the read even
        // when its value would have been skipped.
        if (auto e = utf8_error_description(key)) {
            return std::unexpected(err(fmt::format("gguf metadata key {} in '{}' is not valid utf-8: {}", i, path, *e)));
        }
        GgufMetadataValue value;
        // Each ggml getter has to match the stored type, because ggml asserts on a mismatch.
        switch (gguf_get_kv_type(ctx, i)) {
            case GGUF_TYPE_UINT32: value.v = gguf_get_val_u32(ctx, i); break;
            case GGUF_TYPE_FLOAT32: value.v = gguf_get_val_f32(ctx, i); break;
            case GGUF_TYPE_BOOL: value.v = gguf_get_val_bool(ctx, i); break;
            case GGUF_TYPE_UINT64: value.v = gguf_get_val_u64(ctx, i); break;
            case GGUF_TYPE_STRING: {
                const char* s = gguf_get_val_str(ctx, i);
                if (s == nullptr) return std::unexpected(err(fmt::format("gguf metadata value for key '{}' in '{}' is null", key, path)));
                std::string text(s);
                if (auto e = utf8_error_description(text)) {
                    return std::unexpected(err(fmt::format("gguf metadata value for key '{}' in '{}' is not valid utf-8: {}", key, path, *e)));
                }
                value.v = std::move(text);
                break;
            }
            case GGUF_TYPE_ARRAY: {
                const auto elem = gguf_get_arr_type(ctx, i);
                const std::size_t count = gguf_get_arr_n(ctx, i);
                if (elem == GGUF_TYPE_UINT32) {
                    const void* data = gguf_get_arr_data(ctx, i);
                    // A null pointer is an error only when elements are declared. An empty array
                    // may have one, which is also why the copy below is skipped for a count of
                    // zero.
                    if (data == nullptr && count > 0) {
                        return std::unexpected(err(fmt::format("gguf metadata array value for key '{}' in '{}' has null data pointer", key, path)));
                    }
                    std::vector<std::uint32_t> items(count);
                    if (count > 0) std::memcpy(items.data(), data, count * sizeof(std::uint32_t));
                    value.v = std::move(items);
                } else if (elem == GGUF_TYPE_STRING) {
                    std::vector<std::string> items;
                    items.reserve(count);
                    for (std::size_t j = 0; j < count; ++j) {
                        const char* s = gguf_get_arr_str(ctx, i, j);
                        if (s == nullptr) {
                            return std::unexpected(err(fmt::format("gguf metadata array string value for key '{}' in '{}' at index {} is null", key, path, j)));
                        }
                        std::string text(s);
                        if (auto e = utf8_error_description(text)) {
                            return std::unexpected(err(fmt::format("gguf metadata array string value for key '{}' in '{}' at index {} is not valid utf-8: {}", key, path, j, *e)));
                        }
                        items.push_back(std::move(text));
                    }
                    value.v = std::move(items);
                } else {
                    // Goes on with the next entry of the loop, past the insertion below, so an
                    // array of another element type leaves no trace in the map and a later lookup
                    // reports its key as missing.
                    continue;
                }
                break;
            }
            default: continue;
        }
        // Reached only through a `break` in the switch. Should a key repeat, the later value
        // replaces the earlier one.
        out.values.insert_or_assign(key, std::move(value));
    }
    return out;
}

std::expected<GgufMetadata, GgufMetadataError> parse_gguf_metadata_bounded(std::string_view path,
                                                                          std::span<const unsigned char> bytes,
                                                                          const GgufParseLimits& limits) {
    // Filled by position, so the order here must follow the fields of gguf_parse_limits.
    const gguf_parse_limits l{limits.max_tensors, limits.max_kv, limits.max_string_bytes, limits.max_array_elements,
                              limits.max_total_bytes};
    int32_t status = 0;
    // The first parameter sets no_alloc and the second asks for no ggml context, so no tensor data
    // is loaded.
    gguf_context* ctx = gguf_init_from_buffer_with_limits(bytes.data(), bytes.size(), {true, nullptr}, &l, &status);
    if (ctx == nullptr) {
        // Only an allocation failure gets its own message and a stage note; every other status
        // ends in the general initialization error.
        if (status == GGUF_PARSE_ALLOC_FAILED) {
            note_stage_failure(fmt::format("allocation failed while parsing {}", path), "gguf-bounded-metadata-parse");
            return std::unexpected(err(fmt::format("gguf metadata allocation failed for '{}'", path)));
        }
        return std::unexpected(initialization_failed(path));
    }
    // The result, map or error, owns its strings and arrays, so the context can be freed before it
    // is returned.
    auto out = read_gguf_metadata_from_context(path, ctx);
    gguf_free(ctx);
    return out;
}

// Returns nothing when the map is acceptable. Sizes exactly at a limit pass, and the first entry
// over one refuses the whole map.
std::optional<GgufMetadataError> check_untrusted_gguf_metadata(std::string_view path, const GgufMetadata& metadata,
                                                               const GgufParseLimits& limits) {
    if (metadata.values.size() > limits.max_kv) return initialization_failed(path);
    // The element count is compared first, so an oversized array is refused without scanning its
    // texts.
    const auto texts = [&](const auto& items) {
        return items.size() <= limits.max_array_elements && std::ranges::all_of(items, [&](const std::string& t) { return parsed_text(t, limits); });
    };
    for (const auto& [key, value] : metadata.values) {
        // The last overload takes numbers and booleans, for which any value is fine. It would also
        // catch a new variant alternative, so one with a length needs its own overload here.
        const bool kept = parsed_text(key, limits) && std::visit(Overloaded{
            [&](const std::string& text) { return parsed_text(text, limits); },
            [&](const std::vector<std::string>& items) { return texts(items); },
            [&](const std::vector<std::uint32_t>& items) { return items.size() <= limits.max_array_elements; },
            [](const auto&) { return true; }}, value.v);
        if (!kept) return initialization_failed(path);
    }
    return std::nullopt;
}

// Accepts one optional leading '+' and then decimal digits only; a minus sign, a space or a lone
// '+' is an invalid digit. "+42" goes from 0 to 4 to 42.
std::expected<std::uint64_t, std::string> parse_decimal_u64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t value = 0;
    // Overflow is remembered rather than returned at once, so that a bad character further on
    // takes precedence: twenty nines are "too large", but twenty nines followed by 'x' are an
    // invalid digit.
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        // After an overflow `value` holds a wrapped number, which is never returned because the
        // flag stays set.
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
            overflow = true;
        }
    }
    if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
    return value;
}

// Takes a 32-bit or 64-bit unsigned entry, or a string holding a decimal number. An entry of any
// other kind, such as a boolean, is reported as Missing, just like an absent key.
std::expected<std::uint64_t, MetadataEntryError> require_import_u64_entry(const GgufMetadata& metadata, std::string_view key) {
    auto it = metadata.values.find(std::string(key));
    const MetadataEntryError missing{MetadataEntryError::Kind::Missing, std::string(key), {}};
    if (it == metadata.values.end()) return std::unexpected(missing);
    if (const auto* u = std::get_if<std::uint32_t>(&it->second.v)) return *u;
    if (const auto* u = std::get_if<std::uint64_t>(&it->second.v)) return *u;
    if (const auto* s = std::get_if<std::string>(&it->second.v)) {
        // Only the outer whitespace goes: " 42 " gives 42 and "4 2" is Invalid. A text of nothing
        // but whitespace becomes empty and fails with the empty-string message.
        const std::string_view trimmed = trim_unicode_whitespace(*s);
        auto parsed = parse_decimal_u64(trimmed);
        if (!parsed) {
            return std::unexpected(MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(key),
                                                      fmt::format("cannot parse '{}' as u64: {}", trimmed, parsed.error())});
        }
        return *parsed;
    }
    return std::unexpected(missing);
}

std::string MetadataEntryError::to_string() const {
    if (kind == Kind::Missing) return fmt::format("missing required metadata key '{}'", key);
    return fmt::format("metadata '{}' is invalid: {}", key, message);
}

// Reads the entry at 64 bits and then narrows it, so every form accepted there works here too.
// 4294967295 passes; 4294967296 is Invalid rather than cut to 0.
std::expected<std::uint32_t, MetadataEntryError> read_gguf_u32_metadata(const GgufMetadata& metadata, std::string_view key) {
    auto v = require_import_u64_entry(metadata, key);
    if (!v) return std::unexpected(v.error());
    if (*v > 0xFFFFFFFFull) {
        return std::unexpected(MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(key), "value does not fit target u32"});
    }
    return static_cast<std::uint32_t>(*v);
}

}  // namespace vestral::ggml_runtime

namespace vestral::json {

using ggml_runtime::GgufMetadataValue;

namespace {
// Position in this table is the variant index: "F32" at index 4 selects the fifth alternative. The
// names are what records contain, so renaming one makes existing records unreadable, and a new
// kind must be added here, in the variant and in the bound of decode_kind.
constexpr std::array<std::string_view, 7> kKindNames = {"String", "U32", "U64", "Bool", "F32", "StringArray", "U32Array"};

// An F32 payload: a finite value as its number; a NaN or an infinity, which no JSON number holds,
// as the text of its bits ("0x7f800000"), read back bit for bit. A parse of the file keeps such a
// value, and a record must carry it alike.
struct F32PayloadCodec {
    static constexpr std::string_view bits_name = "the bits of a non-finite f32";
    // "0x" and eight lower-case hex digits, of a value no number holds: each value has one form.
    static Result<void> from_bits(std::string_view text, float& out) {
        const auto hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        std::uint32_t bits = 0;
        const bool spelled = text.size() == 10 && text.starts_with("0x") && std::ranges::all_of(text.substr(2), hex_digit);
        // The result needs no check, since eight hex digits always fit in 32 bits. The prefix is
        // skipped because from_chars does not accept "0x".
        if (spelled) std::from_chars(text.data() + 2, text.data() + text.size(), bits, 16);
        // "0x7fc00000" is a NaN and is taken, while "0x3f800000" is 1.0 and is refused, as it must
        // be written as a number.
        if (!spelled || std::isfinite(std::bit_cast<float>(bits))) return std::unexpected(invalid_value(describe_string(text), bits_name));
        out = std::bit_cast<float>(bits);
        return {};
    }
    static Result<void> from_value(const Value& v, float& out) {
        if (const std::string* text = v.as_string()) return from_bits(*text, out);
        return Codec<float>::from_value(v, out);
    }
    static Result<void> from_text(Reader& r, float& out) {
        // At the end of input the peek is empty and so differs from the quote, which leaves the
        // float codec to report the error.
        if (r.peek_token() != '"') return Codec<float>::from_text(r, out);
        auto text = r.read_string(bits_name);
        if (!text) return std::unexpected(std::move(text.error()));
        if (auto b = from_bits(*text, out); !b) return std::unexpected(r.fix(std::move(b.error())));
        return {};
    }
    static void write(Writer& w, float v) {
        if (std::isfinite(v)) return Codec<float>::write(w, v);
        // Padded to eight lower-case digits, the only form from_bits takes; negative infinity
        // becomes "0xff800000".
        w.string(fmt::format("0x{:08x}", std::bit_cast<std::uint32_t>(v)));
    }
};

// One kind's codec: an array holds no more elements than a runtime pack's parse gives.
template <class K>
struct KindCodec : Codec<K> {};
template <>
struct KindCodec<float> : F32PayloadCodec {};
// The cap is the fixed runtime pack limit, not the limits passed to a particular parse.
template <class E>
struct KindCodec<std::vector<E>> : SequenceCodec<std::vector<E>, ggml_runtime::kRuntimePackParseLimits.max_array_elements> {};

// The kind at `index` read into `out` by `decode(item)`, given an item of that kind to fill.
template <std::size_t I = 0, class Decode>
Result<void> decode_kind(std::size_t index, GgufMetadataValue& out, Decode&& decode) {
    // Turns a run-time index into a compile-time type by stepping through the alternatives until
    // the index matches. The item is decoded on its own and moved into `out` only on success, so a
    // failed decode leaves `out` as it was.
    if constexpr (I < 7) {
        if (index == I) {
            std::variant_alternative_t<I, decltype(out.v)> item{};
            if (auto r = decode(item); !r) return r;
            out.v = std::move(item);
            return {};
        }
        return decode_kind<I + 1>(index, out, decode);
    } else {
        // Ends the recursion. Callers take the index from kKindNames, so a match comes before this
        // point.
        return {};
    }
}
}  // namespace

// Expects an object with exactly one member, such as {"U32": 7}. An empty object or one with two
// members is refused before any payload is decoded.
Result<void> Codec<GgufMetadataValue>::from_value(const Value& v, GgufMetadataValue& out) {
    const Value::Object* o = v.as_object();
    if (o == nullptr) return std::unexpected(invalid_type(describe(v), "enum GgufMetadataValue"));
    if (o->size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto& [name, payload] = *o->begin();
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) {
            return decode_kind(i, out, [&](auto& item) { return KindCodec<std::decay_t<decltype(item)>>::from_value(payload, item); });
        }
    }
    return std::unexpected(unknown_variant(name, kKindNames));
}

// Read in place, not through a value tree: a long array's tree holds tens of times its text.
Result<void> Codec<GgufMetadataValue>::from_text(Reader& r, GgufMetadataValue& out) {
    const auto peek = r.peek_token();
    if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*peek != '{') return std::unexpected(r.invalid_type_here("enum GgufMetadataValue"));
    return r.map([&]() -> Result<void> {
        // Used twice: for an object without a key, and for one with a second key after the
        // payload.
        const auto single_key = [] { return std::unexpected(invalid_value("map", "map with a single key")); };
        bool first = true;
        auto key = r.next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return single_key();
        const auto kind = std::find(kKindNames.begin(), kKindNames.end(), **key);
        // An unknown kind is refused before its payload is read, since the kind decides how to
        // read it.
        if (kind == kKindNames.end()) return std::unexpected(unknown_variant(**key, kKindNames));
        if (auto c = r.object_colon(); !c) return c;
        const auto index = static_cast<std::size_t>(kind - kKindNames.begin());
        auto d = decode_kind(index, out, [&](auto& item) { return KindCodec<std::decay_t<decltype(item)>>::from_text(r, item); });
        if (!d) return d;
        // A second key can only be noticed once the first payload has been decoded, so `out` may
        // already be changed when this fails. Callers must not use it after an error.
        auto more = r.next_key(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) return single_key();
        return {};
    });
}

// Mirrors the two readers: a U32Array of 1 and 2 becomes {"U32Array":[1,2]}. The payload goes
// through KindCodec as well, so a non-finite float is written in the form that reads back.
void Codec<GgufMetadataValue>::write(Writer& w, const GgufMetadataValue& value) {
    w.begin_object();
    w.key(kKindNames[value.v.index()]);
    std::visit([&](const auto& item) { KindCodec<std::decay_t<decltype(item)>>::write(w, item); }, value.v);
    w.end_object();
}

}  // namespace vestral::json
