/*
 * Turns typed session events into the JSON text sent to the client in two stages. The payload is
 * first mapped to its own members, with helpers shared by transcripts and their revisions; the
 * envelope's members are then added and the whole is serialized. No state is kept between calls.
 */
#include "realtime_wire.h"

#include "common/overloaded.h"
#include "json/writer.h"

namespace vestral::kernel {
namespace {

using Object = json::Value::Object;

// Rounds to the nearest millisecond: 0.0006 s gives 0.6 + 0.5 = 1.1, cut to 1. Zero and negative
// times become 0 before the cast, since a negative value has no unsigned form.
uint64_t to_ms(float seconds) { return seconds <= 0 ? 0 : static_cast<uint64_t>(static_cast<double>(seconds) * 1000.0 + 0.5); }

json::Value words_json(const std::vector<config::WordTimestamp>& words) {
    json::Value::Array out;
    for (const auto& w : words) {
        Object word{{"word", w.word}, {"start_ms", to_ms(w.start)}, {"end_ms", to_ms(w.end)}};
        // A word without a confidence has no such member, so a reader can tell it from a
        // confidence of 0.
        if (w.confidence) word.emplace("confidence", static_cast<double>(*w.confidence));
        out.emplace_back(std::move(word));
    }
    return out;
}

// An absent value leaves its key out rather than writing a null.
void put_optional(Object& out, std::string_view key, const std::optional<std::string>& value) {
    if (value) out.emplace(std::string(key), *value);
}

void put_attribution(Object& out, const realtime::SegmentAttribution& a) {
    put_optional(out, "language", a.language);
    put_optional(out, "speaker", a.speaker);
    put_optional(out, "speaker_label", a.speaker_label);
    put_optional(out, "speaker_person_id", a.speaker_person_id);
    put_optional(out, "speaker_snapshot_label", a.speaker_snapshot_label);
}

// Finality comes from the payload around the update, while the text, times and words come from the
// update itself.
Object transcript_members(const realtime::TranscriptPayload& p) {
    const realtime::TranscriptUpdate& t = p.transcript;
    Object out{{"utterance_id", t.utterance_id}, {"segment_id", t.segment_id}, {"text", t.text},
               {"revision", t.revision},         {"start_ms", t.start_ms},     {"end_ms", t.end_ms},
               {"is_final", p.is_final},         {"words", words_json(t.words)}};
    // These values are matched by position, so their order must follow the fields of the
    // attribution type.
    put_attribution(out, {t.language, t.speaker, t.speaker_label, t.speaker_person_id, t.speaker_snapshot_label});
    return out;
}

Object revision_members(const realtime::TranscriptRevision& r) {
    Object out{{"utterance_id", r.utterance_id}, {"segment_id", r.segment_id}, {"text", r.text},
               {"reason", r.reason},             {"revision", r.revision},     {"start_ms", r.start_ms},
               {"end_ms", r.end_ms},             {"is_final", r.is_final},     {"words", words_json(r.words)}};
    // Present only when the revision names the event it replaces.
    put_optional(out, "revises_event_id", r.revises_event_id);
    put_attribution(out, r.attribution);
    return out;
}

}  // namespace

Object realtime_payload_members(const realtime::RealtimeEventPayload& payload) {
    using namespace realtime;
    // The visit has no catch-all case, so a payload type that no lambda accepts stops the build
    // instead of being sent without members.
    return std::visit(
        Overloaded{
            [](const SessionCreated& e) { return Object{{"sample_rate_hz", e.sample_rate_hz}, {"channels", e.channels}}; },
            [](const SessionCapabilities& e) { return Object{{"capabilities", Object{{"frame_sync_partials", e.frame_sync_partials}}}}; },
            [](const SessionConfigured& e) {
                // Partial results reach the client as true or false: any nonzero setting reads as
                // true.
                return Object{{"model", e.model_id}, {"partial_results", e.partial_results != 0}, {"diarize", false}, {"configured", e.configured}};
            },
            [](const SessionClosed& e) { return Object{{"reason", e.reason}}; },
            [](const AudioInputChanged& e) {
                // Without a stop reason the event carries no members of its own, only those of the
                // envelope.
                return e.stopped_reason ? Object{{"reason", *e.stopped_reason}} : Object{};
            },
            [](const VadChanged& e) { return e.speech_end_ms ? Object{{"speech_end_ms", *e.speech_end_ms}} : Object{}; },
            [](const TranscriptPayload& e) { return transcript_members(e); },
            [](const TranscriptRevision& e) { return revision_members(e); },
            // The session's only error is its cancellation, after which it is over.
            [](const ErrorPayload& e) { return Object{{"message", e.message}, {"code", "session_cancelled"}, {"recoverable", false}}; },
        },
        payload);
}

std::string realtime_wire_text(const WireEnvelope& envelope, Object members) {
    // Assigned after the payload's members are in place, so the envelope's value wins if both use
    // a name.
    members.insert_or_assign("type", envelope.type);
    members.insert_or_assign("session_id", envelope.session_id);
    members.insert_or_assign("event_id", envelope.event_id);
    members.insert_or_assign("seq", envelope.seq);
    members.insert_or_assign("created_at", envelope.created_at);
    return json::write(json::Value(std::move(members)));
}

}  // namespace vestral::kernel
