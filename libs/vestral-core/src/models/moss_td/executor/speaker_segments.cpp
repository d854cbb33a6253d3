/*
 * Turns decoded text into timed speaker segments in one pass over its bracketed markers, with a
 * plain-text fallback. The scan sorts each marker into speaker, time or unrecognized, and gives up
 * on the first one that breaks the grammar. The entry point then replaces a failed or empty scan
 * by one segment holding the text without its markers, drops speakers on request, and joins the
 * segment texts into the transcript text. The result thus always holds at least one segment.
 */
#include "models/moss_td/executor/speaker_segments.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "common/unicode_trim.h"
#include "decoding/text_join.h"

namespace vestral::models::moss_td {

namespace {

std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be a finite number of zero or more. from_chars takes no leading
// plus, so one is stripped first: "+1.5" reads as 1.5, while "1.5s", "-2" and "inf" give none.
std::optional<float> parse_time(std::string_view inner) {
    std::string_view t = trim_ascii(inner);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    float value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    return value == 0 ? 0.0f : value;  // -0 reads as 0
}

// The scan of the grammar; none when the text breaks it.
std::optional<std::vector<config::Segment>> scan(std::string_view text, float duration, bool end_from_segments) {
    std::vector<config::Segment> segments;
    // In "[0.5][S01]hello[1.2]" the first time opens a span at 0.5, the speaker is stored, and 1.2
    // emits "hello" as 0.5 to 1.2. That same 1.2 is the start of the next span, and the speaker
    // stays until another one replaces it.
    std::string pending;
    std::optional<std::string> speaker;
    bool time_seen = false;
    float span_start = 0, last_time = 0;
    auto emit = [&](float end) {
        segments.push_back({span_start, std::max(span_start, end), std::string(trim_unicode_whitespace(pending)), speaker, speaker, {}, {}, {}});
    };
    std::size_t at = 0;
    while (true) {
        const std::size_t open = text.find('[', at);
        if (open == std::string_view::npos) {
            pending.append(text.substr(at));
            break;
        }
        pending.append(text.substr(at, open - at));
        const std::size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const MossTdSegmentMarker marker = parse_moss_segment_marker(text.substr(open + 1, close - open - 1));
        at = close + 1;
        if (const auto* s = std::get_if<MossTdSpeakerMarker>(&marker)) {
            speaker = s->label;
            continue;
        }
        const auto* time = std::get_if<MossTdTimeMarker>(&marker);
        if (time == nullptr) return std::nullopt;
        const bool has_text = !trim_unicode_whitespace(pending).empty();
        if (time_seen && time->seconds < last_time) {
            // A restart further back is allowed only between segments.
            if (has_text) return std::nullopt;
        } else if (has_text) {
            // Text needs both a speaker and an opening time before it; without them the whole scan
            // fails.
            if (!speaker || !time_seen) return std::nullopt;
            emit(time->seconds);
        }
        pending.clear();
        time_seen = true;
        span_start = last_time = time->seconds;
    }
    // Text after the last time has no closing marker. It runs to the given duration, or has zero
    // length when the end must come from the segments or the duration is NaN.
    if (!trim_unicode_whitespace(pending).empty()) {
        if (!speaker || !time_seen) return std::nullopt;
        emit(end_from_segments || std::isnan(duration) ? span_start : duration);
    }
    return segments;
}

// The text without its speaker and time markers, unrecognized ones kept, spaces collapsed.
std::string plain_text(std::string_view text) {
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('[', at);
        const std::size_t close = open == std::string_view::npos ? open : text.find(']', open + 1);
        if (close == std::string_view::npos) {
            kept.append(text.substr(at));
            break;
        }
        kept.append(text.substr(at, open - at));
        const std::string_view marker = text.substr(open, close - open + 1);
        // Here "[S01]" and "[1.5]" are dropped, while "[laugh]" stays with its brackets.
        if (std::holds_alternative<MossTdUnrecognizedMarker>(parse_moss_segment_marker(marker.substr(1, marker.size() - 2)))) kept.append(marker);
        at = close + 1;
    }
    std::string out;
    for (char c : trim_unicode_whitespace(kept)) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

// "S7" becomes SPEAKER_07 and "S123" SPEAKER_123. A number past 32 bits is unrecognized, and a
// lone "S" goes on to the time parse, which refuses it.
MossTdSegmentMarker parse_moss_segment_marker(std::string_view inner) {
    if (inner.size() >= 2 && inner.front() == 'S' && std::all_of(inner.begin() + 1, inner.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint32_t number = 0;
        const auto [end, ec] = std::from_chars(inner.data() + 1, inner.data() + inner.size(), number);
        if (ec == std::errc() && end == inner.data() + inner.size()) return MossTdSpeakerMarker{fmt::format("SPEAKER_{:02}", number)};
        return MossTdUnrecognizedMarker{std::string(inner)};
    }
    if (auto time = parse_time(inner)) return MossTdTimeMarker{*time};
    return MossTdUnrecognizedMarker{std::string(inner)};
}

MossTdSpeakerTranscript parse_moss_speaker_segments(std::string_view text, float duration, bool end_from_segments, bool keep_speakers) {
    MossTdSpeakerTranscript out;
    out.end_from_segments = end_from_segments;
    auto scanned = scan(text, duration, end_from_segments);
    const bool fallback = !scanned || scanned->empty();
    if (fallback) {
        // A negative or NaN duration fails this comparison and gives an end of 0.
        const float end = duration > 0 ? duration : 0.0f;
        out.segments = {config::Segment{0.0f, end, plain_text(text), {}, {}, {}, {}, {}}};
    } else {
        out.segments = std::move(*scanned);
    }
    // The labels go only now, because the scan needs a speaker for the text to count as valid.
    if (!keep_speakers) {
        for (config::Segment& s : out.segments) s.speaker = s.speaker_label = std::nullopt;
    }
    if (end_from_segments) {
        out.end_seconds = std::max(out.segments.back().start, out.segments.back().end);
    } else {
        out.end_seconds = fallback ? std::max(duration, 0.0f) : duration;
    }
    std::vector<std::string_view> pieces;
    for (const config::Segment& s : out.segments) pieces.push_back(s.text);
    out.text = decoding::join_text_pieces_with_spaces(pieces);
    return out;
}

}  // namespace vestral::models::moss_td
