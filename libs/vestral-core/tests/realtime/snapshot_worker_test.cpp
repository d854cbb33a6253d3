#include "streaming/snapshot_worker.h"

#include <gtest/gtest.h>

#include "streaming_fixture.h"

namespace vestral::streaming {
namespace {

using testing::DecodeScript;
using testing::FakeClock;
using testing::FrameFeeder;
using testing::most_held_polled_every_second;
using testing::texts_of;

struct SnapshotRig {
    FakeClock clock;
    DecodeScript script;
    FrameFeeder feeder;
    std::unique_ptr<SnapshotStreamingWorker> worker;

    explicit SnapshotRig(std::vector<std::string> texts, SnapshotWorkerSettings settings = defaults()) {
        script.texts.assign(texts.begin(), texts.end());
        script.clock = &clock;
        settings.decode = script.snapshot_callback();
        settings.clock = clock.source();
        worker = std::make_unique<SnapshotStreamingWorker>(std::move(settings));
    }

    static SnapshotWorkerSettings defaults() {
        return {.identity = {"test-executor", "test-runtime"}, .session_id = "s1", .decode = {}, .clock = {}, .min_interval_ms = 250,
                .first_partial_ms = 800, .context_words = 32, .min_samples = std::nullopt, .max_window_ms = 30000,
                .partials_enabled = true, .granularity = arch::PartialGranularity::RevisableSnapshot};
    }

    UpdateList poll() {
        auto updates = worker->poll_partial();
        EXPECT_TRUE(updates.has_value());
        return updates.value_or(UpdateList{});
    }
    UpdateList finish() {
        auto updates = worker->finish();
        EXPECT_TRUE(updates.has_value());
        return updates.value_or(UpdateList{});
    }
};

TEST(SnapshotWorker, FirstPartialWaitsOnTheFrameTimeLine) {
    struct Case {
        uint64_t first_frame_ms;
        uint64_t fed_ms;
        bool decodes;
    };
    const Case cases[] = {{0, 780, false}, {0, 800, true}, {5000, 20, true}};
    for (const auto& c : cases) {
        SnapshotRig rig({"hello"});
        rig.feeder.ms = c.first_frame_ms;
        rig.feeder.feed(*rig.worker, c.fed_ms);
        rig.poll();
        EXPECT_EQ(rig.script.calls.size(), c.decodes ? 1u : 0u) << c.first_frame_ms << "+" << c.fed_ms;
    }
}

TEST(SnapshotWorker, SlowDecodeWaitsForAsMuchNewAudio) {
    SnapshotRig rig({"a", "b", "c", "d"});
    rig.script.cost = std::chrono::milliseconds(2000);
    rig.feeder.feed(*rig.worker, 1000);
    rig.poll();  // the first decode of an utterance does not slow the next one
    rig.feeder.feed(*rig.worker, 300);
    rig.poll();
    ASSERT_EQ(rig.script.calls.size(), 2u);
    rig.feeder.feed(*rig.worker, 1980);
    rig.poll();
    EXPECT_EQ(rig.script.calls.size(), 2u);
    rig.feeder.feed(*rig.worker, 20);
    rig.poll();
    EXPECT_EQ(rig.script.calls.size(), 3u);
}

TEST(SnapshotWorker, CommitsAStableQuestionAndKeepsTheRestPartial) {
    SnapshotRig rig({"Is it here? yes it is here now", "here now and more"});
    rig.feeder.feed(*rig.worker, 5000);
    const auto updates = rig.poll();
    ASSERT_EQ(texts_of(updates), (std::vector<std::string>{"F:Is it here?", "P:yes it is here now"}));
    // 30 characters over 5000 ms: the question mark (11th) ends at 1833 ms.
    EXPECT_EQ(updates[0].update.start_ms, 0u);
    EXPECT_EQ(updates[0].update.end_ms, 1833u);
    EXPECT_EQ(updates[0].update.segment_id, "seg_s1");
    EXPECT_EQ(updates[1].update.segment_id, "seg_s1_000002");
    EXPECT_EQ(updates[1].update.utterance_id, "utt_s1");
    EXPECT_EQ(updates[1].update.start_ms, 1593u);  // the committed audio is kept for its last 240 ms
    EXPECT_EQ(updates[1].update.end_ms, 5000u);
    EXPECT_EQ(updates[1].update.revision, 2u);

    rig.feeder.feed(*rig.worker, 300);
    rig.poll();
    ASSERT_EQ(rig.script.calls.size(), 2u);
    EXPECT_EQ(rig.script.calls[1].sample_count, (5300u - 1593u) * 16);
    EXPECT_EQ(rig.script.calls[1].context, "Is it here?");
}

// The 240 ms decoded again after a commit belong to the committed final: a later final starts
// where it ended.
TEST(SnapshotWorker, AFinalAfterACommitStartsWhereTheCommitEnded) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        bool finish;
        uint64_t more_ms;
        std::optional<uint64_t> min_samples;
    };
    const Case cases[] = {
        {"finish", {"Is it here? yes it is here now", "yes it is here now"}, true, 5000, std::nullopt},
        {"next commit", {"Is it here? yes it is here now", "yes it is here now? and then some more words"}, false, 5000, std::nullopt},
        // What is held after the commit is below the minimum: the last partial becomes the final.
        {"last partial", {"Is it here? yes it is here now"}, true, 0, 60000},
    };
    for (const auto& c : cases) {
        auto settings = SnapshotRig::defaults();
        settings.min_samples = c.min_samples;
        SnapshotRig rig(c.texts, std::move(settings));
        rig.feeder.feed(*rig.worker, 5000);
        const auto first = rig.poll();
        ASSERT_FALSE(first.empty()) << c.name;
        ASSERT_EQ(first[0].update.end_ms, 1833u) << c.name;
        if (c.more_ms > 0) rig.feeder.feed(*rig.worker, c.more_ms);
        const auto later = c.finish ? rig.finish() : rig.poll();
        ASSERT_FALSE(later.empty()) << c.name;
        EXPECT_EQ(later[0].kind, realtime::TranscriptUpdateKind::Final) << c.name;
        EXPECT_EQ(later[0].update.start_ms, 1833u) << c.name;
        EXPECT_GE(later[0].update.end_ms, later[0].update.start_ms) << c.name;
    }
}

