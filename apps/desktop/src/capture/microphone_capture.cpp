/*
 * Runs a microphone capture on its own thread: device callbacks mix and resample the input into a
 * bounded queue, and the thread routes the queued frames to the outlet and, for a labelled run,
 * into a recording. A start waits for the thread's answer through a handshake, then stores the
 * session under the slot's mutex unless the capture finished, the slot ended or another session
 * took it. Stopping goes through a shared flag: the thread reads on for a short grace, drops the
 * stream, then drains the queue and flushes the resampler.
 */
#include "capture/microphone_capture.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "capture/frame_conversion.h"
#include "capture/frame_delivery.h"
#include "capture/frame_queue.h"
#include "capture/recordings.h"
#include "desktop_log/desktop_log.h"
#include "records/capture_event_payloads.h"

namespace vestral::capture {

namespace {

using namespace std::chrono_literals;

// Frames are still routed for this long after the loop notices a stop, so input that the device
// delivers late is not cut off.
constexpr auto kStopGrace = 200ms;
// With no frames coming, the loop still wakes this often to look at the stop flag and the drop
// count.
constexpr auto kQueueWait = 50ms;
// After a start gave up, how long it waits for the thread before leaving it to end by itself.
constexpr auto kAbandonWait = 1000ms;
// Silence for a gap goes through the resampler this many samples at a time.
constexpr std::size_t kSilenceChunk = 4096;
// A filled gap fits an empty frame queue, so its silence is not dropped by itself.
static_assert(std::size_t{kMaxGapFillSeconds} * kCaptureRate / kFrameSamples < kFrameQueueCapacity);

// What the capture thread tells the start command: `answer` whether the device opened, `ended`
// that the thread is done, `finished` and `failure` how the capture went if it was over before its
// session was stored. Both sides hold it by shared pointer, so it outlives a start that gave up.
struct StartHandshake {
    std::promise<std::optional<CaptureError>> answer;
    std::atomic<bool> answered{false};
    std::promise<void> ended;
    // Set by the thread before it clears its session, so a start that finds it set stores none.
    std::atomic<bool> finished{false};
    std::optional<CaptureError> failure;  // written before `finished`

    // The first offer counts and later ones do nothing: a capture that fails after a good answer
    // calls this again, and a second set_value would throw.
    void offer(std::optional<CaptureError> error) {
        if (!answered.exchange(true)) answer.set_value(std::move(error));
    }
};

// Shared by the device callbacks and the capture thread.
struct CallbackState {
    explicit CallbackState(std::uint32_t rate, StopFlag stop_flag) : resampler(rate), stop(std::move(stop_flag)) {}

    // Guards `resampler` and `scratch`. The callbacks hold it for a whole buffer, the capture
    // thread for the final flush.
    std::mutex resampler_mutex;
    CaptureResampler resampler;
    std::vector<std::int16_t> scratch;
    FrameQueue queue;
    // Counts both the frames the full queue refused and the messages the outlet shed.
    std::atomic<std::uint64_t> dropped{0};
    StopFlag stop;
    std::mutex failure_mutex;
    std::optional<std::string> failure;

