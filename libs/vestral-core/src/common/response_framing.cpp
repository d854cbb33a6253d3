#include "common/response_framing.h"

#include <charconv>
#include <string>

#include "common/text.h"

namespace vestral {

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
        const std::string text = trim_ascii(line.substr(colon + 1));
        std::string_view value = text;
        if (value.starts_with('+')) value.remove_prefix(1);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || length_.value_or(n) != n) conflict_ = true;
        length_ = n;
    }
}

}  // namespace vestral
