// From a SenseVoice checkpoint folder to transcripts over HTTP with the real kernel executable:
// the folders make_checkpoint.py writes are imported, made the default and sent their clips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "curl_exchange.h"
#include "family_checkpoints.h"
#include "json/reader.h"
#include "json/value.h"
#include "kernel_process.h"
#include "live_events.h"
#include "test_support.h"
#include "tiny_whisper.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

json::Value reference(const fs::path& folder) {
    std::ifstream in(folder / "reference.json");
    std::stringstream text;
    text << in.rdbuf();
    auto v = json::parse(text.str());
    EXPECT_TRUE(v);
    return v ? std::move(*v) : json::Value{};
}

class SenseVoiceEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vestral::testing::python_modules_installed({"torch", "torchaudio"}) ||
            std::system("command -v espeak-ng >/dev/null 2>&1") != 0) {
            vestral::testing::missing_reference_tool("espeak-ng");
            return;
        }
        // Written once for each content of the scripts that make them, shared by the test processes.
        folders_ = made_folder(*family_script("sensevoice"));
    }
    void SetUp() override {
        if (!folders_) GTEST_SKIP() << "torch, torchaudio and espeak-ng are needed to write the checkpoint folders";
        ASSERT_FALSE(folders_->empty()) << "sensevoice/make_checkpoint.py failed";
    }
    void TearDown() override { stop(kernel.child); }

    void serve(const char* name) {
        folder = *folders_ / name;
        imported = import_as_default(folder, home.path());
        kernel = serve_kernel({"--model-pack", imported.pack}, home.path().string());
        ASSERT_NE(kernel.port, 0u);
    }
    Http transcribe(const std::string& format, const std::string& language) {
        return curl(kernel.port,
                    {"-F", "file=@" + (folder / "clip.wav").string(), "-F", "model=" + imported.model, "-F", "response_format=" + format,
                     "-F", "language=" + language},
                    "/v1/audio/transcriptions");
    }

    static inline std::optional<fs::path> folders_;  // none when the tools that write them are missing
    vestral::testing::TempDir home;
    fs::path folder;
    ImportedModel imported;
    ServingKernel kernel;
};

TEST_F(SenseVoiceEndToEnd, TheFittedFolderSaysHelloInEnglish) {
    serve("hello");
    const json::Value ref = reference(folder);
    Http h = transcribe("verbose_json", "auto");
    ASSERT_EQ(h.status, 200u) << h.body;
    const json::Value reply = h.json();
    EXPECT_EQ(text_at(reply, "text"), "hello");
    EXPECT_EQ(text_at(reply, "language"), "en");
    const auto& segments = *reply.find("segments")->as_array();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].find("start")->as_number()->to_f64(), 0.0);
    EXPECT_NEAR(segments[0].find("end")->as_number()->to_f64(), ref.find("seconds")->as_number()->to_f64(), 1e-3);
}

TEST_F(SenseVoiceEndToEnd, TheRandomFolderGivesTheReferenceText) {
    serve("random");
    const json::Value ref = reference(folder);
    for (int round = 0; round < 2; ++round) {
        Http h = transcribe("json", "auto");
        ASSERT_EQ(h.status, 200u) << h.body;
        EXPECT_EQ(text_at(h.json(), "text"), *ref.find("text")->as_string()) << round;
    }
}

// A file of nearly two minutes, the clip after each pause, runs in windows of many utterances, each of
// which the model tags: the transcript is the clip's word over and over, with no tag in it.
TEST_F(SenseVoiceEndToEnd, ALongFilesTranscriptCarriesNoTags) {
    serve("hello");
    const fs::path long_file = home.path() / "long.wav";
    ASSERT_TRUE(write_clips_repeated(long_file, {folder / "clip.wav"}, 0.3, 115));
    Http h = curl(kernel.port, {"-F", "file=@" + long_file.string(), "-F", "model=" + imported.model, "-F", "response_format=json", "-F", "language=auto"},
                  "/v1/audio/transcriptions");
    ASSERT_EQ(h.status, 200u) << h.body;
    const std::string text = text_at(h.json(), "text");
    EXPECT_EQ(text.find("<|"), std::string::npos) << text;
    std::istringstream words(text);
    std::size_t count = 0;
    for (std::string word; words >> word; ++count) EXPECT_EQ(word, "hello") << text;
    EXPECT_GT(count, 100u) << text;
}

// The clip streamed in 20 ms frames at the pace of speech, with silence after it, through a live
// session: its final is the batch transcript.
TEST_F(SenseVoiceEndToEnd, ALiveSessionEndsWithTheBatchText) {
    serve("hello");
    std::string pcm = wav_pcm16(folder / "clip.wav");
    ASSERT_FALSE(pcm.empty());
    pcm.append(16000, '\0');  // half a second of silence
    RawWebSocket ws(kernel.port);
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    ASSERT_TRUE(ws.send_text(R"({"type":"audio.input.configure","format":{"encoding":"pcm_s16le","sample_rate_hz":16000,"channels":1},)"
                             R"("frame_duration_ms":20})"));
    ASSERT_TRUE(ws.send_text(R"({"type":"session.start","session":{"model":")" + imported.model +
                             R"(","session_id":"sensevoice-live","partial_results":true,"word_timestamps":false,"diarize":false,)"
                             R"("language":"auto"}})"));
    ASSERT_TRUE(send_paced_and_close(ws, pcm));
    const LiveEvents events = read_live_events(ws);
    EXPECT_EQ(events.types().back(), "session.closed");
    EXPECT_EQ(events.final_text(), "hello");
}

}  // namespace
}  // namespace vestral::kernel
