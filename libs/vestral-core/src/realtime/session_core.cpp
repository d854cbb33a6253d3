/*
 * Drives a session through its states and builds the event that each accepted step produces.
 * Starting a session checks the limits and configuration, prepares the optional detector, then
 * runs Configure and StartAudio through the same command function that later calls use. Close and
 * cancel both finish in end_realtime_session, and a session that has ended refuses both. All
 * functions work on the caller's SessionCore, whose state field decides what is allowed next.
 */
#include "realtime/session_core.h"

#include <fmt/format.h>


namespace vestral::realtime {

namespace {

using State = RealtimeSessionState;

std::unexpected<RealtimeSessionError> ended() { return std::unexpected(RealtimeSessionError{RealtimeSessionError::SessionEnded{}}); }

std::unexpected<RealtimeSessionError> invalid_transition(std::string action, State state) {
    return std::unexpected(RealtimeSessionError{RealtimeSessionError::InvalidTransition{std::move(action), state}});
}

// Buffered audio and revision tracking are dropped together, on a restart and on a cancel; a plain
// Close leaves both as they are.
void clear_front_end(SessionCore& core) {
    core.buffer.clear();
    core.revisions.clear();
}

}  // namespace

// Keeps only the text of the error: past this point a caller can no longer tell which alternative
// of the variant it was.
execution::NativeAsrError session_failure(const RealtimeSessionError& error) {
    return execution::NativeAsrError::session_failed(fmt_realtime_session_error(error));
}

std::expected<SessionCore, execution::NativeAsrError> start_native_streaming_session(RealtimeSessionConfig config,
                                                                                     execution::NativeAsrSessionConfig limits,
                                                                                     SessionTimes times,
                                                                                     const RealtimeVadPlacement& vad_placement) {
    // The limits are checked first because the sample rate and channels are copied from them into
    // the configuration, which is then checked with those values.
    if (auto refused = execution::native_asr_session_config_check(limits)) return std::unexpected(std::move(*refused));
    config.sample_rate_hz = limits.sample_rate;
    config.channels = limits.channels;
    auto buffer = check_realtime_session_config(config);
    if (!buffer) return std::unexpected(session_failure(buffer.error()));
    std::unique_ptr<PreparedRealtimeVad> vad;
    // Prepared only after the configuration has passed, so refused detector settings do not get
    // this far.
    if (config.vad.stream_vad) {
        auto prepared = prepare_realtime_vad(config.vad, vad_placement);
        if (!prepared) return std::unexpected(session_failure(prepared.error()));
        vad = std::move(*prepared);
    }
    SessionCore core;
    core.events = {config.session_id, config.first_tag, config.second_tag, 1, 1};
    core.buffer = std::move(*buffer);
    core.vad = std::move(vad);
    core.limits = limits;
    // Built while `config` still holds its strings; the move into the core comes right after.
    core.queued.push_back(build_realtime_event(core.events, SessionCreated{config.sample_rate_hz, config.channels}, config.created_at));
    // Must precede the commands: Configure reads the model id and output settings from
    // core.config.
    core.config = std::move(config);
    // The order is fixed, since StartAudio requires the Configured state that Configure leaves
    // behind. The pairs hold pointers so that each time string can be moved out of `times`.
    for (auto [command, time] : {std::pair{SessionCommand::Kind::Configure, &times.configured_at},
                                 std::pair{SessionCommand::Kind::StartAudio, &times.started_at}}) {
        auto event = apply_session_command(core, {command, {}}, std::move(*time));
        if (!event) return std::unexpected(session_failure(event.error()));
        core.queued.push_back(std::move(*event));
    }
    // Three events are queued by now, so a max_queued_events of 2 refuses the start and 3 just
    // lets it through.
    if (core.queued.size() > limits.max_queued_events)
        return std::unexpected(execution::native_asr_session_backpressure_error("initial event queue reached max_queued_events"));
    return core;
}

// Each command except Close has one state it may start from and one it leads to. A refused command
// leaves the state unchanged: StartAudio while Running finds Configured required and returns
// InvalidTransition with "start_audio" and Running.
std::expected<RealtimeEvent, RealtimeSessionError> apply_session_command(SessionCore& core, SessionCommand command, std::string time) {
    using K = SessionCommand::Kind;
    // Handled before the table because Close is accepted from any state that is not terminal.
    if (command.kind == K::Close) return end_realtime_session(core, State::Closed, std::move(command.reason), false, std::move(time));
    if (core.terminal()) return ended();
    struct Step {
        std::string_view action;
        State required, next;
    };
    const Step step = command.kind == K::Configure    ? Step{"configure", State::Created, State::Configured}
                      : command.kind == K::StartAudio ? Step{"start_audio", State::Configured, State::Running}
                                                      : Step{"stop_audio", State::Running, State::Configured};
    if (core.state != step.required) return invalid_transition(std::string(step.action), core.state);
    core.state = step.next;
    // StartAudio keeps this default payload; StopAudio replaces it with one that carries the
    // reason.
    RealtimeEventPayload payload = AudioInputChanged{};
    if (command.kind == K::Configure)
        payload = SessionConfigured{core.config.model_id, core.config.partial_results, core.config.second_output,
                                    core.config.third_output, true};
    else if (command.kind == K::StopAudio)
        payload = AudioInputChanged{std::move(command.reason)};
    return build_realtime_event(core.events, std::move(payload), std::move(time));
}

// The first end wins: a later call gets SessionEnded and changes nothing, so the terminal state
// and its closing event are settled once. The detector is released here, whichever way the session
// ends.
std::expected<RealtimeEvent, RealtimeSessionError> end_realtime_session(SessionCore& core, RealtimeSessionState terminal,
                                                                        std::string reason, bool clear, std::string time) {
    if (core.terminal()) return ended();
    core.speech_state = 2;
    if (clear) clear_front_end(core);
    core.state = terminal;
    core.vad.reset();
    return build_realtime_event(core.events, SessionClosed{std::move(reason)}, std::move(time));
}

std::optional<RealtimeEvent> stop_audio_input(SessionCore& core, std::string reason, std::string time) {
    if (core.state != State::Running) return std::nullopt;
    auto event = apply_session_command(core, {SessionCommand::Kind::StopAudio, std::move(reason)}, std::move(time));
    // The check above already guarantees the state StopAudio requires, so the empty result in
    // practice means that the input was not running.
    return event ? std::optional(std::move(*event)) : std::nullopt;
}

std::expected<std::optional<RealtimeEvent>, RealtimeSessionError> restart_audio_input(SessionCore& core, std::string time) {
    if (core.terminal()) return std::optional<RealtimeEvent>{};
    // Pending text is discarded here, even when a later step fails. A caller that wants it as a
    // final has to flush it before restarting.
    core.pending.reset();
    if (core.state == State::Created) return invalid_transition("reset", core.state);
    if (core.vad) {
        // A detector that fails to reset stops the restart before the state, buffer and revisions
        // are touched.
        if (auto reset = reset_realtime_vad(*core.vad); !reset) return std::unexpected(std::move(reset.error()));
    }
    core.speech_state = 0;
    clear_front_end(core);
    // Set directly because StartAudio accepts nothing but Configured. A session that was Running
    // therefore restarts with a started event alone, without a stopped event before it.
    core.state = State::Configured;
    auto event = apply_session_command(core, {SessionCommand::Kind::StartAudio, {}}, std::move(time));
    if (!event) return std::unexpected(std::move(event.error()));
    return std::optional(std::move(*event));
}

std::expected<RealtimeEvent, RealtimeSessionError> close_with_client_closed(SessionCore& core, std::string time) {
    return apply_session_command(core, {SessionCommand::Kind::Close, "client_closed"}, std::move(time));
}

std::expected<std::vector<RealtimeEvent>, RealtimeSessionError> cancel_streaming_session(SessionCore& core, std::string error_time,
                                                                                         std::string closed_time) {
    // Checked before the error event is built, so a session that has already ended does not get
    // one.
    if (core.terminal()) return ended();
    std::vector<RealtimeEvent> events;
    events.push_back(build_realtime_event(core.events, ErrorPayload{std::string(kCancelledMessage), 0, 11}, std::move(error_time)));
    core.buffer.segment_open = false;
    auto closed = end_realtime_session(core, State::Cancelled, "cancelled", true, std::move(closed_time));
    if (!closed) return std::unexpected(std::move(closed.error()));
    events.push_back(std::move(*closed));
    return events;
}

}  // namespace vestral::realtime
