/*
 * Captures system audio on one worker thread per session: bytes read from the host's loopback
 * stream are cut into frames, and each frame goes to an optional recording and then to the
 * transport's outlet. Starting a capture passes admission, launches the worker and stores the
 * session in the shared slot; stop, handoff and cancel reach the running capture through that
 * slot. The worker loops until the run's stop flag is set or a step fails, then settles the
 * recording, emits its closing events and asks the slot to clear its own session.
 */
#include "capture/system_audio_capture.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "capture/frame_delivery.h"
#include "capture/frame_queue.h"
#include "capture/recordings.h"
#include "records/capture_event_payloads.h"

namespace vestral::capture {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadWait = 200ms;
constexpr std::uint32_t kNoteAfterFrames = 250;  // 5 s of near-silence

// Removes up to one frame from the front of `bytes`, reading little-endian pairs: 0x34 0x12
// becomes 0x1234, and 0xFF 0xFF becomes -1. With less than a frame left, the remaining samples
// stay zero, and an odd last byte is taken as a low byte with a zero high byte.
CaptureFrame take_pcm16_frame(std::vector<std::uint8_t>& bytes) {
    CaptureFrame frame{};
    const std::size_t take = std::min(bytes.size(), kFrameBytes);
    for (std::size_t i = 0; i < take; i += 2) {
        const std::uint16_t low = bytes[i];
        const std::uint16_t high = i + 1 < take ? bytes[i + 1] : 0;
        frame[i / 2] = static_cast<std::int16_t>(low | (high << 8));
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    return frame;
}

using SystemAudioRun = CaptureRun;

using Outcome = std::variant<std::string, CaptureError>;

// A string outcome means the capture was stopped on request, a CaptureError that it failed; the
// caller tells the two apart by the type held.
Outcome capture_system_audio(SystemAudioRun& run, const CaptureEvents& events, std::optional<RecordingWriter>& recording) {
    using Stage = platform::LoopbackFailure::Stage;
    auto stream = run.host->open_loopback(*run.stop);
    if (!stream) {
        // Stopped while the sound server kept the opening waiting: a stop, not a failure.
        if (run.stop->load()) return std::string("Capture stopped");
        switch (stream.error().stage) {
            case Stage::NoOutput:
                return capture_error(kCodeNoDefaultRenderEndpoint, "No default render endpoint is available", stream.error().text);
            case Stage::Connect:
                return capture_error(kCodeBackendFailed, "Could not connect to the PulseAudio server", stream.error().text);
            case Stage::Start:
                return capture_error(kCodeBackendFailed, "Could not start PulseAudio monitor stream", stream.error().text);
        }
    }
    // Declared ahead of the pump because its route lambda refers to this counter for as long as
    // the pump lives.
    std::atomic<std::uint64_t> dropped{0};
    DropReporter drops;
    SystemAudioPump pump(
        [&](const CaptureFrame& frame) -> std::expected<void, std::string> {
            // Recording comes first, so the recording is handed the frame even when the send below
            // fails.
            if (recording) recording->append(frame);
            return send_capture_frame(run.transport->outlet(), frame, dropped);
        },
        [&](std::string_view note) { events.diagnostic(note); });
    std::vector<std::uint8_t> bytes;
    while (!run.stop->load()) {
        // Clearing loses no audio: bytes short of a whole frame have already moved into the pump's
        // own pending buffer.
        bytes.clear();
        auto read = (*stream)->read(bytes, kReadWait);
        if (!read) return capture_error(kCodeBackendFailed, "Could not read PulseAudio monitor buffer", read.error());
        if (read->discontinuity) events.diagnostic("Render endpoint reported an audio buffer discontinuity; continuing capture.");
        // The silence goes in before the new bytes, so it stands where the lost samples would have
        // been and later audio keeps its place in time.
        auto pumped = pump.fill_gap(read->lost_samples);
        if (pumped) pumped = pump.pump(bytes);
        if (!pumped) {
            return capture_error(kCodeBackendFailed, "Could not emit system-audio frame to desktop frontend.", pumped.error());
        }
        if (auto text = drops.check(dropped.load(), "system_audio")) events.diagnostic(*text);
    }
    // Reached only after a stop. The padded tail passes through the same route, so it is in the
    // recording before the caller finishes that file.
    if (auto last = pump.finish(); !last) return capture_error(kCodeBackendFailed, "Could not emit final padded system-audio frame.", last.error());
    stream->reset();
    return std::string("Capture stopped");
}

void run_system_audio_capture(SystemAudioRun run) {
    const CaptureEvents events(*run.shell, kSystemAudioEvents);
    events.diagnostic("Starting system-audio capture.");
    std::optional<RecordingWriter> recording;
    // Without a label nothing is recorded.
    if (run.label) recording.emplace(run.recordings_dir(), kCaptureRate);
    Outcome outcome;
    // An exception leaving a thread's function would terminate the process, so one thrown while
    // capturing becomes an ordinary failure outcome.
    try {
        outcome = capture_system_audio(run, events, recording);
    } catch (const std::exception& e) {
        outcome = capture_error(kCodeBackendFailed, "System-audio capture failed.", e.what());
    }
    if (const auto* reason = std::get_if<std::string>(&outcome)) {
        // Only a stopped capture is saved. After a failure the writer is destroyed unfinished,
        // which removes its hidden file.
        if (recording) {
            auto saved = recording->finish(run.label);
            events.diagnostic(saved ? fmt::format("Recording saved: {}", saved->string()) : fmt::format("Could not save recording: {}", saved.error()));
        }
        events.stopped(*reason);
    } else {
        // The error goes out before the stopped event, so listeners get a stopped event after a
        // failure as well as after a requested stop.
        events.error(std::get<CaptureError>(outcome));
        events.stopped(desktop::kCaptureBackendFailed);
    }
    run.slot->clear_if(run.id);
}

}  // namespace

// One sample beyond 64 in either direction makes the frame count as sound: -64 passes, 65 does
// not. The absolute value is taken in int, where 32768 fits.
bool is_near_silent_frame(const CaptureFrame& frame) {
    return std::all_of(frame.begin(), frame.end(), [](std::int16_t s) { return std::abs(static_cast<int>(s)) <= 64; });
}

// Less than one frame stays in `pending_` for the next call. A routing error returns at once; the
// frame that failed has already been taken off the buffer.
std::expected<void, std::string> SystemAudioPump::pump(std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    while (pending_.size() >= kFrameBytes) {
        const CaptureFrame frame = take_pcm16_frame(pending_);
        if (is_near_silent_frame(frame)) {
            if (near_silent_ < std::numeric_limits<std::uint32_t>::max()) ++near_silent_;
            // The note is given once per quiet stretch, at its 250th frame. A single louder frame
            // resets both fields, so another 250 quiet frames must pass before it is repeated.
            if (near_silent_ >= kNoteAfterFrames && !noted_) {
                note_(kNoRenderStreamNote);
                noted_ = true;
            }
        } else {
            near_silent_ = 0;
            noted_ = false;
        }
        if (auto routed = route_(frame); !routed) return routed;
    }
    return {};
}

// Feeds the silence through `pump` a frame at a time, so it joins any pending partial frame and
// counts towards the near-silence note. A gap of two and a half frames takes three rounds, the
// last with half a frame.
std::expected<void, std::string> SystemAudioPump::fill_gap(std::uint64_t samples) {
    static constexpr std::array<std::uint8_t, kFrameBytes> kSilence{};
    for (std::uint64_t left = std::min<std::uint64_t>(samples, std::uint64_t{kCaptureRate} * kMaxGapFillSeconds); left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFrameSamples));
        // Two bytes per sample, so whole samples are added and the byte pairing of the stream is
        // kept.
        if (auto pumped = pump(std::span(kSilence).first(2 * n)); !pumped) return pumped;
        left -= n;
    }
    return {};
}

