/*
 * Wraps each capture notice in a JSON payload and emits it to the main window under the base name
 * plus a suffix such as "/error", so both capture kinds share this code and differ only by base.
 */
#include "capture/capture_events.h"

#include "platform/window_shell.h"
#include "records/capture_event_payloads.h"

namespace vestral::capture {

void CaptureEvents::diagnostic(std::string_view message) const {
    send("/diagnostic", json::to_text(desktop::CaptureDiagnosticPayload{std::string(message)}));
}

void CaptureEvents::error(const CaptureError& error) const {
    send("/error", json::to_text(desktop::CaptureErrorPayload{error.code, error.message, error.diagnostic}));
}

void CaptureEvents::stopped(std::string_view reason) const {
    send("/stopped", json::to_text(desktop::CaptureStoppedPayload{std::string(reason)}));
}

void CaptureEvents::send(std::string_view kind, const std::string& payload) const {
    shell_.emit_to(platform::kMainWindowLabel, base_ + std::string(kind), payload);
}

}  // namespace vestral::capture
