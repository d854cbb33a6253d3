#pragma once
// The unit every live capture delivers: 20 ms of 16 kHz mono PCM16, and the failure record of a
// capture with its codes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vestral::capture {

inline constexpr std::size_t kFrameSamples = 320;
inline constexpr std::uint32_t kCaptureRate = 16000;
inline constexpr std::size_t kFrameBytes = kFrameSamples * 2;
// Audio the sound server lost is made up with silence so the frames keep time with the clock;
// at most this much of one gap, so a long suspension costs no more.
inline constexpr std::uint32_t kMaxGapFillSeconds = 10;

using CaptureFrame = std::array<std::int16_t, kFrameSamples>;

inline constexpr std::string_view kCodeNoDevice = "no_device";
inline constexpr std::string_view kCodeFormatUnsupported = "format_unsupported";
inline constexpr std::string_view kCodeStartFailed = "start_failed";
inline constexpr std::string_view kCodeDeviceDisconnected = "device_disconnected";
inline constexpr std::string_view kCodeBackendFailed = "capture_backend_failed";
inline constexpr std::string_view kCodeNoDefaultRenderEndpoint = "no_default_render_endpoint";

struct CaptureError {
    std::string code;
    std::string message;
    std::string diagnostic;
};

inline CaptureError capture_error(std::string_view code, std::string message, std::string diagnostic) {
    return {std::string(code), std::move(message), std::move(diagnostic)};
}

}  // namespace vestral::capture
