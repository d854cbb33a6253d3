/*
 * Reads a multipart/form-data upload in two steps that the caller runs in order.
 * multipart_boundary takes the boundary out of the Content-Type value, then read_multipart_form
 * walks the body from one delimiter to the next and collects the parts. Both split header values
 * with header_parameters, so quoting and parameter names follow the same rules in the request
 * header and in part headers. Names, file names and content types are copied out, while a part's
 * data stays a view into the caller's body. Errors come back as text, and a malformed body yields
 * no parts at all.
 */
#include "multipart_reader.h"

#include <cctype>

#include "common/text.h"
#include "url_text.h"

namespace vestral::kernel {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Browsers and curl send a file name's backslashes raw (C:\Users\a.wav); a client that escapes
// in a quoted-string escapes a special character, such as a quote or a backslash, never a letter.
bool escapes(char next) { return std::string_view("()<>@,;:\\\"/[]?=").find(next) != std::string_view::npos; }

// Splits "a; k=v; k2="v 2"" into its first item and the parameters, names lower-cased.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value, std::string_view* first) {
    std::vector<std::pair<std::string, std::string>> params;
    // Without a ';' semi is npos: substr then takes the whole value as the first item and the loop
    // below never runs.
    size_t semi = value.find(';');
    *first = trim(value.substr(0, semi));
    size_t pos = semi;
    // At the top of each pass pos stands on the ';' before the next parameter, or is npos after
    // the last one.
    while (pos != std::string_view::npos && pos < value.size()) {
        ++pos;
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
        size_t eq = value.find('=', pos);
        // A trailing item without '=' ends the parse; the parameters read before it are kept.
        if (eq == std::string_view::npos) break;
        std::string name = to_ascii_lower(trim(value.substr(pos, eq - pos)));
        std::string text;
        pos = eq + 1;
        if (pos < value.size() && value[pos] == '"') {
            ++pos;
            while (pos < value.size() && value[pos] != '"') {
                // In "C:\Users" the backslash stays, as 'U' is not in the set; in "a\"b" it is
                // skipped and the quote becomes text instead of ending the value.
                if (value[pos] == '\\' && pos + 1 < value.size() && escapes(value[pos + 1])) ++pos;
                text += value[pos++];
            }
            // Whatever stands between the closing quote and the next ';' is ignored. With no
            // closing quote pos is at the end, so find gives npos and the loop stops.
            pos = value.find(';', pos);
        } else {
            size_t end = value.find(';', pos);
            text = std::string(trim(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)));
            pos = end;
        }
        params.emplace_back(std::move(name), std::move(text));
    }
    return params;
}

// An RFC 5987 value, charset'language'percent-encoded, in UTF-8; none for another charset or a
// broken escape.
std::optional<std::string> extended_value(std::string_view value) {
    const size_t charset_end = value.find('\'');
    // The npos test comes first because npos + 1 wraps to 0, which would search again from the
    // start.
    const size_t language_end = charset_end == std::string_view::npos ? charset_end : value.find('\'', charset_end + 1);
    if (language_end == std::string_view::npos) return std::nullopt;
    const std::string charset = to_ascii_lower(value.substr(0, charset_end));
    auto bytes = percent_decode(value.substr(language_end + 1));
    // A failed decode leaves here too, as an empty optional.
    if (!bytes || charset == "utf-8") return bytes;
    if (charset != "iso-8859-1") return std::nullopt;
    std::string utf8;
    // Unsigned, so that bytes from 0x80 up compare and shift as 128 to 255 and not as negative
    // numbers.
    for (unsigned char c : *bytes) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            // An ISO-8859-1 byte is its own code point, so two UTF-8 bytes are enough: 0xE9
            // becomes 0xC3 0xA9.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

std::unexpected<std::string> malformed(std::string_view why) {
    return std::unexpected("malformed multipart body: " + std::string(why));
}

}  // namespace

std::expected<std::string, std::string> multipart_boundary(std::string_view content_type) {
    std::string_view type;
    auto params = header_parameters(content_type, &type);
    if (!equals_ignore_ascii_case(type, "multipart/form-data")) {
        return std::unexpected("expected a multipart/form-data request body");
    }
    for (auto& [name, value] : params) {
        if (name != "boundary") continue;
        // RFC 2046 allows at most 70 characters. An empty boundary would make the delimiter a bare
        // "--", which ordinary content may well hold.
        if (value.empty() || value.size() > 70) return std::unexpected("the multipart boundary is invalid");
        return value;
    }
    return std::unexpected("the multipart content type names no boundary");
}

