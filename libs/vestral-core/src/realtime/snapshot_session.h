#pragma once
// A live session around a streaming worker: every operation runs on the caller's thread and
// returns the events that became due, in production order.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "realtime/session_core.h"
#include "streaming/decode_worker.h"
#include "streaming/final_text_processor.h"

namespace vestral::realtime {

using SessionEvents = std::expected<std::vector<RealtimeEvent>, execution::NativeAsrError>;
// The current UTC time as RFC 3339 text with milliseconds.
using SessionClock = std::function<std::string()>;

struct SnapshotSessionParts {
    std::string_view driver_id;
    std::string adapter_id;
    std::unique_ptr<streaming::StreamingDecodeWorker> worker;
    SessionClock clock;
    std::shared_ptr<streaming::FinalTextProcessorSlot> final_text_processor;
};

class SnapshotStreamingSession {
public:
    SnapshotStreamingSession(SessionCore core, SnapshotSessionParts parts);

    const std::string& id() const { return core_.config.session_id; }
    RealtimeSessionState state() const { return core_.state; }

    SessionEvents push_audio(const RealtimeAudioFrame& frame);
    SessionEvents poll_events();
    SessionEvents flush_events();
    std::expected<void, execution::NativeAsrError> warm_up();
    SessionEvents commit() { return commit_with(true); }
    SessionEvents reset();
    SessionEvents finish_input();
    SessionEvents close();
    SessionEvents cancel();

private:
    using Updates = streaming::UpdateList;

    SessionEvents commit_with(bool final_processing);
    // Queued events first, then the events of each update. On a refusal the events collected so
    // far go back to the queue, so the next call still delivers them.
    std::expected<void, execution::NativeAsrError> collect(std::vector<RealtimeEvent>& out, Updates updates, bool final_processing);
    std::expected<void, execution::NativeAsrError> flush_pending(std::vector<RealtimeEvent>& out, bool final_processing);
    std::expected<void, execution::NativeAsrError> emit(std::vector<RealtimeEvent>& out, std::optional<RealtimeEventPayload> payload);
    std::expected<void, execution::NativeAsrError> check_limit(std::vector<RealtimeEvent>& out, size_t extra = 0);
    // The worker's updates collected, what is pending flushed, the queue limit checked.
    std::expected<void, execution::NativeAsrError> deliver(std::vector<RealtimeEvent>& out, Updates updates, bool final_processing);
    std::expected<void, execution::NativeAsrError> restart_after_utterance(std::vector<RealtimeEvent>& out);
    void apply_final_text_processor(TranscriptUpdate& transcript, bool final_processing);
    execution::NativeAsrError driver_failure(const registry::ExecutorBindingError& error) const;
    SessionEvents requeue(std::vector<RealtimeEvent>& out, execution::NativeAsrError error);

    SessionCore core_;
    SnapshotSessionParts parts_;
    uint64_t in_flight_frames_ = 0;
    bool closed_ = false;
};

}  // namespace vestral::realtime
