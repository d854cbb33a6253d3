/*
 * Turns the bytes of an HTTP body into UTF-8 text. A byte-order mark decides first; without one,
 * the charset parameter is cut out of the Content-Type value and its label picks the decoder: the
 * UTF-8 reader, the UTF-16 loop here, or iconv. Bad input is replaced instead of reported, so a
 * caller gets a string and no error.
 */
#include "catalog_sync/response_text.h"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>

#include "common/text.h"
#include "common/utf8_lossy.h"
#include "common/utf8_encode.h"

namespace vestral::catalog_sync {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A surrogate pair takes four bytes and gives one character: D83D DE00 becomes 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600. A surrogate without its partner becomes one U+FFFD, and reading resumes
// at the next unit.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        // The second test keeps unit(i + 2) inside the input when a high surrogate is the last
        // whole unit.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            out += kReplacement;
        } else {
            append_utf8(out, u);
        }
    }
    if (i < bytes.size()) out += kReplacement;  // an odd trailing byte
    return out;
}

struct IconvClose {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};

// Through the C library's converters; nothing when it does not know the charset.
std::optional<std::string> decode_with_iconv(std::string_view bytes, const std::string& charset) {
    iconv_t raw = iconv_open("UTF-8", charset.c_str());
    if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose> cd(raw);
    std::string out;
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[4096];
    while (in_left > 0) {
        char* to = buffer;
        std::size_t to_left = sizeof buffer;
        const std::size_t rc = iconv(cd.get(), &in, &in_left, &to, &to_left);
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        // E2BIG only means the 4096-byte buffer is full. iconv has already moved in and in_left
        // past what it converted, so the next round goes on from there.
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        out += kReplacement;
        if (errno == EINVAL) break;  // an incomplete sequence at the end
        ++in;                        // skip the byte that cannot start a character
        --in_left;
    }
    // Its converters pass code points past U+10FFFF through (UCS-4, its own UTF-8 reader).
    return utf8_lossy(out);
}

std::string decode_labelled(std::string_view bytes, const std::string& label) {
    if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return utf8_lossy(bytes);
    // Plain "utf-16" without a byte-order mark is read as little-endian.
    if (label == "utf-16le" || label == "utf-16") return decode_utf16(bytes, false);
    if (label == "utf-16be") return decode_utf16(bytes, true);
    // Web practice reads the Latin-1 and ASCII labels as windows-1252.
    for (std::string_view latin : {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252"}) {
        if (label == latin) return decode_with_iconv(bytes, "WINDOWS-1252").value_or(utf8_lossy(bytes));
    }
    // An unknown label is read as UTF-8, the same as no label.
    auto decoded = decode_with_iconv(bytes, label);
    return decoded ? std::move(*decoded) : utf8_lossy(bytes);
}

}  // namespace

// Takes the first parameter named charset, in upper or lower case: text/html; Charset="UTF-8"
// gives utf-8. Text before the first semicolon is skipped, and a value without a semicolon gives
// an empty string.
std::string content_type_charset(std::string_view content_type) {
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = content_type.find(';', at + 1);
        std::string_view param = content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && equals_ignore_ascii_case(trim_ascii(param.substr(0, eq)), "charset")) {
            std::string_view value = trim_ascii(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return to_ascii_lower(value);
        }
        at = next;
    }
    return {};
}

std::string decode_response_text(std::string_view body, std::string_view content_type) {
    // The marks are tested before the header is looked at, so a body starting with FF FE is read
    // as UTF-16 even when the header says utf-8.
    if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
    return decode_labelled(body, content_type_charset(content_type));
}

}  // namespace vestral::catalog_sync
