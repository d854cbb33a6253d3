/*
 * Brings a transcript, either uploaded as JSON or just finished by the kernel, into the one form
 * that alignment works from. Uploaded text is parsed under a memory cap, trimmed, rid of blank
 * segments and checked for size, while a finished transcript is copied as it is.
 * has_ordered_times() then tells whether the segments' own times can be relied on.
 */
#include "timeline_transcript.h"

#include <cmath>

#include <fmt/format.h>

#include "common/unicode_trim.h"

namespace vestral::kernel {
namespace {

// The body as sent; trimming and dropping are left to read_timeline_transcript().
struct TimelineTranscriptRecord {
    std::optional<std::string> text;
    std::vector<TimelineSegment> segments;
    std::optional<std::string> language;
    static constexpr auto json_record = json::record(
        "transcript", json::lenient, json::field("text", &TimelineTranscriptRecord::text),
        json::field("segments", &TimelineTranscriptRecord::segments, json::defaulted()),
        json::field("language", &TimelineTranscriptRecord::language));
};

// Blank speaker fields are none, as the front end reads them.
std::optional<std::string> kept(std::optional<std::string> value) {
    // Only tests for blankness: a kept value retains its outer white space.
    if (value && trim_unicode_whitespace(*value).empty()) return std::nullopt;
    return value;
}

}  // namespace

std::expected<TimelineTranscript, std::string> read_timeline_transcript(std::string_view json_text) {
    // Under a cap: the records of a text as dense as "[{},{},..." hold some seventy times its size.
    auto record = json::from_text<TimelineTranscriptRecord>(json_text, kMaxTimelineRecordBytes);
    // The cap is told from other parse errors by its message, and has to be tested before the
    // general case below.
    if (!record && record.error().message == json::kHeapCapText) {
        return std::unexpected(fmt::format("the form field transcript_json is larger than a transcript this kernel aligns: its "
                                           "segments would take more than {} MiB", kMaxTimelineRecordBytes >> 20));
    }
    if (!record) return std::unexpected("the form field transcript_json is not a transcript: " + record.error().to_string());
    TimelineTranscript out;
    out.text = std::string(trim_unicode_whitespace(record->text.value_or("")));
    if (record->language && !trim_unicode_whitespace(*record->language).empty()) out.language = record->language;
    for (auto& s : record->segments) {
        const std::string text(trim_unicode_whitespace(s.text));
        // A blank segment goes with its times and speaker fields.
        if (text.empty()) continue;
        s.text = text;
        for (auto* speaker : {&s.speaker, &s.speaker_label, &s.speaker_person_id, &s.speaker_snapshot_label}) *speaker = kept(std::move(*speaker));
        out.segments.push_back(std::move(s));
    }
    // With neither segments nor text the result is empty, not an error.
    if (out.segments.empty() && !out.text.empty()) out.segments.push_back({std::nullopt, std::nullopt, out.text, {}, {}, {}, {}});
    // Its words are held many times over as they are aligned: a word can be as short as two bytes.
    std::size_t text_bytes = 0;
    // Counted after trimming and after the fallback above, so it covers exactly the text that will
    // be aligned.
    for (const auto& s : out.segments) text_bytes += s.text.size();
    if (text_bytes > kMaxTimelineTextBytes) {
        return std::unexpected(fmt::format("the form field transcript_json holds more than {} MiB of text to align", kMaxTimelineTextBytes >> 20));
    }
    if (out.text.empty()) {
        // Segments "a" and "b" give "a b"; a text that was sent is kept even if it differs from
        // its segments.
        for (const auto& s : out.segments) out.text += (out.text.empty() ? "" : " ") + s.text;
    }
    return out;
}

TimelineTranscript timeline_transcript_of(const FinishedTranscript& t) {
    TimelineTranscript out{t.text, {}, t.language};
    for (const auto& s : t.segments) {
        out.segments.push_back({s.start, s.end, s.text, s.speaker, s.speaker_label, s.speaker_person_id, s.speaker_snapshot_label});
    }
    return out;
}

// True for no segments at all. Overlaps pass: 0-5 then 2-3 is in order, but 2-3 then 1-4 is not.
bool has_ordered_times(const TimelineTranscript& t) {
    double previous = 0;
    for (const auto& s : t.segments) {
        // Finiteness is tested first because comparisons with NaN are false, so the checks below
        // would let it through.
        if (!s.start || !s.end || !std::isfinite(*s.start) || !std::isfinite(*s.end)) return false;
        if (*s.start < 0 || *s.end < *s.start || *s.start < previous) return false;
        previous = *s.start;
    }
    return true;
}

}  // namespace vestral::kernel
