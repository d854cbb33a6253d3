#include "decoding/phrase_bias_encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/unicode_trim.h"
#include "decoding/unicode_classes.h"

namespace vestral::decoding {

namespace {

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581

// Byte length of the longest piece: no longer match exists, so a long word costs linear time.
std::size_t longest_piece(const PieceVocabulary& vocabulary) {
    std::size_t longest = 0;
    for (const auto& [piece, id] : vocabulary) longest = std::max(longest, piece.size());
    return longest;
}

std::optional<std::vector<std::uint32_t>> longest_match(std::string_view text, const PieceVocabulary& vocabulary,
                                                        std::size_t longest) {
    const auto scalars = utf8_scalars(text);
    std::vector<std::uint32_t> ids;
    std::size_t first = 0;  // index of the scalar at the current position
    while (first < scalars.size()) {
        const std::size_t p = scalars[first].offset;
        bool hit = false;
        // A scalar has at least one byte, so no match spans more than `longest` scalars.
        for (std::size_t last = std::min(scalars.size(), first + longest); last > first; --last) {
            const std::size_t end = last < scalars.size() ? scalars[last].offset : text.size();
            if (end - p > longest) continue;
            auto it = vocabulary.find(text.substr(p, end - p));
            if (it == vocabulary.end()) continue;
            ids.push_back(it->second);
            first = last;
            hit = true;
            break;
        }
        if (!hit) return std::nullopt;
    }
    return ids;
}

}  // namespace

std::string PhraseBiasEncodeError::to_string() const {
    return kind == Kind::Unencodable ? "tokenizer cannot encode phrase-bias entries" : message;
}

std::optional<PhraseBiasEntry> phrase_bias_tokens_collect(TokenSequences sequences, float weight) {
    std::erase_if(sequences, [](const auto& s) { return s.empty(); });
    if (sequences.empty() || weight == 0.0f || !std::isfinite(weight)) return std::nullopt;
    return PhraseBiasEntry{std::move(sequences), weight};
}

std::expected<std::vector<PhraseBiasEntry>, PhraseBiasEncodeError> tokenize_phrase_bias(
    const std::optional<std::vector<BiasPhrase>>& phrases, const PhraseEncoder& encoder) {
    using K = PhraseBiasEncodeError::Kind;
    std::vector<PhraseBiasEntry> entries;
    if (!phrases) return entries;
    for (const auto& phrase : *phrases) {
        auto encoded = encoder(phrase.text);
        if (!encoded) return std::unexpected(PhraseBiasEncodeError{K::Message, std::move(encoded.error())});
        if (!*encoded) return std::unexpected(PhraseBiasEncodeError{K::Unencodable, {}});
        auto entry = phrase_bias_tokens_collect(std::move(**encoded), phrase.weight);
        if (!entry) return std::unexpected(PhraseBiasEncodeError{K::Message, "tokenizer produced an empty phrase-bias token sequence"});
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<std::vector<std::uint32_t>> tokenize_phrase_bias_word(std::string_view text, const PieceVocabulary& vocabulary) {
    return longest_match(text, vocabulary, longest_piece(vocabulary));
}

std::expected<std::optional<std::vector<std::uint32_t>>, std::string> encode_phrase_bias_words(
    std::string_view text, const PieceVocabulary& vocabulary, std::string_view tokenizer_name) {
    const auto words = split_unicode_whitespace(text);
    if (words.empty()) return std::nullopt;
    const std::size_t longest = longest_piece(vocabulary);
    std::vector<std::uint32_t> ids;
    for (auto word : words) {
        auto segment = longest_match(std::string(kWordMarker) + std::string(word), vocabulary, longest);
        if (!segment && ids.empty()) segment = longest_match(word, vocabulary, longest);
        if (!segment) return std::unexpected(fmt::format("{} tokenizer cannot encode phrase-bias word", tokenizer_name));
        ids.insert(ids.end(), segment->begin(), segment->end());
    }
    if (ids.empty()) return std::nullopt;
    return ids;
}

std::expected<std::optional<std::vector<std::uint32_t>>, std::string> encode_phrase_bias_chars(
    std::string_view text, const PieceVocabulary& vocabulary, std::string_view delimiter_piece, bool upper_case,
    std::string_view tokenizer_name) {
    const std::string normalised = collapse_unicode_whitespace(text);
    if (normalised.empty()) return std::nullopt;
    std::vector<std::uint32_t> ids;
    for (const auto& s : utf8_scalars(normalised)) {
        if (s.value == ' ') {
            auto it = vocabulary.find(delimiter_piece);
            if (it == vocabulary.end()) return std::unexpected(fmt::format("{} tokenizer is missing word delimiter token", tokenizer_name));
            ids.push_back(it->second);
            continue;
        }
        std::string piece = normalised.substr(s.offset, s.length);
        if (upper_case) piece = full_upper_case(piece);
        auto it = vocabulary.find(piece);
        if (it == vocabulary.end()) return std::unexpected(fmt::format("{} tokenizer cannot encode phrase-bias character", tokenizer_name));
        ids.push_back(it->second);
    }
    if (ids.empty()) return std::nullopt;
    return ids;
}

std::expected<TokenSequences, std::string> encode_phrase_bias_bpe(std::string_view text, const BpeTextEncoder& encoder) {
    auto plain = encoder(text);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto spaced = encoder(" " + std::string(text));
    if (!spaced) return std::unexpected(std::move(spaced.error()));
    if (*plain == *spaced) return TokenSequences{std::move(*plain)};
    return TokenSequences{std::move(*plain), std::move(*spaced)};
}

PhraseEncoding as_phrase_encoding(std::expected<std::optional<std::vector<std::uint32_t>>, std::string> ids) {
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (!*ids) return std::optional<TokenSequences>{};
    return std::optional<TokenSequences>{TokenSequences{std::move(**ids)}};
}

PhraseEncoding as_phrase_encoding(std::expected<TokenSequences, std::string> sequences) {
    if (!sequences) return std::unexpected(std::move(sequences.error()));
    return std::optional<TokenSequences>{std::move(*sequences)};
}

}  // namespace vestral::decoding
