// Cohere Transcribe checkpoint folders to transcripts over HTTP, with the real kernel executable:
// import, make default, serve the default's pack and transcribe. The tiny model trained on its two
// clips says them; the seeded folder gives the torch reference's text for its clip; the ones trained
// under the diarize prompt label the two voices of a dialogue, and of a 90 s recording invocation by
// invocation, which the tiny WeSpeaker embedder then links and names from the Voice ID library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "curl_exchange.h"
#include "json/reader.h"
#include "json/value.h"
#include "kernel_process.h"
#include "scripted_checkpoint.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

const fs::path kFixture = fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests/cohere";

struct Heard {
    fs::path clip;
    std::string text;
};

void expect_transcripts(const fs::path& checkpoint, const std::vector<Heard>& clips) {
    SCOPED_TRACE(checkpoint.string());
    vestral::testing::TempDir home, source;
    // The folder's name becomes the model id.
    const fs::path folder = source.path() / "tiny-cohere";
    fs::copy(checkpoint, folder, fs::copy_options::recursive);
    ImportedModel imported = import_as_default(folder, home.path());
    ASSERT_FALSE(imported.pack.empty());
    ServingKernel kernel = serve_kernel({"--model-pack", imported.pack}, home.path().string());
    for (const Heard& heard : clips) {
        Http h = curl(kernel.port, {"-F", "file=@" + heard.clip.string(), "-F", "model=" + imported.model, "-F", "response_format=json"},
                      "/v1/audio/transcriptions");
        ASSERT_EQ(h.status, 200u) << h.body;
        EXPECT_EQ(text_at(h.json(), "text"), heard.text) << heard.clip;
    }
    stop(kernel.child);
}

TEST(CohereEndToEnd, TheOverfitModelSaysItsClips) {
    const fs::path dir = kFixture / "overfit";
    expect_transcripts(dir, {{dir / "hello_world.wav", "hello world"}, {dir / "good_morning.wav", "good morning"}});
}

TEST(CohereEndToEnd, TheSeededModelTranscribesItsClipAsTheReferenceTwice) {
    auto reference = json::parse(vestral::testing::read_bytes(kFixture / "clip.json"));
    ASSERT_TRUE(reference);
    const Heard heard{kFixture / "clip.wav", text_at(*reference, "text")};
    expect_transcripts(kFixture / "checkpoint", {heard, heard});
}

// A kernel serving one of the committed diarizing models (its folder named as the model), beside
// the folder `beside` writes.
CheckpointScript diarizing(FamilyScript beside, const char* fixture) {
    return {std::move(beside), "", [fixture](const fs::path&, const fs::path& scratch) {
                const fs::path folder = scratch / "tiny-cohere";
                fs::copy(kFixture / fixture, folder, fs::copy_options::recursive);
                return folder;
            }};
}

class CohereDiarizingEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    CohereDiarizingEndToEnd() : ScriptedCheckpointEndToEnd(diarizing(speaker_fixtures(), "overfit_diarize")) {}
    Http diarized() { return transcribe((kFixture / "overfit_diarize/dialogue.wav").string(), "verbose_json", {"-F", "diarize=true"}); }
};

TEST_F(CohereDiarizingEndToEnd, TheDiarizePromptLabelsBothVoicesAndTheEnrolledOneIsNamed) {
    struct Turn {
        const char* text;
        double start;
    };
    const std::vector<Turn> turns = {{"the quick brown fox jumps over the lazy dog", 0.0}, {"not yet i still have to check the numbers", 3.4}};
    auto said = [&](const Http& reply) {
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const json::Value body = reply.json();
    const auto& segments = array_at(body, "segments");
        ASSERT_EQ(segments.size(), turns.size()) << reply.body;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            EXPECT_EQ(text_at(segments[i], "text"), turns[i].text) << i << ": " << reply.body;
            EXPECT_NEAR(segments[i].find("start")->as_number()->to_f64(), turns[i].start, 1e-6) << i;
        }
        EXPECT_EQ(labels_of(reply.json()), (std::vector<std::string>{"SPEAKER_01", "SPEAKER_02"}));
    };
    Http reply = diarized();
    said(reply);
    EXPECT_EQ(unnamed_of(reply.json()), (UnnamedSpeakers{{"SPEAKER_01", "embedder-unavailable"}, {"SPEAKER_02", "embedder-unavailable"}}));

    ASSERT_FALSE(install(kTinyEmbedder).empty());
    const std::string ann = enrol("Ann", (folder() / "enrol_a.wav").string());
    ASSERT_FALSE(ann.empty());
    reply = diarized();
    said(reply);
    const json::Value body = reply.json();
    const auto& segments = array_at(body, "segments");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(text_at(segments[0], "speaker_person_id"), ann);
    EXPECT_EQ(text_at(segments[0], "speaker_snapshot_label"), "Ann");
    EXPECT_EQ(segments[1].find("speaker_person_id"), nullptr);
    EXPECT_EQ(unnamed_of(reply.json()), (UnnamedSpeakers{{"SPEAKER_02", "no-match-in-library"}})) << reply.body;
}

// The model trained on the 90 s two-voice recording the MOSS folder holds, over the three 30 s
// windows a file transcription cuts it into (the middle one only the noise floor).
class CohereLongDiarizingEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    CohereLongDiarizingEndToEnd() : ScriptedCheckpointEndToEnd(diarizing(*family_script("moss_td"), "overfit_long_diarize")) {}
};

TEST_F(CohereLongDiarizingEndToEnd, EachVoiceKeepsOneLabelAcrossTheInvocationsAndTheEnrolledOneIsNamed) {
    expect_each_voice_keeps_one_label("chunks/recording.wav", {{"the quick brown fox jumps over the lazy dog", 0.5},
                                                               {"not yet i still have to check the numbers", 4.33},
                                                               {"then let us look at them together", 61.0}});
}

}  // namespace
}  // namespace vestral::kernel
