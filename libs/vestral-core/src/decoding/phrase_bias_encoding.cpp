/*
 * Turns request phrases into token id sequences and pairs them with their weights. The encoder
 * passed to tokenize_phrase_bias does the tokenizing; the word, character and BPE routines are
 * building blocks for one, and as_phrase_encoding brings their results to the shape it must
 * return. Phrases are handled in order, and the first one that fails ends the call, so a caller
 * gets entries for the whole request or an error. Errors keep apart a phrase that cannot be
 * encoded and a tokenizer that failed.
 */
#include "decoding/phrase_bias_encoding.h"

#include <fmt/format.h>

#include <cmath>

#include "common/unicode_trim.h"
#include "decoding/unicode_classes.h"

namespace vestral::decoding {

namespace {

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581

// Boundaries are tried nearest first, and the search stops as soon as no piece begins with the
// text so far: no longer match can exist then, so a word costs what its matches are long, without
// a pass over the vocabulary.
std::optional<std::vector<std::uint32_t>> longest_match(std::string_view text, const PieceVocabulary& vocabulary) {
    // Working on scalars means a piece can only end on a character boundary, never inside a
    // multi-byte sequence.
    const auto scalars = utf8_scalars(text);
    std::vector<std::uint32_t> ids;
    std::size_t first = 0;  // index of the scalar at the current position
    while (first < scalars.size()) {
        const std::size_t p = scalars[first].offset;
        std::size_t next = first;
        std::uint32_t id = 0;
        for (std::size_t last = first + 1; last <= scalars.size(); ++last) {
            const std::size_t end = last < scalars.size() ? scalars[last].offset : text.size();
            const std::string_view piece = text.substr(p, end - p);
            // The map is ordered by bytes, so keys that start with `piece` follow directly from
            // this position and one look at the first key is enough. With the keys "a" and "abc"
            // and the text "abd", "a" matches, "ab" is kept alive by "abc", and "abd" ends the
            // search, so the id of "a" is taken and matching resumes at "b".
            auto it = vocabulary.lower_bound(piece);  // the first piece that has it as a prefix, if any
            if (it == vocabulary.end() || !std::string_view(it->first).starts_with(piece)) break;
            if (it->first == piece) {
                next = last;
                id = it->second;
            }
        }
        // No piece starts here. The match is greedy and never goes back to a shorter earlier
        // piece, so the whole text fails. An empty text does not reach this and gives an empty
        // list.
        if (next == first) return std::nullopt;
        ids.push_back(id);
        first = next;
    }
    return ids;
}

}  // namespace

std::string PhraseBiasEncodeError::to_string() const {
    return kind == Kind::Unencodable ? "tokenizer cannot encode phrase-bias entries" : message;
}

arch::BuiltinRegistryError phrase_bias_policy_error(std::string_view policy, PhraseBiasEncodeError error) {
    using E = arch::BuiltinRegistryError;
    if (error.kind == PhraseBiasEncodeError::Kind::Unencodable) return E{E::PhraseBiasNotEncodable{std::string(policy)}};
    return E{E::PhraseBiasTokenizationFailed{std::string(policy), std::move(error.message), error.refused}};
}

std::optional<PhraseBiasEntry> phrase_bias_tokens_collect(TokenSequences sequences, float weight) {
    std::erase_if(sequences, [](const auto& s) { return s.empty(); });
    // A NaN weight passes the comparison with zero, so the finite check is what rejects it.
    if (sequences.empty() || weight == 0.0f || !std::isfinite(weight)) return std::nullopt;
    return PhraseBiasEntry{std::move(sequences), weight};
}

std::expected<std::vector<PhraseBiasEntry>, PhraseBiasEncodeError> tokenize_phrase_bias(
    const std::optional<std::vector<BiasPhrase>>& phrases, const PhraseEncoder& encoder) {
    using K = PhraseBiasEncodeError::Kind;
    std::vector<PhraseBiasEntry> entries;
    // No phrase list is a valid request and gives no entries, not an error.
    if (!phrases) return entries;
    for (const auto& phrase : *phrases) {
        auto encoded = encoder(phrase.text);
        if (!encoded) return std::unexpected(PhraseBiasEncodeError{K::Message, std::move(encoded.error().message), encoded.error().refused});
        // The encoder succeeded but had no sequences to offer. This kind carries no message;
        // to_string supplies a fixed text for it.
        if (!*encoded) return std::unexpected(PhraseBiasEncodeError{K::Unencodable, {}});
        auto entry = phrase_bias_tokens_collect(std::move(**encoded), phrase.weight);
        // Marked as refused because the phrase or its weight left nothing to apply.
        if (!entry) return std::unexpected(PhraseBiasEncodeError{K::Message, "tokenizer produced an empty phrase-bias token sequence", true});
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<std::vector<std::uint32_t>> tokenize_phrase_bias_word(std::string_view text, const PieceVocabulary& vocabulary) {
    return longest_match(text, vocabulary);
}

PhraseIds encode_phrase_bias_words(
    std::string_view text, const PieceVocabulary& vocabulary, std::string_view tokenizer_name) {
    const auto words = split_unicode_whitespace(text);
    if (words.empty()) return std::nullopt;
    std::vector<std::uint32_t> ids;
    for (auto word : words) {
        // The joined string is a temporary that lives until the end of this statement, which
        // suffices because the result holds ids and no views.
        auto segment = longest_match(std::string(kWordMarker) + std::string(word), vocabulary);
        // Only the first word may fall back to its form without the marker: once a word has
        // matched, `ids` is no longer empty, and a later word without its marker would lose the
        // boundary before it.
        if (!segment && ids.empty()) segment = longest_match(word, vocabulary);
        if (!segment) return std::unexpected(PhraseEncodeFailure{fmt::format("{} tokenizer cannot encode phrase-bias word", tokenizer_name), true});
        ids.insert(ids.end(), segment->begin(), segment->end());
    }
    if (ids.empty()) return std::nullopt;
    return ids;
}

PhraseIds encode_phrase_bias_chars(
    std::string_view text, const PieceVocabulary& vocabulary, std::string_view delimiter_piece, bool upper_case,
    std::string_view tokenizer_name) {
    const std::string normalised = collapse_unicode_whitespace(text);
    if (normalised.empty()) return std::nullopt;
    std::vector<std::uint32_t> ids;
    for (const auto& s : utf8_scalars(normalised)) {
        if (s.value == ' ') {
            auto it = vocabulary.find(delimiter_piece);
            // A bare text converts to a failure with `refused` false: the vocabulary lacks the
            // delimiter, whatever the phrase says. An unknown character below is the phrase's
            // fault instead.
            if (it == vocabulary.end()) return std::unexpected(fmt::format("{} tokenizer is missing word delimiter token", tokenizer_name));
            ids.push_back(it->second);
            continue;
        }
        std::string piece = normalised.substr(s.offset, s.length);
        if (upper_case) piece = full_upper_case(piece);
        // The upper-cased text is looked up as one piece, even if it has become longer than one
        // character.
        auto it = vocabulary.find(piece);
        if (it == vocabulary.end()) return std::unexpected(PhraseEncodeFailure{fmt::format("{} tokenizer cannot encode phrase-bias character", tokenizer_name), true});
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
    // Equal encodings are stored once, so the entry does not list the same sequence twice.
    if (*plain == *spaced) return TokenSequences{std::move(*plain)};
    return TokenSequences{std::move(*plain), std::move(*spaced)};
}

PhraseEncoding as_phrase_encoding(PhraseIds ids) {
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (!*ids) return std::optional<TokenSequences>{};
    return std::optional<TokenSequences>{TokenSequences{std::move(**ids)}};
}

PhraseEncoding as_phrase_encoding(std::expected<TokenSequences, std::string> sequences) {
    // The string becomes a failure with `refused` false, so a BPE error counts as the tokenizer's
    // own.
    if (!sequences) return std::unexpected(std::move(sequences.error()));
    return std::optional<TokenSequences>{std::move(*sequences)};
}

}  // namespace vestral::decoding
