// Parakeet checkpoint folders through the kernel executable: import, make default, restart on the
// default's pack and transcribe, in requests and in a live session. The tiny CTC model was trained on its two clips; the seeded TDT
// folder carries the transcript its reference decoder gives for its clip.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "curl_exchange.h"
#include "json/reader.h"
#include "json/value.h"
#include "kernel_process.h"
#include "live_events.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

// Built from the source tree's path, so the checkpoint folders are read in place; serve appends
// one folder name to it.
const fs::path kFixtures = fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests/parakeet";

struct ExpectedWord {
    std::string word;
    // An empty optional turns off the comparison for that edge only; the word's spelling and its
    // order among the others are still checked.
    std::optional<double> start, end;  // seconds, when the reference gives them
};

struct Clip {
    std::string file;
    std::string text;
    std::vector<ExpectedWord> words;
};

// A test calls serve first: it sets dir, model and kernel, which transcribe reads to find the
// clip, name the model and reach the port.
class ParakeetEndToEnd : public ::testing::Test {
protected:
    void serve(const std::string& folder) {
        dir = kFixtures / folder;
        ImportedModel imported = import_as_default(dir, home.path());
        model = imported.model;
        // Without a pack there is nothing to pass to --model-pack, so the kernel is not started.
        ASSERT_FALSE(imported.pack.empty());
        kernel = serve_kernel({"--model-pack", imported.pack}, home.path().string());
    }
    // gtest runs this before it destroys the fixture, so the kernel is stopped while its home
    // folder still exists.
    void TearDown() override { stop(kernel.child); }

    Http transcribe(const Clip& clip, const std::string& format, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-F", "file=@" + (dir / clip.file).string(), "-F", "model=" + model,
                                      "-F", "response_format=" + format};
        // Extra arguments are whole curl options, flag and value as separate entries, and follow
        // the common form fields.
        args.insert(args.end(), extra.begin(), extra.end());
        return curl(kernel.port, args, "/v1/audio/transcriptions");
    }

    // Asks twice for the same clip: the json reply is checked for its text, the verbose_json one
    // for its words and their times.
    void expect_transcript(const Clip& clip) {
        SCOPED_TRACE(clip.file);
        Http plain = transcribe(clip, "json");
        ASSERT_EQ(plain.status, 200u) << plain.body;
        EXPECT_EQ(text_at(plain.json(), "text"), clip.text);

        Http timed = transcribe(clip, "verbose_json", {"-F", "timestamp_granularities[]=word"});
        ASSERT_EQ(timed.status, 200u) << timed.body;
        const json::Value reply = timed.json();
        // The pointers refer into reply, which therefore has to stay a named local until the last
        // check.
        std::vector<const json::Value*> got;
        for (const auto& segment : *reply.find("segments")->as_array()) {
            // Words are gathered across segments, so the check does not depend on how the model
            // splits the clip.
            for (const auto& word : *segment.find("words")->as_array()) got.push_back(&word);
        }
        // Stops on a mismatch, because the loop below indexes clip.words by the position in got.
        ASSERT_EQ(got.size(), clip.words.size()) << timed.body;
        double last_end = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const ExpectedWord& want = clip.words[i];
            EXPECT_EQ(text_at(*got[i], "word"), want.word);
            const double start = got[i]->find("start")->as_number()->to_f64(), end = got[i]->find("end")->as_number()->to_f64();
            if (want.start) {
                EXPECT_NEAR(start, *want.start, 1e-3) << want.word;
            }
            if (want.end) {
                EXPECT_NEAR(end, *want.end, 1e-3) << want.word;
            }
            // Neighbouring words may touch but not overlap: after an end of 0.48, a start of 0.48
            // passes and 0.47 fails. With last_end starting at 0, the first word cannot start
            // below zero.
            EXPECT_LE(last_end, start);
            EXPECT_LE(start, end);
            last_end = end;
        }
        EXPECT_LE(last_end, reply.find("duration")->as_number()->to_f64());
    }

    vestral::testing::TempDir home;
    fs::path dir;
    std::string model;
    ServingKernel kernel;
};

TEST_F(ParakeetEndToEnd, TheOverfitCtcModelSaysItsClips) {
    serve("overfit_ctc");
    // Words given by spelling alone leave start and end empty, so their times are checked just for
    // order and for staying inside the duration.
    expect_transcript({"hello_world.wav", "hello world", {{"hello"}, {"world"}}});
    expect_transcript({"good_morning.wav", "good morning", {{"good"}, {"morning"}}});
}

// The clip streamed over the realtime WebSocket at the pace of speech ends in its text.
TEST_F(ParakeetEndToEnd, ALiveSessionOfTheOverfitCtcModelEndsInItsText) {
    serve("overfit_ctc");
    const std::string pcm = wav_pcm16(dir / "hello_world.wav");
    // An empty clip would stream no speech, and the failure would then show up only as a wrong
    // final text.
    ASSERT_FALSE(pcm.empty());
    RawWebSocket ws(kernel.port);
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(live_session_start(model, "parakeet-live")));
    ASSERT_TRUE(send_paced_and_close(ws, pcm));
    const LiveEvents events = read_live_events(ws);
    EXPECT_EQ(events.types().back(), "session.closed");
    EXPECT_EQ(events.final_text(), "hello world");
}

TEST_F(ParakeetEndToEnd, TheSeededTdtModelGivesTheReferenceTranscript) {
    // Comes before the transcript is opened, since it points dir at the folder.
    serve("random_tdt");
    std::ifstream in(dir / "transcript.json");
    const auto reference = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    // A missing file reads as an empty string, which is not JSON, so it is caught here.
    ASSERT_TRUE(reference.has_value());
    Clip clip{"clip.wav", text_at(*reference, "text"), {}};
    for (const auto& w : *reference->find("words")->as_array()) {
        // Both times are filled in, so each edge is held to within a millisecond of the reference.
        clip.words.push_back({text_at(w, "word"), w.find("start")->as_number()->to_f64(), w.find("end")->as_number()->to_f64()});
    }
    expect_transcript(clip);
}

}  // namespace
}  // namespace vestral::kernel
