#pragma once
// The event pipeline every live session shares, whatever does its recognition: transcript
// updates turned into numbered events with their revisions, the pending partial flushed as a
// final, the final-text processor, the queue limits, and events handed back to the queue when a
// call is refused so that the next call still delivers them.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/session_core.h"
#include "registry/audio_frame.h"
#include "registry/transcript_update.h"
#include "streaming/final_text_processor.h"

namespace vestral::realtime {

using SessionEvents = std::expected<std::vector<RealtimeEvent>, execution::NativeAsrError>;
// The current UTC time as RFC 3339 text with milliseconds.
using SessionClock = std::function<std::string()>;

// Every live session, whichever way it recognises: what a connection drives.
class LiveSessionEvents {
public:
    virtual ~LiveSessionEvents() = default;
    const std::string& id() const { return core_.config.session_id; }
    RealtimeSessionState state() const { return core_.state; }
    // Whether the last push_audio took its frame, failed or not: a push whose decode failed has
    // taken it, and the next frame follows it.
    bool took_last_frame() const { return took_last_frame_; }

    virtual SessionEvents push_audio(const RealtimeAudioFrame& frame) = 0;
    virtual SessionEvents poll_events() = 0;
    virtual SessionEvents flush_events() = 0;
    virtual std::expected<void, execution::NativeAsrError> warm_up() = 0;
    virtual SessionEvents commit() = 0;
    virtual SessionEvents reset() = 0;
    virtual SessionEvents finish_input() = 0;
    virtual SessionEvents close() = 0;
    virtual SessionEvents cancel() = 0;

protected:
    using Status = std::expected<void, execution::NativeAsrError>;
    using Updates = std::vector<StreamingTranscriptUpdate>;

    LiveSessionEvents(SessionCore core, std::string_view driver_id, std::string adapter_id, SessionClock clock,
                      std::shared_ptr<streaming::FinalTextProcessorSlot> final_text_processor);
    LiveSessionEvents(LiveSessionEvents&&) = default;

    // A frame is taken only by an open, running session whose queues have room.
    Status check_push() const;
    // Queued events first, then the events of each update.
    Status collect(std::vector<RealtimeEvent>& out, Updates updates, bool final_processing);
    Status flush_pending(std::vector<RealtimeEvent>& out, bool final_processing);
    Status check_limit(std::vector<RealtimeEvent>& out);
    // The updates collected, what is pending flushed, the queue limit checked.
    Status deliver(std::vector<RealtimeEvent>& out, Updates updates, bool final_processing);
    // audio.input.started of the next utterance, when the session was not running.
    Status restart_input(std::vector<RealtimeEvent>& out);
    // audio.input.stopped, when the session was running.
    void stop_input(std::vector<RealtimeEvent>& out, std::string reason);
    // Ends the session with client_closed after stopping the input.
    SessionEvents close_session(std::vector<RealtimeEvent>& out);
    SessionEvents cancel_session();
    execution::NativeAsrError driver_failure(std::string_view reason) const;
    // The events collected so far go back to the front of the queue.
    SessionEvents requeue(std::vector<RealtimeEvent>& out, execution::NativeAsrError error);

    SessionCore core_;
    uint64_t in_flight_frames_ = 0;
    bool took_last_frame_ = false;
    bool closed_ = false;

private:
    Status emit(std::vector<RealtimeEvent>& out, std::optional<RealtimeEventPayload> payload);
    void apply_final_text_processor(TranscriptUpdate& transcript, bool final_processing);

    std::string_view driver_id_;
    std::string adapter_id_;
    SessionClock clock_;
    std::shared_ptr<streaming::FinalTextProcessorSlot> final_text_processor_;
};

}  // namespace vestral::realtime