    // The first text is kept, as the one nearest the cause. It is stored before the stop flag is
    // raised, so a thread that sees a stop made by a failure also finds the reason.
    void record_failure(std::string text) {
        {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::move(text);
        }
        stop->store(true);
    }
    std::optional<std::string> recorded_failure() {
        std::lock_guard lock(failure_mutex);
        return failure;
    }
};

struct MicrophoneRun : CaptureRun {
    std::shared_ptr<StartHandshake> handshake;
    std::optional<std::string> device_id;
};

using Outcome = std::variant<std::string, CaptureError>;

std::string start_failure(const CaptureError& error) { return fmt::format("{} ({})", error.message, error.diagnostic); }

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// A requested name must match exactly once its outer whitespace is trimmed. A blank name, an
// unknown one or a failed listing falls back to the default device.
std::expected<std::optional<platform::InputDevice>, std::string> select_device(platform::AudioHost& host,
                                                                              const std::optional<std::string>& device_id) {
    const std::string wanted = device_id ? trimmed(*device_id) : std::string();
    if (!wanted.empty()) {
        if (auto devices = host.input_devices()) {
            for (platform::InputDevice& d : *devices) {
                if (d.name == wanted) return std::optional(std::move(d));
            }
        }
    }
    return host.default_input_device();
}

std::string_view type_text(platform::InputSampleType type) {
    switch (type) {
        case platform::InputSampleType::I16: return "i16";
        case platform::InputSampleType::U16: return "u16";
        default: return "f32";
    }
}

// Mono input at the device rate to queued frames (resampler lock held).
void queue_input(CallbackState& cb, std::span<const std::int16_t> mono) {
    cb.resampler.resample(mono);
    enqueue_capture_frames(cb.queue, cb.dropped, cb.resampler.take_ready());
}

// The device callbacks: each buffer mixed, resampled, cut and queued, and each gap as silence
// at the device rate so the frames around it stay in step; they never wait on the consumer.
platform::InputCallbacks device_callbacks(const std::shared_ptr<CallbackState>& cb, std::uint16_t channels,
                                          platform::InputSampleType type) {
    // Data and gap work runs under the resampler lock, and no exception from it reaches the audio
    // library: a throw is recorded as a failure, which also raises the stop flag. The closure
    // holds its own share of the state, so the state lives as long as the callbacks do.
    auto guarded = [cb, where = fmt::format("{} microphone input callback", type_text(type))](auto work) {
        try {
            std::lock_guard lock(cb->resampler_mutex);
            work(*cb);
        } catch (...) {
            cb->record_failure(fmt::format("{} panicked; stopping microphone capture.", where));
        }
    };
    platform::InputCallbacks callbacks;
    callbacks.data = [guarded, channels](const platform::InputSamples& samples) {
        guarded([&](CallbackState& state) {
            // The sample type held by the variant picks the mixer; what is neither float nor i16
            // goes to the u16 one. The mono result lands in `scratch`, whose storage is reused
            // from buffer to buffer.
            std::visit(
                [&](auto span) {
                    using S = typename decltype(span)::value_type;
                    if constexpr (std::is_same_v<S, float>) {
                        mix_f32_input(span, channels, state.scratch);
                    } else if constexpr (std::is_same_v<S, std::int16_t>) {
                        mix_i16_input(span, channels, state.scratch);
                    } else {
                        mix_u16_input(span, channels, state.scratch);
                    }
                },
                samples);
            queue_input(state, state.scratch);
        });
    };
    callbacks.gap = [guarded](std::uint64_t frames) {
        guarded([&](CallbackState& state) {
            // The cap is counted in device-rate frames, before resampling, so a very long gap
            // cannot flood the queue. At 48000 Hz, a gap of 10000 frames passes as chunks of 4096,
            // 4096 and 1808.
            std::uint64_t left = std::min<std::uint64_t>(frames, std::uint64_t{state.resampler.input_rate()} * kMaxGapFillSeconds);
            // Filled once for the whole gap, since queue_input only reads the span it is given.
            state.scratch.assign(kSilenceChunk, 0);
            while (left > 0) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSilenceChunk));
                queue_input(state, std::span<const std::int16_t>(state.scratch).first(n));
                left -= n;
            }
        });
    };
    // Takes the failure mutex alone, so an error can be recorded while another callback holds the
    // resampler.
    callbacks.error = [cb](const std::string& text) { cb->record_failure(text); };
    return callbacks;
}

// Sends frames to the transport's outlet, asked for anew on each frame, and counts them. It keeps
// references to the transport and the drop counter, so both must outlive it.
class FrameRouter {
public:
    FrameRouter(const CaptureTransport& transport, std::atomic<std::uint64_t>& dropped, std::optional<std::filesystem::path> recordings)
        : transport_(transport), dropped_(dropped) {
        // The writer creates its file at the first sample, so a capture that yields no frames
        // leaves nothing on disk.
        if (recordings) recording_.emplace(std::move(*recordings), kCaptureRate);
    }

    // Counting and recording come before the send, so a frame the outlet sheds is still in the
    // recording and in the emitted count. An error comes back when the outlet fails, and the
    // caller then ends the capture.
    std::optional<CaptureError> route(const CaptureFrame& frame) {
        ++emitted_;
        if (recording_) recording_->append(frame);
        auto sent = send_capture_frame(transport_.outlet(), frame, dropped_);
        if (!sent) return capture_error(kCodeBackendFailed, "Could not route microphone audio frame.", sent.error());
        return std::nullopt;
    }

