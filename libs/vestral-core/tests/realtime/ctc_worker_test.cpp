#include "streaming/ctc_worker.h"

#include <gtest/gtest.h>

#include "streaming_fixture.h"

namespace vestral::streaming {
namespace {

using testing::DecodeScript;
using testing::FakeClock;
using testing::FrameFeeder;
using testing::texts_of;

struct CtcRig {
    FakeClock clock;
    DecodeScript script;
    FrameFeeder feeder;
    std::unique_ptr<CtcFrameStreamingWorker> worker;

    explicit CtcRig(std::vector<std::string> texts, uint64_t min_samples = 1) {
        script.texts.assign(texts.begin(), texts.end());
        script.clock = &clock;
        worker = std::make_unique<CtcFrameStreamingWorker>(CtcWorkerSettings{
            .identity = {"ctc-executor", "ctc-runtime"}, .session_id = "s2", .partial_decode = script.ctc_partial_callback(),
            .final_decode = script.ctc_final_callback(), .clock = clock.source(), .partial_interval_override_ms = std::nullopt,
            .partials_enabled = true, .min_samples = min_samples});
    }
};

TEST(CtcWorker, PartialsFollowEveryFrameAtTheFloorInterval) {
    CtcRig rig({"he", "he", "hello"});
    rig.feeder.feed(*rig.worker, 20);
    auto first = rig.worker->poll_partial();
    ASSERT_TRUE(first);
    ASSERT_EQ(texts_of(*first), (std::vector<std::string>{"P:he"}));
    EXPECT_EQ((*first)[0].update.utterance_id, "utt_s2_000000");
    EXPECT_EQ((*first)[0].update.segment_id, "seg_s2_000000");

    rig.feeder.feed(*rig.worker, 140);
    EXPECT_TRUE(rig.worker->poll_partial()->empty());
    EXPECT_EQ(rig.script.calls.size(), 1u);
    rig.feeder.feed(*rig.worker, 20);
    EXPECT_TRUE(rig.worker->poll_partial()->empty());  // same text again
    EXPECT_EQ(rig.script.calls.size(), 2u);
    rig.feeder.feed(*rig.worker, 160);
    EXPECT_EQ(texts_of(*rig.worker->poll_partial()), (std::vector<std::string>{"P:hello"}));
    EXPECT_EQ(texts_of(*rig.worker->finish()), (std::vector<std::string>{"F:hello"}));
    EXPECT_EQ(rig.script.calls.back().kind, SnapshotDecodeKind::Final);
}

// A front end that needs 25 ms: the first 20 ms frame waits for the second, and an utterance that
// never gets there ends in its last partial (none here) without a decode.
TEST(CtcWorker, AudioShorterThanTheMinimumWaitsForMore) {
    CtcRig rig({"he", "hello"}, 400);
    rig.feeder.feed(*rig.worker, 20);
    EXPECT_TRUE(rig.worker->poll_partial()->empty());
    EXPECT_TRUE(rig.worker->flush_partial()->empty());
    EXPECT_TRUE(rig.script.calls.empty());
    rig.feeder.feed(*rig.worker, 20);
    EXPECT_EQ(texts_of(*rig.worker->poll_partial()), (std::vector<std::string>{"P:he"}));
    ASSERT_EQ(rig.script.calls.size(), 1u);
    EXPECT_EQ(rig.script.calls[0].sample_count, 640u);

    CtcRig short_one({"never"}, 400);
    short_one.feeder.feed(*short_one.worker, 20);
    auto ended = short_one.worker->finish();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->empty());
    EXPECT_TRUE(short_one.script.calls.empty());
}

TEST(CtcWorker, PartialsSeeTheLast30SecondsTheFinalEverything) {
    CtcRig rig({"text"});
    rig.feeder.feed(*rig.worker, 31000);
    ASSERT_TRUE(rig.worker->poll_partial());
    ASSERT_TRUE(rig.worker->finish());
    ASSERT_EQ(rig.script.calls.size(), 2u);
    EXPECT_EQ(rig.script.calls[0].sample_count, 30000u * 16);
    EXPECT_EQ(rig.script.calls[1].sample_count, 31000u * 16);
}

TEST(CtcWorker, ResetNumbersTheNextUtteranceAndForgetsItsAudio) {
    CtcRig rig({"one", "two"});
    rig.feeder.feed(*rig.worker, 100);
    ASSERT_EQ(rig.worker->finish()->size(), 1u);
    rig.worker->reset();
    EXPECT_TRUE(rig.worker->finish()->empty());  // no audio since the reset
    rig.feeder.feed(*rig.worker, 100);
    const auto update = rig.worker->poll_partial();
    ASSERT_TRUE(update);
    ASSERT_EQ(update->size(), 1u);
    EXPECT_EQ((*update)[0].update.utterance_id, "utt_s2_000001");
    EXPECT_EQ((*update)[0].update.segment_id, "seg_s2_000001");
    EXPECT_EQ((*update)[0].update.revision, 2u);
    EXPECT_EQ((*update)[0].update.start_ms, 100u);
}

TEST(CtcWorker, SlowPartialsWaitForAsMuchNewAudioUntilTheReset) {
    CtcRig rig({"a", "b", "c", "d", "e"});
    rig.script.cost = std::chrono::milliseconds(2000);
    auto decodes_after = [&](uint64_t fed_ms) {
        const size_t before = rig.script.calls.size();
        rig.feeder.feed(*rig.worker, fed_ms);
        EXPECT_TRUE(rig.worker->poll_partial());
        return rig.script.calls.size() - before;
    };
    EXPECT_EQ(decodes_after(20), 1u);  // the first decode of an utterance does not slow the next one
    EXPECT_EQ(decodes_after(160), 1u);
    EXPECT_EQ(decodes_after(1980), 0u);
    EXPECT_EQ(decodes_after(20), 1u);
    EXPECT_EQ(decodes_after(20), 0u);
    ASSERT_TRUE(rig.worker->finish());
    rig.worker->reset();
    EXPECT_EQ(decodes_after(20), 1u);
}

TEST(CtcWorker, WarmUpDecodesASecondOfSilenceEvenAfterTheFinal) {
    CtcRig rig({"one"});
    rig.feeder.feed(*rig.worker, 100);
    ASSERT_EQ(rig.worker->finish()->size(), 1u);
    rig.feeder.feed(*rig.worker, 100);
    EXPECT_TRUE(rig.worker->flush_partial()->empty());
    EXPECT_TRUE(rig.worker->finish()->empty());
    ASSERT_EQ(rig.script.calls.size(), 1u);

    ASSERT_TRUE(rig.worker->warm_up());
    ASSERT_EQ(rig.script.calls.size(), 2u);
    EXPECT_EQ(rig.script.calls[1].kind, SnapshotDecodeKind::Partial);
    EXPECT_EQ(rig.script.calls[1].sample_count, 16000u);
    EXPECT_EQ(rig.script.calls[1].last_sample, 0.0f);
    rig.script.failure = "cold";
    const auto failed = rig.worker->warm_up();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "ggml executor 'test-executor' failed for adapter 'test-runtime': cold");
}

}  // namespace
}  // namespace vestral::streaming
