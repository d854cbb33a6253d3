// The wav2vec2-ctc executors the registry binds: a request through the dispatch is one segment of
// the clip's text with its words, a too-short request is refused with its sample count, and a
// live session ends in the same text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../registry/registry_fixtures.h"
#include "checkpoint_fixture.h"
#include "json/value.h"
#include "models/wav2vec2_ctc/executor/executor.h"
#include "packs/runtime_source.h"
#include "registry/audio_frame.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "registry/transcript_update.h"
#include "registry/verified_pack.h"
#include "streamed_pcm.h"

namespace vestral::models::wav2vec2_ctc {
namespace {

std::string reference_text(const std::string& clip) {
    auto texts = json::parse(::vestral::testing::read_bytes(test::checkpoint_folder("a") / "transcripts.json"));
    EXPECT_TRUE(texts);
    return *texts->find(clip + ".wav")->as_string();
}

class Wav2Vec2Executor : public test::Wav2Vec2Checkpoint {
protected:
    void SetUp() override {
        test::Wav2Vec2Checkpoint::SetUp();
        if (IsSkipped()) return;
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack("a"));
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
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
    std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> transcribe(std::vector<float> samples, bool words) {
        registry::TranscriptionOptions options;
        options.word_timestamps = words;
        return registry::transcribe_verified_pack(services, *verified, options, {audio::AudioSamples::shared(std::move(samples)), 16000, 1});
    }
    std::optional<ggml_runtime::RuntimeSource> source;
    registry::SharedExecutionServices services;
    std::optional<registry::VerifiedPack> verified;
};

TEST_F(Wav2Vec2Executor, EachClipIsOneSegmentOfItsTextWithItsWordsInOrder) {
    for (auto [clip, text] : {std::pair<std::string, std::string>{"hello", "HELLO WORLD"}, {"morning", "GOOD MORNING"}}) {
        SCOPED_TRACE(clip);
        EXPECT_EQ(reference_text(clip), text);
        const std::vector<float> samples = test::clip_samples(clip);
        const float duration = static_cast<float>(samples.size()) / 16000.0f;
        auto result = transcribe(samples, true);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, text);
        ASSERT_EQ(result->segments.size(), 1u);
        EXPECT_EQ(result->segments[0].start, 0.0f);
        EXPECT_EQ(result->segments[0].end, duration);
        const auto& words = result->segments[0].words;
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(words[0].word + " " + words[1].word, text);
        EXPECT_LT(words[0].start, words[0].end);
        EXPECT_LE(words[0].end, words[1].start);
        EXPECT_LT(words[1].start, words[1].end);
        EXPECT_LE(words[1].end, duration);

        auto plain = transcribe(samples, false);
        ASSERT_TRUE(plain) << plain.error().to_string();
        EXPECT_EQ(plain->text, text);
        ASSERT_EQ(plain->segments.size(), 1u);
        EXPECT_TRUE(plain->segments[0].words.empty());
    }
}

TEST_F(Wav2Vec2Executor, FewerThan400SamplesAreRefusedWithTheirCount) {
    auto refused = transcribe(std::vector<float>(399, 0.1f), false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("wav2vec2-ctc frontend: audio too short (399 samples) for the conv feature extractor"), std::string::npos)
        << refused.error().to_string();
    std::vector<float> shortest(400);
    for (std::size_t i = 0; i < shortest.size(); ++i) shortest[i] = std::sin(0.05f * static_cast<float>(i));
    auto ran = transcribe(shortest, false);
    EXPECT_TRUE(ran) << ran.error().to_string();
}

TEST_F(Wav2Vec2Executor, ALiveSessionEndsInTheReferenceText) {
    const std::vector<float> samples = test::clip_samples();
    auto started = registry::start_verified_pack_session(services, *verified, {.session_id = "w2v"});
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->executor_id, "wav2vec2-ctc-ggml-snapshot-streaming-executor-v1");
    auto finals = vestral::testing::streamed_final_text(*started->worker, vestral::testing::pcm16_samples(samples));
    ASSERT_TRUE(finals) << finals.error();
    EXPECT_EQ(*finals, "HELLO WORLD");
}

}  // namespace
}  // namespace vestral::models::wav2vec2_ctc
