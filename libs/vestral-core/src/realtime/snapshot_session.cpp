#include "realtime/snapshot_session.h"

#include <fmt/format.h>

#include <array>

#include "common/unicode_trim.h"

namespace vestral::realtime {

namespace {

using execution::NativeAsrError;
using Status = std::expected<void, NativeAsrError>;

constexpr std::string_view kOutputQueueFull = "output event queue reached max_queued_events";

// Without final processing a processed text loses one closing ideographic full stop,
// exclamation or question mark (trailing white space stays).
void drop_closing_mark(std::string& text) {
    const size_t body = trim_unicode_whitespace(text).size() + (trim_unicode_whitespace(text).data() - text.data());
    for (std::string_view mark : std::array<std::string_view, 3>{"\u3002", "\uFF01", "\uFF1F"}) {
        if (std::string_view(text).substr(0, body).ends_with(mark)) {
            text.erase(body - mark.size(), mark.size());
            return;
        }
    }
}

bool is_final_payload(const std::optional<RealtimeEventPayload>& payload) {
    const auto* transcript = payload ? std::get_if<TranscriptPayload>(&*payload) : nullptr;
    return transcript && transcript->is_final;
}

}  // namespace

SnapshotStreamingSession::SnapshotStreamingSession(SessionCore core, SnapshotSessionParts parts)
    : core_(std::move(core)), parts_(std::move(parts)) {}

NativeAsrError SnapshotStreamingSession::driver_failure(const registry::ExecutorBindingError& error) const {
    const auto* failed = std::get_if<registry::ExecutorBindingError::ExecutorFailed>(&error.kind);
    return NativeAsrError::session_failed(fmt::format("native ggml streaming driver '{}' failed for adapter '{}': {}", parts_.driver_id,
                                                      parts_.adapter_id, failed ? failed->reason : error.to_string()));
}

SessionEvents SnapshotStreamingSession::requeue(std::vector<RealtimeEvent>& out, NativeAsrError error) {
    core_.queued.insert(core_.queued.begin(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    return std::unexpected(std::move(error));
}

Status SnapshotStreamingSession::deliver(std::vector<RealtimeEvent>& out, Updates updates, bool final_processing) {
    Status done = collect(out, std::move(updates), final_processing);
    if (done) done = flush_pending(out, final_processing);
    if (done) done = check_limit(out);
    return done;
}

Status SnapshotStreamingSession::check_limit(std::vector<RealtimeEvent>& out, size_t extra) {
    if (out.size() + extra > core_.limits.max_queued_events) return std::unexpected(execution::native_asr_session_backpressure_error(kOutputQueueFull));
    return {};
}

void SnapshotStreamingSession::apply_final_text_processor(TranscriptUpdate& transcript, bool final_processing) {
    if (!parts_.final_text_processor) return;
    auto processed = streaming::apply_streaming_final_text_processor(*parts_.final_text_processor, transcript.text);
    if (!processed) return;
    if (!final_processing) drop_closing_mark(*processed);
    transcript.text = std::move(*processed);
}

Status SnapshotStreamingSession::emit(std::vector<RealtimeEvent>& out, std::optional<RealtimeEventPayload> payload) {
    if (!payload) return {};
    if (core_.terminal()) return std::unexpected(session_failure({RealtimeSessionError::SessionEnded{}}));
    const bool final = is_final_payload(payload);
    out.push_back(build_realtime_event(core_.events, std::move(*payload), parts_.clock()));
    if (final) {
        const auto& t = std::get<TranscriptPayload>(out.back().payload).transcript;
        remember_final_event_id(core_.revisions, t.utterance_id, t.segment_id, t.revision, out.back().event_id);
    }
    return {};
}

Status SnapshotStreamingSession::collect(std::vector<RealtimeEvent>& out, Updates updates, bool final_processing) {
    out.insert(out.end(), std::make_move_iterator(core_.queued.begin()), std::make_move_iterator(core_.queued.end()));
    core_.queued.clear();
    for (auto& update : updates) {
        std::optional<RealtimeEventPayload> payload;
        if (update.kind == TranscriptUpdateKind::Final) {
            apply_final_text_processor(update.update, final_processing);
            payload = track_transcript_revision(core_.revisions, update.update, true);
            if (is_final_payload(payload)) core_.pending.reset();
        } else if (core_.config.partial_results) {
            payload = track_transcript_revision(core_.revisions, update.update, false);
            if (payload && std::holds_alternative<TranscriptPayload>(*payload)) core_.pending = update.update;
        } else {
            core_.pending = update.update;
        }
        if (auto emitted = emit(out, std::move(payload)); !emitted) return emitted;
        if (auto limited = check_limit(out); !limited) return limited;
    }
    return {};
}

Status SnapshotStreamingSession::flush_pending(std::vector<RealtimeEvent>& out, bool final_processing) {
    if (!core_.pending) return {};
    TranscriptUpdate transcript = std::move(*core_.pending);
    core_.pending.reset();
    apply_final_text_processor(transcript, final_processing);
    return emit(out, track_transcript_revision(core_.revisions, transcript, true));
}

Status SnapshotStreamingSession::restart_after_utterance(std::vector<RealtimeEvent>& out) {
    parts_.worker->reset();
    auto started = restart_audio_input(core_, parts_.clock());
    if (!started) return std::unexpected(session_failure(started.error()));
    if (!*started) return {};
    if (auto limited = check_limit(out, 1); !limited) return limited;
    out.push_back(std::move(**started));
    return {};
}

SessionEvents SnapshotStreamingSession::push_audio(const RealtimeAudioFrame& frame) {
    if (closed_) return std::unexpected(NativeAsrError{NativeAsrError::Kind::SessionClosed});
    if (core_.state != RealtimeSessionState::Running)
        return std::unexpected(NativeAsrError::session_failed("native ggml streaming session requires running audio input before push_audio"));
    if (core_.queued.size() >= core_.limits.max_queued_events)
        return std::unexpected(execution::native_asr_session_backpressure_error(kOutputQueueFull));
    if (in_flight_frames_ >= core_.limits.max_queued_audio_frames)
        return std::unexpected(execution::native_asr_session_backpressure_error("audio frame queue reached max_queued_audio_frames"));
    ++in_flight_frames_;
    auto pushed = parts_.worker->push_frame(frame);
    --in_flight_frames_;
    if (!pushed) return std::unexpected(driver_failure(pushed.error()));
    std::vector<RealtimeEvent> out;
    if (auto collected = collect(out, {}, false); !collected) return requeue(out, collected.error());
    return out;
}

SessionEvents SnapshotStreamingSession::poll_events() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    // A backlog left by a refused call is delivered before the worker decodes again, so it
    // cannot be refused twice.
    Updates updates;
    if (core_.queued.size() < core_.limits.max_queued_events) {
        auto polled = parts_.worker->poll_partial();
        if (!polled) return std::unexpected(driver_failure(polled.error()));
        updates = std::move(*polled);
    }
    if (auto collected = collect(out, std::move(updates), false); !collected) return requeue(out, collected.error());
    return out;
}

SessionEvents SnapshotStreamingSession::flush_events() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    auto flushed = parts_.worker->flush_partial();
    if (!flushed) return std::unexpected(driver_failure(flushed.error()));
    Status done = deliver(out, std::move(*flushed), true);
    if (!done) return requeue(out, done.error());
    return out;
}

std::expected<void, NativeAsrError> SnapshotStreamingSession::warm_up() {
    if (closed_) return {};
    if (auto warmed = parts_.worker->warm_up(); !warmed) return std::unexpected(driver_failure(warmed.error()));
    return {};
}

SessionEvents SnapshotStreamingSession::commit_with(bool final_processing) {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    auto finished = parts_.worker->finish();
    if (!finished) return std::unexpected(driver_failure(finished.error()));
    Status done = deliver(out, std::move(*finished), final_processing);
    if (done) done = restart_after_utterance(out);
    if (!done) return requeue(out, done.error());
    return out;
}

SessionEvents SnapshotStreamingSession::reset() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    if (!parts_.worker->finishes_input_itself()) return commit_with(false);
    auto pending = parts_.worker->take_pending_updates();
    if (!pending) return std::unexpected(driver_failure(pending.error()));
    const bool any = !pending->empty();
    Status done = collect(out, std::move(*pending), false);
    if (done && any) done = flush_pending(out, false);
    if (done && any) done = check_limit(out);
    if (done && any) done = restart_after_utterance(out);
    if (!done) return requeue(out, done.error());
    return out;
}

