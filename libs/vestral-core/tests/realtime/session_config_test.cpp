/*
 * Applies small changes to a valid config, runs check_realtime_session_config on it and compares
 * the formatted error text. The check reports one error, the first rule that fails, so the order
 * of the rules is tested along with the rules. The last test formats transition and buffer errors
 * that are built by hand.
 */
#include "realtime/session_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace vestral::realtime {
namespace {

// Sets the three texts and leaves the rest at its defaults; the "defaults" row shows that this
// passes, so a failure in another row comes from that row's change.
RealtimeSessionConfig valid() {
    RealtimeSessionConfig config;
    config.session_id = "s";
    config.model_id = "m";
    config.created_at = "2026-01-01T00:00:00.000Z";
    return config;
}

TEST(RealtimeSessionConfig, ReportsTheFirstFailingRule) {
    struct Case {
        std::string name;
        std::function<void(RealtimeSessionConfig&)> change;
        std::string expected;  // empty: accepted
    };
    // Three rows break two rules at once to fix the order: sample rate before VAD frame duration,
    // VAD frame duration before speech_start_ms, and buffer frame duration before the capacities.
    // The threshold range includes both ends, and 1.0000001 is the float just above 1. NaN has its
    // own row because ordered comparisons with it are false, so a test for below 0 or above 1
    // would let it through.
    const Case cases[] = {
        {"defaults", [](auto&) {}, ""},
        {"blank session", [](auto& c) { c.session_id = "  "; }, "Invalid realtime session config: session_id must not be empty."},
        {"blank created_at", [](auto& c) { c.created_at = ""; }, "Invalid realtime session config: created_at must not be empty."},
        {"48 kHz before VAD", [](auto& c) { c.sample_rate_hz = 48000; c.vad.vad_frame_duration_ms = 0; },
         "Unsupported realtime sample rate 48000 Hz. V48O accepts normalized 16 kHz audio only."},
        {"stereo", [](auto& c) { c.channels = 2; }, "Unsupported realtime channel count 2. V48O accepts normalized mono audio only."},
        {"frame before start", [](auto& c) { c.vad.vad_frame_duration_ms = 0; c.vad.speech_start_ms = 0; },
         "Realtime VAD frame duration must be greater than 0 ms."},
        {"start zero", [](auto& c) { c.vad.speech_start_ms = 0; }, "Realtime VAD speech_start_ms must be greater than 0 ms."},
        {"stop zero", [](auto& c) { c.vad.speech_stop_ms = 0; }, "Realtime VAD speech_stop_ms must be greater than 0 ms."},
        {"threshold 0", [](auto& c) { c.vad.energy_threshold = 0.0f; }, ""},
        {"threshold 1", [](auto& c) { c.vad.energy_threshold = 1.0f; }, ""},
        {"threshold above 1", [](auto& c) { c.vad.energy_threshold = 1.0000001f; },
         "Realtime VAD energy threshold must be between 0.0 and 1.0, got 1.0000001."},
        {"threshold NaN", [](auto& c) { c.vad.energy_threshold = std::nanf(""); },
         "Realtime VAD energy threshold must be between 0.0 and 1.0, got nan."},
        {"frame duration before capacities", [](auto& c) { c.buffer.frame_duration_ms = 0; c.buffer.max_buffered_frames = 0; },
         "Invalid realtime buffer config: frame_duration_ms must be greater than 0."},
        {"no samples", [](auto& c) { c.buffer.max_buffered_samples = 0; },
         "Invalid realtime buffer config: buffer capacities must be greater than 0."},
        {"15 ms without stream VAD", [](auto& c) { c.vad.vad_frame_duration_ms = 15; }, ""},
    };
    for (const auto& c : cases) {
        // Each row starts from a fresh config, since a leftover change could trip an earlier rule
        // and hide the one under test.
        auto config = valid();
        c.change(config);
        const auto checked = check_realtime_session_config(config);
        EXPECT_EQ(checked ? std::string() : fmt_realtime_session_error(checked.error()), c.expected) << c.name;
    }
}

TEST(RealtimeSessionError, TransitionAndCapacityTexts) {
    EXPECT_EQ(fmt_realtime_session_error({RealtimeSessionError::InvalidTransition{"start_audio", RealtimeSessionState::Running}}),
              "Cannot start_audio realtime session from state Running.");
    // The figures agree with each other: 1510 frames of 320 samples make 483200.
    EXPECT_EQ(fmt_realtime_buffer_error({RealtimeBufferError::BufferCapacityReached{1510, 1510, 483200, 483200}}),
              "The realtime audio buffer reached capacity (1510/1510 frames, 483200/483200 samples).");
}

}  // namespace
}  // namespace vestral::realtime
