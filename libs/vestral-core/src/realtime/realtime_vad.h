#pragma once
// The streaming voice-activity detector a session prepares when its configuration asks for it.
#include <cstdint>
#include <expected>
#include <memory>

#include "realtime/session_config.h"
#include "vad/streaming.h"

namespace vestral::realtime {

struct PreparedRealtimeVad {
    vad::FireRedRealtimeVadRuntime runtime;
    uint64_t frame_samples = 0;
};

// Checks the detector's frame duration, then loads the embedded model for frames of that
// duration. Weights that cannot be read make the detector unavailable.
std::expected<std::unique_ptr<PreparedRealtimeVad>, RealtimeSessionError> prepare_realtime_vad(const RealtimeVadOptions& options);

// Starts the detector over, keeping its buffers.
void reset_realtime_vad(PreparedRealtimeVad& vad);

}  // namespace vestral::realtime
