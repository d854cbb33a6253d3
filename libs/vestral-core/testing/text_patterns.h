#pragma once
// Regular expressions (ECMAScript) over the texts tests read back, compiled in this one place:
// <regex> instantiates ~2 CPU-s of code in every unit that uses it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::testing {

struct PatternMatch {
    std::size_t position = 0;                        // of the whole match in the text
    std::vector<std::optional<std::string>> groups;  // [0] the whole match; nullopt: the group took no part

    bool matched(std::size_t group) const { return groups.at(group).has_value(); }
    // The group's text; empty when it took no part.
    std::string str(std::size_t group = 0) const { return groups.at(group).value_or(""); }
    std::size_t end() const { return position + str().size(); }
};

// Every match, left to right (as std::sregex_iterator finds them).
std::vector<PatternMatch> find_all(std::string_view text, std::string_view pattern);
// The first match, if any (std::regex_search).
std::optional<PatternMatch> find_first(std::string_view text, std::string_view pattern);
// The whole text matched, if it does (std::regex_match).
std::optional<PatternMatch> match_whole(std::string_view text, std::string_view pattern);

}  // namespace vestral::testing
