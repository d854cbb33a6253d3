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

#include "arch/registry_error.h"
#include "decoding/phrase_bias.h"

namespace vestral::decoding {

struct BiasPhrase {
    std::string text;
    float weight = 0;
};

// A tokenizer's failure on one phrase. `refused`: the phrase is at fault (a word outside the
// vocabulary), not the tokenizer; a bare text is the tokenizer's own failure.
struct PhraseEncodeFailure {
    PhraseEncodeFailure(std::string text, bool refused_request = false) : message(std::move(text)), refused(refused_request) {}
    std::string message;
    bool refused;
};

struct PhraseBiasEncodeError {
    enum class Kind : std::uint8_t { Unencodable, Message };
    Kind kind;
    std::string message;  // Message only
    bool refused = false;  // Message: the request's phrases or weights are at fault, not the tokenizer
    std::string to_string() const;
    bool refuses_request() const { return kind == Kind::Unencodable || refused; }
};

using TokenSequences = std::vector<std::vector<std::uint32_t>>;
// A tokenizer's phrase encoder: the sequences of one phrase, none when it cannot encode the
// phrase at all, or a failure.
using PhraseEncoding = std::expected<std::optional<TokenSequences>, PhraseEncodeFailure>;
using PhraseIds = std::expected<std::optional<std::vector<std::uint32_t>>, PhraseEncodeFailure>;
using PhraseEncoder = std::function<PhraseEncoding(std::string_view)>;
using PieceVocabulary = std::map<std::string, std::uint32_t, std::less<>>;
using BpeTextEncoder = std::function<std::expected<std::vector<std::uint32_t>, std::string>(std::string_view)>;

std::expected<std::vector<PhraseBiasEntry>, PhraseBiasEncodeError> tokenize_phrase_bias(
    const std::optional<std::vector<BiasPhrase>>& phrases, const PhraseEncoder& encoder);

// The decode policy's error for phrases its tokenizer could not turn into entries.
arch::BuiltinRegistryError phrase_bias_policy_error(std::string_view policy, PhraseBiasEncodeError error);

// Drops empty sequences; none when nothing is left or the weight is zero or not finite.
std::optional<PhraseBiasEntry> phrase_bias_tokens_collect(TokenSequences sequences, float weight);

// Greedy longest match of the text against the vocabulary.
std::optional<std::vector<std::uint32_t>> tokenize_phrase_bias_word(std::string_view text, const PieceVocabulary& vocabulary);

PhraseIds encode_phrase_bias_words(
    std::string_view text, const PieceVocabulary& vocabulary, std::string_view tokenizer_name);

PhraseIds encode_phrase_bias_chars(
    std::string_view text, const PieceVocabulary& vocabulary, std::string_view delimiter_piece, bool upper_case,
    std::string_view tokenizer_name);

// The plain encoding, and the encoding after a blank when it differs.
std::expected<TokenSequences, std::string> encode_phrase_bias_bpe(std::string_view text, const BpeTextEncoder& encoder);

// The tokenizer-side wrappers: a single list becomes one sequence, none stays the unencodable mark.
PhraseEncoding as_phrase_encoding(PhraseIds ids);
PhraseEncoding as_phrase_encoding(std::expected<TokenSequences, std::string> sequences);

}  // namespace vestral::decoding