    std::uint64_t emitted() const { return emitted_; }
    std::optional<RecordingWriter>& recording() { return recording_; }

private:
    const CaptureTransport& transport_;
    std::atomic<std::uint64_t>& dropped_;
    std::uint64_t emitted_ = 0;
    std::optional<RecordingWriter> recording_;
};

void log_line(std::string_view text) { desktop_log::append_desktop_log_line(text, false); }

// Does the whole capture on its thread and returns the stop reason or an error. Until the
// handshake is answered, a returned error is what the start command reports; afterwards it goes
// out through the events and the handshake's `failure`.
Outcome capture_microphone(MicrophoneRun& run, const CaptureEvents& events) {
    auto selected = select_device(*run.host, run.device_id);
    // Two different misses: no outer value means the host could not be asked, no inner one that it
    // has no input device. The diagnostic tells them apart.
    if (!selected || !*selected) {
        return capture_error(kCodeNoDevice, "No microphone was found. Connect a microphone (or enable one in the system sound settings) and try again.",
                       selected ? "The sound server reported no input source other than the monitors of its outputs."
                                : fmt::format("The sound server could not be asked for its input sources: {}", selected.error()));
    }
    const platform::InputDevice device = **selected;
    const std::string label = device.name.empty() ? "default input" : device.name;
    auto config = run.host->default_input_config(device);
    if (!config) return capture_error(kCodeNoDevice, "Could not read the default microphone input config.", config.error());
    if (config->channels == 0) return capture_error(kCodeFormatUnsupported, "Microphone input device reported zero channels.", "device=" + label);
    if (config->type == platform::InputSampleType::Other) {
        return capture_error(kCodeFormatUnsupported, "Microphone input sample format is unsupported.", config->type_name);
    }

    // Shares the run's stop flag, so a failure recorded in a callback ends the loop below just as
    // a requested stop does.
    auto cb = std::make_shared<CallbackState>(config->sample_rate, run.stop);
    auto stream = run.host->build_input_stream(device, *config, device_callbacks(cb, config->channels, config->type));
    if (!stream) {
        return capture_error(kCodeStartFailed, fmt::format("Could not build the microphone {} input stream.", type_text(config->type)), stream.error());
    }
    if (auto played = (*stream)->play(); !played) {
        return capture_error(kCodeStartFailed, "Could not start the microphone input stream.", played.error());
    }
    // The start command gave up waiting while the device was opening (a stream that failed
    // already is reported as such once it is drained).
    if (run.stop->load() && !cb->recorded_failure()) {
        return capture_error(kCodeStartFailed, "Microphone capture did not start before timeout.",
                       fmt::format("the input device '{}' opened only after the start command stopped waiting", label));
    }
    // From here the start counts as successful: the waiting command wakes and goes on to store the
    // session while this thread keeps running.
    run.handshake->offer(std::nullopt);
    events.diagnostic(fmt::format("Capturing microphone '{}' ({}, {} Hz, {} channel(s)).", label, config->type_name, config->sample_rate,
                                  config->channels));

    // A run without a label gets no folder and so records nothing.
    FrameRouter router(*run.transport, cb->dropped, run.label ? std::optional(run.recordings_dir()) : std::nullopt);
    DropReporter drops;
    auto report_drops = [&] {
        if (auto text = drops.check(cb->dropped.load(), "microphone_audio")) {
            log_line(*text);
            events.diagnostic(*text);
        }
    };
    auto stopped_line = [&] {
        log_line(fmt::format("microphone_audio: capture stopped; emitted {} frame(s), dropped {} frame(s).", router.emitted(),
                             cb->dropped.load()));
    };
    // Set by the first pass that sees the flag and not moved after that. A stop seen at 1000 ms
    // ends the loop on the first pass at or after 1200 ms.
    std::optional<std::chrono::steady_clock::time_point> stop_at;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (run.stop->load() && !stop_at) stop_at = now;
        if (stop_at && now - *stop_at >= kStopGrace) break;
        if (auto frame = cb->queue.pop_for(kQueueWait)) {
            if (auto routed = router.route(*frame)) return *routed;
        }
        report_drops();
    }

    // The stream goes before the drain: input still arriving would add frames behind it and could
    // follow the flush.
    stream->reset();
    while (auto frame = cb->queue.try_pop()) {
        if (auto routed = router.route(*frame)) return *routed;
    }
    std::vector<CaptureFrame> last;
    {
        // The callbacks' lock, held just for the flush; routing then works on the local copy.
        std::lock_guard lock(cb->resampler_mutex);
        last = cb->resampler.flush();
    }
    // The resampler's tail skips the queue, where it could be dropped, and is routed after the
    // drained frames to keep the audio in order.
    for (const CaptureFrame& frame : last) {
        if (auto routed = router.route(frame)) return *routed;
    }
    report_drops();
    stopped_line();
    // Looked at after the drain, so the frames captured before the failure have been routed.
    // Returning here skips finish(), and the writer's destructor then removes the partial file.
    if (auto failed = cb->recorded_failure()) return capture_error(kCodeBackendFailed, "Microphone input stream failed.", *failed);
    if (router.recording()) {
        // Saving is over before this function returns, so its diagnostic precedes the stopped
        // event. A failed save is reported there and leaves the outcome as it is.
        auto saved = router.recording()->finish(run.label);
        events.diagnostic(saved ? fmt::format("Recording saved: {}", saved->string()) : fmt::format("Could not save recording: {}", saved.error()));
    }
    return std::string(desktop::kStoppedByUser);
}

