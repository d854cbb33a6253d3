#pragma once
// The streaming voice-activity detector a session prepares when its configuration asks for it.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "realtime/session_config.h"
#include "registry/native_execution_services.h"
#include "vad/realtime_handle.h"

namespace vestral::realtime {

// Where a session's detector runs. With the caller's services every session of them shares one
// embedded model, its memory and its receipt; without, the detector gets services of its own.
struct RealtimeVadPlacement {
    registry::SharedExecutionServices services;
    vad::PlacementPreference preference = vad::PlacementPreference::Auto;
    std::string exact_device;  // the device `Exact` names
};

struct PreparedRealtimeVad {
    vad::RealtimeVadHandle handle;
};

// Checks the detector's frame duration, then opens the detector for frames of that duration.
std::expected<std::unique_ptr<PreparedRealtimeVad>, RealtimeSessionError> prepare_realtime_vad(const RealtimeVadOptions& options,
                                                                                               const RealtimeVadPlacement& placement);

// Starts the detector over, keeping its buffers.
std::expected<void, RealtimeSessionError> reset_realtime_vad(PreparedRealtimeVad& vad);

}  // namespace vestral::realtime
