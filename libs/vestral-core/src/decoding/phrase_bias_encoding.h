#pragma once
// Turning a request's phrases into phrase-bias entries with the family's tokenizer: word pieces
// with the "▁" marker, characters with a word delimiter, or byte-level BPE.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/phrase_bias.h"

namespace vestral::decoding {

struct BiasPhrase {
    std::string text;
    float weight = 0;
};

struct PhraseBiasEncodeError {
    enum class Kind : std::uint8_t { Unencodable, Message };
    Kind kind;
    std::string message;  // Message only
    std::string to_string() const;
};

using TokenSequences = std::vector<std::vector<std::uint32_t>>;
// A tokenizer's phrase encoder: the sequences of one phrase, none when it cannot encode the
// phrase at all, or a failure text.
using PhraseEncoding = std::expected<std::optional<TokenSequences>, std::string>;
using PhraseEncoder = std::function<PhraseEncoding(std::string_view)>;
using PieceVocabulary = std::map<std::string, std::uint32_t, std::less<>>;
using BpeTextEncoder = std::function<std::expected<std::vector<std::uint32_t>, std::string>(std::string_view)>;

std::expected<std::vector<PhraseBiasEntry>, PhraseBiasEncodeError> tokenize_phrase_bias(
    const std::optional<std::vector<BiasPhrase>>& phrases, const PhraseEncoder& encoder);

// Drops empty sequences; none when nothing is left or the weight is zero or not finite.
std::optional<PhraseBiasEntry> phrase_bias_tokens_collect(TokenSequences sequences, float weight);

// Greedy longest match of the text against the vocabulary.
std::optional<std::vector<std::uint32_t>> tokenize_phrase_bias_word(std::string_view text, const PieceVocabulary& vocabulary);

std::expected<std::optional<std::vector<std::uint32_t>>, std::string> encode_phrase_bias_words(
    std::string_view text, const PieceVocabulary& vocabulary, std::string_view tokenizer_name);

std::expected<std::optional<std::vector<std::uint32_t>>, std::string> encode_phrase_bias_chars(
    std::string_view text, const PieceVocabulary& vocabulary, std::string_view delimiter_piece, bool upper_case,
    std::string_view tokenizer_name);

// The plain encoding, and the encoding after a blank when it differs.
std::expected<TokenSequences, std::string> encode_phrase_bias_bpe(std::string_view text, const BpeTextEncoder& encoder);

// The tokenizer-side wrappers: a single list becomes one sequence, none stays the unencodable mark.
PhraseEncoding as_phrase_encoding(std::expected<std::optional<std::vector<std::uint32_t>>, std::string> ids);
PhraseEncoding as_phrase_encoding(std::expected<TokenSequences, std::string> sequences);

}  // namespace vestral::decoding