TEST(SnapshotWorker, OnlySentenceBoundariesOrLongRunsAreCommitted) {
    struct Case {
        std::string text;
        uint64_t fed_ms;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"It is here. yes it is here now", 5000, {"P:It is here. yes it is here now"}},
        // 26 characters over 13 s end every 500 ms; those before 11.5 s are stable and cut.
        {"abcdefghijklmnopqrstuvwxyz", 13000, {"F:abcdefghijklmnopqrstuvw", "P:xyz"}},
        {"abcdefghijklmnopqrstuvwxyz", 11000, {"P:abcdefghijklmnopqrstuvwxyz"}},
        // a boundary in the last 1.5 s is not stable yet
        {"abcdefghijklmnopqrstuvwxy?", 5000, {"P:abcdefghijklmnopqrstuvwxy?"}},
        // a boundary less than 800 ms after the window start is skipped
        {"ab? cdefghijklmnopqrstuvwxyz", 5000, {"P:ab? cdefghijklmnopqrstuvwxyz"}},
    };
    for (const auto& c : cases) {
        SnapshotRig rig({c.text});
        rig.feeder.feed(*rig.worker, c.fed_ms);
        EXPECT_EQ(texts_of(rig.poll()), c.expected) << c.text;
    }
}

// A replay of what the tiny Whisper model decoded of a clip in live captions: the long run
// without a sentence mark was committed in the middle of "snake" ("a green sna", then "ke"),
// and a later window's repeat of "eight" took the start of "eighty" ("y one").
TEST(SnapshotWorker, LongRunsAreCommittedBetweenWords) {
    SnapshotRig rig({"a green snake", "snake two hundred and eighty", "eighty one"});
    rig.feeder.feed(*rig.worker, 13000);
    // 13 characters over 13 s end every 1000 ms; those before 11.5 s are stable: "a green sna".
    EXPECT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"F:a green", "P:snake"}));
    rig.feeder.feed(*rig.worker, 13000);
    // Over the 18.24 s now held the stable part ends in "eig".
    EXPECT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"F:snake two hundred and", "P:eighty"}));
    rig.feeder.feed(*rig.worker, 300);
    EXPECT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"P:eighty one"}));
}

