#include "desktop_log/log_sanitize.h"

#include <algorithm>

#include "common/unicode_trim.h"

namespace vestral::desktop_log {

namespace {

// Length of the character that starts at `i`; a stray byte counts as one character.
size_t char_length(std::string_view text, size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return std::min(len, text.size() - i);
}

bool is_control(std::string_view ch) {
    const auto b0 = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 1) return b0 <= 0x1F || b0 == 0x7F;
    return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;  // U+0080..U+009F
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Keeps the ASCII characters that pass `keep`, at most `limit` of them.
template <class Keep>
std::string collect_ascii(std::string_view text, size_t limit, Keep keep) {
    std::string out;
    for (char c : text) {
        if (out.size() == limit) break;
        if (keep(c)) out += c;
    }
    return out;
}

}  // namespace

std::string collect_limited_chars(std::string_view text, size_t limit) {
    std::string out;
    size_t count = 0;
    for (size_t i = 0; i < text.size() && count < limit; ++count) {
        const std::string_view ch = text.substr(i, char_length(text, i));
        if (is_control(ch)) {
            out += ' ';
        } else {
            out += ch;
        }
        i += ch.size();
    }
    return out;
}

std::string sanitize_log_field(std::string_view text, size_t limit) {
    return std::string(trim_unicode_whitespace(collect_limited_chars(text, limit)));
}

std::string collect_identifier_chars(std::string_view text, size_t limit) {
    return collect_ascii(text, limit, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::string collect_model_chars(std::string_view text, size_t limit) {
    return collect_ascii(text, limit,
                         [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
}

std::string collect_alphanumeric_chars(std::string_view text, size_t limit) {
    return collect_ascii(text, limit, is_ascii_alnum);
}

std::string pick_allowed_value(std::string_view text, std::initializer_list<std::string_view> allowed) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    for (std::string_view value : allowed) {
        if (trimmed == value) return std::string(value);
    }
    return "unknown";
}

}  // namespace vestral::desktop_log
