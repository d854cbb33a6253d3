// Trace switch, phase laps, stage line format and the matrix probe line.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <expected>
#include <thread>

#include "common/env.h"
#include "models/whisper/runtime/trace.h"
#include "text_patterns.h"

namespace vestral::models::whisper {
namespace {

TEST(WhisperTrace, SwitchReadsTrimmedCaseFreeOffWords) {
    // Unset, empty, "0", "no", "false" and "off" leave tracing off, whatever their case or
    // surrounding blanks. Other words, such as "verbose", turn it on.
    const struct {
        std::optional<std::string> value;
        bool enabled;
    } cases[] = {{std::nullopt, false}, {"", false},    {" Off ", false}, {"0", false}, {"NO", false},
                 {"false", false},      {"yes", true}, {"1", true},       {"verbose", true}};
    for (const auto& c : cases) {
        set_env_overlay("VESTRAL_WHISPER_GGML_TRACE", c.value);
        EXPECT_EQ(whisper_trace_enabled(), c.enabled) << c.value.value_or("<unset>");
    }
    // The overlay outlives the loop, so it is cleared here; otherwise later tests in this process
    // would run with tracing left on by "verbose".
    set_env_overlay("VESTRAL_WHISPER_GGML_TRACE", std::nullopt);
}

TEST(WhisperTrace, StartLinesHaveNoDtAndEndLinesDo) {
    const WhisperTracer tracer{std::chrono::steady_clock::now(), true};
    // Without a stage start there is no duration to print, so dt_ms is absent. The whole line is
    // matched, so the empty detail text must not leave a trailing blank either.
    const std::string start = format_whisper_trace_line(tracer, "encoder_run", "start", "na", std::nullopt, "");
    EXPECT_TRUE(vestral::testing::match_whole(start, "vestral_whisper_ggml_trace stage=encoder_run event=start status=na t_ms=[0-9]+"))
        << start;
    const std::string end = format_whisper_trace_line(tracer, "decode_loop", "end", "ok", tracer.start, "steps_executed=3");
    EXPECT_TRUE(vestral::testing::match_whole(end, "vestral_whisper_ggml_trace stage=decode_loop event=end status=ok t_ms=[0-9]+ dt_ms=[0-9]+ steps_executed=3"))
        << end;
}

TEST(WhisperTrace, DisabledTracerWritesNothingAndTracedStagePassesResults) {
    ::testing::internal::CaptureStderr();
    const WhisperTracer off{};
    // The stage fails on purpose: the error has to come back unchanged, and even a failure must
    // print nothing while the tracer is off.
    auto result = run_traced_stage(off, "mel", [] { return std::expected<int, std::string>(std::unexpected("bad")); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result.error(), "bad");
    ::testing::internal::CaptureStderr();
    const WhisperTracer on{std::chrono::steady_clock::now(), true};
    auto ok = run_traced_stage(on, "mel", [] { return std::expected<int, std::string>(7); });
    // Fetching the text also ends the capture, and GoogleTest allows one stderr capture at a time,
    // so each capture is closed before the next begins.
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(*ok, 7);
    EXPECT_NE(lines.find("stage=mel event=start status=na"), std::string::npos) << lines;
    EXPECT_NE(lines.find("stage=mel event=end status=ok"), std::string::npos) << lines;
}

TEST(WhisperTrace, PhasesLapFromTheLastLap) {
    TracePhases phases;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const std::uint64_t first = phases.lap_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const std::uint64_t second = phases.lap_us();
    // Only lower bounds are checked, as a sleep lasts at least the time asked for but may run
    // longer.
    EXPECT_GE(first, 3000u);
    EXPECT_GE(second, 3000u);
    // The laps are disjoint parts of the time since the start.
    EXPECT_LE(first + second, elapsed_us(phases.start()));
}

TEST(WhisperTrace, StepMetricsNameOneCacheOutcome) {
    ::testing::internal::CaptureStderr();
    const WhisperTracer on{std::chrono::steady_clock::now(), true};
    // The values are positional: step 16, 21 tokens, a plan cache hit, then build, graph, logits
    // and total times. The total is printed as given, 2600, and is not the sum of the parts, 0 +
    // 2150 + 40.
    trace_decode_step_metrics(on, true, {16, 21, true, 0, 2150, 40, 2600}, on.start);
    // Steps count from zero, so index 15 goes with 16 completed steps. The interval in the line is
    // not an argument here.
    trace_decode_loop_progress(on, "step_progress", 15, 20, 16, on.start);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("stage=decode_step event=step_metrics status=ok"), std::string::npos);
    EXPECT_NE(lines.find("step_index=16 token_count=21 plan_cache=hit plan_cache_hit=1 plan_cache_miss=0 plan_build_us=0 "
                         "decoder_graph_run_us=2150 logits_us=40 total_us=2600"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("stage=decode_loop event=step_progress status=ok"), std::string::npos);
    EXPECT_NE(lines.find("step_index=15 token_count=20 completed_steps=16 interval=16"), std::string::npos) << lines;
}

TEST(WhisperTrace, ProbeLineListsBothOrdersAndSkipsNaNInExtremes) {
    // Two frames of three values, stored frame by frame. The first list follows storage; the
    // second takes each hidden channel across the frames, so 0 and 3 come first, then 1 and 4. The
    // mean is 15 / 6 = 2.5.
    const std::vector<float> small{0, 1, 2, 3, 4, 5};
    EXPECT_EQ(format_whisper_probe_line("prelude_probe", "conv2_transposed", small, 2, 3),
              "vestral_whisper_ggml_trace stage=prelude_probe event=conv2_transposed status=ok frames=2 hidden=3 "
              "first_sequence_major=0.000000,1.000000,2.000000,3.000000,4.000000,5.000000 "
              "first_hidden_major=0.000000,3.000000,1.000000,4.000000,2.000000,5.000000 min=0.000000 max=5.000000 "
              "mean_abs=2.500000");
    // The extremes pass over the NaN, but the mean takes it in, so a single bad value still shows
    // in the line.
    const std::vector<float> with_nan{1, NAN, -2, 4};
    const std::string line = format_whisper_probe_line("encoder_probe", "hidden", with_nan, 2, 2);
    EXPECT_NE(line.find("min=-2.000000 max=4.000000 mean_abs=nan"), std::string::npos) << line;
    std::vector<float> big(1500 * 384, 0.5f);
    const std::string long_line = format_whisper_probe_line("encoder_probe", "hidden", big, 1500, 384);
    // 21 is the length of "first_sequence_major=", so the text begins at the first number and is
    // cut at the next blank. Eleven commas mean twelve values, however large the matrix is.
    const auto head = long_line.substr(long_line.find("first_sequence_major=") + 21);
    EXPECT_EQ(std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head.find(' ')), ','), 11);
}

}  // namespace
}  // namespace vestral::models::whisper
