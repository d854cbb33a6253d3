#pragma once
// The three events of one kind of capture, sent to the main window only: only its page captures,
// and they carry device names, recording paths and error details.
#include <string>
#include <string_view>

#include "capture/capture_frame.h"

namespace vestral::platform {
class WindowShell;
}

namespace vestral::capture {

class CaptureEvents {
public:
    // `base` is "vestral://microphone-audio" or "vestral://system-audio".
    CaptureEvents(platform::WindowShell& shell, std::string_view base) : shell_(shell), base_(base) {}

    void diagnostic(std::string_view message) const;
    void error(const CaptureError& error) const;
    void stopped(std::string_view reason) const;

private:
    void send(std::string_view kind, const std::string& payload) const;

    platform::WindowShell& shell_;
    std::string base_;
};

inline constexpr std::string_view kMicrophoneEvents = "vestral://microphone-audio";
inline constexpr std::string_view kSystemAudioEvents = "vestral://system-audio";

}  // namespace vestral::capture
