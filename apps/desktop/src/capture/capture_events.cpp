#include "capture/capture_events.h"

#include "platform/window_shell.h"
#include "records/capture_event_payloads.h"

namespace vestral::capture {

void CaptureEvents::diagnostic(std::string_view message) const {
    shell_.emit_all(base_ + "/diagnostic", json::to_text(desktop::CaptureDiagnosticPayload{std::string(message)}));
}

void CaptureEvents::error(const CaptureError& error) const {
    shell_.emit_all(base_ + "/error", json::to_text(desktop::CaptureErrorPayload{error.code, error.message, error.diagnostic}));
}

void CaptureEvents::stopped(std::string_view reason) const {
    shell_.emit_all(base_ + "/stopped", json::to_text(desktop::CaptureStoppedPayload{std::string(reason)}));
}

}  // namespace vestral::capture