SessionEvents SnapshotStreamingSession::finish_input() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    auto finished = parts_.worker->finish();
    if (!finished) return std::unexpected(driver_failure(finished.error()));
    Status done = deliver(out, std::move(*finished), true);
    if (!done) return requeue(out, done.error());
    if (auto stopped = stop_audio_input(core_, "input_finished", parts_.clock())) out.push_back(std::move(*stopped));
    return out;
}

SessionEvents SnapshotStreamingSession::close() {
    if (closed_) return std::vector<RealtimeEvent>{};
    closed_ = true;
    std::vector<RealtimeEvent> out;
    auto flushed = parts_.worker->flush_partial();
    if (!flushed) return std::unexpected(driver_failure(flushed.error()));
    Status done = deliver(out, std::move(*flushed), true);
    if (!done) return requeue(out, done.error());
    if (auto closed_worker = parts_.worker->close(); !closed_worker) return requeue(out, driver_failure(closed_worker.error()));
    if (auto stopped = stop_audio_input(core_, "client_closed", parts_.clock())) out.push_back(std::move(*stopped));
    auto closed = close_with_client_closed(core_, parts_.clock());
    if (!closed) return requeue(out, session_failure(closed.error()));
    out.push_back(std::move(*closed));
    return out;
}

SessionEvents SnapshotStreamingSession::cancel() {
    if (closed_) return std::vector<RealtimeEvent>{};
    closed_ = true;
    if (auto flushed = parts_.worker->flush_partial(); !flushed) return std::unexpected(driver_failure(flushed.error()));
    auto error_time = parts_.clock();
    auto events = cancel_streaming_session(core_, std::move(error_time), parts_.clock());
    if (!events) return std::unexpected(session_failure(events.error()));
    return std::move(*events);
}

}  // namespace vestral::realtime
