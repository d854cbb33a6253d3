/*
 * Drives a SnapshotStreamingSession over a scripted worker and checks the events it returns, their
 * numbering and the state it ends in. Audio goes in through push_audio, the worker's updates come
 * out of polls, flushes and finishes, and the session turns them into events held in a limited
 * queue. The three creation events wait in that queue until the first successful call that
 * delivers events, so most tests push a frame first to clear them. When the queue reaches its
 * limit or the worker fails, the call returns an error, but events already made stay for a later
 * poll.
 */
#include "realtime/snapshot_session.h"

#include <gtest/gtest.h>

#include <deque>

namespace vestral::realtime {
namespace {

using streaming::UpdateList;
using streaming::WorkerResult;
using streaming::WorkerStatus;

// The defaults keep successive updates in one utterance and segment; pass another segment when a
// test needs more than one final.
StreamingTranscriptUpdate update(bool final, std::string text, uint64_t revision, std::string segment = "seg_1") {
    StreamingTranscriptUpdate u;
    u.kind = final ? TranscriptUpdateKind::Final : TranscriptUpdateKind::Partial;
    u.update.utterance_id = "utt_1";
    u.update.segment_id = std::move(segment);
    u.update.text = std::move(text);
    u.update.revision = revision;
    return u;
}

// Answers each operation with the next scripted list and records the operations it saw.
struct ScriptedWorker final : streaming::StreamingDecodeWorker {
    std::deque<UpdateList> polls, flushes, finishes;
    // Not owned: it points at the rig's list, which has to outlive the worker.
    std::vector<std::string>* log;
    // A failure stays set until the test resets it, so repeated calls keep failing.
    std::optional<std::string> poll_failure, flush_failure;

    explicit ScriptedWorker(std::vector<std::string>* calls) : log(calls) {}
    static WorkerResult next(std::deque<UpdateList>& script) {
        // A script that has run out answers with an empty list and not an error, so tests only
        // script the calls they care about.
        if (script.empty()) return UpdateList{};
        auto out = std::move(script.front());
        script.pop_front();
        return out;
    }
    // Left out of the log, as is warm_up, so an empty log does not rule out that these two were
    // called.
    WorkerStatus push_frame(const RealtimeAudioFrame&) override { return {}; }
    WorkerResult poll_partial() override {
        // Logged before the failure check, so failed calls are recorded as well.
        log->push_back("poll");
        if (poll_failure) return std::unexpected(streaming::worker_error({"exec", "runtime"}, *poll_failure));
        return next(polls);
    }
    WorkerResult flush_partial() override {
        log->push_back("flush");
        if (flush_failure) return std::unexpected(streaming::worker_error({"exec", "runtime"}, *flush_failure));
        return next(flushes);
    }
    WorkerStatus warm_up() override { return {}; }
    void reset() override { log->push_back("reset"); }
    WorkerResult finish() override {
        log->push_back("finish");
        return next(finishes);
    }
    WorkerStatus close() override {
        log->push_back("close");
        return {};
    }
};

// Owns what the session works with. The session is declared after the call log and the processor
// slot, so it is destroyed before them. Its clock callback captures this, so a rig must stay where
// it was built.
struct SessionRig {
    std::vector<std::string> calls;
    ScriptedWorker* worker = nullptr;
    std::shared_ptr<streaming::FinalTextProcessorSlot> processor = std::make_shared<streaming::FinalTextProcessorSlot>();
    std::optional<SnapshotStreamingSession> session;
    // Counts the clock's answers: the first is T3, which follows the T0 to T2 given at the start.
    int ticks = 0;

    // The queue limit includes the three creation events, so 16 leaves plenty of room and 4 is
    // reached by one more event. Setting partial_results to 0 holds partials back.
    explicit SessionRig(uint64_t max_events = 16, uint8_t partial_results = 1) {
        RealtimeSessionConfig config;
        config.session_id = "s1";
        config.model_id = "model";
        config.created_at = "T0";
        config.partial_results = partial_results;
        auto core = start_native_streaming_session(config, {16000, 1, 8, max_events}, {"T1", "T2"});
        EXPECT_TRUE(core);
        auto owned = std::make_unique<ScriptedWorker>(&calls);
        // Taken before ownership moves into the session. The object itself does not move, so the
        // pointer stays good for as long as the session keeps the worker.
        worker = owned.get();
        session.emplace(std::move(*core), SnapshotSessionParts{"drv", "ad", std::move(owned), [this] { return "T" + std::to_string(3 + ticks++); },
                                                               processor});
    }