TEST(SnapshotWorker, AWordThatOnlyStartsLikeTheCommittedEndStaysWhole) {
    SnapshotRig rig({"and eight? ok", "eighty one"});
    rig.feeder.feed(*rig.worker, 8000);  // the question mark ends at 6153 ms, before 6.5 s
    EXPECT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"F:and eight?", "P:ok"}));
    rig.feeder.feed(*rig.worker, 300);
    EXPECT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"P:eighty one"}));
}

TEST(SnapshotWorker, BoundaryTooCloseToThePreviousCommitJoinsTheNext) {
    std::string text(100, 'a');  // one character per 100 ms over 10 s
    text[9] = '?';
    text[14] = '?';
    text[29] = '!';
    SnapshotRig rig({text});
    rig.feeder.feed(*rig.worker, 10000);
    const auto updates = rig.poll();
    EXPECT_EQ(texts_of(updates), (std::vector<std::string>{"F:" + text.substr(0, 10), "F:" + text.substr(10, 20), "P:" + text.substr(30)}));
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[1].update.start_ms, 1000u);
    EXPECT_EQ(updates[1].update.end_ms, 3000u);
    EXPECT_EQ(updates[1].update.segment_id, "seg_s1_000002");
    EXPECT_EQ(updates[2].update.segment_id, "seg_s1_000003");
}

TEST(SnapshotWorker, FinishReusesAnUnchangedPartialDecode) {
    for (const bool one_more_frame : {false, true}) {
        SnapshotRig rig({"hello", "hello there"});
        rig.feeder.feed(*rig.worker, 1000);
        rig.poll();
        if (one_more_frame) rig.feeder.feed(*rig.worker, 20);
        const auto updates = rig.finish();
        EXPECT_EQ(texts_of(updates), (std::vector<std::string>{one_more_frame ? "F:hello there" : "F:hello"}));
        ASSERT_EQ(rig.script.calls.size(), one_more_frame ? 2u : 1u);
        if (one_more_frame) {
            EXPECT_EQ(rig.script.calls[1].kind, SnapshotDecodeKind::Final);
            EXPECT_EQ(rig.script.calls[1].sample_count, 1020u * 16);
        }
    }
}

// A family takes no more audio at once than a partial's window: a longer utterance is decoded in
// windows of equal length, each with the text before it as context, and the texts are joined.
TEST(SnapshotWorker, FinishDecodesALongUtteranceInWindowsNoLongerThanAPartials) {
    struct Case {
        uint64_t fed_ms;
        std::vector<size_t> window_samples;
        std::string final_text;
    };
    const Case cases[] = {{1000, {16000}, "F:one"},
                          {1020, {8160, 8160}, "F:one two"},
                          {2500, {13334, 13334, 13332}, "F:one two three"}};
    for (const auto& c : cases) {
        auto settings = SnapshotRig::defaults();
        settings.max_window_ms = 1000;
        settings.partials_enabled = false;
        SnapshotRig rig({"one ", "two", "three"}, settings);
        rig.feeder.feed(*rig.worker, c.fed_ms);
        EXPECT_EQ(texts_of(rig.finish()), (std::vector<std::string>{c.final_text})) << c.fed_ms;
        std::vector<size_t> windows;
        std::vector<std::optional<std::string>> contexts;
        for (const auto& call : rig.script.calls) {
            windows.push_back(call.sample_count);
            contexts.push_back(call.context);
            EXPECT_EQ(call.kind, SnapshotDecodeKind::Final);
        }
        EXPECT_EQ(windows, c.window_samples) << c.fed_ms;
        if (contexts.size() == 3) {
            EXPECT_EQ(contexts, (std::vector<std::optional<std::string>>{std::nullopt, "one", "one two"}));
        }
    }
}

// The windows' texts join as the script writes: no blank between two characters of a script
// written without spaces, one between two words of a spaced one.
TEST(SnapshotWorker, WindowTextsJoinWithoutABlankInsideUnspacedScripts) {
    struct Case {
        std::vector<std::string> window_texts;
        std::string final_text;
    };
    const Case cases[] = {{{"今天", "天气", "很好。"}, "F:今天天气很好。"},
                          {{"きょうは", "いい", "てんき"}, "F:きょうはいいてんき"},
                          {{"我用", "Python", "写代码"}, "F:我用Python写代码"},
                          {{"오늘은", "날씨가", "좋다"}, "F:오늘은 날씨가 좋다"},
                          {{"one", "two", "three"}, "F:one two three"}};
    for (const auto& c : cases) {
        auto settings = SnapshotRig::defaults();
        settings.max_window_ms = 1000;
        settings.partials_enabled = false;
        SnapshotRig rig(c.window_texts, settings);
        rig.feeder.feed(*rig.worker, 2500);
        EXPECT_EQ(texts_of(rig.finish()), (std::vector<std::string>{c.final_text}));
        EXPECT_EQ(rig.script.calls.size(), 3u);
    }
}

