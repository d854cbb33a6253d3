// The FunASR-Nano executors the registry binds, on the chain pack: a request through the dispatch
// is one segment "hi" over the clip, audio above 40 s is refused with its duration, and a
// snapshot live session ends in the same text.
#include <gtest/gtest.h>

#include <cmath>

#include "../registry/registry_fixtures.h"
#include "checkpoint_fixture.h"
#include "edge_audio.h"
#include "registry/audio_frame.h"
#include "registry/transcript_update.h"
#include "served_pack.h"
#include "streamed_pcm.h"

namespace vestral::models::funasr_nano {
namespace {

using test::tone;

class FunasrNanoExecutor : public test::FunasrNanoChainPack {
protected:
    void SetUp() override {
        test::FunasrNanoChainPack::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(served.open(test::imported_pack("chain")));
    }
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> transcribe(std::vector<float> samples, registry::TranscriptionOptions options = {}) {
        return served.transcribe(std::move(samples), options);
    }
    vestral::testing::ServedPack served;
};

TEST_F(FunasrNanoExecutor, ARequestIsOneSegmentOfHiAndLongAudioIsRefused) {
    const std::uint64_t before = served.booked();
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
    // Released, the pack leaves nothing of what its requests booked.
    EXPECT_GT(served.booked(), before);
    served.release();
    EXPECT_EQ(served.booked(), before);
}

// Samples past the f32 energies' range are refused at the front end as the non-finite ones are,
// not deep in the adapter.
TEST_F(FunasrNanoExecutor, EdgeAudioIsRefusedInTheFamilysWordsOrTranscribed) {
    vestral::testing::expect_edge_content([&](std::vector<float> samples) { return transcribe(std::move(samples)); },
                                          "ggml executor 'funasr-nano.ggml-executor.v0' failed for adapter 'ggml-family-funasr-nano-runtime-v1': "
                                          "funasr-nano frontend failed: funasr-nano frontend requires finite 16 kHz mono f32 audio",
                                          true);
}

TEST_F(FunasrNanoExecutor, ASnapshotSessionEndsInHi) {
    const std::uint64_t before = served.booked();
    const std::vector<float> samples = tone(16000);
    auto started = registry::start_verified_pack_session(served.services, *served.verified, {.session_id = "funasr"});
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->executor_id, "funasr-nano-ggml-snapshot-streaming-executor-v1");
    std::vector<std::int16_t> pcm;
    for (float s : samples) pcm.push_back(static_cast<std::int16_t>(std::lround(s * 32767.0f)));
    auto finals = vestral::testing::streamed_final_text(*started->worker, pcm);
    ASSERT_TRUE(finals) << finals.error();
    EXPECT_EQ(*finals, "hi");
    started->worker.reset();
    served.release();
    EXPECT_EQ(served.booked(), before);
}

}  // namespace
}  // namespace vestral::models::funasr_nano
