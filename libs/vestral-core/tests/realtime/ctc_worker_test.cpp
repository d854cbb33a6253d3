#include "streaming/ctc_worker.h"

#include <gtest/gtest.h>

#include "streaming_fixture.h"

namespace vestral::streaming {
namespace {

using testing::DecodeScript;
using testing::FakeClock;
using testing::FrameFeeder;
using testing::most_held_polled_every_second;
using testing::texts_of;

struct CtcRig {
    FakeClock clock;
    DecodeScript script;
    FrameFeeder feeder;
    std::unique_ptr<CtcFrameStreamingWorker> worker;

    explicit CtcRig(std::vector<std::string> texts, uint64_t min_samples = 1, bool partials = true) {
        script.texts.assign(texts.begin(), texts.end());
        script.clock = &clock;
        worker = std::make_unique<CtcFrameStreamingWorker>(CtcWorkerSettings{
            .identity = {"ctc-executor", "ctc-runtime"}, .session_id = "s2", .partial_decode = script.ctc_partial_callback(),
            .final_decode = script.ctc_final_callback(), .clock = clock.source(), .partial_interval_override_ms = std::nullopt,
            .partials_enabled = partials, .min_samples = min_samples});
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
    ASSERT_EQ(rig.script.calls.size(), 3u);
    EXPECT_EQ(rig.script.calls[0].sample_count, 30000u * 16);
    // Everything, in windows no longer than a partial's.
    EXPECT_EQ(rig.script.calls[1].sample_count, 15500u * 16);
    EXPECT_EQ(rig.script.calls[2].sample_count, 15500u * 16);
}

// No decode takes more than the 30 s a partial sees, and a long utterance holds at most two such
// windows: audio before the last window is decoded for the final as it comes, then let go; what is
// held at the end is decoded in equal windows and the texts are joined. Within one window an
// utterance is decoded whole once, as ever.
TEST(CtcWorker, ALongUtteranceIsDecodedForTheFinalWindowByWindow) {
    constexpr size_t kWindow = 30000 * 16;
    struct Case {
        uint64_t fed_ms;
        std::vector<size_t> finals_while_fed;
        std::vector<size_t> finals_at_end;
        std::string final_text;
    };
    const Case cases[] = {
        {20000, {}, {20000 * 16}, "F:one"},
        {30000, {}, {kWindow}, "F:one"},
        {59000, {}, {29500 * 16, 29500 * 16}, "F:one two"},
        {60000, {kWindow}, {kWindow}, "F:one two"},
        {95000, {kWindow, kWindow}, {17500 * 16, 17500 * 16}, "F:one two three four"},
    };
    for (bool partials : {false, true}) {
        for (const Case& c : cases) {
            CtcRig rig({"one ", "two", " three", "four"}, 1, partials);
            // The final decodes' lengths since the last look.
            const auto finals = [&] {
                std::vector<size_t> out;
                for (const auto& call : rig.script.calls) {
                    EXPECT_LE(call.sample_count, kWindow) << c.fed_ms;
                    if (call.kind == SnapshotDecodeKind::Final) out.push_back(call.sample_count);
                    // Whatever was let go, a partial sees the last 30 s.
                    if (call.kind == SnapshotDecodeKind::Partial && rig.feeder.ms >= 30000) {
                        EXPECT_EQ(call.sample_count, kWindow) << c.fed_ms;
                    }
                }
                rig.script.calls.clear();
                return out;
            };
            std::vector<size_t> while_fed;
            for (uint64_t fed = 0; fed < c.fed_ms; fed += 1000) {
                rig.feeder.feed(*rig.worker, 1000);
                ASSERT_TRUE(rig.worker->poll_partial()) << c.fed_ms;
                for (size_t n : finals()) while_fed.push_back(n);
            }
            EXPECT_EQ(while_fed, c.finals_while_fed) << c.fed_ms << (partials ? " with partials" : "");
            const auto ended = rig.worker->finish();
            ASSERT_TRUE(ended) << c.fed_ms;
            EXPECT_EQ(finals(), c.finals_at_end) << c.fed_ms << (partials ? " with partials" : "");
            ASSERT_FALSE(ended->empty()) << c.fed_ms;
            EXPECT_EQ(ended->back().kind, realtime::TranscriptUpdateKind::Final);
            EXPECT_EQ(ended->back().update.start_ms, 0u) << c.fed_ms;
            EXPECT_EQ(ended->back().update.end_ms, c.fed_ms) << c.fed_ms;
            // The partials' decodes take the script's texts too.
            if (!partials) {
                EXPECT_EQ(texts_of(*ended), (std::vector<std::string>{c.final_text})) << c.fed_ms;
            }
        }
    }
}

// However rarely it is polled (no later than at the three windows a push takes), a poll decodes
// for the final, and lets go, every window a partial no longer sees: no more than two windows are
// held after it, and the final is that of a worker polled every second.
TEST(CtcWorker, ARarePollLetsGoEveryPastWindow) {
    constexpr size_t kWindow = 30000 * 16;
    constexpr uint64_t kFedMs = 150000;
    for (const uint64_t poll_every_ms : {uint64_t{1000}, uint64_t{45000}, uint64_t{90000}}) {
        CtcRig rig({"one", "two", "three", "four", "five"}, 1, false);
        for (uint64_t fed = 0; fed < kFedMs; fed += poll_every_ms) {
            rig.feeder.feed(*rig.worker, std::min(poll_every_ms, kFedMs - fed));
            ASSERT_TRUE(rig.worker->poll_partial()) << poll_every_ms;
            EXPECT_LE(rig.worker->held_samples(), 2 * kWindow) << poll_every_ms;
        }
        const auto ended = rig.worker->finish();
        ASSERT_TRUE(ended) << poll_every_ms;
        EXPECT_EQ(texts_of(*ended), (std::vector<std::string>{"F:one two three four five"})) << poll_every_ms;
        for (const auto& call : rig.script.calls) EXPECT_EQ(call.sample_count, kWindow) << poll_every_ms;
    }
}

// A past window whose decode keeps failing is held only until pushes would take no more: then it
// goes without its text, so the held audio stays within three windows however long it fails,
// and the final still covers the utterance from its start.
TEST(CtcWorker, AWindowThatKeepsFailingIsLetGoAtThreeWindows) {
    constexpr size_t kWindow = 30000 * 16;
    for (const bool partials : {false, true}) {
        CtcRig rig({"later"}, 1, partials);
        rig.script.failure = "boom";
        EXPECT_EQ(most_held_polled_every_second(*rig.worker, rig.feeder, 200000), 3 * kWindow) << partials;
        rig.script.failure.reset();
        ASSERT_TRUE(rig.worker->poll_partial()) << partials;
        EXPECT_EQ(rig.worker->held_samples(), 50000u * 16) << partials;
        const auto ended = rig.worker->finish();
        ASSERT_TRUE(ended) << partials;
        ASSERT_FALSE(ended->empty()) << partials;
        EXPECT_EQ(ended->back().update.text, "later later later") << partials;
        EXPECT_EQ(ended->back().update.start_ms, 0u) << partials;
        EXPECT_EQ(ended->back().update.end_ms, 200000u) << partials;
    }
}

// A window let go while audio still comes joins the final without a blank in Chinese.
TEST(CtcWorker, PastWindowsJoinWithoutABlankBetweenChineseCharacters) {
    CtcRig rig({"今天天气", "很好", "我们出去", "走走"}, 1, false);
    for (int second = 0; second < 95; ++second) {
        rig.feeder.feed(*rig.worker, 1000);
        ASSERT_TRUE(rig.worker->poll_partial());
    }
    EXPECT_EQ(texts_of(*rig.worker->finish()), (std::vector<std::string>{"F:今天天气很好我们出去走走"}));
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
