#include "pack_import/import_text_readers.h"

#include <cctype>
#include <type_traits>

#include <fmt/format.h>

#include "common/c_locale_numbers.h"
#include "common/unicode_trim.h"
#include "packs/gguf_metadata.h"

namespace vestral::pack_import {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

bool is_float_literal(std::string_view w) {
    if (!w.empty() && (w[0] == '+' || w[0] == '-')) w.remove_prefix(1);
    if (iequals(w, "inf") || iequals(w, "infinity") || iequals(w, "nan")) return true;
    std::size_t i = 0, digits = 0;
    auto is_digit = [&](std::size_t k) { return k < w.size() && w[k] >= '0' && w[k] <= '9'; };
    while (is_digit(i)) ++i, ++digits;
    if (i < w.size() && w[i] == '.') {
        ++i;
        while (is_digit(i)) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
        if (!is_digit(i)) return false;
        while (is_digit(i)) ++i;
    }
    return i == w.size();
}

template <class T>
std::expected<T, std::string> parse_float_word(std::string_view word) {
    if (word.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    if (!is_float_literal(word)) return std::unexpected(std::string("invalid float literal"));
    const std::string text(word);
    if constexpr (std::is_same_v<T, float>) {
        return strtof_c_locale(text.c_str(), nullptr);
    } else {
        return strtod_c_locale(text.c_str(), nullptr);
    }
}

}  // namespace

std::expected<float, std::string> parse_float_word_f32(std::string_view word) { return parse_float_word<float>(word); }

std::expected<double, std::string> parse_float_word_f64(std::string_view word) { return parse_float_word<double>(word); }

std::expected<double, std::string> read_cmvn_token(std::string_view label, std::string_view word) {
    auto v = parse_float_word<double>(word);
    if (!v) return std::unexpected(fmt::format("{} cmvn.txt has a non-numeric value '{}': {}", label, word, v.error()));
    return *v;
}

std::expected<std::vector<std::vector<double>>, std::string> read_cmvn_rows(std::string_view body, std::string_view label) {
    std::vector<std::vector<double>> rows;
    while (!body.empty()) {
        const auto nl = body.find('\n');
        const std::string_view line = body.substr(0, nl);
        body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
        const auto words = split_unicode_whitespace(line);
        if (words.empty()) continue;
        std::vector<double> row;
        for (const auto word : words) {
            auto value = read_cmvn_token(label, word);
            if (!value) return std::unexpected(std::move(value.error()));
            row.push_back(*value);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::expected<std::uint64_t, std::string> parse_positive_entry(std::size_t position, std::string_view text) {
    const std::string_view entry = trim_unicode_whitespace(text);
    if (entry.empty()) return std::unexpected(fmt::format("entry {} is empty", position));
    auto value = ggml_runtime::parse_decimal_u64(entry);
    if (!value) return std::unexpected(fmt::format("entry {} '{}' is not usize: {}", position, entry, value.error()));
    if (*value == 0) return std::unexpected(std::string("value must be greater than 0"));
    return *value;
}

}  // namespace vestral::pack_import
