/*
 * Runs the transducer session over a scripted stream, so that texts, failures and the order of
 * stream calls are under the test's control. A test queues text deltas, pushes 20 ms frames, and
 * compares the returned events in a short string form. The session owns the stream, while the rig
 * keeps a plain pointer to it for queueing deltas and reading samples. Together the tests cover
 * frame order, the ways an utterance can end, and the splitting of long utterances into segments.
 */
#include "realtime/transducer_session.h"

#include <gtest/gtest.h>

#include "realtime/streaming_start.h"

#include <deque>

namespace vestral::realtime {
namespace {

// Answers each push with the next scripted text delta and records what it was asked.
struct ScriptedStream final : TransducerStream {
    std::deque<std::string> deltas;
    std::string final_delta;
    // Belongs to the test and must outlive the stream, which writes to it at each call.
    std::vector<std::string>* log;
    std::vector<float> samples;
    // The next push fails after taking its samples, as a decode that fails does.
    std::optional<std::string> push_failure;

    explicit ScriptedStream(std::vector<std::string>* calls) : log(calls) {}
    std::expected<std::string, std::string> push(std::span<const float> block) override {
        samples.insert(samples.end(), block.begin(), block.end());
        log->push_back("push");
        // The exchange clears the failure, so exactly one push fails. No delta is consumed by it,
        // and the queued text goes to the next push.
        if (push_failure) return std::unexpected(*std::exchange(push_failure, std::nullopt));
        if (deltas.empty()) return std::string();
        auto out = std::move(deltas.front());
        deltas.pop_front();
        return out;
    }
    std::expected<std::string, std::string> finish() override {
        log->push_back("finish");
        // The closing text is handed out once; finishing again adds nothing.
        return std::exchange(final_delta, "");
    }
    // This and the next two methods always succeed and only leave a mark in the log. That is how a
    // test tells a commit, which finishes the stream and returns it to its start, from a reset,
    // which only queries the state.
    std::expected<void, std::string> query_decoder_state() override {
        log->push_back("state");
        return {};
    }
    std::expected<void, std::string> return_to_start() override {
        log->push_back("start");
        return {};
    }
    std::expected<void, std::string> warm_up() override {
        log->push_back("warm");
        return {};
    }
};

// A rig must stay where it was built: the stream points to its call log and the session's clock
// holds a pointer to the rig. The log is declared before the session, so it is destroyed after it.
struct Rig {
    std::vector<std::string> calls;
    ScriptedStream* stream = nullptr;
    std::optional<TransducerStreamingSession> session;
    // Counts clock readings. T0 to T2 are used up in creating the session, so the clock's first
    // answer is T3.
    int ticks = 0;

    // A segment's bound is the family's window unless a test asks for another.
    explicit Rig(uint64_t max_segment_ms = 30000) {
        RealtimeSessionConfig config;
        config.session_id = "s1";
        config.model_id = "model";
        config.created_at = "T0";
        config.partial_results = 1;
        auto core = start_native_streaming_session(config, {16000, 1, 8, 16}, {"T1", "T2"});
        EXPECT_TRUE(core);
        auto owned = std::make_unique<ScriptedStream>(&calls);
        // Taken before ownership moves into the session below; it is valid for as long as the
        // session lives.
        stream = owned.get();
        session.emplace(std::move(*core),
                        TransducerSessionParts{"drv", "ad", std::move(owned), "x", [this] { return "T" + std::to_string(3 + ticks++); }, nullptr,
                                               max_segment_ms});
        // The creation events.
        EXPECT_TRUE(session->poll_events());
    }