// An utterance that commits nothing (partials off, or a decoder that reads noise as nothing)
// holds at most two windows: the older is decoded as a final and let go, each window a segment of
// its own. Below two windows an utterance is decoded at its end as ever.
TEST(SnapshotWorker, AnUncommittedUtteranceIsCutIntoFinalsAWindowLong) {
    constexpr uint64_t kWindowMs = 30000;
    struct Case {
        bool partials;
        std::vector<std::string> texts;
        uint64_t fed_ms;
        std::vector<std::string> finals_while_fed;
        std::vector<std::string> at_end;
        std::vector<size_t> end_decodes;
    };
    const Case cases[] = {
        {false, {"one", "two", "three", "four", "five"}, 150000, {"F:one", "F:two", "F:three", "F:four"}, {"F:five"}, {kWindowMs * 16}},
        {false, {"one ", "two"}, 59000, {}, {"F:one two"}, {29500 * 16, 29500 * 16}},
        {true, {""}, 150000, {}, {}, {kWindowMs * 16}},
    };
    // The first segment is named by the base itself.
    const auto segment = [](size_t n) { return n == 1 ? std::string("seg_s1") : format_stream_id("seg_s1", n); };
    for (const Case& c : cases) {
        auto settings = SnapshotRig::defaults();
        settings.partials_enabled = c.partials;
        SnapshotRig rig(c.texts, settings);
        size_t most_held = 0;
        UpdateList while_fed;
        for (uint64_t fed = 0; fed < c.fed_ms; fed += 20) {
            rig.feeder.feed(*rig.worker, 20);
            for (auto& u : rig.poll()) while_fed.push_back(std::move(u));
            most_held = std::max(most_held, rig.worker->held_samples());
        }
        EXPECT_LE(most_held, 2 * kWindowMs * 16) << c.fed_ms;
        EXPECT_EQ(texts_of(while_fed), c.finals_while_fed) << c.fed_ms;
        for (size_t i = 0; i < while_fed.size(); ++i) {
            EXPECT_EQ(while_fed[i].update.start_ms, i * kWindowMs);
            EXPECT_EQ(while_fed[i].update.end_ms, (i + 1) * kWindowMs);
            EXPECT_EQ(while_fed[i].update.segment_id, segment(i + 1));
        }
        rig.script.calls.clear();
        const auto ended = rig.finish();
        EXPECT_EQ(texts_of(ended), c.at_end) << c.fed_ms;
        std::vector<size_t> end_decodes;
        for (const auto& call : rig.script.calls) end_decodes.push_back(call.sample_count);
        EXPECT_EQ(end_decodes, c.end_decodes) << c.fed_ms;
        if (!ended.empty()) {
            EXPECT_EQ(ended.back().update.start_ms, while_fed.size() * kWindowMs);
            EXPECT_EQ(ended.back().update.end_ms, c.fed_ms);
            EXPECT_EQ(ended.back().update.segment_id, segment(while_fed.size() + 1));
        }
    }
}

// The cut's decode follows the committed text like any other, and a failed one keeps the audio
// for the next poll.
TEST(SnapshotWorker, AFailedCutKeepsItsAudioForTheNextPoll) {
    auto settings = SnapshotRig::defaults();
    settings.partials_enabled = false;
    SnapshotRig rig({"one two", "three"}, settings);
    rig.feeder.feed(*rig.worker, 60000);
    rig.script.failure = "boom";
    ASSERT_FALSE(rig.worker->poll_partial());
    EXPECT_EQ(rig.worker->held_samples(), 60000u * 16);
    rig.script.failure.reset();
    EXPECT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"F:one two"}));
    EXPECT_EQ(rig.worker->held_samples(), 30000u * 16);
    rig.feeder.feed(*rig.worker, 30000);
    EXPECT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"F:three"}));
    ASSERT_EQ(rig.script.calls.size(), 3u);
    EXPECT_EQ(rig.script.calls[1].context, std::nullopt);
    EXPECT_EQ(rig.script.calls[2].context, "one two");
    EXPECT_EQ(rig.script.calls[2].kind, SnapshotDecodeKind::Final);
}

