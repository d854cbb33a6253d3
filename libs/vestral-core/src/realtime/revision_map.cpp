/*
 * Decides from a segment's last revision, text and finality what a new transcript becomes, and
 * updates that memory in the same call. Partials and finals go out with missing attribution filled
 * from the entry; a newer, different text after a final becomes a revision. For such a revision to
 * point at the final, remember_final_event_id must be called with the final's event id once the
 * final has been tracked.
 */
#include "realtime/revision_map.h"

#include <functional>

namespace vestral::realtime {

namespace {

// Filled by position with fields of one type, so a swapped pair would compile unnoticed.
SegmentAttribution attribution_of(const TranscriptUpdate& t) {
    return {t.language, t.speaker, t.speaker_label, t.speaker_person_id, t.speaker_snapshot_label};
}

std::optional<std::string> own_or(const std::optional<std::string>& own, const std::optional<std::string>& kept) {
    return own ? own : kept;
}

}  // namespace

size_t SegmentKeyHash::operator()(const std::pair<std::string, std::string>& key) const {
    const size_t a = std::hash<std::string>{}(key.first);
    // A plain xor would give (a, b) and (b, a) the same hash, and 0 to every pair of equal ids.
    return a ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

std::optional<RealtimeEventPayload> track_transcript_revision(TranscriptRevisionMap& map, const TranscriptUpdate& transcript,
                                                               bool is_final) {
    auto key = std::make_pair(transcript.utterance_id, transcript.segment_id);
    const auto found = map.find(key);
    if (found != map.end()) {
        LastTranscript& entry = found->second;
        if (transcript.revision < entry.revision) return std::nullopt;
        // At an equal revision only a final after a partial passes: partial 3 then final 3 is
        // published, a second partial 3 is not.
        if (transcript.revision == entry.revision && (!is_final || entry.is_final)) return std::nullopt;
        if (transcript.revision > entry.revision && entry.is_final) {
            // Returns before the entry is touched, so its revision number stays as it was.
            if (transcript.text == entry.text) return std::nullopt;
            auto correction = build_post_final_correction(transcript, {entry.final_event_id, entry.attribution});
            // `is_final` is left true, so the next newer text is treated as a correction as well.
            entry.text = transcript.text;
            entry.revision = transcript.revision;
            entry.final_event_id = std::move(correction.retained.final_event_id);
            entry.attribution = std::move(correction.retained.attribution);
            return RealtimeEventPayload{std::move(correction.revision)};
        }
    }
    // Segment ids only move forward, so a new segment means no transcript will name a final one
    // again: only the current segment's final can still be corrected.
    if (found == map.end()) std::erase_if(map, [](const auto& entry) { return entry.second.is_final; });
    // The erasure above runs only when nothing was found, so `found` is still valid here.
    const SegmentAttribution kept = found != map.end() ? found->second.attribution : SegmentAttribution{};
    TranscriptPayload payload{transcript, is_final};
    TranscriptUpdate& t = payload.transcript;
    t.language = own_or(t.language, kept.language);
    t.speaker = own_or(t.speaker, kept.speaker);
    t.speaker_label = own_or(t.speaker_label, kept.speaker_label);
    t.speaker_person_id = own_or(t.speaker_person_id, kept.speaker_person_id);
    t.speaker_snapshot_label = own_or(t.speaker_snapshot_label, kept.speaker_snapshot_label);
    LastTranscript& entry = map[std::move(key)];
    entry.text = t.text;
    entry.attribution = attribution_of(t);
    entry.revision = t.revision;
    entry.is_final = is_final;
    return RealtimeEventPayload{std::move(payload)};
}

void remember_final_event_id(TranscriptRevisionMap& map, const std::string& utterance_id, const std::string& segment_id,
                             uint64_t revision, const std::string& event_id) {
    const auto found = map.find(std::make_pair(utterance_id, segment_id));
    // The entry must be final at exactly this revision; an id for a segment already dropped is
    // ignored.
    if (found != map.end() && found->second.is_final && found->second.revision == revision) found->second.final_event_id = event_id;
}

}  // namespace vestral::realtime
