#pragma once
// A segment that was already published as final is never finalised twice: a later, different
// text becomes a "transcript.revision" that points at the event that published the final.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/transcript_update.h"

namespace vestral::realtime {

inline constexpr std::string_view kPostFinalCorrectionReason = "post_final_correction";

struct TranscriptRevision {
    std::string utterance_id;
    std::string segment_id;
    std::string text;
    std::string reason;
    std::vector<config::WordTimestamp> words;
    std::optional<std::string> revises_event_id;
    SegmentAttribution attribution;
    uint64_t revision = 0;
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    bool is_final = true;
};

// What the segment's LastTranscript keeps after the correction.
struct RetainedCorrectionTexts {
    std::optional<std::string> final_event_id;
    SegmentAttribution attribution;
};

struct PostFinalCorrection {
    TranscriptRevision revision;
    RetainedCorrectionTexts retained;
};

// Values the update leaves open come from the retained final. The revision prefers the event id
// the update names; the retained id stays the first one recorded for the segment.
PostFinalCorrection build_post_final_correction(TranscriptUpdate update, RetainedCorrectionTexts retained);

}  // namespace vestral::realtime
