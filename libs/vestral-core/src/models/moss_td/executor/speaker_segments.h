#pragma once
// The decoded MOSS text as speaker segments: "[start][Snn]text[end]" spans become segments with
// times in seconds and "SPEAKER_nn" labels; text that breaks the grammar becomes one plain segment
// over the whole audio. Never fails.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/transcript.h"

namespace vestral::models::moss_td {

struct MossTdSpeakerMarker { std::string label; };  // "SPEAKER_01"
struct MossTdTimeMarker { float seconds; };
struct MossTdUnrecognizedMarker { std::string text; };
using MossTdSegmentMarker = std::variant<MossTdSpeakerMarker, MossTdTimeMarker, MossTdUnrecognizedMarker>;

// The text between one "[" and the next "]".
MossTdSegmentMarker parse_moss_segment_marker(std::string_view inner);

struct MossTdSpeakerTranscript {
    std::vector<config::Segment> segments;
    std::string text;
    bool end_from_segments = false;
    float end_seconds = 0;
};

MossTdSpeakerTranscript parse_moss_speaker_segments(std::string_view text, float duration_seconds, bool end_from_segments, bool keep_speakers);

}  // namespace vestral::models::moss_td
