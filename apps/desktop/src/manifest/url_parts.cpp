#include "manifest/url_parts.h"

#include <cstdint>

#include "common/text.h"
#include "common/utf8_lossy.h"

namespace vestral::desktop {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty, or decimal digits up to 65535: anything else fails the standard parser.
bool valid_port(std::string_view port) {
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+' && plus_is_space) {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<UrlParts> parse_absolute_url(std::string_view text) {
    // Bytes that are not text are no URL; they could not be told to the page either.
    if (!is_valid_utf8(text)) return std::nullopt;
    // Leading and trailing C0 controls and spaces are not part of a URL.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // Tabs and line breaks inside are dropped, as the standard URL parser does.
    std::string kept;
    if (text.find_first_of("\t\n\r") != std::string_view::npos) {
        std::erase_if(kept.assign(text), [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
        text = kept;
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    UrlParts parts;
    for (char c : text.substr(0, colon)) {
        bool ok = is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return std::nullopt;
        parts.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string_view rest = text.substr(colon + 1);
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        parts.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        authority = authority.substr(0, authority.find('/'));
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        if (std::size_t port = authority.rfind(':'); port != std::string_view::npos && !authority.ends_with(']')) {
            if (!valid_port(authority.substr(port + 1))) return std::nullopt;
            authority = authority.substr(0, port);
        }
        parts.host = std::string(authority);
    }
    return parts;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Escapes may spell bytes that are not UTF-8; like the standard form decoding, they
        // become U+FFFD, so a pair is always text a JSON payload can carry.
        pairs.emplace_back(utf8_lossy(percent_decode(name, true)), utf8_lossy(percent_decode(value, true)));
    }
    return pairs;
}

}  // namespace vestral::desktop
