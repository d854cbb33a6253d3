/*
 * Parses a vocabulary text into a list where a token's index is its id, and looks up special
 * tokens in that list. Lines may come in any order, because they are collected by id first and
 * laid out afterwards.
 */
#include "models/firered_aed/import/dict_txt.h"

#include <fmt/format.h>

#include <map>

#include "arch/debug_form.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::firered_aed {

std::expected<std::vector<std::string>, std::string> parse_firered_dict(std::string_view text) {
    if (!is_valid_utf8(text)) return std::unexpected(std::string("firered-aed dict.txt is not valid UTF-8"));
    std::map<std::uint64_t, std::string> by_id;
    std::size_t number = 0;
    // Each pass cuts one line off the front of `text`; a last line without a newline is taken
    // whole. Blank lines are skipped but still counted, so the numbers in messages match the file.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (trim_unicode_whitespace(line).empty()) continue;
        // Splitting at the last white space lets a token contain blanks itself: "a b 7" is token
        // "a b" with id 7. `width` is needed because a Unicode space can take several bytes.
        const auto [at, width] = last_unicode_whitespace(line);
        if (at == std::string_view::npos) return std::unexpected(fmt::format("firered-aed dict.txt line {} is not '<token> <id>': {}", number, arch::debug_quoted_line(line)));
        const std::string_view token = line.substr(0, at), id_text = line.substr(at + width);
        auto id = ggml_runtime::parse_decimal_u64(id_text);
        if (!id) return std::unexpected(fmt::format("firered-aed dict.txt line {} has an unparseable id {}: {}", number, arch::debug_quoted_line(id_text), id.error()));
        if (by_id.contains(*id)) return std::unexpected(fmt::format("firered-aed dict.txt has a duplicate id {}", *id));
        // Tested before the insertion, so exactly kMaxGgufBpeTokens tokens are still accepted.
        if (by_id.size() == decoding::kMaxGgufBpeTokens) {
            return std::unexpected(fmt::format("firered-aed dict.txt has more than {} tokens", decoding::kMaxGgufBpeTokens));
        }
        by_id.emplace(*id, token == "<space>" ? std::string(" ") : std::string(token));
    }
    std::vector<std::string> tokens;
    tokens.reserve(by_id.size());
    // The ids are distinct, so finding each of 0 to N - 1 among N entries proves there is no gap.
    // Ids 0, 1 and 3 make N = 3 and fail at 2. A huge id costs no memory, as space is reserved by
    // count.
    for (std::uint64_t i = 0; i < by_id.size(); ++i) {
        auto it = by_id.find(i);
        if (it == by_id.end()) return std::unexpected(fmt::format("firered-aed dict.txt is missing token id {}", i));
        tokens.push_back(std::move(it->second));
    }
    if (tokens.empty()) return std::unexpected(std::string("firered-aed dict.txt produced an empty vocab"));
    return tokens;
}

// Texts may repeat, since only ids are checked for duplicates; the first match wins. Searching for
// "<space>" finds nothing, because the parser has already stored it as " ".
std::expected<std::uint32_t, std::string> find_firered_special_token(const std::vector<std::string>& tokens, std::string_view token) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == token) return static_cast<std::uint32_t>(i);
    }
    return std::unexpected(fmt::format("firered-aed dict.txt has no '{}' token", token));
}

}  // namespace vestral::models::firered_aed
