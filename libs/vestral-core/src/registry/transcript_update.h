#pragma once
// What a realtime session receives for one segment, and what it retains per segment after
// publishing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/transcript.h"

namespace vestral::realtime {

struct TranscriptUpdate {
    std::string utterance_id;
    std::string segment_id;
    std::string text;
    std::vector<config::WordTimestamp> words;
    std::optional<std::string> language;
    std::optional<std::string> speaker;
    std::optional<std::string> speaker_label;
    std::optional<std::string> speaker_person_id;
    std::optional<std::string> speaker_snapshot_label;
    std::optional<std::string> revises_event_id;
    uint64_t revision = 0;
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
};

// What a streaming worker hands its session: a partial or a final text for the current segment.
enum class TranscriptUpdateKind : uint8_t { Partial = 0, Final = 1 };

struct StreamingTranscriptUpdate {
    TranscriptUpdateKind kind = TranscriptUpdateKind::Partial;
    TranscriptUpdate update;
};

// The language and speaker attribution published with a segment.
struct SegmentAttribution {
    std::optional<std::string> language;
    std::optional<std::string> speaker;
    std::optional<std::string> speaker_label;
    std::optional<std::string> speaker_person_id;
    std::optional<std::string> speaker_snapshot_label;
    bool operator==(const SegmentAttribution&) const = default;
};

struct LastTranscript {
    std::string text;
    std::optional<std::string> final_event_id;  // the "transcript.final" event of this segment
    SegmentAttribution attribution;
    uint64_t revision = 0;
    bool is_final = false;
};

}  // namespace vestral::realtime
