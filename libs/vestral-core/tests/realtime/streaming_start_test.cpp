/*
 * Opens whole sessions through the snapshot and CTC start functions, with scripted decoders in
 * place of models. One test follows audio from push to final and checks the order of events. The
 * other checks the exact wording of errors, both when the start is refused and when a decode fails
 * later.
 */
#include "realtime/streaming_start.h"

#include <gtest/gtest.h>

#include "streaming_fixture.h"

namespace vestral::realtime {
namespace {

using streaming::testing::DecodeScript;
using streaming::testing::FakeClock;

// The session id "live" is what later shows up in the utterance id "utt_live". The adapter comes
// from the family, and the refusal texts repeat it.
streaming::StreamingStartRequest request_for(const streaming::StreamingFamily& family) {
    return {.session_id = "live", .adapter = std::string(family.runtime_id), .architecture_id = "whisper",
            .partial_interval_override_ms = std::nullopt, .partials_enabled = true};
}

StreamingSessionSettings settings(uint64_t max_events = 64) {
    StreamingSessionSettings s;
    s.model_id = "tiny";
    // The last limit is the event queue's size. It must be at least 4, so a test passes 3 to have
    // the start refused.
    s.limits = {16000, 1, 4, max_events};
    s.clock = [] { return std::string("2026-01-01T00:00:00.000Z"); };
    return s;
}

TEST(StreamingStart, SessionCarriesTheWorkersTranscripts) {
    const auto& family = *streaming::find_streaming_family("whisper");
    FakeClock clock;
    DecodeScript script;
    script.texts = {"hello", "hello world"};
    const auto request = request_for(family);
    auto session = start_snapshot_streaming_session(family, family.options, request, script.snapshot_callback(), clock.source(), settings());
    ASSERT_TRUE(session);
    std::vector<std::string> types;
    // 60 frames of 20 ms make 1.2 s of audio, enough for two partials here. The script has no
    // clock attached, so the fake time stands still throughout.
    for (uint64_t seq = 0; seq < 60; ++seq) {
        auto pushed = (*session)->push_audio({std::vector<int16_t>(320, 100), seq, seq * 20, 16000});
        ASSERT_TRUE(pushed);
        auto polled = (*session)->poll_events();
        ASSERT_TRUE(polled);
        // Events returned by the push are listed before those of the poll that followed it, which
        // keeps them in the order they were handed out.
        for (auto* list : {&*pushed, &*polled})
            for (const auto& e : *list) types.push_back(e.type);
    }
    auto finished = (*session)->finish_input();
    ASSERT_TRUE(finished);
    for (const auto& e : *finished) types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<std::string>{"session.created", "session.configured", "audio.input.started", "transcript.partial",
                                               "transcript.partial", "transcript.final", "audio.input.stopped"}));
    const auto& final = std::get<TranscriptPayload>(finished->front().payload).transcript;
    EXPECT_EQ(final.text, "hello world");
    EXPECT_EQ(final.utterance_id, "utt_live");
    // The seventh event carries number 7, so numbering starts at 1 and runs on across push, poll
    // and finish.
    EXPECT_EQ(finished->back().seq, 7u);

    auto gap = (*session)->push_audio({std::vector<int16_t>(320), 3, 60, 16000});
    ASSERT_FALSE(gap);  // finished input: no audio until the next utterance
}

TEST(StreamingStart, RefusalsNameTheExecutorAndTheRequestsAdapter) {
    const auto& family = *streaming::find_streaming_family("sensevoice");
    DecodeScript script;
    auto request = request_for(family);
    const auto refused = start_ctc_streaming_session(family, request, script.ctc_partial_callback(), script.ctc_final_callback(),
                                                     streaming::system_monotonic_clock(), settings(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "ggml executor 'sensevoice-ggml-snapshot-streaming-executor-v1' failed for adapter 'ggml-family-sensevoice-runtime-v1': "
              "Native ASR session failed: invalid Native ASR streaming session config: max_queued_events must be at least 4.");

    // The callbacks look at the script when they are called, so this takes effect for the session
    // started next. With no spared calls, its first decode fails.
    script.failure = "decoder down";
    auto session = start_ctc_streaming_session(family, request, script.ctc_partial_callback(), script.ctc_final_callback(),
                                               streaming::system_monotonic_clock(), settings());
    ASSERT_TRUE(session);
    request.adapter = "gone";  // the session keeps its own copy
    // Taking the frame succeeds; the decode runs in the poll, and the error surfaces there. A
    // single 20 ms frame is enough to trigger it.
    ASSERT_TRUE((*session)->push_audio({std::vector<int16_t>(320), 0, 0, 16000}));
    const auto failed = (*session)->poll_events();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "Native ASR session failed: native ggml streaming driver 'sensevoice-ggml-snapshot-streaming-executor-v1' failed for "
              "adapter 'ggml-family-sensevoice-runtime-v1': decoder down.");
}

}  // namespace
}  // namespace vestral::realtime
