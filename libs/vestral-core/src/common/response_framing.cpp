#include "common/response_framing.h"

#include <charconv>
#include <string>

#include "common/text.h"

namespace vestral {

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    // One optional "+", then digits only: unsigned parsing stops at a sign, a space or a comma.
    if (value.starts_with('+')) value.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return n;
}

void ResponseFraming::header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        *this = ResponseFraming();
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    if (equals_ignore_ascii_case(name, "transfer-encoding")) {
        coded_ = true;
    } else if (equals_ignore_ascii_case(name, "content-length")) {
        // A value the library could read otherwise (a minus, a list) counts as a second reading.
        const std::optional<std::uint64_t> n = parse_content_length(trim_ascii(line.substr(colon + 1)));
        if (!n || length_.value_or(*n) != *n) {
            conflict_ = true;
        } else {
            length_ = n;
        }
    }
}

}  // namespace vestral
