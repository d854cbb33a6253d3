#pragma once
// The part every live session shares: its configuration, the five states and the commands
// between them, the event numbering and the queue of events not yet returned.
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "execution/native_asr_error.h"
#include "realtime/realtime_event.h"
#include "realtime/realtime_vad.h"
#include "realtime/revision_map.h"
#include "realtime/session_config.h"

namespace vestral::realtime {

struct SessionCommand {
    enum class Kind : uint8_t { Configure, StartAudio, StopAudio, Close };
    Kind kind;
    std::string reason;  // StopAudio and Close
};

struct SessionCore {
    RealtimeSessionConfig config;
    RealtimeAudioBuffer buffer;
    uint8_t speech_state = 0;
    std::unique_ptr<PreparedRealtimeVad> vad;  // only when the configuration turns the detector on
    RealtimeEventContext events;
    TranscriptRevisionMap revisions;
    RealtimeSessionState state = RealtimeSessionState::Created;
    std::deque<RealtimeEvent> queued;
    std::optional<TranscriptUpdate> pending;
    execution::NativeAsrSessionConfig limits;

    bool terminal() const { return state == RealtimeSessionState::Closed || state == RealtimeSessionState::Cancelled; }
};

struct SessionTimes {
    std::string configured_at;
    std::string started_at;
};

// A running session holding session.created, session.configured and audio.input.started.
// The configuration's sample rate and channels are taken from the limits; a detector the
// configuration turns on runs where `vad_placement` says.
std::expected<SessionCore, execution::NativeAsrError> start_native_streaming_session(RealtimeSessionConfig config,
                                                                                     execution::NativeAsrSessionConfig limits,
                                                                                     SessionTimes times,
                                                                                     const RealtimeVadPlacement& vad_placement = {});

execution::NativeAsrError session_failure(const RealtimeSessionError& error);

std::expected<RealtimeEvent, RealtimeSessionError> apply_session_command(SessionCore& core, SessionCommand command, std::string time);
std::expected<RealtimeEvent, RealtimeSessionError> end_realtime_session(SessionCore& core, RealtimeSessionState terminal,
                                                                        std::string reason, bool clear_front_end, std::string time);
// No event outside Running.
std::optional<RealtimeEvent> stop_audio_input(SessionCore& core, std::string reason, std::string time);
// Back to Running for a new utterance; no event in a terminal state.
std::expected<std::optional<RealtimeEvent>, RealtimeSessionError> restart_audio_input(SessionCore& core, std::string time);
std::expected<RealtimeEvent, RealtimeSessionError> close_with_client_closed(SessionCore& core, std::string time);
// The error event, then session.closed.
std::expected<std::vector<RealtimeEvent>, RealtimeSessionError> cancel_streaming_session(SessionCore& core, std::string error_time,
                                                                                         std::string closed_time);

}  // namespace vestral::realtime
