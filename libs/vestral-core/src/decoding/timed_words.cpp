/*
 * Collects piece texts into one open word and emits it when the next marker or the end of the list
 * closes it. A piece without a marker extends the open word; one with markers is cut into parts,
 * each given a share of the piece's time. The builder appends to the caller's vector and is reset
 * after each close, so a word can span many pieces.
 */
#include "decoding/timed_words.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/unicode_trim.h"
#include "decoding/unicode_classes.h"

namespace vestral::decoding {

namespace {

constexpr std::string_view kTimedWordMarker = "\xE2\x96\x81";  // U+2581

class WordBuilder {
public:
    explicit WordBuilder(std::vector<config::WordTimestamp>& out) : out_(out) {}

    void add(std::string_view text, float start, float end, std::optional<float> confidence) {
        // The first text sets the word's start; later ones move only its end.
        if (text_.empty()) start_ = start;
        text_ += text;
        last_end_ = end;
        if (confidence) {
            confidence_sum_ += *confidence;
            ++confidence_count_;
        }
    }

    void close() {
        const std::string trimmed(trim_unicode_whitespace(text_));
        // A word of nothing but white space is dropped, yet the state below is still reset so its
        // times do not leak into the next word.
        if (!trimmed.empty()) {
            const float end = std::isnan(last_end_) ? start_ : std::max(start_, last_end_);
            std::optional<float> confidence;
            // The mean covers only the pieces that carried a confidence, each weighing the same
            // whatever its length; with none, the word has no confidence.
            if (confidence_count_ > 0) confidence = std::clamp(confidence_sum_ / static_cast<float>(confidence_count_), 0.0f, 1.0f);
            out_.push_back({trimmed, start_, end, confidence});
        }
        text_.clear();
        start_ = last_end_ = confidence_sum_ = 0;
        confidence_count_ = 0;
    }

private:
    std::vector<config::WordTimestamp>& out_;
    std::string text_;
    float start_ = 0;
    float last_end_ = 0;
    float confidence_sum_ = 0;
    std::uint64_t confidence_count_ = 0;
};

std::vector<std::string_view> split_at_markers(std::string_view text) {
    std::vector<std::string_view> parts;
    // Text before the first marker is a part too, possibly an empty one: a piece that starts with
    // a marker gives an empty part and then the rest.
    for (std::size_t at; (at = text.find(kTimedWordMarker)) != std::string_view::npos; text.remove_prefix(at + kTimedWordMarker.size())) {
        parts.push_back(text.substr(0, at));
    }
    parts.push_back(text);
    return parts;
}

}  // namespace

std::vector<config::WordTimestamp> assemble_timed_words(std::span<const TimedSentencePiece> pieces) {
    std::vector<config::WordTimestamp> words;
    WordBuilder word(words);
    for (const auto& piece : pieces) {
        // An end that is NaN or before the start collapses to the start, giving the piece zero
        // length.
        const float end = std::isnan(piece.end) || piece.end < piece.start ? piece.start : piece.end;
        if (piece.text.find(kTimedWordMarker) == std::string_view::npos) {
            if (!piece.text.empty()) word.add(piece.text, piece.start, end, piece.confidence);
            continue;
        }
        const auto parts = split_at_markers(piece.text);
        std::size_t total = 0;
        for (auto part : parts) total += utf8_scalars(part).size();
        const float span = std::max(end - piece.start, 0.0f);
        float t = piece.start;
        std::size_t chars = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // Text before the first marker still belongs to the open word, so closing starts with
            // the second part.
            if (i > 0) word.close();
            if (parts[i].empty()) continue;
            chars += utf8_scalars(parts[i]).size();
            // For "ab▁cde" from 1.0 to 2.0, the first part ends at 1.0 + 2/5 = 1.4. The last part
            // takes the piece's end itself, free of rounding error.
            const float t_next =
                chars < total ? piece.start + static_cast<float>(chars) / static_cast<float>(total) * span : end;
            const float part_end = std::isnan(t_next) || t_next < t ? t : t_next;
            word.add(parts[i], t, part_end, piece.confidence);
            t = t_next;
        }
    }
    // No marker follows the last word, so it has to be closed here.
    word.close();
    return words;
}

}  // namespace vestral::decoding
