/*
 * Turns the tokens of one segment into words with start and end times. Both entry points normalise
 * the segment's bounds and hand timed tokens to one routine, which finds the text each token adds,
 * then regroups that text into words character by character. The accumulator gathers the times and
 * confidences of the word in progress, and the finished words' anchors are turned into adjoining
 * intervals last. A failed decode ends the work, and its error is returned in place of a partial
 * list.
 */
#include "decoding/word_timestamps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "common/unicode_trim.h"
#include "decoding/unicode_classes.h"
#include "decoding/unfinished_text.h"

namespace vestral::decoding {

namespace {

using config::WordTimestamp;

struct Bounds {
    float start;
    float end;
};

// A start that is negative, NaN or infinite becomes 0, and an end that is not finite or not after
// the start collapses onto it: (5, 3) gives {5, 5}. The result has start <= end, which the
// std::clamp calls below require.
Bounds normalise(float start, float end) {
    const float s = std::isfinite(start) && start > 0 ? start : 0.0f;
    return {s, std::isfinite(end) && end > s ? end : s};
}

// NaN would pass through std::clamp unchanged, so a time that is not finite takes the segment's
// start.
float clamp_time(float t, Bounds b) { return std::isfinite(t) ? std::clamp(t, b.start, b.end) : b.start; }

struct TimedPiece {
    std::string text;
    std::optional<float> confidence;
    float time;
};

struct TimedWord {
    std::string text;
    std::optional<float> confidence;
    float anchor;
};

// Stops at the largest value instead of wrapping to 0, which would make a later mean divide by
// zero.
std::size_t saturating_inc(std::size_t n) { return n == std::numeric_limits<std::size_t>::max() ? n : n + 1; }

class WordAccumulator {
public:
    explicit WordAccumulator(Bounds b) : bounds_(b) {}

    void append(std::string_view ch) { text_ += ch; }
    // Confidences have their own count, so tokens without one do not pull the mean down: 0.8, none
    // and 0.6 average to 0.7.
    void add_time(float time, std::optional<float> confidence) {
        time_sum_ += time;
        time_count_ = saturating_inc(time_count_);
        if (confidence) {
            confidence_sum_ += *confidence;
            confidence_count_ = saturating_inc(confidence_count_);
        }
    }
    const std::string& text() const { return text_; }

