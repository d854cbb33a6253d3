#pragma once
// What both captures keep while one runs: at most one session per kind, with its stop flag,
// transport, engine-activity lease and thread, and the stop and hand-off steps they share.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/capture_events.h"
#include "capture/capture_transport.h"
#include "engine_activity/engine_activity.h"

namespace vestral::platform {
class AudioHost;
class WindowShell;
}  // namespace vestral::platform

namespace vestral::capture {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct CaptureSession {
    std::uint64_t id = 0;
    StopFlag stop;
    std::shared_ptr<CaptureTransport> transport;
    std::unique_ptr<engine_activity::EngineActivityLease> lease;
    std::thread worker;
};

inline constexpr std::string_view kCapturesEndedText = "Capture cannot start while Vestral is quitting.";

// Shared by the state and the capture threads, so a thread that outlives its start can still
// clear its own session.
class CaptureSlot {
public:
    std::mutex mutex;
    std::optional<CaptureSession> session;  // under `mutex`
    // Under `mutex`: captures have been ended (the exit, a relaunch), so a start still under way
    // ends its own and none begins.
    bool ended = false;

    // Takes the running session out, if any.
    std::optional<CaptureSession> take();
    // Called by a capture thread as it ends: drops the session only while it is still its own.
    void clear_if(std::uint64_t id);
    std::shared_ptr<CaptureTransport> transport();
};

std::uint64_t next_capture_session_id();

// What a capture thread holds: its session's id, slot, transport and stop flag, the audio host,
// where recordings go, the window its events go to, and the recording's label.
struct CaptureRun {
    std::uint64_t id = 0;
    std::shared_ptr<CaptureSlot> slot;
    std::shared_ptr<platform::AudioHost> host;
    std::function<std::filesystem::path()> recordings_dir;
    platform::WindowShell* shell = nullptr;
    std::shared_ptr<CaptureTransport> transport;
    StopFlag stop;
    std::optional<std::string> label;
};

// A start let through: its engine-activity lease, and the slot's lock, under which the captures
// were found open and none running.
struct CaptureAdmission {
    engine_activity::EngineActivityLease lease;
    std::unique_lock<std::mutex> lock;
};

// Waits for the lease, which a kernel switch may hold for long, never under the slot's lock (the
// exit's end of the captures takes it); then, under the lock, refuses the start while the
// captures are ended (kCapturesEndedText) or one of this kind runs (`running`).
std::expected<CaptureAdmission, std::string> admit_capture_start(CaptureSlot& slot, engine_activity::EngineActivityRegistry& activity,
                                                                 std::string_view running);

// A run under a new session id, with its stop flag not yet set.
CaptureRun new_capture_run(std::shared_ptr<CaptureSlot> slot, std::shared_ptr<platform::AudioHost> host,
                           std::function<std::filesystem::path()> recordings_dir, platform::WindowShell& shell,
                           std::shared_ptr<CaptureTransport> transport, std::optional<std::string> label);

// Stops and joins the running session, if any; its thread announces its own end (no user stop
// is announced). A start under way ends its own capture and answers with kCapturesEndedText, and
// none starts until the slot is reopened.
void end_capture_session(CaptureSlot& slot);
// The run goes on after all: captures start again.
void reopen_capture_slot(CaptureSlot& slot);

// Takes the session out, stops and joins its thread, then announces "Stopped by user". Nothing
// running: nothing happens.
void stop_capture(CaptureSlot& slot, const CaptureEvents& events);

// The hand-off and cancel commands of one capture kind; `no_capture` is the refusal when none
// runs, checked before (`ids_first` false) or after the ids.
std::expected<std::uint64_t, std::string> handoff_capture(CaptureSlot& slot, std::string_view no_capture, bool ids_first,
                                                          const std::string& previous, const std::string& next);
bool cancel_capture_handoff(CaptureSlot& slot, const std::string& next);

}  // namespace vestral::capture
