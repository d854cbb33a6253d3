#pragma once
// The character vocabulary of a CTC head ("|" the word delimiter, <s> </s> <pad> <unk> markers
// that write nothing): timed words from token spans, shared by the greedy decode and the forced
// alignment, and the spelling of a word in the vocabulary's characters.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/transcript.h"
#include "decoding/ctc_greedy.h"
#include "decoding/phrase_bias_encoding.h"

namespace vestral::decoding {

inline constexpr std::string_view kCtcWordDelimiter = "|";

bool is_ctc_char_marker(std::string_view token);

// The word being assembled from timed characters.
struct PendingCtcWord {
    std::string text;
    float start = 0, end = 0;
    float confidence_sum = 0;
    std::uint64_t confidence_count = 0;
};

// Appends the pending word unless its text is blank, then clears it.
void flush_ctc_char_word(std::vector<config::WordTimestamp>& words, PendingCtcWord& word);

// Spans timed in proportion to the `frames` encoder frames over `duration` seconds, words closed
// at the delimiter: a word runs from its first character's first frame to its last one's end.
std::expected<std::vector<config::WordTimestamp>, std::string> group_ctc_char_words(std::span<const std::string> tokens,
                                                                                   std::span<const CtcTokenSpan> spans,
                                                                                   float duration, std::uint64_t frames);

// The ids of the word's characters, each as written, else upper-cased, else lower-cased; none
// when a character is not in the vocabulary (or the word is empty).
std::optional<std::vector<std::uint32_t>> spell_ctc_char_word(std::string_view word, const PieceVocabulary& vocabulary);

}  // namespace vestral::decoding
