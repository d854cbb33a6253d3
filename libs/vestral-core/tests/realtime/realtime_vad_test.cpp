#include <gtest/gtest.h>

#include "realtime/session_core.h"

namespace vestral::realtime {
namespace {

TEST(RealtimeVadSetup, DetectorFramesMustBeASupportedDurationOnlyWhenItRuns) {
    struct Case {
        bool stream_vad;
        uint32_t frame_ms;
        std::string error;  // empty: the session starts
    };
    const Case cases[] = {
        {false, 15, ""},
        {true, 15, "Native ASR session failed: Unsupported realtime frame duration 15 ms. Use one of: [10, 20, 30].."},
        {true, 20, ""},
    };
    for (const auto& c : cases) {
        RealtimeSessionConfig config;
        config.session_id = "s";
        config.model_id = "m";
        config.created_at = "T0";
        config.vad.stream_vad = c.stream_vad;
        config.vad.vad_frame_duration_ms = c.frame_ms;
        auto core = start_native_streaming_session(config, {16000, 1, 8, 16}, {"T1", "T2"});
        EXPECT_EQ(core ? std::string() : core.error().to_string(), c.error) << c.stream_vad << " " << c.frame_ms;
        if (!core) continue;
        ASSERT_EQ(core->vad != nullptr, c.stream_vad);
        if (!c.stream_vad) continue;
        EXPECT_EQ(core->vad->frame_samples, 320u);
        ASSERT_TRUE(restart_audio_input(*core, "T3"));
        EXPECT_NE(core->vad, nullptr);  // a reset keeps the detector
        ASSERT_TRUE(close_with_client_closed(*core, "T4"));
        EXPECT_EQ(core->vad, nullptr);  // released with the session's end
    }
}

}  // namespace
}  // namespace vestral::realtime