// However rarely it is polled (no later than at the three windows a push takes), a poll cuts
// every window completed since the last one: no more than two windows are held after it, no
// decode takes more than one, and the finals are those of a worker polled at every frame.
TEST(SnapshotWorker, ARarePollCutsEveryCompleteWindow) {
    constexpr uint64_t kWindowMs = 30000;
    constexpr uint64_t kFedMs = 150000;
    for (const uint64_t poll_every_ms : {uint64_t{20}, uint64_t{45000}, 3 * kWindowMs}) {
        auto settings = SnapshotRig::defaults();
        settings.partials_enabled = false;
        SnapshotRig rig({"one", "two", "three", "four", "five"}, settings);
        UpdateList finals;
        for (uint64_t fed = 0; fed < kFedMs; fed += poll_every_ms) {
            rig.feeder.feed(*rig.worker, std::min(poll_every_ms, kFedMs - fed));
            for (auto& u : rig.poll()) finals.push_back(std::move(u));
            EXPECT_LE(rig.worker->held_samples(), 2 * kWindowMs * 16) << poll_every_ms;
        }
        for (auto& u : rig.finish()) finals.push_back(std::move(u));
        EXPECT_EQ(texts_of(finals), (std::vector<std::string>{"F:one", "F:two", "F:three", "F:four", "F:five"})) << poll_every_ms;
        for (size_t i = 0; i < finals.size(); ++i) {
            EXPECT_EQ(finals[i].update.start_ms, i * kWindowMs) << poll_every_ms;
            EXPECT_EQ(finals[i].update.end_ms, (i + 1) * kWindowMs) << poll_every_ms;
        }
        for (const auto& call : rig.script.calls) EXPECT_EQ(call.sample_count, kWindowMs * 16) << poll_every_ms;
    }
}

// A cut that fails after others in the same poll loses none of theirs: they go out, and the
// failed window is cut at the next poll.
TEST(SnapshotWorker, ACutFailingAfterOthersLetsTheirFinalsOut) {
    auto settings = SnapshotRig::defaults();
    settings.partials_enabled = false;
    SnapshotRig rig({"one", "two", "three"}, settings);
    rig.feeder.feed(*rig.worker, 90000);
    rig.script.failure = "boom";
    rig.script.fail_after = 1;
    EXPECT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"F:one"}));
    EXPECT_EQ(rig.worker->held_samples(), 60000u * 16);
    rig.feeder.feed(*rig.worker, 30000);
    rig.script.failure.reset();
    const auto next = rig.poll();
    EXPECT_EQ(texts_of(next), (std::vector<std::string>{"F:two", "F:three"}));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].update.start_ms, 30000u);
    EXPECT_EQ(rig.worker->held_samples(), 30000u * 16);
}

// A cut whose decode keeps failing holds its audio only until pushes would take no more: then
// the failed window goes, so the held audio stays within three windows however long it fails,
// and the windows after it are cut once the decode works again.
TEST(SnapshotWorker, ACutThatKeepsFailingLetsGoOfItsWindowAtThreeWindows) {
    constexpr uint64_t kWindowMs = 30000;
    for (const bool partials : {false, true}) {
        auto settings = SnapshotRig::defaults();
        settings.partials_enabled = partials;
        SnapshotRig rig({"later"}, settings);
        rig.script.failure = "boom";
        EXPECT_EQ(most_held_polled_every_second(*rig.worker, rig.feeder, 200000), 3 * kWindowMs * 16) << partials;
        rig.script.failure.reset();
        const auto next = rig.poll();
        // Four windows went undecoded; the held audio starts at the fifth.
        ASSERT_FALSE(next.empty()) << partials;
        EXPECT_EQ(next[0].kind, realtime::TranscriptUpdateKind::Final);
        EXPECT_EQ(next[0].update.text, "later");
        EXPECT_EQ(next[0].update.start_ms, 4 * kWindowMs) << partials;
        EXPECT_EQ(next[0].update.end_ms, 5 * kWindowMs) << partials;
        EXPECT_EQ(rig.worker->held_samples(), 50000u * 16) << partials;
    }
}