    // "<type>[:<text>@<utterance>/<start>-<end>]" per event.
    static std::vector<std::string> rendered(const std::vector<RealtimeEvent>& events) {
        // A partial "he" covering 1000 to 1020 ms becomes
        // "transcript.partial:he@utt_x_000001/1000-1020". A stop event gets its reason appended,
        // and other events show their type alone.
        std::vector<std::string> out;
        for (const auto& e : events) {
            out.push_back(e.type);
            if (const auto* t = std::get_if<TranscriptPayload>(&e.payload)) {
                out.back() += ":" + t->transcript.text + "@" + t->transcript.utterance_id + "/" + std::to_string(t->transcript.start_ms) +
                              "-" + std::to_string(t->transcript.end_ms);
            }
            if (const auto* a = std::get_if<AudioInputChanged>(&e.payload); a && a->stopped_reason) out.back() += ":" + *a->stopped_reason;
        }
        return out;
    }
    // A failed call is reported as a test failure and yields an empty list, so the caller can go
    // on comparing.
    std::vector<std::string> run(SessionEvents events) {
        EXPECT_TRUE(events) << (events ? "" : events.error().to_string());
        return events ? rendered(*events) : std::vector<std::string>{};
    }
    // Queues one delta for each push, even an empty one, so texts and frames stay paired. A
    // refused push would leave its delta for the next frame, which is why tests that expect a
    // refusal call the session directly.
    std::vector<std::string> push(uint64_t seq, uint64_t start_ms, std::string delta = "") {
        stream->deltas.push_back(std::move(delta));
        return run(session->push_audio({std::vector<int16_t>(320, 16384), seq, start_ms, 16000}));
    }
};

using Events = std::vector<std::string>;

TEST(TransducerSession, EachDeltaThatChangesTheTextIsOnePartialFromTheFirstFramesStart) {
    Rig rig;
    EXPECT_EQ(rig.push(5, 1000, "he"), (Events{"transcript.partial:he@utt_x_000001/1000-1020"}));
    // An empty delta gives no event, but its 20 ms still count: the next partial ends at 1060, not
    // 1040.
    EXPECT_EQ(rig.push(6, 1020, ""), Events{});
    EXPECT_EQ(rig.push(7, 1040, "llo"), (Events{"transcript.partial:hello@utt_x_000001/1000-1060"}));
    // Every frame's 320 samples reach the stream, scaled by 2^-15.
    ASSERT_EQ(rig.stream->samples.size(), 960u);
    // 16384 / 32768 = 0.5.
    EXPECT_EQ(rig.stream->samples.front(), 0.5f);
}

TEST(TransducerSession, AFrameOutOfSequenceIsRefusedAndChangesNothing) {
    Rig rig;
    rig.push(0, 0, "a");
    // After the frame with sequence 0 at 0 ms, only sequence 1 at 20 ms fits. The first row breaks
    // the sequence and the second only the time.
    const struct {
        uint64_t seq, start;
        std::string error;
    } refused[] = {
        {2, 20, "realtime audio frame sequence jumped: expected seq=1, got seq=2"},
        {1, 40, "realtime audio frame start time jumped: expected start_ms=20, got start_ms=40"},
    };
    for (const auto& r : refused) {
        // This text would appear in a transcript if a refused frame reached the stream. It is
        // cleared again below, so that the accepted frame meets its own delta.
        rig.stream->deltas.push_back("never");
        auto out = rig.session->push_audio({std::vector<int16_t>(320), r.seq, r.start, 16000});
        ASSERT_FALSE(out) << r.error;
        EXPECT_EQ(out.error().to_string(), execution::NativeAsrError::session_failed(
                                               "native ggml streaming driver 'drv' failed for adapter 'ad': " + r.error)
                                               .to_string());
        rig.stream->deltas.clear();
    }
    // Sequence 1 at 20 ms is still the frame expected, so neither refusal moved the tracking.
    EXPECT_EQ(rig.push(1, 20, "b"), (Events{"transcript.partial:ab@utt_x_000001/0-40"}));
}

// A push whose decode failed has still handed its samples to the stream, which decodes them with
// the next push: that frame is not taken twice, and the next one goes on from it.
TEST(TransducerSession, AFrameWhoseDecodeFailedIsNotTakenTwice) {
    Rig rig;
    rig.push(0, 0, "a");
    rig.stream->push_failure = "decode failed";
    ASSERT_FALSE(rig.session->push_audio({std::vector<int16_t>(320), 1, 20, 16000}));
    // Separates the two kinds of error for a caller: here the stream holds the frame's samples, so
    // sending it again would double them. After the refusal below the answer is false.
    EXPECT_TRUE(rig.session->took_last_frame());
    const auto again = rig.session->push_audio({std::vector<int16_t>(320), 1, 20, 16000});
    ASSERT_FALSE(again);
    EXPECT_FALSE(rig.session->took_last_frame());
    EXPECT_NE(again.error().to_string().find("expected seq=2, got seq=1"), std::string::npos) << again.error().to_string();
    // The end at 60 ms includes the frame whose decode failed.
    EXPECT_EQ(rig.push(2, 40, "b"), (Events{"transcript.partial:ab@utt_x_000001/0-60"}));
    // Three frames' worth: the first, the failed one and this last one. The repeated frame added
    // nothing.
    EXPECT_EQ(rig.stream->samples.size(), 3u * 320);
}

TEST(TransducerSession, CommitEndsTheUtteranceAndTheNextStartsAtItsFirstFrame) {
    Rig rig;
    rig.push(0, 0, "hello");
    rig.stream->final_delta = " world";
    // The text that finishing the stream yields is joined to the final before it is sent.
    EXPECT_EQ(rig.run(rig.session->commit()), (Events{"transcript.final:hello world@utt_x_000001/0-20", "audio.input.started"}));
    // The order matters: finishing has to draw out the remaining text before the stream returns to
    // its start.
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"push", "finish", "start"}));
    // Frame tracking starts over: any sequence and time is the new utterance's first frame.
    EXPECT_EQ(rig.push(40, 5000, "next"), (Events{"transcript.partial:next@utt_x_000002/5000-5020"}));
}

