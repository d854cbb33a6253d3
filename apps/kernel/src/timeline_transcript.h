#pragma once
// The transcript a precise timeline is asked for: the front end's refinement body ({text,
// segments: [{text, start?, end?, speaker fields}], subtitle_cues, language?, timeline_quality?})
// or a whole verbose_json reply; only texts, times, speakers and the language are read.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "transcript_render.h"

namespace vestral::kernel {

struct TimelineSegment {
    std::optional<double> start;
    std::optional<double> end;
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> speaker_label;
    std::optional<std::string> speaker_person_id;
    std::optional<std::string> speaker_snapshot_label;
    using T = TimelineSegment;
    static constexpr auto json_record = json::record(
        "segment", json::lenient, json::field("start", &T::start), json::field("end", &T::end), json::field("text", &T::text, json::defaulted()),
        json::field("speaker", &T::speaker), json::field("speaker_label", &T::speaker_label),
        json::field("speaker_person_id", &T::speaker_person_id), json::field("speaker_snapshot_label", &T::speaker_snapshot_label));
};

struct TimelineTranscript {
    std::string text;
    std::vector<TimelineSegment> segments;  // those with text; the text alone as one untimed segment
    std::optional<std::string> language;
};

// A transcript of the longest media takes a few MiB of segments and far less text: one past these
// bounds is refused before its records, or its words, would take gigabytes.
inline constexpr std::uint64_t kMaxTimelineRecordBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxTimelineTextBytes = std::size_t{4} << 20;

std::expected<TimelineTranscript, std::string> read_timeline_transcript(std::string_view json_text);
TimelineTranscript timeline_transcript_of(const FinishedTranscript& transcript);

// Whether every segment has finite times, each in order (end not before start) and none starting
// before the one ahead of it.
bool has_ordered_times(const TimelineTranscript& transcript);

}  // namespace vestral::kernel
