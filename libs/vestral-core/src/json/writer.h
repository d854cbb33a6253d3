#pragma once
// JSON writer: compact (no whitespace) or pretty (two-space indent, ": ", empty containers
// as [] and {}). No trailing newline is added; callers that want one append it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace vestral::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
public:
    explicit Writer(Style style = Style::Compact);

    void null();
    void boolean(bool b);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    // Shortest round-trip text at the value's own precision; NaN and infinities are null.
    void f64(double v);
    void f32(float v);
    void string(std::string_view s);
    void value(const Value& v);

    void begin_array();
    void end_array();
    void begin_object();
    // The next value written is this key's value.
    void key(std::string_view k);
    void end_object();

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    struct Level {
        bool has_members = false;
    };
    void before_value();
    void newline_indent(std::size_t depth);
    void close(char bracket);

    std::string out_;
    std::vector<Level> levels_;
    Style style_;
    bool after_key_ = false;
};

// The whole value as text.
std::string write(const Value& v, Style style = Style::Compact);

// Appends s as a JSON string: quote, backslash and control characters escaped; everything
// else, the slash and non-ASCII included, as is, but for bytes that are not UTF-8: each maximal
// ill-formed run becomes one U+FFFD.
void append_escaped(std::string& out, std::string_view s);

}  // namespace vestral::json
