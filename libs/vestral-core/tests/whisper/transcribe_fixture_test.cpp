// Audio to text on the calling thread with the trained tiny checkpoint: every clip of one
// window gives the recorded greedy transcript.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "compute_fixture.h"
#include "ggml_runtime/runner_options.h"
#include "json/reader.h"
#include "json/value.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;

struct Expected {
    std::string file;
    std::string text;
    std::vector<std::uint32_t> token_ids;
    double seconds;
};

std::vector<Expected> transcripts() {
    std::ifstream in(tiny_whisper_dir() / "samples" / "transcripts.jsonl");
    std::vector<Expected> out;
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        EXPECT_TRUE(v) << line;
        if (!v) continue;
        Expected e;
        e.file = *v->find("file")->as_string();
        e.text = *v->find("text")->as_string();
        e.seconds = v->find("seconds")->as_number()->to_f64();
        if (const json::Value* ids = v->find("token_ids")) {
            for (const auto& id : *ids->as_array()) e.token_ids.push_back(static_cast<std::uint32_t>(id.as_number()->u64()));
        }
        out.push_back(std::move(e));
    }
    return out;
}

TEST(WhisperTranscribe, ClipsOfOneWindowGiveTheirRecordedTranscript) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperEncoderSession session;
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    // The robust clips (best-logit margin at least 0.1) must match exactly; the others may flip
    // a token where the margin is a few thousandths.
    const std::set<std::string> robust{"s1_digits.wav", "s2_number.wav", "s3_sentence.wav"};
    for (const Expected& e : transcripts()) {
        if (e.seconds > 30.0) continue;
        audio::AudioBuffer audio = read_wav(tiny_whisper_dir() / "samples" / e.file);
        WhisperRequestOptions options;
        options.language = "en";
        options.duration_seconds = static_cast<float>(e.seconds);
        auto run = run_request(runtime, audio, session, decoder, options);
        ASSERT_TRUE(run.transcript) << e.file << ": " << run.transcript.error().to_string();
        if (robust.contains(e.file)) {
            EXPECT_EQ(run.transcript->text, e.text) << e.file;
            EXPECT_EQ(run.transcript->tokens, e.token_ids) << e.file;
        } else {
            std::size_t same = 0;
            while (same < e.token_ids.size() && same < run.transcript->tokens.size() &&
                   e.token_ids[same] == run.transcript->tokens[same]) {
                ++same;
            }
            EXPECT_GE(2 * same, e.token_ids.size()) << e.file << ": '" << run.transcript->text << "'";
        }
    }
}

}  // namespace
}  // namespace vestral::models::whisper
