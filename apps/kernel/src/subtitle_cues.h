#pragma once
// The subtitle cues of a transcript whose timeline is reliable: one per segment, split before a
// word that would take it past 7 s or 84 characters, in whole milliseconds (so a time reads back
// as exactly its milliseconds over 1000), in order of their starts, each ending after it starts,
// none before the last ends and none past the media.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "json/writer.h"

namespace vestral::kernel {

struct SubtitleCue {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> speaker_label;
    std::optional<std::string> speaker_person_id;
    std::optional<std::string> speaker_snapshot_label;
    bool operator==(const SubtitleCue&) const = default;
};

inline constexpr double kCueMaxSeconds = 7.0;
inline constexpr std::size_t kCueMaxCharacters = 84;

// A segment with words is cut between its words; one without becomes a cue of its own times.
// `media_seconds` is the length of the audio the segments were heard in.
std::vector<SubtitleCue> subtitle_cues(std::span<const config::Segment> segments, float media_seconds);
// One cue per segment, its words left aside, under the same rules: the subtitles of a timeline
// known only roughly, where a cut between words would claim times it does not have.
std::vector<SubtitleCue> segment_cues(std::span<const config::Segment> segments, float media_seconds);

// The cue as the history body keeps it: a segment of single-precision seconds.
config::Segment cue_segment(const SubtitleCue& cue);
// A JSON segment object whose times are the milliseconds over 1000, in double precision.
void write_cue(json::Writer& w, const SubtitleCue& cue);

}  // namespace vestral::kernel
