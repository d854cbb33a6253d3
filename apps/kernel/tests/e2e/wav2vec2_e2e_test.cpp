// From a seeded wav2vec2 checkpoint folder to transcripts over HTTP, with the real kernel
// executable and curl: import, make default, restart on the default's pack, transcribe in json
// and verbose_json with word timings.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

class Wav2Vec2EndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    Wav2Vec2EndToEnd()
        : ScriptedCheckpointEndToEnd({"vestral-wav2vec2-checkpoint", "wav2vec2/make_checkpoint.py",
                                      {"libs/vestral-core/tests/wav2vec2/make_checkpoint.py", "scripts/vnng.py", "scripts/checkpoint_files.py"}}) {}
};

TEST_F(Wav2Vec2EndToEnd, TheClipTranscribesToTheReferenceTextWithOneSegmentOfWords) {
    const std::string text = expected("chirp.wav");
    ASSERT_FALSE(text.empty());
    Http plain = transcribe("chirp.wav", "json");
    ASSERT_EQ(plain.status, 200u) << plain.body;
    EXPECT_EQ(text_at(plain.json(), "text"), text);

    Http verbose = transcribe("chirp.wav", "verbose_json", {"-F", "timestamp_granularities[]=word"});
    ASSERT_EQ(verbose.status, 200u) << verbose.body;
    const json::Value reply = verbose.json();
    EXPECT_EQ(text_at(reply, "text"), text);
    const auto* segments = reply.find("segments")->as_array();
    ASSERT_NE(segments, nullptr);
    ASSERT_EQ(segments->size(), 1u);
    const auto* words = segments->front().find("words");
    ASSERT_NE(words, nullptr) << verbose.body;
    ASSERT_NE(words->as_array(), nullptr);
    std::string joined;
    for (const json::Value& word : *words->as_array()) joined += (joined.empty() ? "" : " ") + text_at(word, "word");
    EXPECT_EQ(joined, text) << verbose.body;
}

}  // namespace
}  // namespace vestral::kernel
