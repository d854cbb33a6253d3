/*
 * Extracts the domain from an https URL in the steps a browser's parser takes, and can require
 * that libcurl reads the same host. The text is cleaned, then scheme, slashes, credentials and
 * port are cut away in that order, and the remaining host is percent-decoded, checked and
 * lower-cased. The stricter function runs these steps first and then compares the result with
 * libcurl's reading.
 */
#include "common/url_host.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "common/text.h"

namespace vestral {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hexadecimal digit, which callers test before using the
// value.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string clean_input(std::string_view url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // for controls.
    const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
    std::string out;
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, else the "%" stays as it is. "%41" gives 4 * 16 +
        // 1 = 65, an "A". Decoding happens once, so "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Applied to the decoded host, so a separator written as an escape, such as "%2F", is refused here
// too.
bool is_forbidden_domain_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return true;
    constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
    return forbidden.find(c) != std::string_view::npos;
}

// A last label (before an optional final dot) of digits or "0x" hex makes the host an IPv4
// address to the standard, valid or not.
bool ends_in_number(std::string_view domain) {
    // Only one final dot is dropped, so "1.2.3.4." is judged by its "4", while "a.." leaves an
    // empty label and counts as no number.
    if (domain.ends_with('.')) domain.remove_suffix(1);
    const auto dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), is_digit)) return true;
    // A bare "0x" matches as well, because all_of is true for an empty range.
    return (last.starts_with("0x") || last.starts_with("0X")) &&
           std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
}

}  // namespace

std::optional<std::string> https_url_domain(std::string_view raw) {
    const std::string url = clean_input(raw);
    std::string_view rest = url;

    const auto colon = rest.find(':');
    // A scheme must be present and start with a letter; the found colon also guarantees that
    // front() has a character to read.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest.front())) return std::nullopt;
    const std::string_view scheme = rest.substr(0, colon);
    const bool scheme_chars = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
    if (!scheme_chars || !equals_ignore_ascii_case(scheme, "https")) return std::nullopt;
    rest.remove_prefix(colon + 1);

    // A special scheme skips any run of slashes and backslashes before the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // The backslash ends the authority as a slash does. Without any delimiter, npos makes the
    // whole rest the authority.
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));

    // Everything up to the last "@" is credentials, never the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) return std::nullopt;  // IPv6 literal
    std::string_view host = authority;
    // Credentials and bracketed hosts are dealt with by now, so the first colon can only introduce
    // the port.
    if (const auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        const std::string_view port = authority.substr(port_colon + 1);
        if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
        unsigned long value = 0;
        // An empty port, as in "host:", is accepted. The digits were checked above, so from_chars
        // can fail only on a value too large for the type.
        if (!port.empty()) {
            const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            if (ec != std::errc{} || value > 65535) return std::nullopt;
        }
    }
    if (host.empty()) return std::nullopt;

    // Decoding comes after the cuts so that an escaped "@" or ":" cannot act as a separator.
    const std::string domain = percent_decode(host);
    if (domain.empty()) return std::nullopt;
    if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return std::nullopt;
    }
    if (std::any_of(domain.begin(), domain.end(), is_forbidden_domain_char)) return std::nullopt;
    if (ends_in_number(domain)) return std::nullopt;
    return to_ascii_lower(domain);
}

std::optional<std::string> https_url_fetched_domain(std::string_view url) {
    auto domain = https_url_domain(url);
    if (!domain) return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    // libcurl gets the caller's text, not the cleaned copy, so a disagreement caused by the
    // cleaning shows up as well. A null handle skips both calls.
    const bool read = parsed && curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
                      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    const bool same = read && equals_ignore_ascii_case(host, *domain);
    // The host string belongs to this function and is released only after the comparison;
    // curl_free accepts the null left by a failed read.
    curl_free(host);
    if (!same) return std::nullopt;
    return domain;
}

}  // namespace vestral