    // Makes events comparable as short texts: the type, then a colon and the transcript text,
    // close reason or stop reason where there is one. Corrections carry another payload type and
    // would show their type alone.
    static std::vector<std::string> types(const std::vector<RealtimeEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            out.push_back(e.type);
            if (const auto* t = std::get_if<TranscriptPayload>(&e.payload)) out.back() += ":" + t->transcript.text;
            if (const auto* c = std::get_if<SessionClosed>(&e.payload)) out.back() += ":" + c->reason;
            if (const auto* a = std::get_if<AudioInputChanged>(&e.payload); a && a->stopped_reason) out.back() += ":" + *a->stopped_reason;
        }
        return out;
    }
    std::vector<std::string> run(SessionEvents events) {
        // A failed call is reported here and then turned into an empty list, so callers can
        // compare without checking first.
        EXPECT_TRUE(events) << (events ? "" : events.error().to_string());
        return events ? types(*events) : std::vector<std::string>{};
    }
    // 320 samples at 16000 Hz last 20 ms, so frame seq starts at seq * 20 ms and consecutive
    // frames leave no gap.
    RealtimeAudioFrame frame(uint64_t seq) { return {std::vector<int16_t>(320), seq, seq * 20, 16000}; }
};

TEST(SnapshotSession, NewSessionDeliversItsCreationEventsFirst) {
    SessionRig rig;
    // The partial is ready before the push, yet it must not appear in what push_audio returns;
    // only the later poll fetches it.
    rig.worker->polls.push_back({update(false, "hel", 1)});
    const auto events = rig.session->push_audio(rig.frame(0));
    ASSERT_TRUE(events);
    ASSERT_EQ(SessionRig::types(*events), (std::vector<std::string>{"session.created", "session.configured", "audio.input.started"}));
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*events)[i].seq, i + 1);
        EXPECT_EQ((*events)[i].event_id, "evt_" + std::to_string(i + 1));
    }
    EXPECT_EQ((*events)[0].created_at, "T0");
    EXPECT_EQ(std::get<SessionCreated>((*events)[0].payload).sample_rate_hz, 16000u);
    const auto polled = rig.session->poll_events();
    ASSERT_TRUE(polled);
    ASSERT_EQ(polled->size(), 1u);
    // Numbering goes on from the creation events, 1 to 3, although those have already been
    // delivered.
    EXPECT_EQ((*polled)[0].seq, 4u);
    EXPECT_EQ((*polled)[0].event_id, "evt_4");
}

