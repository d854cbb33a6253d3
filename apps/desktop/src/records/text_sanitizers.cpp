/*
 * Filters text one Unicode scalar at a time. A single walker decodes the input and hands each
 * scalar to a visitor, which appends what it wants to the output and returns false to stop early.
 * The public functions differ only in their visitor, and kept scalars are copied as their original
 * bytes, never re-encoded.
 */
#include "records/text_sanitizers.h"

#include <limits>

#include "common/utf8_decode.h"

namespace vestral::desktop {

namespace {

// One scalar value of UTF-8 text: its code point and its bytes. A byte that starts no valid
// sequence stands alone with an invalid code point, so filters treat it as an ordinary character.
struct Scalar {
    char32_t code;
    std::string_view bytes;
};

// Lies above U+10FFFF, the last code point, so it never equals a real character. It is neither
// control nor alphanumeric: the control filters copy such a byte, the token filters drop it and
// `dash_token` writes '-'.
constexpr char32_t kInvalid = 0xFFFFFFFF;

Scalar next_scalar(std::string_view text, std::size_t at) {
    const Utf8Unit unit = decode_utf8(text, at);
    if (!unit.well_formed) return {kInvalid, text.substr(at, 1)};
    return {unit.scalar, text.substr(at, unit.length)};
}

template <class Visit>
void for_each_scalar(std::string_view text, Visit&& visit) {
    for (std::size_t at = 0; at < text.size();) {
        const Scalar s = next_scalar(text, at);
        // Advances by at least one byte, even on malformed input, so the walk ends.
        at += s.bytes.size();
        if (!visit(s)) return;
    }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool is_ascii_alnum(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

template <class Keep>
std::string keep_limited(std::string_view text, std::size_t limit, Keep&& keep) {
    std::string out;
    std::size_t kept = 0;
    for_each_scalar(text, [&](const Scalar& s) {
        // The limit counts kept characters, not visited ones: `log_token` on "a b!c" with limit 2
        // gives "ab". A limit of 0 gives an empty string.
        if (kept == limit) return false;
        if (keep(s.code)) {
            out.append(s.bytes);
            ++kept;
        }
        return true;
    });
    return out;
}

}  // namespace

bool has_control_character(std::string_view text) {
    bool found = false;
    for_each_scalar(text, [&](const Scalar& s) {
        // Overwriting is enough, because the walk stops at the first hit and `found` then stays
        // true.
        found = is_control(s.code);
        return !found;
    });
    return found;
}

std::string collect_limited_chars(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t taken = 0;
    for_each_scalar(text, [&](const Scalar& s) {
        if (taken == limit) return false;
        // Counts every character, replaced or not, unlike `keep_limited`.
        ++taken;
        if (is_control(s.code)) {
            out.push_back(' ');
        } else {
            out.append(s.bytes);
        }
        return true;
    });
    return out;
}

std::string control_to_space(std::string_view text) {
    // No string has this many characters, so the limit never cuts anything.
    return collect_limited_chars(text, std::numeric_limits<std::size_t>::max());
}

std::string strip_control_keep_breaks(std::string_view text) {
    std::string out;
    for_each_scalar(text, [&](const Scalar& s) {
        if (!is_control(s.code) || s.code == '\t' || s.code == '\n' || s.code == '\r') out.append(s.bytes);
        return true;
    });
    return out;
}

std::string log_token(std::string_view text, std::size_t limit) {
    return keep_limited(text, limit, [](char32_t c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::string log_model_token(std::string_view text, std::size_t limit) {
    return keep_limited(text, limit, [](char32_t c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
}

std::string alnum_token(std::string_view text, std::size_t limit) {
    return keep_limited(text, limit, [](char32_t c) { return is_ascii_alnum(c); });
}

std::string dash_token(std::string_view text) {
    std::string out;
    for_each_scalar(text, [&](const Scalar& s) {
        if (is_ascii_alnum(s.code)) {
            out.append(s.bytes);
        } else {
            // One dash per character, not per byte, and runs are not merged: "né 1" becomes
            // "n--1".
            out.push_back('-');
        }
        return true;
    });
    return out;
}

std::string quoted_string_escape(std::string_view text) {
    std::string out;
    for_each_scalar(text, [&](const Scalar& s) {
        if (s.code == '\n' || s.code == '\r') return true;
        // The backslash must be escaped too, or one in the input would join with the next
        // character as an escape.
        if (s.code == '"' || s.code == '\\') out.push_back('\\');
        out.append(s.bytes);
        return true;
    });
    return out;
}

}  // namespace vestral::desktop
