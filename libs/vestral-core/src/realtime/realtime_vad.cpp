/*
 * Opens a session's detector and resets it, turning failures of the detector layer into session
 * errors. Reset works on the handle that a successful prepare returned.
 */
#include "realtime/realtime_vad.h"

#include <algorithm>

namespace vestral::realtime {

namespace {

std::unexpected<RealtimeSessionError> vad_failure(std::string text) {
    return std::unexpected(RealtimeSessionError{RealtimeSessionError::StreamVadFailed{std::move(text)}});
}

}  // namespace

std::expected<std::unique_ptr<PreparedRealtimeVad>, RealtimeSessionError> prepare_realtime_vad(const RealtimeVadOptions& options,
                                                                                               const RealtimeVadPlacement& placement) {
    using E = RealtimeSessionError;
    // A duration outside the list is refused before a detector is opened, and the error carries
    // the list.
    if (std::ranges::find(kSupportedFrameDurationsMs, options.vad_frame_duration_ms) == std::end(kSupportedFrameDurationsMs)) {
        return std::unexpected(E{RealtimeAudioFrameError{RealtimeAudioFrameError::UnsupportedFrameDuration{
            options.vad_frame_duration_ms, {std::begin(kSupportedFrameDurationsMs), std::end(kSupportedFrameDurationsMs)}}}});
    }
    // 16 samples per millisecond, that is 16 kHz: a duration of 20 would give 320 samples.
    // Widening first makes the product 64-bit.
    const uint64_t frame_samples = uint64_t{options.vad_frame_duration_ms} * 16;
    // The preference and the exact device count only with the caller's services; the other path
    // does not read them.
    auto handle = placement.services
                      ? vad::handle_stream_vad_request(placement.services, placement.preference, placement.exact_device, frame_samples)
                      : vad::native_execution_services_for_vad(frame_samples);
    if (!handle) return vad_failure(handle.error().to_string());
    return std::make_unique<PreparedRealtimeVad>(PreparedRealtimeVad{std::move(*handle)});
}

std::expected<void, RealtimeSessionError> reset_realtime_vad(PreparedRealtimeVad& vad) {
    auto& handle = vad.handle;
    // The kind must be tested before either pointer is followed: `host` is used for Host, the
    // accelerated runtime for any other kind.
    auto reset = handle.kind == vad::RealtimeVadKind::Host ? vad::reset_realtime_vad_state(*handle.host)
                                                           : vad::reset_realtime_vad_state(handle.accelerated->active->runtime);
    if (!reset) return vad_failure(reset.error().to_string());
    return {};
}

}  // namespace vestral::realtime
