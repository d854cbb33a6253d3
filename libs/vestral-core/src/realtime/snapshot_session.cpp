/*
 * Connects a recognition worker to the shared event pipeline. Frames go to the worker, and its
 * updates come back through poll, flush, commit, reset, finish or close, to be turned into events
 * by collect or deliver. A worker error returns before the queue is touched unless events were
 * already gathered, in which case they are requeued. Once closed_ is set, a push is an error while
 * the other calls return an empty success.
 */
#include "realtime/snapshot_session.h"

namespace vestral::realtime {

using execution::NativeAsrError;

SnapshotStreamingSession::SnapshotStreamingSession(SessionCore core, SnapshotSessionParts parts)
    : LiveSessionEvents(std::move(core), parts.driver_id, std::move(parts.adapter_id), std::move(parts.clock),
                        std::move(parts.final_text_processor)),
      worker_(std::move(parts.worker)) {}

NativeAsrError SnapshotStreamingSession::worker_failure(const registry::ExecutorBindingError& error) const {
    const auto* failed = std::get_if<registry::ExecutorBindingError::ExecutorFailed>(&error.kind);
    // An executor failure contributes its bare reason, other kinds their full text.
    NativeAsrError out = driver_failure(failed ? failed->reason : error.to_string());
    // driver_failure builds only the message, so the refusal flag has to be carried over
    // separately.
    out.request_refused = error.request_refused();
    return out;
}

SnapshotStreamingSession::Status SnapshotStreamingSession::restart_after_utterance(std::vector<RealtimeEvent>& out) {
    // The worker is reset before the input reopens, so the next utterance's frames reach it after
    // the reset.
    worker_->reset();
    return restart_input(out);
}

SessionEvents SnapshotStreamingSession::push_audio(const RealtimeAudioFrame& frame) {
    // Cleared first, so a push refused by check_push does not report the result of the previous
    // one.
    took_last_frame_ = false;
    if (auto accepted = check_push(); !accepted) return std::unexpected(std::move(accepted.error()));
    ++in_flight_frames_;
    auto pushed = worker_->push_frame(frame);
    --in_flight_frames_;
    // Set before the events are collected: from here on the frame belongs to the worker, whatever
    // happens to the events.
    took_last_frame_ = pushed.has_value();
    if (!pushed) return std::unexpected(worker_failure(pushed.error()));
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
    // With a limit of 3 and five requeued events the worker is skipped, and collect delivers all
    // five because there are no updates to check.
    if (core_.queued.size() < core_.limits.max_queued_events) {
        auto polled = worker_->poll_partial();
        if (!polled) return std::unexpected(worker_failure(polled.error()));
        updates = std::move(*polled);
    }
    if (auto collected = collect(out, std::move(updates), false); !collected) return requeue(out, collected.error());
    return out;
}

// Makes the text so far final but leaves the input running and does not reset the worker.
SessionEvents SnapshotStreamingSession::flush_events() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    auto flushed = worker_->flush_partial();
    if (!flushed) return std::unexpected(worker_failure(flushed.error()));
    Status done = deliver(out, std::move(*flushed), true);
    if (!done) return requeue(out, done.error());
    return out;
}

std::expected<void, NativeAsrError> SnapshotStreamingSession::warm_up() {
    if (closed_) return {};
    if (auto warmed = worker_->warm_up(); !warmed) return std::unexpected(worker_failure(warmed.error()));
    return {};
}

SessionEvents SnapshotStreamingSession::commit_with(bool final_processing) {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    auto finished = worker_->finish();
    if (!finished) return std::unexpected(worker_failure(finished.error()));
    Status done = deliver(out, std::move(*finished), final_processing);
    // Only after a successful delivery, because restarting discards pending text and clears the
    // revisions.
    if (done) done = restart_after_utterance(out);
    if (!done) return requeue(out, done.error());
    return out;
}

SessionEvents SnapshotStreamingSession::reset() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    // Such a worker has to be finished explicitly, so the reset becomes a commit without final
    // processing.
    if (!worker_->finishes_input_itself()) return commit_with(false);
    auto pending = worker_->take_pending_updates();
    if (!pending) return std::unexpected(worker_failure(pending.error()));
    // Read before the updates are moved away. When there are none, only queued events go out, and
    // the pending text and the current utterance carry on untouched.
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
    auto finished = worker_->finish();
    if (!finished) return std::unexpected(worker_failure(finished.error()));
    Status done = deliver(out, std::move(*finished), true);
    if (!done) return requeue(out, done.error());
    // Added after the limit check in deliver, so three events under a limit of 3 become four with
    // the stopped event. The session is then Configured, and pushes are refused until the input
    // restarts.
    stop_input(out, "input_finished");
    return out;
}

SessionEvents SnapshotStreamingSession::close() {
    if (closed_) return std::vector<RealtimeEvent>{};
    // Set before the worker is asked for anything, so later pushes and closes are turned away even
    // if a step below fails.
    closed_ = true;
    std::vector<RealtimeEvent> out;
    auto flushed = worker_->flush_partial();
    if (!flushed) return std::unexpected(worker_failure(flushed.error()));
    Status done = deliver(out, std::move(*flushed), true);
    if (!done) return requeue(out, done.error());
    // Closed only after its last updates have been taken and delivered.
    if (auto closed_worker = worker_->close(); !closed_worker) return requeue(out, worker_failure(closed_worker.error()));
    return close_session(out);
}

// Does not flush the worker or make pending text final: the result is just the error event and
// session.closed.
SessionEvents SnapshotStreamingSession::cancel() {
    if (closed_) return std::vector<RealtimeEvent>{};
    closed_ = true;
    return cancel_session();
}

}  // namespace vestral::realtime
