// The stage profile: its microsecond rule, and the lines of one request with the switch on (read
// once per process, so the check runs this program again with the switch set) and off; through
// the executor, a request's stages in order, and after a failure only the enclosing totals.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "arch/builtin_inventory.h"
#include "checkpoint_fixture.h"
#include "models/qwen/executor.h"
#include "models/qwen/request_path.h"
#include "models/qwen/stage_profile.h"
#include "packs/runtime_source.h"
#include "prepared_fixture.h"

namespace vestral::models::qwen {
namespace {

using namespace std::chrono_literals;
using test::build_qwen3_asr_prepared_runtime;
using test::Qwen3AsrPreparedRuntime;
using test::run_qwen3_asr_request;

// Division drops the remainder: 999 ns counts as 0 and 1999 ns as 1, not 2. The last case adds
// both parts, 2,000,000 from the seconds and 1 from the 1999 ns.
TEST(QwenStageProfile, MicrosecondsAreWholeSecondsPlusNanosecondsOverAThousand) {
    EXPECT_EQ(qwen_profile_micros(0ns), 0u);
    EXPECT_EQ(qwen_profile_micros(999ns), 0u);
    EXPECT_EQ(qwen_profile_micros(1999ns), 1u);
    EXPECT_EQ(qwen_profile_micros(2s + 1999ns), 2'000'001u);
}

// Written twice in the child's output: between the plain request and the executor's text, and
// inside that text between the good request and the refused one. The test below cuts the output at
// these two places.
constexpr const char* kExecutorPart = "--- executor ---\n";

// Through the executor: the chirp, then the chirp with a NaN sample, which the front end refuses.
std::string profiled_executor_stderr() {
    auto source = ggml_runtime::open_runtime_source(test::imported_pack());
    EXPECT_TRUE(source);
    const registry::BuiltinExecutorPair executors = new_qwen3_asr_executors();
    std::vector<float> samples = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    auto plan_of = [&](const std::vector<float>& audio) {
        registry::RequestExecutionPlan plan{.options = {},
                                            .adapter_route = arch::adapter_route(*arch::find_builtin_descriptor("qwen3-asr-encoder-decoder")),
                                            .pack = {registry::clone_runtime_source(*source), nullptr, nullptr},
                                            .services = nullptr,
                                            .decoder_state_plan = nullptr,
                                            .audio = {}};
        plan.audio = {audio::AudioSamples::shared(audio), 16000, 1};
        // The expected stage list below names word_timestamps, so the request has to ask for them.
        plan.options.word_timestamps = true;
        return plan;
    };
    ::testing::internal::CaptureStderr();
    auto result = executors.batch->execute(plan_of(samples));
    // Changed after the first execute has returned, so the first request ran on the unaltered
    // chirp and the second differs from it in this one sample.
    samples[100] = std::nanf("");
    // Ends the first capture; gtest allows one stderr capture at a time, so this must come before
    // the next one starts.
    const std::string ok = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    auto refused = executors.batch->execute(plan_of(samples));
    const std::string failed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
    EXPECT_FALSE(refused);
    return ok + kExecutorPart + failed;
}

// Each stage's line, in this order.
void expect_stages_in_order(const std::string& lines, std::initializer_list<const char*> stages) {
    // The search resumes where the previous match began, so neighbouring names must differ. Lines
    // that are not listed may stand in between.
    std::size_t at = 0;
    for (const char* stage : stages) {
        at = lines.find(std::string("vestral_qwen_decode_profile: stage=") + stage + " total_us=", at);
        // ASSERT returns from this function alone, which is why it returns void; the calling test
        // carries on after a failure here.
        ASSERT_NE(at, std::string::npos) << stage << " in order in:\n" << lines;
    }
}

// The runtime is built before the capture starts, so the returned text holds what was written
// during the request and nothing from the build.
std::string profiled_request_stderr() {
    auto source = ggml_runtime::open_runtime_source(test::imported_pack());
    EXPECT_TRUE(source);
    auto runtime = build_qwen3_asr_prepared_runtime(*source, ggml_runtime::GraphBackendKind::Cpu, 1);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error());
    const std::vector<float> samples = test::wav_samples(test::checkpoint_folder().folder() / "chirp_1_0.wav");
    ::testing::internal::CaptureStderr();
    auto result = run_qwen3_asr_request(*runtime, samples, {}, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return err;
}

TEST(QwenStageProfile, ARequestPrintsItsStagesOnlyWithTheSwitchOn) {
    if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    // The variable's presence, whatever its value, selects the child's role. Without this early
    // return the child would go on to start a child of its own, and so on without end.
    if (std::getenv("VESTRAL_QWEN_DECODE_PROFILE") != nullptr) {
        // The captured stderr is replayed on stdout because that is the stream the parent's
        // command sends to the file.
        std::fputs(profiled_request_stderr().c_str(), stdout);
        std::fputs(kExecutorPart, stdout);
        std::fputs(profiled_executor_stderr().c_str(), stdout);
        return;
    }
    EXPECT_EQ(profiled_request_stderr().find("vestral_qwen_decode_profile:"), std::string::npos);
    testing::TempDir dir;
    const auto out = dir.path() / "profile.txt";
    // The padded upper-case value also covers how the switch is read: blanks and case must not
    // matter. The path carries this process's own pid because /proc/self/exe, opened by the
    // shell's process, would name the shell. The filter limits the child to this test.
    const std::string command = "VESTRAL_QWEN_DECODE_PROFILE=' TRUE ' /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=QwenStageProfile.ARequestPrintsItsStagesOnlyWithTheSwitchOn > " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out);
    const std::string printed{std::istreambuf_iterator<char>(in), {}};
    // gtest's own stdout lines share the file, so the parts are found by searching, not by
    // comparing the whole text.
    const std::size_t part = printed.find(kExecutorPart);
    ASSERT_NE(part, std::string::npos) << printed;
    const std::string lines = printed.substr(0, part);
    std::size_t at = 0;
    // Two prefill chunks are named, at offsets 0 and 8. The cache_position entry has no stage
    // field: it matches a line that starts with its position straight after the prefix.
    for (const char* stage : {"stage=mel_frontend total_us=", "stage=audio_encoder_actor total_us=", "stage=decode_prompt total_us=",
                              "stage=decode_token_budget total_us=", "stage=prefill_chunk position_offset=0 chunk_len=8 total_us=",
                              "stage=prefill_chunk position_offset=8 chunk_len=8 total_us=", "stage=prefill_prompt_chunked total_us=",
                              "stage=prefill_prompt_total total_us=", "cache_position=", "stage=greedy_decode_loop total_us="}) {
        at = lines.find(std::string("vestral_qwen_decode_profile: ") + stage, at);
        ASSERT_NE(at, std::string::npos) << stage << " in order in:\n" << lines;
    }
    EXPECT_NE(lines.find(" layers=2 total_us="), std::string::npos) << lines;

