// The FunASR-Nano executors the registry binds, on the chain pack: a request through the dispatch
// is one segment "hi" over the clip, audio above 40 s is refused with its duration, and a
// snapshot live session ends in the same text.
#include <gtest/gtest.h>

#include <cmath>

#include "../registry/registry_fixtures.h"
#include "checkpoint_fixture.h"
#include "packs/runtime_source.h"
#include "registry/audio_frame.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "registry/transcript_update.h"
#include "registry/verified_pack.h"
#include "streamed_pcm.h"

namespace vestral::models::funasr_nano {
namespace {

using test::tone;

class FunasrNanoExecutor : public test::FunasrNanoChainPack {
protected:
    void SetUp() override {
        test::FunasrNanoChainPack::SetUp();
        if (IsSkipped()) return;
        auto built = registry::build_native_execution_services();
        ASSERT_TRUE(built) << built.error().to_string();
        services = std::move(*built);
        auto v = registry::verify_pack_header(*source);
        ASSERT_TRUE(v) << v.error().to_string();
        verified.emplace(std::move(*v));
    }
    void TearDown() override {
        if (verified) registry::release_verified_pack(services, *verified);
    }
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> transcribe(std::vector<float> samples) {
        return registry::transcribe_verified_pack(services, *verified, {}, {audio::AudioSamples::shared(std::move(samples)), 16000, 1});
    }
    registry::SharedExecutionServices services;
    std::optional<registry::VerifiedPack> verified;
};

TEST_F(FunasrNanoExecutor, ARequestIsOneSegmentOfHiAndLongAudioIsRefused) {
    auto result = transcribe(tone(16000));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, "hi");
    ASSERT_EQ(result->segments.size(), 1u);
    EXPECT_EQ(result->segments[0].start, 0.0f);
    EXPECT_EQ(result->segments[0].end, 1.0f);

    auto refused = transcribe(std::vector<float>(640001, 0.1f));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("funasr-nano audio duration 40.0s exceeds the upstream 40.0s hard cap"), std::string::npos)
        << refused.error().to_string();
}

TEST_F(FunasrNanoExecutor, ASnapshotSessionEndsInHi) {
    const std::vector<float> samples = tone(16000);
    auto started = registry::start_verified_pack_session(services, *verified, {.session_id = "funasr"});
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->executor_id, "funasr-nano-ggml-snapshot-streaming-executor-v1");
    std::vector<std::int16_t> pcm;
    for (float s : samples) pcm.push_back(static_cast<std::int16_t>(std::lround(s * 32767.0f)));
    auto finals = vestral::testing::streamed_final_text(*started->worker, pcm);
    ASSERT_TRUE(finals) << finals.error();
    EXPECT_EQ(*finals, "hi");
}

}  // namespace
}  // namespace vestral::models::funasr_nano
