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

// Appends the cue unless it has no text or no finite times; it starts no earlier than the last
// one ended and lasts a millisecond at least.
void add_cue(std::vector<SubtitleCue>& cues, const config::Segment& segment, float start, float end, std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    const auto start_ms = whole_ms(start), end_ms = whole_ms(end);
    if (trimmed.empty() || !start_ms || !end_ms) return;
    SubtitleCue cue;
    cue.start_ms = std::max(*start_ms, cues.empty() ? std::int64_t{0} : cues.back().end_ms);
    cue.end_ms = std::max(*end_ms, cue.start_ms + 1);
    cue.text = std::string(trimmed);
    cue.speaker = segment.speaker;
    cue.speaker_label = segment.speaker_label;
    cue.speaker_person_id = segment.speaker_person_id;
    cue.speaker_snapshot_label = segment.speaker_snapshot_label;
    cues.push_back(std::move(cue));
}

void add_segment_cues(std::vector<SubtitleCue>& cues, const config::Segment& segment) {
    std::string text;
    float start = 0, end = 0;
    std::size_t characters = 0;
    for (const config::WordTimestamp& word : segment.words) {
        const std::string_view written = trim_unicode_whitespace(word.word);
        if (written.empty()) continue;
        const std::size_t length = decoding::utf8_scalars(written).size();
        const bool space = !text.empty() && decoding::needs_space_between(text, written);
        if (!text.empty() && (word.end - start > kCueMaxSeconds || characters + (space ? 1 : 0) + length > kCueMaxCharacters)) {
            add_cue(cues, segment, start, end, text);
            text.clear();
        }
        if (text.empty()) {
            start = word.start;
            end = word.end;
            characters = 0;
        } else if (space) {
            text += ' ';
            ++characters;
        }
        text += written;
        characters += length;
        end = std::max(end, word.end);
    }
    if (!text.empty()) add_cue(cues, segment, start, end, text);
}

}  // namespace

std::vector<SubtitleCue> subtitle_cues(std::span<const config::Segment> segments) {
    std::vector<SubtitleCue> cues;
    for (const config::Segment& segment : segments) {
        if (segment.words.empty()) {
            add_cue(cues, segment, segment.start, segment.end, segment.text);
        } else {
            add_segment_cues(cues, segment);
        }
    }
    return cues;
}

std::vector<SubtitleCue> segment_cues(std::span<const config::Segment> segments) {
    std::vector<SubtitleCue> cues;
    for (const config::Segment& segment : segments) add_cue(cues, segment, segment.start, segment.end, segment.text);
    return cues;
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
