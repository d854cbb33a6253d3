// From the seeded Dolphin checkpoint folders (one per language scheme) to transcripts over HTTP,
// with the real kernel executable and curl: import, make default, restart on the default's pack,
// transcribe 2 s of audio, with and without a dialect.
#include <string>

#include "scripted_checkpoint.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

CheckpointScript dolphin_script(const char* scheme) { return family_checkpoint_script("dolphin", scheme); }

class DolphinDialectEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    DolphinDialectEndToEnd() : ScriptedCheckpointEndToEnd(dolphin_script("cn_dialect")) {}
};

class DolphinMultilingualEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    DolphinMultilingualEndToEnd() : ScriptedCheckpointEndToEnd(dolphin_script("multilingual")) {}
};

TEST_F(DolphinDialectEndToEnd, TheClipTranscribesToTheReferenceTextWithAndWithoutARegion) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {{"cn_dialect", {}}, {"cn_dialect.zh-tw", {"-F", "language=zh-tw"}}};
    for (const auto& [key, extra] : cases) {
        SCOPED_TRACE(key);
        ASSERT_FALSE(expected(key).empty());
        Http reply = transcribe("clip.wav", "verbose_json", extra);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const json::Value body = reply.json();
        EXPECT_EQ(text_at(body, "text"), expected(key));
        const auto* segments = body.find("segments")->as_array();
        ASSERT_NE(segments, nullptr);
        EXPECT_EQ(segments->size(), 1u);
    }
}

// A language outside the pack's dialects is the request's fault, in the executor's words.
TEST_F(DolphinDialectEndToEnd, ALanguageThePackLacksIsRefused) {
    Http reply = transcribe("clip.wav", "json", {"-F", "language=yue"});
    EXPECT_EQ(reply.status, 400u) << reply.body;
    EXPECT_NE(reply.body.find("language yue is not a recognition code this Dolphin model supports"), std::string::npos) << reply.body;
}

TEST_F(DolphinMultilingualEndToEnd, TheClipTranscribesToTheReferenceText) {
    Http reply = transcribe("clip.wav", "json");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(text_at(reply.json(), "text"), expected("multilingual"));
}

}  // namespace
}  // namespace vestral::kernel
