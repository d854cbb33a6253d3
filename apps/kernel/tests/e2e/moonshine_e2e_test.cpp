// From a seeded Moonshine checkpoint folder to transcripts over HTTP, with the real kernel
// executable and curl: import, make default, restart on the default's pack, transcribe in json
// and verbose_json; the model trained on two espeak-ng clips says each clip's own text.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript moonshine_script(const char* checkpoint) { return family_checkpoint_script("moonshine", checkpoint); }

class MoonshineEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    MoonshineEndToEnd() : ScriptedCheckpointEndToEnd(moonshine_script("")) {}
};

class MoonshineOverfitEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    MoonshineOverfitEndToEnd() : ScriptedCheckpointEndToEnd(moonshine_script("overfit")) {}
};

TEST_F(MoonshineOverfitEndToEnd, EachEspeakClipSaysItsOwnText) {
    expect_clips_say({{"overfit/hello.wav", "hello world"}, {"overfit/morning.wav", "good morning"}});
}

TEST_F(MoonshineEndToEnd, EachClipTranscribesToTheReferenceTextWithOneSegmentOfWords) {
    for (const std::string file : {"chirp_1_0.wav", "chirp_0_6.wav"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(expected(file), "hello world");
        Http plain = transcribe(file, "json");
        ASSERT_EQ(plain.status, 200u) << plain.body;
        EXPECT_EQ(text_at(plain.json(), "text"), "hello world");

        Http verbose = transcribe(file, "verbose_json", {"-F", "timestamp_granularities[]=word"});
        ASSERT_EQ(verbose.status, 200u) << verbose.body;
        const json::Value reply = verbose.json();
        EXPECT_EQ(text_at(reply, "text"), "hello world");
        const auto* segments = reply.find("segments")->as_array();
        ASSERT_NE(segments, nullptr);
        ASSERT_EQ(segments->size(), 1u);
        const auto* words = segments->front().find("words");
        ASSERT_NE(words, nullptr) << verbose.body;
        ASSERT_NE(words->as_array(), nullptr);
        EXPECT_EQ(words->as_array()->size(), 2u) << verbose.body;
    }
}

}  // namespace
}  // namespace vestral::kernel
