// The stage profile: its microsecond rule, and the lines of one request with the switch on (read
// once per process, so the check runs this program again with the switch set) and off.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "checkpoint_fixture.h"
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

TEST(QwenStageProfile, MicrosecondsAreWholeSecondsPlusNanosecondsOverAThousand) {
    EXPECT_EQ(qwen_profile_micros(0ns), 0u);
    EXPECT_EQ(qwen_profile_micros(999ns), 0u);
    EXPECT_EQ(qwen_profile_micros(1999ns), 1u);
    EXPECT_EQ(qwen_profile_micros(2s + 1999ns), 2'000'001u);
}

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
    if (std::getenv("VESTRAL_QWEN_DECODE_PROFILE") != nullptr) {
        std::fputs(profiled_request_stderr().c_str(), stdout);
        return;
    }
    EXPECT_EQ(profiled_request_stderr().find("vestral_qwen_decode_profile:"), std::string::npos);
    testing::TempDir dir;
    const auto out = dir.path() / "profile.txt";
    const std::string command = "VESTRAL_QWEN_DECODE_PROFILE=' TRUE ' /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=QwenStageProfile.ARequestPrintsItsStagesOnlyWithTheSwitchOn > " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out);
    const std::string lines{std::istreambuf_iterator<char>(in), {}};
    std::size_t at = 0;
    for (const char* stage : {"stage=mel_frontend total_us=", "stage=audio_encoder_actor total_us=", "stage=decode_prompt total_us=",
                              "stage=decode_token_budget total_us=", "stage=prefill_prompt_chunked total_us=",
                              "stage=prefill_prompt_total total_us=", "cache_position=", "stage=greedy_decode_loop total_us="}) {
        at = lines.find(std::string("vestral_qwen_decode_profile: ") + stage, at);
        ASSERT_NE(at, std::string::npos) << stage << " in order in:\n" << lines;
    }
    EXPECT_NE(lines.find(" layers=2 total_us="), std::string::npos) << lines;
}

}  // namespace
}  // namespace vestral::models::qwen
