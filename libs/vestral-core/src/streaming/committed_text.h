#pragma once
// Text rules of the snapshot worker: what a new decode repeats of the committed segment, and
// which committed words go back to the decoder as context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::streaming {

// The UTF-8 characters of a text, each as a view into it.
std::vector<std::string_view> utf8_characters(std::string_view text);

// Whether a cut between two neighbouring characters falls inside a word: both are letters or
// digits of a script written with spaces between words. Any cut between characters of a script
// without spaces (Chinese, Japanese, Thai) and any cut at a space or a mark is between words.
bool cut_inside_word(std::string_view before, std::string_view after);

// The text from its first character outside ! , ; ? … 。 ！ ， ； ？ on (a view, no copy): what
// follows an overlap keeps no joining punctuation at its start.
std::string_view trim_leading_join_punctuation(std::string_view text);

// The part of text that does not repeat the end of committed (at most 12 characters, exact match,
// never a part of a word: "eight" does not take the start of "eighty").
std::string strip_committed_overlap(std::string_view committed, std::string_view text);

// The last context_words words of the committed text, joined with single spaces.
std::optional<std::string> recent_context_words(std::optional<uint64_t> context_words, std::string_view committed);

}  // namespace vestral::streaming
