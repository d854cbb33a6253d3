/*
 * Builds the message texts for JSON reading and decoding failures. The describe functions render a
 * refused value, and the result goes as the unexpected part into invalid_type() or
 * invalid_value(), which wrap it into an Error. The builders here fill in the message alone, so
 * line stays 0 until a Reader places the error through fix(), and to_string() then adds the
 * position.
 */
#include "json/error.h"

#include <fmt/format.h>

#include "json/number_format.h"

namespace vestral::json {

std::string Error::to_string() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string describe_u64(std::uint64_t v) { return fmt::format("integer `{}`", v); }

std::string describe_i64(std::int64_t v) { return fmt::format("integer `{}`", v); }

// The plain form tells a double from an integer: 1.0 shows as `1.0`, and 1e20 as a 1 with twenty
// zeros and `.0`.
std::string describe_f64(double v) { return fmt::format("floating point `{}`", format_f64_plain(v)); }

std::string describe_string(std::string_view s) {
    // Debug-style quoting: quotes, backslashes and control characters get a backslash.
    std::string out = "string \"";
    // The loop goes by bytes, unsigned so that bytes from 0x80 up do not compare as negative.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
                    ++i;
                } else {
                    // Other bytes pass unchanged, which leaves multi-byte UTF-8 characters whole.
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

Error invalid_type(std::string_view unexpected, std::string_view expecting) {
    return {fmt::format("invalid type: {}, expected {}", unexpected, expecting)};
}

Error invalid_value(std::string_view unexpected, std::string_view expecting) {
    return {fmt::format("invalid value: {}, expected {}", unexpected, expecting)};
}

Error invalid_length(std::size_t length, std::string_view expecting) {
    return {fmt::format("invalid length {}, expected {}", length, expecting)};
}

Error missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

Error duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }

Error unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    // An empty list has a wording of its own because one_of() would give an empty string and leave
    // the sentence cut off after `expected`.
    if (expected.empty()) return {fmt::format("unknown field `{}`, there are no fields", key)};
    return {fmt::format("unknown field `{}`, expected {}", key, one_of(expected))};
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty()) return {fmt::format("unknown variant `{}`, there are no variants", name)};
    return {fmt::format("unknown variant `{}`, expected {}", name, one_of(expected))};
}

Error custom_error(std::string message) { return {std::move(message)}; }

std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return {};
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i != 0) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
    return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace vestral::json