TEST(SnapshotSession, QueueLimitBelowTheCreationEventsIsRefused) {
    RealtimeSessionConfig config;
    config.session_id = "s";
    config.model_id = "m";
    config.created_at = "T0";
    // Three creation events would fill a queue of 3 at once. A limit of 4 is the smallest that is
    // accepted.
    const auto refused = start_native_streaming_session(config, {16000, 1, 8, 3}, {"T1", "T2"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Native ASR session failed: invalid Native ASR streaming session config: max_queued_events must be at least 4.");
    EXPECT_TRUE(start_native_streaming_session(config, {16000, 1, 8, 4}, {"T1", "T2"}));
}

TEST(SnapshotSession, OperationsEndUtterancesWithTheirWireNamesAndReasons) {
    struct Case {
        std::string name;
        std::function<SessionEvents(SnapshotStreamingSession&)> operation;
        std::vector<std::string> expected;
        RealtimeSessionState state;
    };
    // The transcript text shows which path an operation takes. finish_input, commit and reset ask
    // the worker to finish and publish its "hello world"; flush and close do not use that script
    // and turn the last partial, "hello", into the final. Cancel publishes no transcript. Commit
    // and reset also restart the input, so the session stays Running.
    const Case cases[] = {
        {"finish_input", [](auto& s) { return s.finish_input(); },
         {"transcript.final:hello world", "audio.input.stopped:input_finished"}, RealtimeSessionState::Configured},
        {"commit", [](auto& s) { return s.commit(); }, {"transcript.final:hello world", "audio.input.started"}, RealtimeSessionState::Running},
        {"reset", [](auto& s) { return s.reset(); }, {"transcript.final:hello world", "audio.input.started"}, RealtimeSessionState::Running},
        {"flush", [](auto& s) { return s.flush_events(); }, {"transcript.final:hello"}, RealtimeSessionState::Running},
        {"close", [](auto& s) { return s.close(); },
         {"transcript.final:hello", "audio.input.stopped:client_closed", "session.closed:client_closed"}, RealtimeSessionState::Closed},
        {"cancel", [](auto& s) { return s.cancel(); }, {"error", "session.closed:cancelled"}, RealtimeSessionState::Cancelled},
    };
    for (const auto& c : cases) {
        // Several operations end the session or its input, so each case needs a rig of its own.
        SessionRig rig;
        rig.worker->polls.push_back({update(false, "hello", 1)});
        rig.worker->finishes.push_back({update(true, "hello world", 2)});
        // Takes the creation events out of the queue, so the lists below hold only what the poll
        // and the operation add.
        ASSERT_TRUE(rig.session->push_audio(rig.frame(0)));
        EXPECT_EQ(rig.run(rig.session->poll_events()), (std::vector<std::string>{"transcript.partial:hello"}));
        EXPECT_EQ(rig.run(c.operation(*rig.session)), c.expected) << c.name;
        EXPECT_EQ(rig.session->state(), c.state) << c.name;
    }
}

TEST(SnapshotSession, ClosedSessionsRefuseAudioAndAnswerEmpty) {
    for (const bool cancel : {false, true}) {
        SessionRig rig;
        ASSERT_TRUE(cancel ? rig.session->cancel() : rig.session->close());
        const auto pushed = rig.session->push_audio(rig.frame(0));
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().to_string(), "Native ASR session is closed.");
        // Ending a session twice is harmless: close, cancel and poll succeed with no events,
        // whichever of the two ended it.
        EXPECT_TRUE(rig.run(rig.session->close()).empty());
        EXPECT_TRUE(rig.run(rig.session->cancel()).empty());
        EXPECT_TRUE(rig.run(rig.session->poll_events()).empty());
    }
}

// Cancel ends the session at once: it decodes nothing, so a runtime that fails cannot keep the
// session open.
TEST(SnapshotSession, CancelDecodesNothingAndEndsEvenWhenTheRuntimeFails) {
    SessionRig rig;
    rig.worker->flush_failure = "runtime lost";
    ASSERT_TRUE(rig.session->push_audio(rig.frame(0)));
    // Forgets what the push may have logged, so the empty list at the end speaks for cancel alone:
    // no flush, no finish, and no close or reset of the worker either.
    rig.calls.clear();
    EXPECT_EQ(rig.run(rig.session->cancel()), (std::vector<std::string>{"error", "session.closed:cancelled"}));
    EXPECT_EQ(rig.session->state(), RealtimeSessionState::Cancelled);
    EXPECT_EQ(rig.calls, std::vector<std::string>{});
}

TEST(SnapshotSession, AudioAfterFinishNeedsARestart) {
    SessionRig rig;
    ASSERT_TRUE(rig.session->finish_input());
    const auto pushed = rig.session->push_audio(rig.frame(0));
    ASSERT_FALSE(pushed);
    // The session is still open after finish_input, so the text asks for running input and differs
    // from the one a closed session gives.
    EXPECT_EQ(pushed.error().to_string(),
              "Native ASR session failed: native ggml streaming session requires running audio input before push_audio.");
}

TEST(SnapshotSession, WithoutPartialResultsFlushFinalisesTheLastPartial) {
    SessionRig rig(16, 0);
    // Neither partial is published, but the newest is remembered: the flush gets nothing from the
    // worker and makes "hello" the final, not the earlier "hel".
    rig.worker->polls.push_back({update(false, "hel", 1)});
    rig.worker->polls.push_back({update(false, "hello", 2)});
    ASSERT_TRUE(rig.session->push_audio(rig.frame(0)));
    EXPECT_TRUE(rig.run(rig.session->poll_events()).empty());
    EXPECT_TRUE(rig.run(rig.session->poll_events()).empty());
    EXPECT_EQ(rig.run(rig.session->flush_events()), (std::vector<std::string>{"transcript.final:hello"}));
}

TEST(SnapshotSession, ClosingMarkIsKeptOnlyWithFinalProcessing) {
    SessionRig rig;
    // Installed after the session was built, and still effective because both share the slot. It
    // appends an ideographic full stop and a space, so the mark is not the last character.
    rig.processor->install([](std::string_view text) -> std::expected<std::string, std::string> { return std::string(text) + "\u3002 "; });
    rig.worker->polls.push_back({update(true, "first", 1, "seg_1")});
    rig.worker->flushes.push_back({update(true, "second", 2, "seg_2")});
    ASSERT_TRUE(rig.session->push_audio(rig.frame(0)));
    // A final that arrives through a poll loses the full stop but keeps the space after it, so the
    // mark is removed after the processor has run. The final from a flush keeps both.
    EXPECT_EQ(rig.run(rig.session->poll_events()), (std::vector<std::string>{"transcript.final:first "}));
    EXPECT_EQ(rig.run(rig.session->flush_events()), (std::vector<std::string>{"transcript.final:second\u3002 "}));
}

// Every update of the refused call is kept, also those after the one that reached the limit: the
// worker has already committed them.
TEST(SnapshotSession, BackpressureKeepsTheEventsForTheNextPoll) {
    // With a limit of 4 and three creation events waiting, the first update already reaches the
    // limit. The cases then hold 5 and 7 events. The question and exclamation marks stay, unlike
    // the full stop in the test above.
    const std::vector<std::vector<StreamingTranscriptUpdate>> cases = {
        {update(true, "Is it?", 1, "seg_1"), update(false, "yes", 2, "seg_2")},
        {update(true, "One!", 1, "seg_1"), update(true, "Two!", 2, "seg_2"), update(true, "Three!", 3, "seg_3"), update(false, "four", 4, "seg_4")},
    };
    for (const auto& updates : cases) {
        SessionRig rig(4);
        rig.worker->polls.push_back(updates);
        // The refusal hands over nothing, not even the creation events; the next poll delivers the
        // whole backlog, although it exceeds the limit.
        const auto refused = rig.session->poll_events();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  "Native ASR session failed: Native ASR session backpressure exceeded: output event queue reached max_queued_events.");
        const auto delivered = rig.session->poll_events();
        ASSERT_TRUE(delivered);
        std::vector<std::string> expected{"session.created", "session.configured", "audio.input.started"};
        for (const auto& u : updates)
            expected.push_back((u.kind == TranscriptUpdateKind::Final ? "transcript.final:" : "transcript.partial:") + u.update.text);
        EXPECT_EQ(SessionRig::types(*delivered), expected);
        // Numbers without a gap or repeat show that nothing was lost or built twice on the way
        // through the refused call.
        for (size_t i = 0; i < delivered->size(); ++i) EXPECT_EQ((*delivered)[i].seq, i + 1);
        EXPECT_EQ(rig.calls, (std::vector<std::string>{"poll"}));  // the backlog went out before another decode
        EXPECT_TRUE(rig.run(rig.session->poll_events()).empty());
    }
}

