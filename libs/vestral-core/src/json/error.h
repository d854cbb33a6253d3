#pragma once
// The one error type of the JSON reader and the record decoders. Errors found while reading
// text carry the line and column where the reader stopped; errors found while decoding an
// already parsed value carry none (line 0).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vestral::json {

struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    // The message, followed by " at line L column C" when a position is known.
    std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Descriptions of a refused value, as the "invalid type" and "invalid value" texts show them.
std::string describe_u64(std::uint64_t v);
std::string describe_i64(std::int64_t v);
std::string describe_f64(double v);
std::string describe_string(std::string_view s);

// The decoding error texts shared by every record.
Error invalid_type(std::string_view unexpected, std::string_view expecting);
Error invalid_value(std::string_view unexpected, std::string_view expecting);
Error invalid_length(std::size_t length, std::string_view expecting);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error custom_error(std::string message);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "struct Name with N elements" (singular for one).
std::string struct_with_elements(std::string_view name, std::size_t count);

}  // namespace vestral::json
