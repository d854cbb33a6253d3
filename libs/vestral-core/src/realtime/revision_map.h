#pragma once
// Per session, what each segment last published: decides whether a transcript becomes a
// partial, a final, a revision of a published final, or nothing.
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "realtime/realtime_event.h"

namespace vestral::realtime {

struct SegmentKeyHash {
    size_t operator()(const std::pair<std::string, std::string>& key) const;
};

using TranscriptRevisionMap = std::unordered_map<std::pair<std::string, std::string>, LastTranscript, SegmentKeyHash>;

// Nothing for stale or duplicate transcripts and for a final that repeats the published text.
// The first transcript of a segment drops the entries of the segments already final, so a
// session that runs all day keeps no more than its current segments.
std::optional<RealtimeEventPayload> track_transcript_revision(TranscriptRevisionMap& map, const TranscriptUpdate& transcript,
                                                               bool is_final);

void remember_final_event_id(TranscriptRevisionMap& map, const std::string& utterance_id, const std::string& segment_id,
                             uint64_t revision, const std::string& event_id);

}  // namespace vestral::realtime