// What a decoder brings after a commit: the decode `next` asks for gives `expected` with the
// committed words as its context, then the cut of one more window gives `next_window` when it is
// checked. The number of decodes `next` made.
enum class NextDecode : uint8_t { Cut, Partial, Finish };
size_t expect_next_decode(SnapshotRig& rig, NextDecode next, const std::vector<std::string>& expected, const std::string& context,
                          const std::vector<std::string>& next_window, uint64_t window_ms, const char* name) {
    const size_t first_call = rig.script.calls.size();
    EXPECT_EQ(texts_of(next == NextDecode::Finish ? rig.finish() : rig.poll()), expected) << name;
    const size_t calls = rig.script.calls.size() - first_call;
    if (calls > 0) {
        EXPECT_EQ(rig.script.calls[first_call].context, context) << name;
    } else {
        ADD_FAILURE() << name << ": no decode";
    }
    if (!next_window.empty()) {
        rig.feeder.feed(*rig.worker, window_ms);
        EXPECT_EQ(texts_of(rig.poll()), next_window) << name;
    }
    return calls;
}

// A window let go undecoded leaves a gap after the committed segment, and a cut keeps none of its
// window's audio: either way the audio held next repeats none of the segment, so a word that
// starts the next text again was spoken again and stays, whether a cut, a partial or the closing
// final decodes it, and so does one that starts the window after the next cut. The committed
// words still go as context.
TEST(SnapshotWorker, NoOverlapIsStrippedAcrossALetGoWindow) {
    constexpr uint64_t kWindowMs = 10000;  // below the long-run cut: a partial commits nothing
    using Next = NextDecode;
    struct Case {
        const char* name;
        bool let_go;
        Next next;
        std::vector<std::string> texts;  // after the first window's "so no"
        std::vector<std::string> expected;
        std::vector<std::string> next_window = {};  // what the cut of one more window gives, when checked
    };
    const Case cases[] = {
        {"cut after a gap", true, Next::Cut, {"no way", "way out"}, {"F:no way"}, {"F:way out"}},
        // The cut after the gap decodes nothing, so the partial still follows the gap.
        {"partial after a gap", true, Next::Partial, {"", "no way"}, {"P:no way"}},
        {"final after a gap", true, Next::Finish, {"no way", ""}, {"F:no way"}},
        {"cut after a cut", false, Next::Cut, {"no way"}, {"F:no way"}},
        {"partial after a cut", false, Next::Partial, {"no way"}, {"P:no way"}},
        {"final after a cut", false, Next::Finish, {"no way"}, {"F:no way"}},
    };
    for (const Case& c : cases) {
        auto settings = SnapshotRig::defaults();
        settings.max_window_ms = kWindowMs;
        settings.partials_enabled = c.next == Next::Partial;
        std::vector<std::string> texts{"so no"};
        texts.insert(texts.end(), c.texts.begin(), c.texts.end());
        SnapshotRig rig(texts, settings);
        rig.feeder.feed(*rig.worker, 2 * kWindowMs);
        ASSERT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"F:so no"})) << c.name;
        if (c.let_go) {
            // The second window fails until three are held, then goes.
            rig.script.failure = "boom";
            rig.feeder.feed(*rig.worker, 2 * kWindowMs);
            ASSERT_FALSE(rig.worker->poll_partial()) << c.name;
            ASSERT_EQ(rig.worker->held_samples(), 2 * kWindowMs * 16) << c.name;
            rig.script.failure.reset();
        } else if (c.next == Next::Cut) {
            rig.feeder.feed(*rig.worker, kWindowMs);
        }
        expect_next_decode(rig, c.next, c.expected, "so no", c.next_window, kWindowMs, c.name);
    }
}

