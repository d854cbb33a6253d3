/*
 * Turns transcript updates into events and manages what happens to them when a call is refused. A
 * call gathers events in `out`: collect takes the queued ones first and then adds those of the
 * updates, flush_pending makes held text final, and a failure lets the caller hand `out` to
 * requeue. Since collect empties the queue, a caller that drops `out` after an error loses those
 * events. The event numbering, revisions, pending text and queue all live in core_.
 */
#include "realtime/session_events.h"

#include <fmt/format.h>

#include <array>

#include "common/unicode_trim.h"

namespace vestral::realtime {

namespace {

using execution::NativeAsrError;

constexpr std::string_view kOutputQueueFull = "output event queue reached max_queued_events";

// Without final processing a processed text loses one closing ideographic full stop,
// exclamation or question mark (trailing white space stays).
void drop_closing_mark(std::string& text) {
    // The byte offset where the text ends before its trailing white space: the trimmed length plus
    // the leading bytes skipped. For a space, one three-byte character, a full stop and a newline
    // this is 6 + 1 = 7, so the erase below removes bytes 4 to 6 and keeps the newline.
    const size_t body = trim_unicode_whitespace(text).size() + (trim_unicode_whitespace(text).data() - text.data());
    for (std::string_view mark : std::array<std::string_view, 3>{"\u3002", "\uFF01", "\uFF1F"}) {
        if (std::string_view(text).substr(0, body).ends_with(mark)) {
            text.erase(body - mark.size(), mark.size());
            // One mark at most is removed: a text ending in two of them keeps the first.
            return;
        }
    }
}

bool is_final_payload(const std::optional<RealtimeEventPayload>& payload) {
    const auto* transcript = payload ? std::get_if<TranscriptPayload>(&*payload) : nullptr;
    return transcript && transcript->is_final;
}

}  // namespace

// The driver id is kept as a view, so the text behind it must outlive the session; the adapter id
// is owned.
LiveSessionEvents::LiveSessionEvents(SessionCore core, std::string_view driver_id, std::string adapter_id, SessionClock clock,
                                     std::shared_ptr<streaming::FinalTextProcessorSlot> final_text_processor)
    : core_(std::move(core)),
      driver_id_(driver_id),
      adapter_id_(std::move(adapter_id)),
      clock_(std::move(clock)),
      final_text_processor_(std::move(final_text_processor)) {}

// Changes nothing, so a refused frame can be offered again. A queue exactly at its limit counts as
// full here: with a limit of 3, the three events of a new session must be fetched before the first
// frame is accepted.
LiveSessionEvents::Status LiveSessionEvents::check_push() const {
    if (closed_) return std::unexpected(NativeAsrError{NativeAsrError::Kind::SessionClosed});
    if (core_.state != RealtimeSessionState::Running)
        return std::unexpected(NativeAsrError::session_failed("native ggml streaming session requires running audio input before push_audio"));
    if (core_.queued.size() >= core_.limits.max_queued_events)
        return std::unexpected(execution::native_asr_session_backpressure_error(kOutputQueueFull));
    if (in_flight_frames_ >= core_.limits.max_queued_audio_frames)
        return std::unexpected(execution::native_asr_session_backpressure_error("audio frame queue reached max_queued_audio_frames"));
    return {};
}

NativeAsrError LiveSessionEvents::driver_failure(std::string_view reason) const {
    return NativeAsrError::session_failed(
        fmt::format("native ggml streaming driver '{}' failed for adapter '{}': {}", driver_id_, adapter_id_, reason));
}

SessionEvents LiveSessionEvents::requeue(std::vector<RealtimeEvent>& out, NativeAsrError error) {
    // These go in front because they were built before anything queued later. Their contents are
    // moved out, so `out` must not be returned afterwards.
    core_.queued.insert(core_.queued.begin(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    return std::unexpected(std::move(error));
}

// Each step runs only if the one before succeeded. The limit is checked last because the flush can
// add one more event.
LiveSessionEvents::Status LiveSessionEvents::deliver(std::vector<RealtimeEvent>& out, Updates updates, bool final_processing) {
    Status done = collect(out, std::move(updates), final_processing);
    if (done) done = flush_pending(out, final_processing);
    if (done) done = check_limit(out);
    return done;
}

LiveSessionEvents::Status LiveSessionEvents::check_limit(std::vector<RealtimeEvent>& out) {
    // Exactly the limit still passes, unlike in check_push.
    if (out.size() > core_.limits.max_queued_events) return std::unexpected(execution::native_asr_session_backpressure_error(kOutputQueueFull));
    return {};
}

void LiveSessionEvents::apply_final_text_processor(TranscriptUpdate& transcript, bool final_processing) {
    if (!final_text_processor_) return;
    auto processed = streaming::apply_streaming_final_text_processor(*final_text_processor_, transcript.text);
    // Without a processed text the original stays as it is, closing mark included.
    if (!processed) return;
    if (!final_processing) drop_closing_mark(*processed);
    transcript.text = std::move(*processed);
}

LiveSessionEvents::Status LiveSessionEvents::emit(std::vector<RealtimeEvent>& out, std::optional<RealtimeEventPayload> payload) {
    // No payload means that the update produced nothing to send, which counts as success.
    if (!payload) return {};
    if (core_.terminal()) return std::unexpected(session_failure({RealtimeSessionError::SessionEnded{}}));
    const bool final = is_final_payload(payload);
    out.push_back(build_realtime_event(core_.events, std::move(*payload), clock_()));
    if (final) {
        const auto& t = std::get<TranscriptPayload>(out.back().payload).transcript;
        // Done after the event is built, because its id does not exist before. The id is stored
        // under the utterance, segment and revision it belongs to.
        remember_final_event_id(core_.revisions, t.utterance_id, t.segment_id, t.revision, out.back().event_id);
    }
    return {};
}

// With no updates the limit is not checked, so a backlog above it can still be delivered by a call
// that brings nothing new.
LiveSessionEvents::Status LiveSessionEvents::collect(std::vector<RealtimeEvent>& out, Updates updates, bool final_processing) {
    out.insert(out.end(), std::make_move_iterator(core_.queued.begin()), std::make_move_iterator(core_.queued.end()));
    core_.queued.clear();
    // Past the limit the rest still become events, for the caller to queue again: a worker that
    // produced them has moved on.
    Status limited;
    for (auto& update : updates) {
        std::optional<RealtimeEventPayload> payload;
        if (update.kind == TranscriptUpdateKind::Final) {
            // Processed before tracking, so the revision map sees the text that is sent.
            apply_final_text_processor(update.update, final_processing);
            payload = track_transcript_revision(core_.revisions, update.update, true);
            // Otherwise flush_pending would send the held text as a further final.
            if (is_final_payload(payload)) core_.pending.reset();
        } else if (core_.config.partial_results) {
            payload = track_transcript_revision(core_.revisions, update.update, false);
            // Kept as well as sent, so that a flush can turn the latest partial into a final.
            if (payload && std::holds_alternative<TranscriptPayload>(*payload)) core_.pending = update.update;
        } else {
            // With partials off nothing is sent; the newest text replaces the older until a final
            // or a flush.
            core_.pending = update.update;
        }
        if (auto emitted = emit(out, std::move(payload)); !emitted) return emitted;
        // Remembers the first overrun and goes on. With a limit of 3, two queued events and three
        // updates of one event each, the fourth event sets the error, yet all five are in `out`
        // for requeue.
        if (limited) limited = check_limit(out);
    }
    return limited;
}

LiveSessionEvents::Status LiveSessionEvents::flush_pending(std::vector<RealtimeEvent>& out, bool final_processing) {
    if (!core_.pending) return {};
    TranscriptUpdate transcript = std::move(*core_.pending);
    // Cleared before the event is built, so the same text cannot be flushed twice.
    core_.pending.reset();
    apply_final_text_processor(transcript, final_processing);
    return emit(out, track_transcript_revision(core_.revisions, transcript, true));
}

LiveSessionEvents::Status LiveSessionEvents::restart_input(std::vector<RealtimeEvent>& out) {
    auto started = restart_audio_input(core_, clock_());
    if (!started) return std::unexpected(session_failure(started.error()));
    // A session in a terminal state gives no event, and that is not an error.
    if (!*started) return {};
    // The input has restarted and the event has its number: it goes with the others either way.
    out.push_back(std::move(**started));
    return check_limit(out);
}

void LiveSessionEvents::stop_input(std::vector<RealtimeEvent>& out, std::string reason) {
    if (auto stopped = stop_audio_input(core_, std::move(reason), clock_())) out.push_back(std::move(*stopped));
}

SessionEvents LiveSessionEvents::close_session(std::vector<RealtimeEvent>& out) {
    // Stopping has to come first, as it needs the Running state that closing ends. A session that
    // was not running gets session.closed alone.
    stop_input(out, "client_closed");
    auto closed = close_with_client_closed(core_, clock_());
    if (!closed) return requeue(out, session_failure(closed.error()));
    out.push_back(std::move(*closed));
    return std::move(out);
}

SessionEvents LiveSessionEvents::cancel_session() {
    // Read in its own statement because C++ does not fix the order in which arguments are
    // evaluated; this way the error's time is taken before the closing time.
    auto error_time = clock_();
    auto events = cancel_streaming_session(core_, std::move(error_time), clock_());
    if (!events) return std::unexpected(session_failure(events.error()));
    return std::move(*events);
}

}  // namespace vestral::realtime
