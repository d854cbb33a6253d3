/*
 * Checks a session's configuration and puts session errors into words. The check goes through
 * names, audio format, detector settings and buffer limits in that order and stops at the first
 * problem. On success it returns an empty audio buffer built from the checked limits, so checking
 * and creating are one step. The session formatter passes frame, VAD and buffer errors on to the
 * formatter of each kind, so their wording is the same at either level.
 */
#include "realtime/session_config.h"

#include <fmt/format.h>

#include <cmath>

#include "common/overloaded.h"
#include "common/unicode_trim.h"

namespace vestral::realtime {

std::string_view session_state_name(RealtimeSessionState state) {
    switch (state) {
        case RealtimeSessionState::Created: return "Created";
        case RealtimeSessionState::Configured: return "Configured";
        case RealtimeSessionState::Running: return "Running";
        case RealtimeSessionState::Closed: return "Closed";
        case RealtimeSessionState::Cancelled: return "Cancelled";
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return "Unknown";
}

std::string fmt_realtime_vad_error(const RealtimeVadConfigError& error) {
    using K = RealtimeVadConfigError::Kind;
    switch (error.kind) {
        case K::VadFrameDurationZero: return "Realtime VAD frame duration must be greater than 0 ms.";
        case K::SpeechStartZero: return "Realtime VAD speech_start_ms must be greater than 0 ms.";
        case K::SpeechStopZero: return "Realtime VAD speech_stop_ms must be greater than 0 ms.";
        case K::EnergyThresholdOutOfRange:
            // The one VAD error that shows the refused value; NaN prints as `nan`.
            return fmt::format("Realtime VAD energy threshold must be between 0.0 and 1.0, got {}.", error.energy_threshold);
    }
    return {};
}

std::string fmt_realtime_buffer_error(const RealtimeBufferError& error) {
    // Both counts are shown because frames and samples have separate limits: `50/50 frames,
    // 8000/16000 samples` tells that the frame limit was the one reached.
    return std::visit(Overloaded{
                          [](const RealtimeBufferError::InvalidBufferConfig& e) {
                              return fmt::format("Invalid realtime buffer config: {}.", e.message);
                          },
                          [](const RealtimeBufferError::BufferCapacityReached& e) {
                              return fmt::format("The realtime audio buffer reached capacity ({}/{} frames, {}/{} samples).", e.frames,
                                                 e.frame_capacity, e.samples, e.sample_capacity);
                          },
                      },
                      error.kind);
}

std::string fmt_realtime_session_error(const RealtimeSessionError& error) {
    using E = RealtimeSessionError;
    // Without a catch-all branch, a new error alternative has to be given its text here before
    // this compiles.
    return std::visit(
        Overloaded{
            [](const E::InvalidSessionConfig& e) { return fmt::format("Invalid realtime session config: {}.", e.message); },
            [](const RealtimeAudioFrameError& e) { return fmt_realtime_frame_error(e); },
            [](const RealtimeVadConfigError& e) { return fmt_realtime_vad_error(e); },
            [](const RealtimeBufferError& e) { return fmt_realtime_buffer_error(e); },
            [](const E::SessionEnded&) { return std::string("Realtime session is already closed or cancelled."); },
            [](const E::InvalidTransition& e) {
                // The action must be a verb that fits after `Cannot`: `start` in state Closed
                // gives `Cannot start realtime session from state Closed.`
                return fmt::format("Cannot {} realtime session from state {}.", e.action, session_state_name(e.state));
            },
            [](const E::StreamVadUnavailable&) {
                return std::string("Stream-VAD is unavailable: vendored weights failed to parse (build-integrity problem).");
            },
            [](const E::StreamVadFailed& e) { return e.message; },
        },
        error.kind);
}

// Drops the frames and the open-segment mark but keeps the configuration, so the buffer can be
// filled again under the same limits.
void RealtimeAudioBuffer::clear() {
    frames.clear();
    segment_open = false;
}

std::expected<RealtimeAudioBuffer, RealtimeBufferError> check_realtime_buffer_config(const RealtimeBufferConfig& config) {
    using E = RealtimeBufferError;
    if (config.frame_duration_ms == 0) return std::unexpected(E{E::InvalidBufferConfig{"frame_duration_ms must be greater than 0"}});
    // Both limits must be positive, as a limit of 0 would leave no room for a single frame or
    // sample.
    if (config.max_buffered_frames == 0 || config.max_buffered_samples == 0)
        return std::unexpected(E{E::InvalidBufferConfig{"buffer capacities must be greater than 0"}});
    return RealtimeAudioBuffer{config, {}, false};
}

std::expected<RealtimeAudioBuffer, RealtimeSessionError> check_realtime_session_config(const RealtimeSessionConfig& config) {
    using E = RealtimeSessionError;
    using V = RealtimeVadConfigError;
    // The pairs hold pointers, which spares copying the strings. Their order decides which field
    // is named when several are blank: with all three blank, the error names session_id.
    // Whitespace alone counts as blank.
    for (const auto& [name, value] : {std::pair{"session_id", &config.session_id}, std::pair{"model_id", &config.model_id},
                                      std::pair{"created_at", &config.created_at}}) {
        if (trim_unicode_whitespace(*value).empty())
            return std::unexpected(E{E::InvalidSessionConfig{fmt::format("{} must not be empty", name)}});
    }
    // Audio is not converted here, so the rate has to equal the constant and the channel count has
    // to be 1.
    if (config.sample_rate_hz != kRealtimeSampleRateHz)
        return std::unexpected(E{RealtimeAudioFrameError{RealtimeAudioFrameError::UnsupportedSampleRate{config.sample_rate_hz}}});
    if (config.channels != 1)
        return std::unexpected(E{RealtimeAudioFrameError{RealtimeAudioFrameError::UnsupportedChannelCount{config.channels}}});
    const auto& vad = config.vad;
    // Only zero is refused at this point. Whether the detector supports the duration is settled in
    // prepare_realtime_vad, so a configuration can pass here and still fail there.
    if (vad.vad_frame_duration_ms == 0) return std::unexpected(E{V{V::Kind::VadFrameDurationZero}});
    if (vad.speech_start_ms == 0) return std::unexpected(E{V{V::Kind::SpeechStartZero}});
    if (vad.speech_stop_ms == 0) return std::unexpected(E{V{V::Kind::SpeechStopZero}});
    // NaN needs its own test, since both comparisons are false for it and it would slip through
    // the range check. The ends belong to the range: 0.0 and 1.0 pass, 1.01 fails.
    if (std::isnan(vad.energy_threshold) || vad.energy_threshold < 0.0f || vad.energy_threshold > 1.0f)
        return std::unexpected(E{V{V::Kind::EnergyThresholdOutOfRange, vad.energy_threshold}});
    auto buffer = check_realtime_buffer_config(config.buffer);
    // Wraps the buffer error as a session error, keeping its kind and text.
    if (!buffer) return std::unexpected(E{std::move(buffer.error())});
    // The two checks return different `expected` types, so the buffer is unwrapped and moved into
    // the new one.
    return std::move(*buffer);
}

}  // namespace vestral::realtime
