#pragma once
// What a realtime connection runs its session on: the capabilities it announces when the socket
// opens and the live session it starts for a session.start. The kernel's own engine serves the
// bound model; tests give scripted ones.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "kernel_state.h"
#include "realtime/realtime_vad.h"
#include "realtime/snapshot_session.h"

namespace vestral::kernel {

struct LiveCapabilities {
    bool sessions = false;  // a model that can run live sessions is loaded
    bool phrase_bias = false;
};

// The fields of a session.start the engine reads.
struct LiveStartRequest {
    std::string session_id;  // the live session's own id
    std::string model;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    std::vector<std::string> hotwords;
    std::optional<float> hotword_boost;
    bool partial_results = true;
    config::ExecutionTarget execution_target;  // where the session's voice-activity detector runs
    std::optional<std::uint16_t> inference_threads;  // CPU threads of its decodes; none: the preferences'

    execution::NativeAsrSessionConfig limits;
};

struct OpenedLiveSession {
    std::shared_ptr<void> hold;  // what the session needs kept (the model's use); outlives it
    std::unique_ptr<realtime::LiveSessionEvents> session;
    std::optional<std::uint16_t> inference_threads;  // for its operations; none: the engine's own count
};

class LiveEngine {
public:
    virtual ~LiveEngine() = default;
    virtual LiveCapabilities capabilities() const = 0;
    // The refusal text when the session cannot start.
    virtual std::expected<OpenedLiveSession, std::string> start(const LiveStartRequest& request) const = 0;
    // How long a connection may go without audio before its session is ended.
    virtual std::chrono::seconds audio_idle_timeout() const = 0;
    // What a paired device is told of an error `message` of a session: all of it unless the engine
    // knows folders of this computer that it names.
    virtual std::string told_to_paired_device(std::string message) const { return message; }
};

// Every live session's voice-activity detector runs on the kernel's one set of execution services,
// placed as the session's execution target asks.
realtime::RealtimeVadPlacement live_vad_placement(const KernelState& state, const config::ExecutionTarget& target);

// Live sessions on the kernel's bound model: its snapshots re-decoded by the pack's executor.
std::unique_ptr<LiveEngine> bound_model_live_engine(const KernelState& state);

}  // namespace vestral::kernel