// After a successful `pump` less than a frame is pending, so one take empties the buffer. Routing
// directly leaves the near-silence count alone.
std::expected<void, std::string> SystemAudioPump::finish() {
    if (pending_.empty()) return {};
    return route_(take_pcm16_frame(pending_));
}

SystemAudioCaptureState::~SystemAudioCaptureState() { end_capture_session(*slot); }

std::expected<void, std::string> system_audio_start(SystemAudioCaptureState& state, engine_activity::EngineActivityRegistry& activity,
                                                    platform::WindowShell& shell, std::shared_ptr<FrameOutlet> outlet,
                                                    const std::optional<std::string>& label,
                                                    const std::optional<std::string>& apple_speech_request_id) {
    if (state.before_switch_wait) state.before_switch_wait();
    auto admitted = admit_capture_start(*state.slot, activity, "System-audio capture is already running.");
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    SystemAudioRun run = new_capture_run(state.slot, state.host, state.recordings_dir, shell,
                                         std::make_shared<CaptureTransport>(std::move(outlet), apple_speech_request_id), label);
    // The session shares the stop flag and transport with the run, and has to copy them before the
    // run is moved into the thread below.
    CaptureSession session{run.id, run.stop, run.transport, nullptr, {}};
    // The activity lease belongs to the session, so it is held until the session gives it up or is
    // destroyed.
    session.lease = std::make_unique<engine_activity::EngineActivityLease>(std::move(admitted->lease));
    session.worker = std::thread(run_system_audio_capture, std::move(run));
    state.slot->session = std::move(session);
    return {};
}

void system_audio_stop(SystemAudioCaptureState& state, platform::WindowShell& shell) {
    stop_capture(*state.slot, CaptureEvents(shell, kSystemAudioEvents));
}

std::expected<std::uint64_t, std::string> system_audio_handoff_apple_speech_request(SystemAudioCaptureState& state,
                                                                                   const std::string& previous, const std::string& next) {
    return handoff_capture(*state.slot, "No system-audio capture is running.", false, previous, next);
}

bool system_audio_cancel_apple_speech_handoff(SystemAudioCaptureState& state, const std::string& next) {
    return cancel_capture_handoff(*state.slot, next);
}

}  // namespace vestral::capture
