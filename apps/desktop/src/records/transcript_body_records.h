#pragma once
// The transcript that the front end hands over as `transcriptJson` when it keeps a transcript of
// a paired server in the local history. Segments and words are the engine's transcript types.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/transcript.h"
#include "json/record.h"
#include "records/desktop_enums.h"

namespace vestral::desktop {

struct TranscriptBody {
    std::string text;
    std::vector<config::Segment> segments;
    std::vector<config::Segment> subtitle_cues;
    std::optional<TimelineQuality> timeline_quality;
    std::optional<std::string> timeline_degraded_reason;
    bool operator==(const TranscriptBody&) const = default;

    static constexpr auto json_record = json::record(
        "TranscriptBody", json::lenient, json::field("text", &TranscriptBody::text),
        json::field("segments", &TranscriptBody::segments, json::defaulted()),
        json::field("subtitle_cues", &TranscriptBody::subtitle_cues, json::defaulted()),
        json::field("timeline_quality", &TranscriptBody::timeline_quality),
        json::field("timeline_degraded_reason", &TranscriptBody::timeline_degraded_reason));
};

// The whole text: one value, then only whitespace; errors carry line and column.
json::Result<TranscriptBody> transcript_body_from_bytes(std::string_view text);

}  // namespace vestral::desktop