// A commit of stable text keeps its last 240 ms, so whichever decode reads the held audio next (a
// cut, a partial or the closing final) repeats the end of the committed text, and that repeat is
// stripped; the window after such a cut starts where the cut ended and repeats nothing, and so
// does a partial's window that starts past the kept audio, when more than a window is held.
TEST(SnapshotWorker, TheRepeatOfTheAudioKeptAfterAStableCommitIsStripped) {
    constexpr uint64_t kWindowMs = 10000;
    using Next = NextDecode;
    struct Case {
        const char* name;
        Next next;
        uint64_t fed_ms;  // after the commit, before the next decode
        std::vector<std::string> expected;
        std::vector<std::string> next_window = {};  // what the cut of one more window gives, when checked
    };
    const Case cases[] = {
        // "so no?" ends at 3333 ms, so the held audio starts at 3093 ms: 20 s are held at 23093 ms.
        {"cut", Next::Cut, 18100, {"F:way"}, {"F:way out"}},
        {"partial", Next::Partial, 300, {"P:way"}},
        // A 10 s window ending at 13320 ms starts at 3320 ms, inside the kept audio; one ending at
        // 13340 ms starts past it, so the word it starts with was said again.
        {"partial from inside the kept audio", Next::Partial, 8320, {"P:way"}},
        {"partial past the kept audio", Next::Partial, 8340, {"P:no way"}},
        {"final", Next::Finish, 0, {"F:way"}},
    };
    for (const Case& c : cases) {
        auto settings = SnapshotRig::defaults();
        settings.max_window_ms = kWindowMs;
        SnapshotRig rig({"so no? uh", "no way", "way out"}, settings);
        rig.feeder.feed(*rig.worker, 5000);
        ASSERT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"F:so no?", "P:uh"})) << c.name;
        rig.feeder.feed(*rig.worker, c.fed_ms);
        EXPECT_EQ(expect_next_decode(rig, c.next, c.expected, "so no?", c.next_window, kWindowMs, c.name), 1u) << c.name;
    }
}

// A caller that never polls holds no more than three windows: a push then is refused, the
// audio kept as it was, until a poll lets go of what is past.
TEST(SnapshotWorker, APushWaitsForAPollOnceThreeWindowsAreHeld) {
    constexpr uint64_t kWindowMs = 30000;
    auto settings = SnapshotRig::defaults();
    settings.partials_enabled = false;
    SnapshotRig rig({"one", "two"}, settings);
    rig.feeder.feed(*rig.worker, 3 * kWindowMs);
    const realtime::RealtimeAudioFrame frame{.samples = std::vector<int16_t>(320, 1), .seq = rig.feeder.seq, .start_ms = rig.feeder.ms,
                                             .sample_rate_hz = 16000};
    const auto refused = rig.worker->push_frame(frame);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "ggml executor 'test-executor' failed for adapter 'test-runtime': live audio holds 90000 ms, the most it keeps until a poll "
              "decodes it");
    EXPECT_EQ(rig.worker->held_samples(), 3 * kWindowMs * 16);
    EXPECT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"F:one", "F:two"}));
    EXPECT_TRUE(rig.worker->push_frame(frame));
    EXPECT_EQ(rig.worker->held_samples(), kWindowMs * 16 + 320);
}

// The silence after a whole-utterance family's window counts against the window: no partial
// decode takes more than the window's length.
TEST(SnapshotWorker, APaddedPartialIsNoLongerThanTheWindow) {
    struct Case {
        arch::PartialGranularity granularity;
        uint64_t fed_ms;
        size_t decoded_samples;
    };
    const Case cases[] = {{arch::PartialGranularity::UtteranceComplete, 500, 8000 + 6400},
                          {arch::PartialGranularity::UtteranceComplete, 2000, 9600 + 6400},
                          {arch::PartialGranularity::RevisableSnapshot, 2000, 16000}};
    for (const auto& c : cases) {
        auto settings = SnapshotRig::defaults();
        settings.max_window_ms = 1000;
        settings.first_partial_ms = 0;
        settings.granularity = c.granularity;
        SnapshotRig rig({"hello"}, settings);
        rig.feeder.feed(*rig.worker, c.fed_ms);
        rig.poll();
        ASSERT_EQ(rig.script.calls.size(), 1u);
        EXPECT_EQ(rig.script.calls[0].sample_count, c.decoded_samples) << c.fed_ms;
    }
}

TEST(SnapshotWorker, FinishBelowTheMinimumTurnsTheLastPartialFinal) {
    auto settings = SnapshotRig::defaults();
    settings.min_samples = 60000;
    SnapshotRig rig({"Is it here? yes it is here now"}, settings);
    rig.feeder.feed(*rig.worker, 5000);
    rig.poll();  // the commit leaves 54512 samples, fewer than the minimum
    EXPECT_EQ(texts_of(rig.finish()), (std::vector<std::string>{"F:yes it is here now"}));
    EXPECT_EQ(rig.script.calls.size(), 1u);
}

