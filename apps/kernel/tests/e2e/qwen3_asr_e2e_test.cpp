// From a seeded Qwen3-ASR checkpoint folder to transcripts over HTTP, with the real kernel
// executable and curl: import, make default, restart on the default's pack, transcribe in json
// and verbose_json, and a file longer than one window; the model trained on two espeak-ng clips
// says each clip's own text.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript qwen_script(const char* checkpoint) { return family_checkpoint_script("qwen", checkpoint); }

class QwenEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    QwenEndToEnd() : ScriptedCheckpointEndToEnd(qwen_script("")) {}
};

class QwenOverfitEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    QwenOverfitEndToEnd() : ScriptedCheckpointEndToEnd(qwen_script("overfit")) {}
};

TEST_F(QwenOverfitEndToEnd, EachEspeakClipSaysItsOwnText) {
    expect_clips_say({{"overfit/hello.wav", "hello world"}, {"overfit/morning.wav", "good morning"}});
}

TEST_F(QwenEndToEnd, AFileTranscribesToTheReferenceTextWithOneSegmentOfOrderedWords) {
    for (const std::string file : {"chirp_1_0.wav", "chirp_1_01.wav"}) {
        SCOPED_TRACE(file);
        Http plain = transcribe(file, "json");
        ASSERT_EQ(plain.status, 200u) << plain.body;
        EXPECT_EQ(text_at(plain.json(), "text"), expected(file));

        Http verbose = transcribe(file, "verbose_json", {"-F", "timestamp_granularities[]=word"});
        ASSERT_EQ(verbose.status, 200u) << verbose.body;
        const json::Value reply = verbose.json();
        EXPECT_EQ(text_at(reply, "text"), expected(file));
        const auto* segments = reply.find("segments")->as_array();
        ASSERT_NE(segments, nullptr);
        ASSERT_EQ(segments->size(), 1u);
        EXPECT_EQ(segments->front().find("start")->as_number()->to_f64(), 0.0);
        const auto* words = segments->front().find("words");
        ASSERT_NE(words, nullptr) << verbose.body;
        ASSERT_NE(words->as_array(), nullptr);
        ASSERT_FALSE(words->as_array()->empty());
        double last = 0;
        for (const auto& word : *words->as_array()) {
            const double start = word.find("start")->as_number()->to_f64();
            EXPECT_GE(start, last);
            last = word.find("end")->as_number()->to_f64();
            EXPECT_GE(last, start);
        }
    }
}

// Qwen3-ASR detects the language itself: a request that names one asks for what this model cannot
// do, and is refused as the request's fault; "auto" and an empty field name none.
TEST_F(QwenEndToEnd, ALanguageTheModelCannotBeGivenIsRefusedAsTheRequestsFault) {
    const std::string refusal =
        R"({"error":{"message":"ggml executor 'qwen3-asr.ggml-executor.v1' failed for adapter 'ggml-family-qwen3-asr-runtime-v1': )"
        R"(qwen3-asr decode prompt construction failed: qwen3-asr decode prompt currently does not support request option 'language': )"
        "Qwen3-ASR auto-detects the source language and does not accept an explicit selection; use a multilingual Whisper pack to force or "
        R"(report a language."}})";
    const struct {
        std::string language;
        unsigned status;
    } rows[] = {{"en", 400}, {"zh", 400}, {"auto", 200}, {"", 200}};
    for (const auto& row : rows) {
        Http reply = transcribe("chirp_1_0.wav", "json", {"--form-string", "language=" + row.language});
        EXPECT_EQ(reply.status, row.status) << row.language << ": " << reply.body;
        if (row.status == 400) {
            EXPECT_EQ(reply.body, refusal) << row.language;
        }
    }
}

TEST_F(QwenEndToEnd, AFileLongerThanOneWindowRunsAsTwoWindowsWithTheirTextsJoined) {
    Http reply = transcribe("chirp_30_5.wav", "verbose_json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::Value body = reply.json();
    const auto* segments = body.find("segments")->as_array();
    ASSERT_NE(segments, nullptr);
    ASSERT_EQ(segments->size(), 2u) << reply.body;
    // A 0.5 s tail shares its window's samples: two windows of 15.25 s.
    EXPECT_NEAR(segments->at(1).find("start")->as_number()->to_f64(), 15.25, 0.01);
    const std::string one = text_at(segments->at(0), "text");
    EXPECT_EQ(text_at(body, "text"), one + " " + text_at(segments->at(1), "text"));
    EXPECT_FALSE(one.empty());
}

}  // namespace
}  // namespace vestral::kernel
