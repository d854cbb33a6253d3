#include "realtime/realtime_vad.h"

#include <algorithm>

#include "execution/native_execution_scope.h"
#include "vad/weights.h"

namespace vestral::realtime {

std::expected<std::unique_ptr<PreparedRealtimeVad>, RealtimeSessionError> prepare_realtime_vad(const RealtimeVadOptions& options) {
    using E = RealtimeSessionError;
    if (std::ranges::find(kSupportedFrameDurationsMs, options.vad_frame_duration_ms) == std::end(kSupportedFrameDurationsMs)) {
        return std::unexpected(E{RealtimeAudioFrameError{RealtimeAudioFrameError::UnsupportedFrameDuration{
            options.vad_frame_duration_ms, {std::begin(kSupportedFrameDurationsMs), std::end(kSupportedFrameDurationsMs)}}}});
    }
    // The detector's graph memory is admitted under execution services of its own.
    execution::NativeExecutionServices services;
    const auto previous = execution::capture_and_enter_request_scope(services);
    auto weights = vad::parse_stream_vad_weights();
    if (!weights) return std::unexpected(E{E::StreamVadUnavailable{}});
    auto graph = vad::build_stream_vad_runtime(*weights, 0, 0);
    if (!graph) return std::unexpected(E{E::StreamVadFailed{graph.error().to_string()}});
    auto model = vad::new_embedded_stream_vad_model(std::move(*weights));
    return std::make_unique<PreparedRealtimeVad>(
        PreparedRealtimeVad{{vad::new_stream_vad_session(std::move(model)), std::move(*graph)}, uint64_t{options.vad_frame_duration_ms} * 16});
}

void reset_realtime_vad(PreparedRealtimeVad& vad) { vad::reset_stream_vad_session(vad.runtime.session); }

}  // namespace vestral::realtime
