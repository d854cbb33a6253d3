#include "subtitle_cues.h"

#include <algorithm>
#include <cmath>

#include "common/unicode_trim.h"
#include "decoding/text_join.h"
#include "decoding/unicode_classes.h"

namespace vestral::kernel {
namespace {

// A time whose milliseconds pass the count's range (llround gives no defined result there) is as
// untimed as infinity.
std::optional<std::int64_t> whole_ms(float seconds) {
    const double ms = std::max(0.0, static_cast<double>(seconds)) * 1000.0;
    if (!std::isfinite(seconds) || ms >= 0x1p63) return std::nullopt;
    return std::llround(ms);
}

// Appends the cue unless it has no text or no finite times.
void add_cue(std::vector<SubtitleCue>& cues, const config::Segment& segment, float start, float end, std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    const auto start_ms = whole_ms(start), end_ms = whole_ms(end);
    if (trimmed.empty() || !start_ms || !end_ms) return;
    SubtitleCue cue;
    cue.start_ms = *start_ms;
    cue.end_ms = *end_ms;
    cue.text = std::string(trimmed);
    cue.speaker = segment.speaker;
    cue.speaker_label = segment.speaker_label;
    cue.speaker_person_id = segment.speaker_person_id;
    cue.speaker_snapshot_label = segment.speaker_snapshot_label;
    cues.push_back(std::move(cue));
}

// The cues pushed past the media's end by the ones before them end with it instead, each
// starting earlier to keep its millisecond; when the media is too short to hold them all, they
// keep their times.
void end_within(std::vector<SubtitleCue>& cues, std::int64_t media_end_ms) {
    std::int64_t limit = media_end_ms;
    std::size_t moved = 0;
    for (auto cue = cues.rbegin(); cue != cues.rend() && cue->end_ms > limit; ++cue, ++moved) limit = std::min(cue->start_ms, limit - 1);
    if (limit < 0) return;
    limit = media_end_ms;
    for (auto cue = cues.rbegin(); moved > 0; ++cue, --moved) {
        cue->end_ms = limit;
        cue->start_ms = std::min(cue->start_ms, limit - 1);
        limit = cue->start_ms;
    }
}

// In the order of their starts (a model may go back in time between segments), each starting no
// earlier than the last one ended and lasting a millisecond at least, none past the media.
std::vector<SubtitleCue> in_sequence(std::vector<SubtitleCue> cues, float media_seconds) {
    std::stable_sort(cues.begin(), cues.end(), [](const SubtitleCue& a, const SubtitleCue& b) { return a.start_ms < b.start_ms; });
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (i > 0) cues[i].start_ms = std::max(cues[i].start_ms, cues[i - 1].end_ms);
        cues[i].end_ms = std::max(cues[i].end_ms, cues[i].start_ms + 1);
    }
    if (const auto media_end_ms = whole_ms(media_seconds)) end_within(cues, *media_end_ms);
    return cues;
}

// A cue holds the segment's text from its first word to the next cue's, so that what lies
// between words stays: a forced aligner's words leave out marks that are no words ("&", "-", a
// spaced "?"). Words the text does not hold are joined instead.
void add_segment_cues(std::vector<SubtitleCue>& cues, const config::Segment& segment) {
    const std::string_view source = segment.text;
    const auto offsets = decoding::word_offsets(source, segment.words);
    std::string text;                // the cue's words joined; empty before its first word
    std::size_t cue_begin = 0;       // where the cue starts in the segment's text
    std::size_t after_previous = 0;  // where the word before ends in it
    float start = 0, end = 0;
    std::size_t characters = 0;
    const auto close = [&](std::size_t until) {
        add_cue(cues, segment, start, end, offsets ? source.substr(cue_begin, until - cue_begin) : std::string_view(text));
        text.clear();
    };
    for (std::size_t i = 0; i < segment.words.size(); ++i) {
        const config::WordTimestamp& word = segment.words[i];
        const std::string_view written = trim_unicode_whitespace(word.word);
        if (written.empty()) continue;
        // What comes between the word and the one before in the cue: the text between them, or a
        // space where the script wants one.
        const std::size_t length = decoding::utf8_scalars(written).size();
        std::size_t gap = 0;
        if (offsets) {
            const std::size_t at = (*offsets)[i];
            if (!text.empty()) gap = decoding::utf8_scalars(source.substr(after_previous, at - after_previous)).size();
            after_previous = at + written.size();
        } else if (!text.empty() && decoding::needs_space_between(text, written)) {
            gap = 1;
        }
        if (!text.empty() && (word.end - start > kCueMaxSeconds || characters + gap + length > kCueMaxCharacters)) {
            close(offsets ? (*offsets)[i] : 0);
            if (offsets) cue_begin = (*offsets)[i];
            gap = 0;
        }
        if (text.empty()) {
            start = word.start;
            end = word.end;
            characters = 0;
        } else if (gap > 0 && !offsets) {
            text += ' ';
        }
        text += written;
        characters += gap + length;
        end = std::max(end, word.end);
    }
    if (!text.empty()) close(source.size());
}

}  // namespace

std::vector<SubtitleCue> subtitle_cues(std::span<const config::Segment> segments, float media_seconds) {
    std::vector<SubtitleCue> cues;
    for (const config::Segment& segment : segments) {
        if (segment.words.empty()) {
            add_cue(cues, segment, segment.start, segment.end, segment.text);
        } else {
            add_segment_cues(cues, segment);
        }
    }
    return in_sequence(std::move(cues), media_seconds);
}

std::vector<SubtitleCue> segment_cues(std::span<const config::Segment> segments, float media_seconds) {
    std::vector<SubtitleCue> cues;
    for (const config::Segment& segment : segments) add_cue(cues, segment, segment.start, segment.end, segment.text);
    return in_sequence(std::move(cues), media_seconds);
}

config::Segment cue_segment(const SubtitleCue& cue) {
    config::Segment s;
    s.start = static_cast<float>(static_cast<double>(cue.start_ms) / 1000.0);
    s.end = static_cast<float>(static_cast<double>(cue.end_ms) / 1000.0);
    s.text = cue.text;
    s.speaker = cue.speaker;
    s.speaker_label = cue.speaker_label;
    s.speaker_person_id = cue.speaker_person_id;
    s.speaker_snapshot_label = cue.speaker_snapshot_label;
    return s;
}

void write_cue(json::Writer& w, const SubtitleCue& cue) {
    w.begin_object();
    w.key("start");
    w.f64(static_cast<double>(cue.start_ms) / 1000.0);
    w.key("end");
    w.f64(static_cast<double>(cue.end_ms) / 1000.0);
    w.key("text");
    w.string(cue.text);
    for (const auto& [key, value] : {std::pair{"speaker", &cue.speaker}, std::pair{"speaker_label", &cue.speaker_label},
                                     std::pair{"speaker_person_id", &cue.speaker_person_id},
                                     std::pair{"speaker_snapshot_label", &cue.speaker_snapshot_label}}) {
        if (!*value) continue;
        w.key(key);
        w.string(**value);
    }
    w.end_object();
}

}  // namespace vestral::kernel