TEST(TransducerSession, ResetCutsTheUtteranceWhereTheNextFrameIsExpected) {
    Rig rig;
    EXPECT_EQ(rig.run(rig.session->reset()), Events{});  // nothing heard yet: the state is only queried
    rig.push(0, 100, "one");
    rig.push(1, 120);
    // Two frames from 100 ms put the next one at 140, and the final ends there although the second
    // frame brought no text.
    EXPECT_EQ(rig.run(rig.session->reset()), (Events{"transcript.final:one@utt_x_000001/100-140", "audio.input.started"}));
    EXPECT_EQ(rig.push(2, 140, "two"), (Events{"transcript.partial:two@utt_x_000002/140-160"}));
    // Neither reset finishes the stream or returns it to its start. Sequence and time also run on,
    // so the frame after the cut is number 2 at 140 ms.
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"state", "push", "push", "state", "push"}));
}

TEST(TransducerSession, FinishedInputRefusesFramesUntilCommit) {
    Rig rig;
    rig.push(0, 0, "done");
    EXPECT_EQ(rig.run(rig.session->finish_input()),
              (Events{"transcript.final:done@utt_x_000001/0-20", "audio.input.stopped:input_finished"}));
    // The frame is the next in order; it is refused only because the input was finished.
    EXPECT_FALSE(rig.session->push_audio({std::vector<int16_t>(320), 1, 20, 16000}));
    EXPECT_EQ(rig.run(rig.session->reset()), Events{});
    // The final already went out when the input finished, so the commit only reopens the input,
    // and the next frame opens utterance 2.
    EXPECT_EQ(rig.run(rig.session->commit()), Events{"audio.input.started"});
    EXPECT_EQ(rig.push(9, 900, "again"), (Events{"transcript.partial:again@utt_x_000002/900-920"}));
}

// A segment that reached its bound ends in a final where a frame's delta starts a new word (after
// a blank, or anywhere in a script without blanks), never inside a word; the delta opens the next
// segment of the same utterance.
TEST(TransducerSession, ALongSegmentEndsInAFinalAtTheNextWord) {
    struct Case {
        std::string first, second;
        uint64_t second_start_ms;
        Events events;
    };
    // The bound is 60 ms, or three frames. A new word at 60 finds the segment full, so "one"
    // becomes final and "two" opens the next segment without its blank. At 40 the segment holds
    // only 40 ms, so the word still joins it. The "o" continues a word, so that segment runs past
    // its bound to 80.
    const Case cases[] = {
        {"one", " two", 60, {"transcript.final:one@utt_x_000001/0-60", "transcript.partial:two@utt_x_000001/60-80"}},
        {"one", " two", 40, {"transcript.partial:one two@utt_x_000001/0-60"}},
        {"tw", "o", 60, {"transcript.partial:two@utt_x_000001/0-80"}},
        {"\u4E00", "\u4E8C", 60, {"transcript.final:\u4E00@utt_x_000001/0-60", "transcript.partial:\u4E8C@utt_x_000001/60-80"}},
    };
    for (const Case& c : cases) {
        Rig rig(60);
        rig.push(0, 0, c.first);
        // Fills the time up to the second text with frames that bring none: those at 20 and 40 ms
        // when it starts at 60.
        for (uint64_t t = 20; t < c.second_start_ms; t += 20) rig.push(t / 20, t);
        rig.stream->deltas.push_back(c.second);
        // Pushed directly and not through the rig's helper, because the segment ids checked below
        // are not part of the rendered strings.
        auto events = rig.session->push_audio({std::vector<int16_t>(320), c.second_start_ms / 20, c.second_start_ms, 16000});
        ASSERT_TRUE(events) << c.second;
        EXPECT_EQ(Rig::rendered(*events), c.events) << c.first << "|" << c.second;
        const auto* last = std::get_if<TranscriptPayload>(&events->back().payload);
        ASSERT_NE(last, nullptr);
        // Two events mean a final and a partial, so the last one belongs to the second segment; a
        // lone partial is still in the first.
        EXPECT_EQ(last->transcript.segment_id, events->size() == 2 ? "seg_x_000002" : "seg_x_000001") << c.second;
    }
}

