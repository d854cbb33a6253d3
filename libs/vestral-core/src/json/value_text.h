#pragma once
// Decoding a well-formed value's text as from_value decodes the parsed value (members in byte
// order of their keys, the same errors without a position), without a value tree of the text:
// for large outside texts whose parsed tree would cost many times their size.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/reader.h"
#include "json/record.h"

namespace vestral::json {

// A member of an object: its key and the text of its value.
struct Member {
    std::string key;
    std::string_view text;
};

// The text of the value that is next in `r` over `text`, skipped.
inline Result<std::string_view> skip_value(Reader& r, std::string_view text) {
    r.peek_token();
    const std::size_t start = r.offset();
    if (auto s = r.ignore_value(); !s) return std::unexpected(std::move(s.error()));
    return text.substr(start, r.offset() - start);
}

// The text of the value under `key` in the object a well-formed `text` holds, the later of repeated
// keys as a parsed object keeps it; nothing when the text holds no object or no such key.
inline std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
    Reader r(text);
    if (r.peek_token() != '{') return std::nullopt;
    std::optional<std::string_view> found;
    auto read = r.members([&](std::string k) -> Result<void> {
        auto value = skip_value(r, text);
        if (!value) return std::unexpected(std::move(value.error()));
        if (k == key) found = *value;
        return {};
    });
    if (!read) return std::nullopt;
    return found;
}

// The members of the object `text` holds, in byte order of their keys as a parsed object keeps
// them. Only the keys are copied: a large text is read without a value tree of it.
inline Result<std::vector<Member>> sorted_members(std::string_view text) {
    Reader r(text);
    r.peek_token();
    std::vector<Member> out;
    auto read = r.members([&](std::string key) -> Result<void> {
        auto value = skip_value(r, text);
        if (!value) return std::unexpected(std::move(value.error()));
        out.push_back({std::move(key), *value});
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Of repeated keys the later one stays, as in a parsed object.
    std::stable_sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    const auto repeated = std::unique(out.rbegin(), out.rend(), [](const Member& a, const Member& b) { return a.key == b.key; });
    out.erase(out.begin(), repeated.base());
    return out;
}

// Decodes one well-formed value's text with a codec that holds no object, so text order is the
// parsed value's order; the error drops its position, as decoding a parsed value gives none.
template <class Codec, class T>
Result<void> decode_value_text(std::string_view text, T& out) {
    Reader r(text);
    if (auto d = Codec::from_text(r, out); !d) return std::unexpected(Error{std::move(d.error().message)});
    return {};
}

// A record read from a value's text as json::from_value reads the parsed value: members in byte
// order of their keys, the same errors.
template <RecordType T>
Result<T> record_from_value_text(std::string_view text) {
    constexpr auto& spec = T::json_record;
    T out{};
    Reader r(text);
    const auto peek = r.peek_token();
    const auto field = [&](std::size_t i, std::string_view value) {
        return detail::with_field(spec.fields, i, [&](const auto& f) -> Result<void> {
            return decode_value_text<typename std::decay_t<decltype(f)>::codec>(value, out.*f.member);
        });
    };
    if (peek == '{') {
        auto members = sorted_members(text);
        if (!members) return std::unexpected(std::move(members.error()));
        std::array<bool, spec.size> filled{};
        for (const auto& [key, value] : *members) {
            const std::size_t i = spec.find(key);
            if (i == spec.size) {
                if (spec.unknown == Unknown::Refuse) return std::unexpected(unknown_field(key, spec.keys));
                continue;
            }
            if (filled[i]) return std::unexpected(duplicate_field(spec.keys[i]));
            if (auto d = field(i, value); !d) return std::unexpected(std::move(d.error()));
            filled[i] = true;
        }
        if (auto f = detail::finish_record(out, filled); !f) return std::unexpected(std::move(f.error()));
        return out;
    }
    if (peek == '[') {
        // Only the first elements are kept: a longer array is refused by its length.
        std::vector<std::string_view> items;
        std::size_t count = 0;
        auto read = r.elements([&]() -> Result<void> {
            auto value = skip_value(r, text);
            if (!value) return std::unexpected(std::move(value.error()));
            if (count++ < spec.size) items.push_back(*value);
            return {};
        });
        if (!read) return std::unexpected(std::move(read.error()));
        for (std::size_t i = 0; i < spec.size; ++i) {
            auto d = detail::with_field(spec.fields, i, [&](const auto& f) -> Result<void> {
                if (i < items.size()) return field(i, items[i]);
                if (f.presence == Presence::Defaulted) {
                    f.apply_default(out);
                    return {};
                }
                return std::unexpected(invalid_length(i, struct_with_elements(spec.name, spec.size)));
            });
            if (!d) return std::unexpected(std::move(d.error()));
        }
        if (count > spec.size) return std::unexpected(invalid_length(count, "fewer elements in array"));
        return out;
    }
    if (auto d = decode_value_text<Codec<T>>(text, out); !d) return std::unexpected(std::move(d.error()));
    return out;
}

}  // namespace vestral::json
