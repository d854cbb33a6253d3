#pragma once
// The parts of an absolute URL that install links are judged by.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral::desktop {

struct UrlParts {
    std::string scheme;  // lower-cased
    std::string host;    // as written (empty without an authority)
    std::string query;   // without '?', still encoded
};

// Nothing unless `text` is valid UTF-8 and starts with a scheme followed by ':', or when its
// port is not a number up to 65535. Tabs and line breaks in it are dropped.
std::optional<UrlParts> parse_absolute_url(std::string_view text);

// Percent escapes decoded (a malformed escape stays as written); `plus_is_space` for form text.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// application/x-www-form-urlencoded pairs: '+' is a space, percent escapes are decoded, and
// decoded bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace vestral::desktop