// However long an utterance runs, no transcript carries more than a segment of its text, and the
// segments' finals together hold all of it, each starting where the one before ended.
TEST(TransducerSession, AnEndlessUtteranceCarriesNoMoreThanASegment) {
    Rig rig;
    size_t longest = 0;
    std::vector<TranscriptUpdate> finals;
    for (uint64_t seq = 0; seq < 30000; ++seq) {  // ten minutes of 20 ms frames, a word each
        // Each delta after the first begins with a blank, so every frame offers a place to cut and
        // a segment can end right at its bound.
        rig.stream->deltas.push_back(seq == 0 ? "w" : " w");
        auto events = rig.session->push_audio({std::vector<int16_t>(320), seq, seq * 20, 16000});
        ASSERT_TRUE(events);
        for (const auto& e : *events) {
            const auto* t = std::get_if<TranscriptPayload>(&e.payload);
            if (t == nullptr) continue;
            longest = std::max(longest, t->transcript.text.size());
            if (t->is_final) finals.push_back(t->transcript);
        }
    }
    // Closing turns the text still open into a last final, without which the sums below would miss
    // the tail.
    auto closed = rig.session->close();
    ASSERT_TRUE(closed);
    for (const auto& e : *closed)
        if (const auto* t = std::get_if<TranscriptPayload>(&e.payload); t != nullptr && t->is_final) finals.push_back(t->transcript);
    // 30 s of a word each 20 ms, a blank before each but the first.
    EXPECT_LE(longest, 1500u * 2);
    std::string whole;
    uint64_t end = 0;
    for (const auto& f : finals) {
        // Each final starts exactly where the one before ended, so no audio is skipped or counted
        // twice.
        EXPECT_EQ(f.start_ms, end);
        end = f.end_ms;
        // Puts back the blank that was dropped where a new segment began.
        whole += (whole.empty() ? "" : " ") + f.text;
    }
    EXPECT_EQ(end, 30000u * 20);
    // 30000 words of one letter and the 29999 blanks between them make 59999 characters.
    EXPECT_EQ(whole.size(), 30000u * 2 - 1);
}

// A session the start opens takes its segments' bound from its family's row.
TEST(TransducerSession, ASessionsSegmentsAreAsLongAsItsFamilysWindow) {
    const auto& family = *streaming::find_streaming_family("xasr-zipformer");
    std::vector<std::string> calls;
    auto owned = std::make_unique<ScriptedStream>(&calls);
    // Taken before the stream moves into the session, so that deltas can still be queued.
    ScriptedStream& stream = *owned;
    const streaming::StreamingStartRequest request{.session_id = "live", .adapter = std::string(family.runtime_id),
                                                   .architecture_id = "xasr-zipformer-transducer", .partial_interval_override_ms = std::nullopt,
                                                   .partials_enabled = true};
    StreamingSessionSettings settings;
    settings.model_id = "model";
    settings.limits = {16000, 1, 8, 16};
    settings.clock = [] { return std::string("T"); };
    auto session = open_transducer_streaming_session(family.executor_id, request, std::move(settings), std::move(owned));
    ASSERT_TRUE(session);
    std::optional<TranscriptUpdate> first_final;
    // The limit of 2000 frames, or 40 s, ends the loop if no final ever comes, and the assertion
    // after it then fails.
    for (uint64_t seq = 0; seq < 2000 && !first_final; ++seq) {
        stream.deltas.push_back(seq == 0 ? "w" : " w");
        auto events = (*session)->push_audio({std::vector<int16_t>(320), seq, seq * 20, 16000});
        ASSERT_TRUE(events);
        for (const auto& e : *events)
            if (const auto* t = std::get_if<TranscriptPayload>(&e.payload); t != nullptr && t->is_final) first_final = t->transcript;
    }
    ASSERT_TRUE(first_final);
    // With a new word in every frame the cut comes as soon as the bound is reached, so the first
    // final, which began at 0, ends exactly at the family's window.
    EXPECT_EQ(first_final->end_ms, family.options.max_window_ms);
}

TEST(TransducerSession, CloseFlushesThePartialAsAFinalAndCancelEndsAtOnce) {
    Rig rig;
    rig.push(0, 0, "tail");
    EXPECT_EQ(rig.run(rig.session->close()), (Events{"transcript.final:tail@utt_x_000001/0-20", "audio.input.stopped:client_closed",
                                                     "session.closed"}));
    // Closing again succeeds and adds no events.
    EXPECT_EQ(rig.run(rig.session->close()), Events{});

    // A separate rig, since the first session is already closed. Cancelling gives two events, the
    // last being the close, and leaves nothing for a later poll.
    Rig other;
    const auto cancelled = other.run(other.session->cancel());
    ASSERT_EQ(cancelled.size(), 2u);
    EXPECT_EQ(cancelled[1], "session.closed");
    EXPECT_EQ(other.run(other.session->poll_events()), Events{});
}

}  // namespace
}  // namespace vestral::realtime