// A commit refused at its restart has restarted the input all the same: the started event is kept
// with the rest, so no number of the sequence goes missing.
TEST(SnapshotSession, ACommitRefusedAtItsRestartKeepsTheStartedEvent) {
    SessionRig rig(4);
    // This final is the fourth event and reaches the limit of 4, so the commit reports an error.
    // The restart still adds its started event as the fifth.
    rig.worker->finishes.push_back({update(true, "done", 1)});
    const auto refused = rig.session->commit();
    ASSERT_FALSE(refused);
    const auto delivered = rig.session->poll_events();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(SessionRig::types(*delivered), (std::vector<std::string>{"session.created", "session.configured", "audio.input.started",
                                                                       "transcript.final:done", "audio.input.started"}));
    for (size_t i = 0; i < delivered->size(); ++i) EXPECT_EQ((*delivered)[i].seq, i + 1);
    EXPECT_EQ(rig.session->state(), RealtimeSessionState::Running);
}

TEST(SnapshotSession, WorkerFailureNamesDriverAndAdapter) {
    SessionRig rig;
    // The message must wrap this text in the driver and adapter names given to the session, "drv"
    // and "ad", and not in the names the worker puts into its own error.
    rig.worker->poll_failure = "boom";
    const auto failed = rig.session->poll_events();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Native ASR session failed: native ggml streaming driver 'drv' failed for adapter 'ad': boom.");
    // Without this the next poll would fail again, since the scripted failure does not clear
    // itself.
    rig.worker->poll_failure.reset();
    EXPECT_EQ(rig.run(rig.session->poll_events()).size(), 3u);  // the creation events were not lost
}

}  // namespace
}  // namespace vestral::realtime
