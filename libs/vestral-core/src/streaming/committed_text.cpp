/*
 * Compares texts one UTF-8 character at a time, through views into the callers' buffers, to drop
 * from a new decode what repeats the end of the committed text. The overlap search splits both
 * texts with utf8_characters, rejects matches whose edges cut a word, and trims joining marks from
 * what is left. Picking context words uses the same splitting, and no state is kept between calls.
 */
#include "streaming/committed_text.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/unicode_trim.h"

namespace vestral::streaming {

namespace {

constexpr std::array<std::string_view, 10> kOverlapPunctuation = {"!", ",", ";", "?", "\u2026", "\uFF01", "\uFF0C", "\uFF1B", "\uFF1F", "\u3002"};
constexpr size_t kMaxOverlapCharacters = 12;

bool is_overlap_punctuation(std::string_view character) {
    return std::ranges::find(kOverlapPunctuation, character) != kOverlapPunctuation.end();
}

bool is_white_space(std::string_view character) { return trim_unicode_whitespace(character).empty(); }

bool unspaced_script(uint32_t cp) {
    return (cp >= 0x0E00 && cp <= 0x0EFF) || (cp >= 0x1000 && cp <= 0x109F) || (cp >= 0x2E80 && cp <= 0x9FFF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFFEF) || cp >= 0x20000;
}

// A letter or digit of a script that separates its words with spaces.
bool spaced_word_character(std::string_view character) {
    // An empty view stands for a missing neighbour, so the edge of a text counts as a word
    // boundary.
    if (character.empty() || is_white_space(character)) return false;
    // The cast keeps isalnum defined for a stray byte of 0x80 or above, which would be negative as
    // a signed char.
    if (character.size() == 1) return std::isalnum(static_cast<unsigned char>(character[0])) != 0;
    uint32_t cp = 0;
    if (decode_utf8_at(character, 0, cp) == 0) return false;
    // General punctuation, CJK marks and full-width forms are marks, not letters.
    if ((cp >= 0x2000 && cp <= 0x2BFF) || (cp >= 0x3000 && cp <= 0x303F)) return false;
    return !unspaced_script(cp);
}

}  // namespace

bool cut_inside_word(std::string_view before, std::string_view after) {
    return spaced_word_character(before) && spaced_word_character(after);
}

std::vector<std::string_view> utf8_characters(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Running i up to text.size() flushes the last character; an empty text never enters the loop.
    // A character ends before each byte that is not a continuation byte (10xxxxxx), so malformed
    // input is still covered without gaps.
    for (size_t i = 1; i <= text.size(); ++i) {
        if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            out.push_back(text.substr(start, i - start));
            start = i;
        }
    }
    return out;
}

std::string_view trim_leading_join_punctuation(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        const size_t len = decode_utf8_at(text, i, cp);
        if (len == 0 || !is_overlap_punctuation(text.substr(i, len))) break;
        i += len;
    }
    return text.substr(i);
}

std::string strip_committed_overlap(std::string_view committed, std::string_view text) {
    if (committed.empty() || text.empty()) return std::string(text);
    auto committed_chars = utf8_characters(committed);
    while (!committed_chars.empty() && is_overlap_punctuation(committed_chars.back())) committed_chars.pop_back();
    // The pointers can be subtracted because each character is a view into committed; "eight?"
    // gives "eight" here.
    const std::string_view committed_bare =
        committed_chars.empty() ? std::string_view{} : committed.substr(0, committed_chars.back().data() + committed_chars.back().size() - committed.data());
    const auto chars = utf8_characters(text);
    // The character of `end` that precedes its last `size` bytes, or none at its start.
    auto before_tail = [](std::string_view end, size_t size) {
        if (size >= end.size()) return std::string_view{};
        // back() needs a non-empty vector, which the size check above ensures.
        return utf8_characters(end.substr(0, end.size() - size)).back();
    };
    for (size_t k = std::min(kMaxOverlapCharacters, chars.size()); k >= 1; --k) {
        const std::string_view prefix = text.substr(0, chars[k - 1].data() + chars[k - 1].size() - text.data());
        const std::string_view next = k < chars.size() ? chars[k] : std::string_view{};
        if (cut_inside_word(chars[k - 1], next)) continue;
        // The full committed text goes first, so a prefix that repeats its closing mark too is
        // matched whole.
        const std::string_view in = committed.ends_with(prefix) ? committed : committed_bare.ends_with(prefix) ? committed_bare : std::string_view{};
        // Committed "weight" does not lose "eight" from "eight nine": the "w" before the match
        // makes it part of a word.
        if (in.empty() || cut_inside_word(before_tail(in, prefix.size()), chars[0])) continue;
        return std::string(trim_leading_join_punctuation(text.substr(prefix.size())));
    }
    return std::string(text);
}

// A count of zero gives an empty string, while no count or a blank committed text gives nullopt. A
// run of unspaced script counts as one word.
std::optional<std::string> recent_context_words(std::optional<uint64_t> context_words, std::string_view committed) {
    if (!context_words) return std::nullopt;
    const std::string_view trimmed = trim_unicode_whitespace(committed);
    if (trimmed.empty()) return std::nullopt;
    std::vector<std::string_view> words;
    const char* word_start = nullptr;
    for (std::string_view character : utf8_characters(trimmed)) {
        if (is_white_space(character)) {
            if (word_start) words.emplace_back(word_start, character.data());
            word_start = nullptr;
        } else if (!word_start) {
            word_start = character.data();
        }
    }
    if (word_start) words.emplace_back(word_start, trimmed.data() + trimmed.size());
    // The clamp keeps words.size() - keep from wrapping when fewer words exist than were asked
    // for.
    const size_t keep = std::min<uint64_t>(*context_words, words.size());
    std::string out;
    for (size_t w = words.size() - keep; w < words.size(); ++w) {
        if (!out.empty()) out += ' ';
        out += words[w];
    }
    return out;
}

}  // namespace vestral::streaming