// Body of the capture thread. It turns a standard exception into an error outcome, then closes in
// a fixed order: `failure`, `finished`, the events, the slot, and `ended` last, so that a start
// that sees `ended` can join without a long wait.
void run_microphone_capture(MicrophoneRun run) {
    const CaptureEvents events(*run.shell, kMicrophoneEvents);
    Outcome outcome;
    try {
        outcome = capture_microphone(run, events);
    } catch (const std::exception& e) {
        outcome = capture_error(kCodeBackendFailed, "Microphone capture failed.", e.what());
    }
    if (const auto* error = std::get_if<CaptureError>(&outcome)) run.handshake->failure = *error;
    // Stored before the slot is cleared, while the start reads it under the slot's mutex. Either
    // the start sees it set and stores no session, or it stored one first and clear_if below finds
    // it.
    run.handshake->finished.store(true);
    if (const auto* reason = std::get_if<std::string>(&outcome)) {
        events.stopped(*reason);
    } else {
        const CaptureError& error = std::get<CaptureError>(outcome);
        // Wakes a start that is still waiting and gives it the reason; after a good answer it
        // changes nothing.
        run.handshake->offer(error);
        events.error(error);
        events.stopped(desktop::kCaptureBackendFailed);
    }
    run.slot->clear_if(run.id);
    run.handshake->ended.set_value();
}

}  // namespace

MicrophoneAudioCaptureState::~MicrophoneAudioCaptureState() { end_capture_session(*slot); }

