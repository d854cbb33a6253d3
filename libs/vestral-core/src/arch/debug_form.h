#pragma once
// The derived debug form in which registry errors are reported: a variant name followed by its
// fields as `name: value`, strings quoted and escaped, optional values as Some(..) or None.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral::arch {

std::string debug_quoted(std::string_view text);
// Quoted like debug_quoted, of at most `max_bytes` of the text's head (UTF-8 whole), with an
// ellipsis after the quote when cut: refusals quote files whose lines may be of any length.
std::string debug_quoted_head(std::string_view text, std::size_t max_bytes);
// A line of a text file quoted in a refusal: its head, so a huge line stays out of the user's
// text and the logs.
inline constexpr std::size_t kQuotedLineBytes = 80;
inline std::string debug_quoted_line(std::string_view line) { return debug_quoted_head(line, kQuotedLineBytes); }
std::string debug_float(float value);
std::string debug_optional_float(std::optional<float> value);
std::string debug_optional_quoted(const std::optional<std::string>& text);
std::string debug_quoted_list(const std::vector<std::string>& texts);

using DebugField = std::pair<std::string_view, std::string>;

// `Name { a: x, b: y }`, or just `Name` without fields.
std::string debug_struct(std::string_view name, const std::vector<DebugField>& fields);

}  // namespace vestral::arch
