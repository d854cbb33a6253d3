#pragma once
// A FireRed dict.txt: "<token> <id>" lines, the id after the last white space, <space> standing
// for " ", ids exactly 0 … N − 1.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::models::firered_aed {

// The token texts by id, or the refusal's text.
std::expected<std::vector<std::string>, std::string> parse_firered_dict(std::string_view text);

// The lowest id whose token is `token`.
std::expected<std::uint32_t, std::string> find_firered_special_token(const std::vector<std::string>& tokens, std::string_view token);

}  // namespace vestral::models::firered_aed
