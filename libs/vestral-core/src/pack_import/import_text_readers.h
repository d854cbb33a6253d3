#pragma once
// Small text readers of checkpoint imports and pack metadata: the words of a numeric matrix
// line (split at Unicode white space by common/unicode_trim.h), the rows of a cmvn.txt body and one entry of a comma-separated list of positive integers.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::pack_import {

// A decimal float word (sign, digits with an optional point, an optional exponent; or inf,
// infinity, nan in any case), as the nearest value; beyond the range reads as an infinity.
// The error is the reason: "invalid float literal" or "cannot parse float from empty string".
std::expected<float, std::string> parse_float_word_f32(std::string_view word);
std::expected<double, std::string> parse_float_word_f64(std::string_view word);

// One word of a cmvn.txt matrix; "{label} cmvn.txt has a non-numeric value '{word}': {reason}".
std::expected<double, std::string> read_cmvn_token(std::string_view label, std::string_view word);

// One row per line that is not blank, one value per word; the first bad word ends the reading.
// Whether the rows suit the importer is its own check.
std::expected<std::vector<std::vector<double>>, std::string> read_cmvn_rows(std::string_view body, std::string_view label);

// Entry `position` (from 0) of a comma-separated list: trimmed, an optional plus sign and decimal
// digits, greater than zero.
std::expected<std::uint64_t, std::string> parse_positive_entry(std::size_t position, std::string_view text);

}  // namespace vestral::pack_import
