/*
 * Compiles the pattern on each call, runs it over the text and copies what matched into strings of
 * its own, so results stay usable after the text is gone. A malformed pattern throws
 * `std::regex_error`.
 */
#include "text_patterns.h"

#include <regex>

namespace vestral::testing {

namespace {

using Iterator = std::string_view::const_iterator;

// `begin` must be the start of the searched text, as the position is counted from it: "b" in "aab"
// is at 2.
PatternMatch to_match(const std::match_results<Iterator>& m, Iterator begin) {
    PatternMatch out;
    out.position = static_cast<std::size_t>(m[0].first - begin);
    for (const auto& group : m) {
        // A group that took no part differs from one that matched nothing: `(a)|(b)` on "b" leaves
        // group 1 as nullopt.
        out.groups.push_back(group.matched ? std::optional<std::string>(group.str()) : std::nullopt);
    }
    return out;
}

}  // namespace

std::vector<PatternMatch> find_all(std::string_view text, std::string_view pattern) {
    const std::regex re(pattern.begin(), pattern.end());
    std::vector<PatternMatch> out;
    // The iterator refers to `re` without copying it, so `re` must outlive the loop.
    for (std::regex_iterator<Iterator> it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back(to_match(*it, text.begin()));
    return out;
}

std::optional<PatternMatch> find_first(std::string_view text, std::string_view pattern) {
    const std::regex re(pattern.begin(), pattern.end());
    std::match_results<Iterator> m;
    if (!std::regex_search(text.begin(), text.end(), m, re)) return std::nullopt;
    return to_match(m, text.begin());
}

std::optional<PatternMatch> match_whole(std::string_view text, std::string_view pattern) {
    const std::regex re(pattern.begin(), pattern.end());
    std::match_results<Iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, re)) return std::nullopt;
    return to_match(m, text.begin());
}

}  // namespace vestral::testing
