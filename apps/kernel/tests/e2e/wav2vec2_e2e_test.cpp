// From seeded wav2vec2 checkpoint folders to transcripts over HTTP, with the real kernel executable
// and curl: import, make default, restart on the default's pack, transcribe in json and verbose_json
// with word timings, its reliable timeline, and the forced alignment it does as the bound model. The folder's variant a says its two espeak-ng clips; its random HuBERT variant b
// says the reference's greedy text.
#include <string>

#include "live_events.h"
#include "scripted_checkpoint.h"
#include "timeline_checks.h"
#include "tiny_whisper.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript wav2vec2_script(const char* variant) { return family_checkpoint_script("wav2vec2_ctc", variant); }

class Wav2Vec2EndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    Wav2Vec2EndToEnd() : ScriptedCheckpointEndToEnd(wav2vec2_script("")) {}
};

class Wav2Vec2RandomEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    Wav2Vec2RandomEndToEnd() : ScriptedCheckpointEndToEnd(wav2vec2_script("b")) {}
};

// Every frame's top-1 margin exceeds twice the f16 tolerance, so every token of the text is the
// reference's.
TEST_F(Wav2Vec2RandomEndToEnd, HelloTranscribesToTheReferenceGreedyText) {
    ASSERT_GT(transcripts().find("min_margin.b")->as_number()->to_f64(), 2 * 2e-3);
    ASSERT_FALSE(expected("b/hello.wav").empty());
    Http reply = transcribe("hello.wav", "json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(text_at(reply.json(), "text"), expected("b/hello.wav"));
}

TEST_F(Wav2Vec2EndToEnd, EachClipTranscribesToItsTextWithOneSegmentOfTwoOrderedWords) {
    for (auto [file, text] : {std::pair<std::string, std::string>{"hello.wav", "HELLO WORLD"}, {"morning.wav", "GOOD MORNING"}}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(expected(file), text);
        Http plain = transcribe(file, "json");
        ASSERT_EQ(plain.status, 200u) << plain.body;
        EXPECT_EQ(text_at(plain.json(), "text"), text);

        Http verbose = transcribe(file, "verbose_json", {"-F", "timestamp_granularities[]=word"});
        ASSERT_EQ(verbose.status, 200u) << verbose.body;
        const json::Value reply = verbose.json();
        EXPECT_EQ(text_at(reply, "text"), text);
        const auto* segments = reply.find("segments")->as_array();
        ASSERT_NE(segments, nullptr);
        ASSERT_EQ(segments->size(), 1u);
        const auto* words = segments->front().find("words");
        ASSERT_NE(words, nullptr) << verbose.body;
        ASSERT_NE(words->as_array(), nullptr);
        ASSERT_EQ(words->as_array()->size(), 2u) << verbose.body;
        const json::Value& first = words->as_array()->at(0);
        const json::Value& second = words->as_array()->at(1);
        EXPECT_EQ(text_at(first, "word") + " " + text_at(second, "word"), text);
        EXPECT_LE(first.find("end")->as_number()->to_f64(), second.find("start")->as_number()->to_f64()) << verbose.body;
    }
}

// A file of 40 s, the two clips in turn after pauses, runs in two windows (a full one, then a
// shorter one on the same owner): each of several requests for it says the same text, to the byte.
// Each window costs seconds of the extractor's convolutions, and more windows add no other seam.
TEST_F(Wav2Vec2EndToEnd, ALongFileTranscribesToTheSameTextEveryTime) {
    const std::filesystem::path long_file = scratch() / "long.wav";
    ASSERT_TRUE(write_clips_repeated(long_file, {folder() / "hello.wav", folder() / "morning.wav"}, 0.4, 40));
    std::string first;
    for (int run = 0; run < 4; ++run) {
        Http reply = transcribe(long_file.string(), "json");
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const std::string text = text_at(reply.json(), "text");
        if (run == 0) {
            EXPECT_EQ(text.rfind("HELLO ", 0), 0u) << text;
            first = text;
            continue;
        }
        EXPECT_EQ(text, first) << "run " << run;
    }
}

// The clip streamed in 20 ms frames at the pace of speech, with silence after it: the first frame,
// shorter than the extractor's first kernel, waits for the next, and the session ends without an
// error in finals that start with the clip's first word (its voice activity cuts the clip where
// the model, fitted to whole clips, hears the rest otherwise).
TEST_F(Wav2Vec2EndToEnd, ALiveSessionOfTheClipEndsInItsText) {
    std::string pcm = pcm16_of_float_wav(folder() / "hello.wav");
    ASSERT_FALSE(pcm.empty());
    pcm.append(16000, '\0');  // half a second of silence
    RawWebSocket ws(port());
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(live_session_start(model(), "wav2vec2-live")));
    ASSERT_TRUE(send_paced_and_close(ws, pcm));
    const LiveEvents events = read_live_events(ws);
    EXPECT_EQ(events.types().back(), "session.closed");
    EXPECT_EQ(events.final_text().rfind("HELLO ", 0), 0u) << events.final_text();
}

TEST_F(Wav2Vec2EndToEnd, ItsOwnTimelineIsReliableAndItAlignsAsTheBoundModel) {
    for (const char* precision : {"off", "auto"}) {
        Http reply = transcribe("hello.wav", "verbose_json", {"-F", std::string("timeline_precision=") + precision});
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(text_at(reply.json(), "timeline_quality"), "native_reliable") << precision;
        expect_precise_cues(reply.json());
        EXPECT_EQ(reply.json().find("segments")->as_array()->front().find("words"), nullptr) << "not asked for";
        // The history keeps the quality and the cues.
        const auto id = reply.header("X-Vestral-History-Id");
        ASSERT_TRUE(id) << reply.head;
        Http stored = curl(port(), {}, "/v1/history/" + *id);
        EXPECT_EQ(text_at(stored.json(), "timeline_quality"), "native_reliable");
        expect_precise_cues(stored.json());
    }
    Http aligned = curl(port(), {"-F", "file=@" + (folder() / "morning.wav").string(), "--form-string", R"(transcript_json={"text":"Good morning!"})"},
                        "/v1/audio/precise-timeline");
    ASSERT_EQ(aligned.status, 200u) << aligned.body;
    EXPECT_EQ(text_at(aligned.json(), "timeline_quality"), "forced_aligned");
    EXPECT_EQ(aligned.json().find("segments")->as_array()->front().find("words")->as_array()->size(), 2u);
    expect_precise_cues(aligned.json());
}

}  // namespace
}  // namespace vestral::kernel
