// Audio to text on the calling thread with the trained tiny checkpoint: every clip gives the
// recorded greedy transcript, a long clip cut into consecutive 30 s windows decoded one by one.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "compute_fixture.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;

// Recorded ids are raw greedy output; the decode driver stops a degenerate repeat and keeps one
// copy of the block. The first window of s6 repeats the pair 1722 1386 from id 15 on: at the sixth
// copy (27 ids) the driver cuts back to 17.
std::size_t kept_ids(const std::string& file, double start_seconds, std::size_t recorded) {
    return file == "s6_joined_40s.wav" && start_seconds == 0.0 ? 17 : recorded;
}

TEST(WhisperTranscribe, ClipsGiveTheirRecordedTranscriptWindowByWindow) {
    const MaterializedWhisperRuntime& runtime = tiny_runtime();
    WhisperEncoderSession session;
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    for (const Expected& e : transcripts()) {
        const audio::AudioBuffer clip = read_wav(tiny_whisper_dir() / "samples" / e.file);
        for (const Window& w : e.windows) {
            const audio::AudioBuffer audio = window_of(clip, w.start_seconds);
            WhisperRequestOptions options;
            options.language = "en";
            options.duration_seconds =
                static_cast<float>(audio::audio_samples_slice(audio.samples).size()) / static_cast<float>(audio.sample_rate_hz);
            auto run = run_request(runtime, audio, session, decoder, options);
            ASSERT_TRUE(run.transcript) << e.file << "@" << w.start_seconds << ": " << run.transcript.error().to_string();
            const std::size_t kept = kept_ids(e.file, w.start_seconds, w.token_ids.size());
            const std::vector<std::uint32_t> expected(w.token_ids.begin(), w.token_ids.begin() + static_cast<std::ptrdiff_t>(kept));
            EXPECT_EQ(run.transcript->tokens, expected) << e.file << "@" << w.start_seconds;
            if (kept == w.token_ids.size()) {
                EXPECT_EQ(run.transcript->text, w.text) << e.file << "@" << w.start_seconds;
            }
        }
    }
}

}  // namespace
}  // namespace vestral::models::whisper