std::expected<std::vector<FormPart>, std::string> read_multipart_form(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    // The line break before a delimiter belongs to the delimiter, so it never ends up in the data
    // of the part before it.
    const std::string separator = "\r\n" + delimiter;
    // The preamble before the first delimiter is ignored.
    size_t pos = body.starts_with(delimiter) ? 0 : body.find(separator);
    if (pos == std::string_view::npos) return malformed("the opening boundary is missing");
    // With boundary "XY" this skips 4 bytes when the body opens with "--XY", and 6 when a preamble
    // and its line break come first.
    pos += body.starts_with(delimiter) && pos == 0 ? delimiter.size() : separator.size();

    std::vector<FormPart> parts;
    for (;;) {
        // Each pass starts with pos just past a delimiter. What follows the closing "--" is not
        // looked at, and a body with only a closing delimiter gives an empty list.
        if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
        // Tested after the closing delimiter, so a body with exactly the cap still passes.
        if (parts.size() == kMaxFormParts) return malformed("more than " + std::to_string(kMaxFormParts) + " parts");
        // Transport padding after the delimiter, then the line break.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") return malformed("a boundary line does not end with a line break");
        pos += 2;
        // A part without headers has its blank line right after the boundary line.
        const bool no_headers = body.substr(pos, 2) == "\r\n";
        // Looked for only as far as the longest head goes.
        const std::string_view window = body.substr(0, pos + kMaxPartHeadBytes + 4);
        // Without headers, the boundary line's own break and the blank line together form the
        // terminator, hence pos - 2. A search from pos could run on to a blank line inside the
        // data. The 4 extra bytes of the window let a head of exactly the cap be found with its
        // terminator.
        size_t head_end = no_headers ? pos - 2 : window.find("\r\n\r\n", pos);
        // A window shorter than the body means the cap ended the search; otherwise the body itself
        // ran out.
        if (head_end == std::string_view::npos && window.size() < body.size()) {
            return malformed("a part's headers are longer than " + std::to_string(kMaxPartHeadBytes) + " bytes");
        }
        if (head_end == std::string_view::npos) return malformed("a part's headers do not end");
        FormPart part;
        bool disposition = false;
        std::string_view head = no_headers ? std::string_view() : body.substr(pos, head_end - pos);
        while (!head.empty()) {
            size_t eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            // The last header line has no break of its own in head, so npos marks it and empties
            // head to end the loop.
            head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) return malformed("a part header has no colon");
            std::string_view name = trim(line.substr(0, colon));
            std::string_view value = trim(line.substr(colon + 1));
            if (equals_ignore_ascii_case(name, "content-disposition")) {
                std::string_view kind;
                auto params = header_parameters(value, &kind);
                if (!equals_ignore_ascii_case(kind, "form-data")) return malformed("a part is not form-data");
                disposition = true;
                std::optional<std::string> extended_name;
                for (auto& [key, text] : params) {
                    if (key == "name") part.name = text;
                    if (key == "filename") part.file_name = text;
                    // A value that cannot be decoded leaves extended_name empty, and a plain
                    // filename then stands.
                    if (key == "filename*") extended_name = extended_value(text);
                }
                // Clients that send both mean the extended one; some send it alone for a name
                // that is not ASCII.
                if (extended_name) part.file_name = std::move(extended_name);
            } else if (equals_ignore_ascii_case(name, "content-type")) {
                part.content_type = std::string(value);
            }
        }
        // A part without headers is refused here as well, since nothing has set disposition.
        if (!disposition || part.name.empty()) return malformed("a part has no form-data name");
        size_t data_start = head_end + 4;
        // For an empty part the separator starts right at data_start, which gives data of length
        // 0.
        size_t data_end = body.find(separator, data_start);
        if (data_end == std::string_view::npos) return malformed("the closing boundary is missing");
        part.data = body.substr(data_start, data_end - data_start);
        parts.push_back(std::move(part));
        pos = data_end + separator.size();
    }
}

}  // namespace vestral::kernel
