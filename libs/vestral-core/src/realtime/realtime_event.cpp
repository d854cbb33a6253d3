/*
 * Wraps a payload in its session's envelope, with a type name derived from the payload alone. The
 * context is the shared state: each build reads its two counters and then advances them, so the
 * order of calls is the order of numbering. Nothing here locks the context, so calls on the same
 * one must not overlap.
 */
#include "realtime/realtime_event.h"

#include "common/overloaded.h"

namespace vestral::realtime {

// There is no catch-all branch, so a payload type added to the variant does not compile until it
// gets a name here.
std::string_view realtime_event_type(const RealtimeEventPayload& payload) {
    return std::visit(Overloaded{
                          [](const SessionCreated&) { return std::string_view("session.created"); },
                          [](const SessionCapabilities&) { return std::string_view("session.capabilities"); },
                          [](const SessionConfigured&) { return std::string_view("session.configured"); },
                          [](const SessionClosed&) { return std::string_view("session.closed"); },
                          [](const AudioInputChanged& e) {
                              return std::string_view(e.stopped_reason ? "audio.input.stopped" : "audio.input.started");
                          },
                          [](const VadChanged& e) {
                              // Presence decides, not the value: a speech end at 0 ms still means
                              // stopped.
                              return std::string_view(e.speech_end_ms ? "vad.speech_stopped" : "vad.speech_started");
                          },
                          [](const TranscriptPayload& e) {
                              return std::string_view(e.is_final ? "transcript.final" : "transcript.partial");
                          },
                          [](const TranscriptRevision&) { return std::string_view("transcript.revision"); },
                          [](const ErrorPayload&) { return std::string_view("error"); },
                      },
                      payload);
}

RealtimeEvent build_realtime_event(RealtimeEventContext& context, RealtimeEventPayload payload, std::string time) {
    RealtimeEvent event{
        .session_id = context.session_id,
        .event_id = "evt_" + std::to_string(context.event_counter),
        .created_at = std::move(time),
        .first_tag = context.first_tag,
        .second_tag = context.second_tag,
        .payload = std::move(payload),
        .type = {},
        .seq = context.seq,
    };
    // Taken from the event's own payload, since the parameter has been moved from.
    event.type = std::string(realtime_event_type(event.payload));
    // Advanced after use: a fresh context gives seq 1 with `evt_1`, then seq 2 with `evt_2`.
    // Another fresh context starts at `evt_1` too.
    ++context.seq;
    ++context.event_counter;
    return event;
}

}  // namespace vestral::realtime
