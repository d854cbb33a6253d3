/*
 * Parses a comma-separated exclusion list, adds the loopback names it lacks and stores the result
 * back in the environment.
 */
#include "startup/no_proxy.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::desktop {

std::string extend_no_proxy(const std::optional<std::string>& current) {
    std::vector<std::string> entries;
    // An unset value and one that is not valid UTF-8 both count as empty, leaving just the
    // loopback names.
    std::string_view rest = current && is_valid_utf8(*current) ? std::string_view(*current) : std::string_view{};
    while (true) {
        std::size_t comma = rest.find(',');
        std::string piece(trim_unicode_whitespace(rest.substr(0, comma)));
        if (!piece.empty()) entries.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    for (std::string_view name : {"localhost", "127.0.0.1", "::1"}) {
        bool present = false;
        for (const std::string& e : entries) present = present || equals_ignore_ascii_case(e, name);
        if (!present) entries.emplace_back(name);
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) joined += ',';
        joined += entries[i];
    }
    return joined;
}

// Each variable is extended from its own value; entries are not merged between the two.
void apply_loopback_proxy_bypass() {
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        const char* raw = std::getenv(name);
        std::string value = extend_no_proxy(raw ? std::optional<std::string>(raw) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
}

}  // namespace vestral::desktop