    // Emits the pending word if it has visible text and at least one time, and clears the state in
    // either case. Calling it with nothing pending adds no word, so runs of whitespace need no
    // special handling.
    void finish(std::vector<TimedWord>& words) {
        const std::string trimmed(trim_unicode_whitespace(text_));
        if (!trimmed.empty() && time_count_ > 0) {
            float anchor = time_sum_ / static_cast<float>(time_count_);
            anchor = std::isnan(anchor) ? bounds_.start : std::clamp(anchor, bounds_.start, bounds_.end);
            std::optional<float> confidence;
            if (confidence_count_ > 0) confidence = std::clamp(confidence_sum_ / static_cast<float>(confidence_count_), 0.0f, 1.0f);
            words.push_back({trimmed, confidence, anchor});
        }
        *this = WordAccumulator(bounds_);
    }

private:
    Bounds bounds_;
    std::string text_;
    float time_sum_ = 0;
    std::size_t time_count_ = 0;
    float confidence_sum_ = 0;
    std::size_t confidence_count_ = 0;
};

// Byte length of the longest common prefix at scalar boundaries.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    const auto sa = utf8_scalars(a);
    const auto sb = utf8_scalars(b);
    for (std::size_t i = 0; i < sa.size() && i < sb.size(); ++i) {
        // Compares bytes and not decoded values: a malformed byte and a real U+FFFD share the same
        // value but are different text.
        if (a.substr(sa[i].offset, sa[i].length) != b.substr(sb[i].offset, sb[i].length)) break;
        n = sa[i].offset + sa[i].length;
    }
    return n;
}

// Gives neighbouring words a shared boundary, with the first word reaching back to the segment's
// start and the last one on to its end. With bounds 0 to 10 and anchors 2 and 6, the words get 0
// to 4 and 4 to 10.
std::vector<WordTimestamp> midpoint_bounds(std::vector<TimedWord> words, Bounds b) {
    float lower = b.start;
    for (auto& w : words) {
        if (!std::isfinite(w.anchor)) w.anchor = lower;
        // Anchors may not go backwards, or a midpoint could fall before the previous word: 4
        // followed by 3 becomes 4 and 4.
        w.anchor = std::min(b.end, std::max(lower, w.anchor));
        lower = w.anchor;
    }
    std::vector<WordTimestamp> out;
    out.reserve(words.size());
    for (std::size_t j = 0; j < words.size(); ++j) {
        const float a = words[j].anchor;
        const float left = j == 0 ? b.start : (a - words[j - 1].anchor) * 0.5f + words[j - 1].anchor;
        const float right = j + 1 == words.size() ? b.end : (words[j + 1].anchor - a) * 0.5f + a;
        const float ws = std::min(b.end, std::max(b.start, left));
        const float we = std::min(b.end, std::max(ws, right));
        // Only the text is moved out; the next round still reads this word's anchor.
        out.push_back({std::move(words[j].text), ws, we, words[j].confidence});
    }
    return out;
}

std::expected<std::vector<WordTimestamp>, std::string> words_from_tokens(std::span<const TimedToken> tokens, Bounds b,
                                                                          DecodeTextRule rule, const PrefixTextDecoder& decode_text) {
    if (tokens.empty()) return std::vector<WordTimestamp>{};
    std::vector<std::uint32_t> ids;
    ids.reserve(tokens.size());
    for (const auto& t : tokens) ids.push_back(t.token_id);

    std::vector<TimedPiece> pieces;
    std::string accumulated;
    std::string previous;
    // Each prefix is decoded from its first token again, so n tokens cost n decodes of growing
    // length. The last prefix is taken whole, since no later token can complete a character there.
    for (std::size_t k = 1; k <= ids.size(); ++k) {
        auto decoded = decode_text(std::span(ids).first(k));
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        // A character split across tokens belongs to the token that completes it.
        const std::string_view current = k < ids.size() ? shown_so_far(*decoded) : std::string_view(*decoded);
        // Normally the new text extends the old and the rest is what this token added. If the
        // decoder changed earlier text, only what follows the common part counts: after "abc", the
        // text "abd e" adds "d e".
        const std::size_t keep = current.starts_with(previous) ? previous.size() : common_prefix(previous, current);
        std::string added(current.substr(keep));
        // A token that adds no text makes no piece, so its time and confidence enter no word.
        if (!added.empty()) {
            accumulated += added;
            pieces.push_back({std::move(added), tokens[k - 1].confidence, clamp_time(tokens[k - 1].time, b)});
        }
        // Copied into an owned string because current points into decoded, which ends with this
        // round.
        previous = current;
    }

    std::size_t skip_until = 0;
    if (rule == DecodeTextRule::AfterAsrTextMarker) {
        constexpr std::string_view kMarker = "<asr_text>";
        // The search runs over the joined text because the marker may be spread over several
        // tokens. The marker is 10 bytes long, so one found at byte 5 makes words start from byte
        // 15; when it is absent, the whole text is used.
        if (auto at = accumulated.find(kMarker); at != std::string::npos) skip_until = at + kMarker.size();
    }

    std::vector<TimedWord> words;
    WordAccumulator word(b);
    // Byte position of the current piece in the joined text, which makes piece offsets comparable
    // with skip_until.
    std::size_t offset = 0;
    for (const auto& piece : pieces) {
        // Lets a token count once per word however many characters it adds. It is reset when a
        // word ends, so a token "new york" at 2.0 gives that time to both words.
        bool contributed = false;
        for (const auto& s : utf8_scalars(piece.text)) {
            const std::size_t at = offset + s.offset;
            if (at < skip_until) continue;
            if (is_unicode_whitespace(s.value)) {
                word.finish(words);
                contributed = false;
                continue;
            }
            // Tested before the character is appended, so the breaking character opens the new
            // word.
            if (is_word_break_char(s.value, word.text())) {
                word.finish(words);
                contributed = false;
            }
            word.append(std::string_view(piece.text).substr(s.offset, s.length));
            if (!contributed) word.add_time(piece.time, piece.confidence);
            contributed = true;
        }
        offset += piece.text.size();
    }
    // The last word usually has no whitespace after it to finish it.
    word.finish(words);
    return midpoint_bounds(std::move(words), b);
}

}  // namespace

// Only the word's last character matters. An ideograph breaks after anything, a letter or digit
// breaks only directly after an ideograph, and other characters such as punctuation stay with the
// word before them. An empty word returns early, as it has no last character to examine.
bool is_word_break_char(char32_t c, std::string_view word) {
    if (word.empty()) return false;
    if (is_cjk_ideograph(c)) return true;
    if (is_unicode_letter(c) || is_unicode_number(c)) {
        return is_cjk_ideograph(utf8_scalars(last_utf8_character(word)).front().value);
    }
    return false;
}

std::expected<std::vector<WordTimestamp>, std::string> build_seq2seq_word_timestamps(std::span<const TimedToken> tokens, float start,
                                                                                     float end, DecodeTextRule rule,
                                                                                     const PrefixTextDecoder& decode_text) {
    return words_from_tokens(tokens, normalise(start, end), rule, decode_text);
}

std::expected<std::vector<WordTimestamp>, std::string> assign_seq2seq_word_timestamps(std::span<const std::uint32_t> ids,
                                                                                      std::span<const float> probabilities, float start,
                                                                                      float end, DecodeTextRule rule,
                                                                                      const PrefixTextDecoder& decode_text) {
    const Bounds b = normalise(start, end);
    const float duration = std::max(b.end - b.start, 0.0f);
    const float n = static_cast<float>(ids.size());
    std::vector<TimedToken> tokens;
    tokens.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Each token sits in the middle of its equal share of the segment: four tokens over 0 to 8
        // get 1, 3, 5 and 7. With no ids the loop does not run, so the division by n is not
        // reached.
        const float time = b.start + (static_cast<float>(i) + 0.5f) / n * duration;
        // The probabilities may be fewer than the ids; the tokens beyond them carry no confidence.
        tokens.push_back({i < probabilities.size() ? std::optional(probabilities[i]) : std::nullopt, ids[i], time});
    }
    return words_from_tokens(tokens, b, rule, decode_text);
}

}  // namespace vestral::decoding