std::expected<void, std::string> microphone_audio_start(MicrophoneAudioCaptureState& state, engine_activity::EngineActivityRegistry& activity,
                                                        platform::WindowShell& shell, std::shared_ptr<FrameOutlet> outlet,
                                                        const std::optional<std::string>& label,
                                                        const std::optional<std::string>& device_id,
                                                        const std::optional<std::string>& apple_speech_request_id) {
    auto admitted = admit_capture_start(*state.slot, activity, "Microphone capture is already running.");
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    // Not held while the device opens, which can take seconds. The slot may change in that time,
    // so it is checked again before the session is stored.
    admitted->lock.unlock();
    MicrophoneRun run{new_capture_run(state.slot, state.host, state.recordings_dir, shell,
                                      std::make_shared<CaptureTransport>(std::move(outlet), apple_speech_request_id), label),
                      std::make_shared<StartHandshake>(), device_id};

    // The run is moved into the thread below, so the handshake, both futures and the session's
    // share of the run are taken from it first.
    const std::shared_ptr<StartHandshake> handshake = run.handshake;
    std::future<std::optional<CaptureError>> answer = run.handshake->answer.get_future();
    std::future<void> ended = run.handshake->ended.get_future();
    CaptureSession session{run.id, run.stop, run.transport, nullptr, {}};
    session.worker = std::thread(run_microphone_capture, std::move(run));

    // Destroying a joinable std::thread terminates the program, so each return that stores no
    // session must first join or detach the worker.
    auto stop_and_join = [&] {
        session.stop->store(true);
        session.worker.join();
    };
    if (answer.wait_for(state.start_timeout) != std::future_status::ready) {
        // A device that does not open in time must not hold the command as well.
        session.stop->store(true);
        // `ended` is the thread's last step, so once it is ready the join is brief. Otherwise the
        // thread is let go; if the device opens later, it finds the stop flag set and ends. With
        // the default timeout a start thus waits about 9000 ms at most: 8000 and then 1000.
        if (ended.wait_for(kAbandonWait) == std::future_status::ready) {
            session.worker.join();
        } else {
            session.worker.detach();
        }
        return std::unexpected(std::string("Microphone capture did not start before timeout (timed out waiting on channel)."));
    }
    if (std::optional<CaptureError> error = answer.get()) {
        stop_and_join();
        return std::unexpected(start_failure(*error));
    }
    // Called with no lock held, so the hook can itself end the capture.
    if (state.after_answer) state.after_answer();
    std::unique_lock lock(state.slot->mutex);
    if (handshake->finished.load()) {
        // The capture ended right after it started and found no session to clear: none is stored.
        lock.unlock();
        session.worker.join();
        // A capture that was stopped this early still counts as a successful start; one that
        // failed gives its error.
        if (handshake->failure) return std::unexpected(start_failure(*handshake->failure));
        return {};
    }
    if (state.slot->ended) {
        // The captures were ended meanwhile: this one ends, and saves its recording, as they did.
        // Its stopped event went out before this answer, so the page must not take it as started.
        lock.unlock();
        stop_and_join();
        return std::unexpected(std::string(kCapturesEndedText));
    }
    if (state.slot->session) {
        // The thread ends by clearing its session under this lock: it must not be held meanwhile.
        lock.unlock();
        stop_and_join();
        return std::unexpected(std::string("Microphone capture is already running."));
    }
    // The lease changes owner only here; on the returns above it still belongs to `admitted` and
    // goes with it.
    session.lease = std::make_unique<engine_activity::EngineActivityLease>(std::move(admitted->lease));
    // Stored with the lock still held, so a thread that ends now clears the slot after this and
    // not before.
    state.slot->session = std::move(session);
    return {};
}

void microphone_audio_stop(MicrophoneAudioCaptureState& state, platform::WindowShell& shell) {
    stop_capture(*state.slot, CaptureEvents(shell, kMicrophoneEvents));
}

std::expected<std::vector<MicrophoneDevice>, std::string> microphone_list_devices(MicrophoneAudioCaptureState& state) {
    std::optional<std::string> default_name;
    // The default only sets a mark: if it cannot be read, the list still goes out with no entry
    // marked.
    if (auto d = state.host->default_input_device(); d && *d) default_name = (*d)->name;
    auto devices = state.host->input_devices();
    if (!devices) return std::unexpected(fmt::format("Could not enumerate input devices: {}", devices.error()));
    std::vector<MicrophoneDevice> out;
    for (const platform::InputDevice& d : *devices) {
        // The name doubles as the id, and select_device takes the first match, so a second device
        // of the same name could not be chosen. Names A, B, A give two entries.
        const bool listed = std::any_of(out.begin(), out.end(), [&](const MicrophoneDevice& m) { return m.id == d.name; });
        if (!listed) out.push_back({d.name, d.name, default_name && *default_name == d.name});
    }
    return out;
}

desktop::MicrophonePermissionView microphone_permission_status() {
    return {true, "linux", true, false, false, "Microphone permission is managed by the operating system."};
}

std::expected<std::uint64_t, std::string> microphone_audio_handoff_apple_speech_request(MicrophoneAudioCaptureState& state,
                                                                                       const std::string& previous,
                                                                                       const std::string& next) {
    return handoff_capture(*state.slot, "No microphone capture is running.", true, previous, next);
}

bool microphone_audio_cancel_apple_speech_handoff(MicrophoneAudioCaptureState& state, const std::string& next) {
    return cancel_capture_handoff(*state.slot, next);
}

}  // namespace vestral::capture