    const std::string executor = printed.substr(part + std::string(kExecutorPart).size());
    const std::size_t refused = executor.find(kExecutorPart);
    ASSERT_NE(refused, std::string::npos) << executor;
    // The totals come last, inner before outer, since an enclosing time is known once the work
    // inside it has ended.
    expect_stages_in_order(executor.substr(0, refused),
                           {"runtime_preflight", "validate_prepared_audio_shape", "mel_frontend", "audio_encoder_actor", "decoder_actor_checkout",
                            "decode_prompt", "decode_token_budget", "validate_materialized_block_stacks", "layer_kv_cache_alloc",
                            "greedy_decode_loop", "decode_text_postprocess", "word_timestamps", "decode_with_runtime_assets_total", "execute_with_runtime_assets_total",
                            "prepared_runtime_and_execute", "execute_inner_total"});
    // A request the front end refuses prints the checks before it and the two enclosing totals only.
    const std::string failed = executor.substr(refused + std::string(kExecutorPart).size());
    std::string stages;
    // The 6 is the length of "stage=", so "stage=runtime_preflight total_us=5" adds
    // "runtime_preflight " to the list.
    for (std::size_t at = failed.find("stage="); at != std::string::npos; at = failed.find("stage=", at + 1)) {
        stages += failed.substr(at + 6, failed.find(' ', at) - at - 6) + " ";
    }
    // An exact comparison, so one extra stage fails it. mel_frontend is absent although it was
    // entered: the stage that fails prints no line.
    EXPECT_EQ(stages, "runtime_preflight validate_prepared_audio_shape prepared_runtime_and_execute execute_inner_total ") << failed;
}

}  // namespace
}  // namespace vestral::models::qwen
