/*
 * Converts between a CTC head's character tokens and words, in both directions. Going to words,
 * characters gather in one pending word that is flushed at each delimiter and once more after the
 * last span. Going to ids, a word is spelled character by character, and the delimiter and markers
 * are refused.
 */
#include "decoding/ctc_char_words.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/unicode_trim.h"
#include "decoding/unicode_classes.h"

namespace vestral::decoding {

bool is_ctc_char_marker(std::string_view token) { return token == "<s>" || token == "</s>" || token == "<pad>" || token == "<unk>"; }

void flush_ctc_char_word(std::vector<config::WordTimestamp>& words, PendingCtcWord& word) {
    const std::string_view trimmed = trim_unicode_whitespace(word.text);
    if (trimmed.empty()) {
        word.text.clear();
        return;
    }
    std::optional<float> confidence;
    if (word.confidence_count != 0) confidence = std::clamp(word.confidence_sum / static_cast<float>(word.confidence_count), 0.0f, 1.0f);
    // A NaN end, or one before the start, collapses to the start, so a word's end does not precede
    // its start.
    const float end = std::isnan(word.end) || word.end < word.start ? word.start : word.end;
    // The text is copied here because `trimmed` is only a view, and the word's own text is cleared
    // next.
    words.push_back({std::string(trimmed), word.start, end, confidence});
    word.text.clear();
    word.confidence_sum = 0;
    word.confidence_count = 0;
}

std::expected<std::vector<config::WordTimestamp>, std::string> group_ctc_char_words(std::span<const std::string> tokens,
                                                                                   std::span<const CtcTokenSpan> spans,
                                                                                   float duration, std::uint64_t frames) {
    std::vector<config::WordTimestamp> words;
    // Nothing can be timed in these cases, so the result is an empty list and not an error; it
    // also keeps the division by `n` below from meeting zero.
    if (!std::isfinite(duration) || spans.empty() || frames == 0) return words;
    const float n = static_cast<float>(frames), d = std::max(duration, 0.0f);
    PendingCtcWord word;
    for (const CtcTokenSpan& span : spans) {
        if (span.token_id >= tokens.size()) return std::unexpected(fmt::format("token id {} out of range (vocab {})", span.token_id, tokens.size()));
        const std::string& token = tokens[span.token_id];
        if (token == kCtcWordDelimiter) {
            flush_ctc_char_word(words, word);
            continue;
        }
        // A marker adds no text and does not close the word, so the characters on both sides of it
        // stay together.
        if (is_ctc_char_marker(token)) continue;
        // Frames past the count are held to it, so no time exceeds the duration. With 50 frames
        // over 2 seconds, frame 10 falls at 0.4.
        const float t0 = static_cast<float>(std::min<std::uint64_t>(frames, span.start_frame)) * d / n;
        const float t1 = static_cast<float>(std::min<std::uint64_t>(frames, span.end_frame)) * d / n;
        if (word.text.empty()) word.start = t0;
        word.text += token;
        word.confidence_sum += span.probability;
        word.confidence_count += 1;
        word.end = std::isnan(t1) || t0 > t1 ? t0 : t1;
    }
    flush_ctc_char_word(words, word);
    return words;
}

// A single character without an entry refuses the whole word; no partial spelling is returned.
// With a vocabulary of capitals only, "a" is found as "A".
std::optional<std::vector<std::uint32_t>> spell_ctc_char_word(std::string_view word, const PieceVocabulary& vocabulary) {
    std::vector<std::uint32_t> ids;
    for (const ScalarAt& s : utf8_scalars(word)) {
        const std::string_view character = word.substr(s.offset, s.length);
        auto it = vocabulary.find(character);
        if (it == vocabulary.end()) it = vocabulary.find(full_upper_case(character));
        if (it == vocabulary.end()) it = vocabulary.find(full_lower_case(character));
        // The delimiter is in the vocabulary but would end the word when read back, so it counts
        // as unspellable.
        if (it == vocabulary.end() || it->first == kCtcWordDelimiter || is_ctc_char_marker(it->first)) return std::nullopt;
        ids.push_back(it->second);
    }
    if (ids.empty()) return std::nullopt;
    return ids;
}

}  // namespace vestral::decoding