TEST(SnapshotWorker, UtteranceCompletePartialsArePaddedFinalsAreNot) {
    auto settings = SnapshotRig::defaults();
    settings.granularity = arch::PartialGranularity::UtteranceComplete;
    SnapshotRig rig({"hello"}, settings);
    rig.feeder.feed(*rig.worker, 1000);
    rig.poll();
    rig.finish();
    ASSERT_EQ(rig.script.calls.size(), 2u);  // no tentative final is kept
    EXPECT_EQ(rig.script.calls[0].sample_count, 16000u + 6400u);
    EXPECT_EQ(rig.script.calls[0].last_sample, 0.0f);
    EXPECT_EQ(rig.script.calls[1].sample_count, 16000u);
    EXPECT_EQ(rig.script.calls[1].last_sample, 1000.0f / 32768.0f);
}

TEST(SnapshotWorker, RepeatedPartialsAreDroppedAndRevisionsRunAcrossReset) {
    SnapshotRig rig({"hello", "hello ", "hello world", "next"});
    std::vector<uint64_t> revisions;
    for (int i = 0; i < 3; ++i) {
        rig.feeder.feed(*rig.worker, 1000);
        for (const auto& u : rig.poll()) revisions.push_back(u.update.revision);
    }
    const auto final = rig.finish();
    ASSERT_EQ(texts_of(final), (std::vector<std::string>{"F:hello world"}));
    revisions.push_back(final[0].update.revision);
    EXPECT_EQ(revisions, (std::vector<uint64_t>{1, 2, 3}));

    // Finished: only audio and warm-up still work until the reset.
    rig.feeder.feed(*rig.worker, 1000);
    EXPECT_TRUE(rig.poll().empty());
    EXPECT_TRUE(rig.finish().empty());
    EXPECT_TRUE(rig.worker->warm_up().has_value());
    EXPECT_EQ(rig.script.calls.back().kind, SnapshotDecodeKind::WarmUp);
    EXPECT_EQ(rig.script.calls.back().sample_count, 16000u);

    rig.worker->reset();
    rig.feeder = FrameFeeder{};
    rig.feeder.feed(*rig.worker, 1000);
    const auto after = rig.poll();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].update.text, "next");
    EXPECT_EQ(after[0].update.revision, 4u);
    EXPECT_EQ(after[0].update.utterance_id, "utt_s1_000002");
    EXPECT_EQ(after[0].update.segment_id, "seg_s1_000002");
}

TEST(SnapshotWorker, WhiteSpaceMakesNoUpdateAndDoesNotFinish) {
    SnapshotRig rig({" \u3000 ", "late"});
    rig.feeder.feed(*rig.worker, 1000);
    EXPECT_TRUE(rig.poll().empty());
    EXPECT_TRUE(rig.finish().empty());  // reuses the blank partial decode
    rig.feeder.feed(*rig.worker, 20);
    EXPECT_EQ(texts_of(rig.finish()), (std::vector<std::string>{"F:late"}));
}

TEST(SnapshotWorker, FailedPartialRetriesOnTheNextPoll) {
    SnapshotRig rig({"hello"});
    rig.feeder.feed(*rig.worker, 1000);
    rig.script.failure = "boom";
    const auto failed = rig.worker->poll_partial();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "ggml executor 'test-executor' failed for adapter 'test-runtime': boom");
    rig.script.failure.reset();
    EXPECT_EQ(texts_of(rig.poll()), (std::vector<std::string>{"P:hello"}));
}

TEST(SnapshotWorker, RefusedFrameNamesTheWorker) {
    SnapshotRig rig({"hello"});
    rig.feeder.feed(*rig.worker, 40);
    const realtime::RealtimeAudioFrame skipped{.samples = std::vector<int16_t>(320), .seq = 3, .start_ms = 40, .sample_rate_hz = 16000};
    const auto refused = rig.worker->push_frame(skipped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "ggml executor 'test-executor' failed for adapter 'test-runtime': realtime audio frame sequence jumped: expected seq=2, got seq=3");
}

}  // namespace
}  // namespace vestral::streaming
