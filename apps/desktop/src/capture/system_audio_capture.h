#pragma once
// System-audio capture: what the default output plays, as capture frames over the start
// command's channel, with its events and the support report.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_session.h"
#include "engine_activity/engine_activity.h"
#include "platform/audio_host.h"

namespace vestral::platform {
class WindowShell;
}

namespace vestral::capture {

struct SystemAudioCaptureState {
    SystemAudioCaptureState(std::shared_ptr<platform::AudioHost> audio, std::function<std::filesystem::path()> recordings)
        : host(std::move(audio)), recordings_dir(std::move(recordings)) {}
    ~SystemAudioCaptureState();

    std::shared_ptr<platform::AudioHost> host;
    std::function<std::filesystem::path()> recordings_dir;
    // Runs as a start is about to wait for a kernel switch to end: a test's way to end the
    // captures meanwhile.
    std::function<void()> before_switch_wait;
    std::shared_ptr<CaptureSlot> slot = std::make_shared<CaptureSlot>();
};

inline constexpr std::string_view kNoRenderStreamNote =
    "No active render stream detected yet. Capture remains armed; start local playback to stream system audio.";

// Cuts the loopback byte stream into frames, watches for long near-silence and routes each
// frame; the capture thread runs one per session.
class SystemAudioPump {
public:
    using Route = std::function<std::expected<void, std::string>(const CaptureFrame&)>;
    using Note = std::function<void(std::string_view)>;
    SystemAudioPump(Route route, Note note) : route_(std::move(route)), note_(std::move(note)) {}

    // Appends the bytes and routes every whole frame; the error ends the capture.
    std::expected<void, std::string> pump(std::span<const std::uint8_t> bytes);
    // Pumps silence for `samples` lost samples, at most kMaxGapFillSeconds of it.
    std::expected<void, std::string> fill_gap(std::uint64_t samples);
    // The bytes left over, zero-padded to one frame; nothing on a frame boundary.
    std::expected<void, std::string> finish();

private:
    std::vector<std::uint8_t> pending_;
    std::uint32_t near_silent_ = 0;
    bool noted_ = false;
    Route route_;
    Note note_;
};

bool is_near_silent_frame(const CaptureFrame& frame);

std::expected<void, std::string> system_audio_start(SystemAudioCaptureState& state, engine_activity::EngineActivityRegistry& activity,
                                                    platform::WindowShell& shell, std::shared_ptr<FrameOutlet> outlet,
                                                    const std::optional<std::string>& label,
                                                    const std::optional<std::string>& apple_speech_request_id);
void system_audio_stop(SystemAudioCaptureState& state, platform::WindowShell& shell);

std::expected<std::uint64_t, std::string> system_audio_handoff_apple_speech_request(SystemAudioCaptureState& state,
                                                                                   const std::string& previous, const std::string& next);
bool system_audio_cancel_apple_speech_handoff(SystemAudioCaptureState& state, const std::string& next);

}  // namespace vestral::capture
