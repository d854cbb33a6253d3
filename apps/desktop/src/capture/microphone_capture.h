#pragma once
// Microphone capture: the chosen or default input device as capture frames over the start
// command's channel, with its events, the device list and the permission report.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_session.h"
#include "engine_activity/engine_activity.h"
#include "json/record.h"
#include "platform/audio_host.h"
#include "records/permission_records.h"

namespace vestral::platform {
class WindowShell;
}

namespace vestral::capture {

struct MicrophoneAudioCaptureState {
    MicrophoneAudioCaptureState(std::shared_ptr<platform::AudioHost> audio, std::function<std::filesystem::path()> recordings)
        : host(std::move(audio)), recordings_dir(std::move(recordings)) {}
    ~MicrophoneAudioCaptureState();

    std::shared_ptr<platform::AudioHost> host;
    std::function<std::filesystem::path()> recordings_dir;
    // How long a start waits for the device stream to run.
    std::chrono::milliseconds start_timeout{8000};
    // Runs once the capture thread has answered a start, before the session is stored: a test's
    // way to end the capture in between.
    std::function<void()> after_answer;
    std::shared_ptr<CaptureSlot> slot = std::make_shared<CaptureSlot>();
};

struct MicrophoneDevice {
    std::string id;
    std::string label;
    bool is_default = false;
    bool operator==(const MicrophoneDevice&) const = default;

    using T = MicrophoneDevice;
    static constexpr auto json_record = json::record("MicrophoneDevice", json::lenient, json::field("id", &T::id),
                                                     json::field("label", &T::label), json::field("isDefault", &T::is_default));
};

std::expected<void, std::string> microphone_audio_start(MicrophoneAudioCaptureState& state, engine_activity::EngineActivityRegistry& activity,
                                                        platform::WindowShell& shell, std::shared_ptr<FrameOutlet> outlet,
                                                        const std::optional<std::string>& label,
                                                        const std::optional<std::string>& device_id,
                                                        const std::optional<std::string>& apple_speech_request_id);
void microphone_audio_stop(MicrophoneAudioCaptureState& state, platform::WindowShell& shell);
std::expected<std::vector<MicrophoneDevice>, std::string> microphone_list_devices(MicrophoneAudioCaptureState& state);
// The sound server has no permission prompt of its own: access is always granted.
desktop::MicrophonePermissionView microphone_permission_status();

std::expected<std::uint64_t, std::string> microphone_audio_handoff_apple_speech_request(MicrophoneAudioCaptureState& state,
                                                                                       const std::string& previous,
                                                                                       const std::string& next);
bool microphone_audio_cancel_apple_speech_handoff(MicrophoneAudioCaptureState& state, const std::string& next);

}  // namespace vestral::capture
