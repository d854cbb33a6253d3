// Cross-attention word times of the trained checkpoint imported with q8_0 weights, beside its f16 pack.
#include <gtest/gtest.h>

#include <map>

#include "compute_fixture.h"

namespace vestral::models::whisper {
namespace {

using namespace testing;

WhisperTranscript timed_transcript(const MaterializedWhisperRuntime& runtime, const audio::AudioBuffer& audio) {
    WhisperEncoderSession session;
    WhisperPersistentDecoder decoder = build_decoder(runtime);
    WhisperRequestOptions options;
    options.language = "en";
    options.word_timestamps = true;
    options.duration_seconds =
        static_cast<float>(audio::audio_samples_slice(audio.samples).size()) / static_cast<float>(audio.sample_rate_hz);
    auto run = run_request(runtime, audio, session, decoder, options);
    EXPECT_TRUE(run.transcript) << run.transcript.error().to_string();
    return run.transcript.value_or(WhisperTranscript{});
}

// The clips whose greedy margins outlast the weights' rounding keep their recorded text, and every word
// stays within one encoder frame (20 ms) of the f16 pack's: an anchor is a mean over frames, which
// rounding blurs by far less than a frame (about 1 ms measured), while a misread head or row moves it
// by many. Heads of 48 are no whole q8_0 block, so the store stays f16 and the weights alone differ.
TEST(WhisperQuantisedWordTimes, Q8_0PackKeepsTheTextAndWordTimesOfTheF16Pack) {
    vestral::testing::TempDir dir;
    ASSERT_TRUE(import_pack(tiny_whisper_dir(), dir / "q8.vstr", pack_import::ImportQuantization::Q8_0));
    const auto q8 = materialized_pack(dir / "q8.vstr");
    ASSERT_TRUE(q8);
    std::map<std::string, std::string> recorded;
    for (const Expected& e : transcripts()) recorded[e.file] = e.text;
    for (const std::string file : {"s1_digits.wav", "s2_number.wav", "s3_sentence.wav"}) {
        const audio::AudioBuffer audio = read_wav(tiny_whisper_dir() / "samples" / file);
        const WhisperTranscript f16 = timed_transcript(tiny_runtime(), audio);
        const WhisperTranscript quantised = timed_transcript(*q8, audio);
        EXPECT_EQ(quantised.text, recorded[file]) << file;
        ASSERT_FALSE(f16.words.empty()) << file;
        ASSERT_EQ(quantised.words.size(), f16.words.size()) << file;
        for (std::size_t i = 0; i < f16.words.size(); ++i) {
            EXPECT_NEAR(quantised.words[i].start, f16.words[i].start, 0.02) << file << " word " << i;
            EXPECT_NEAR(quantised.words[i].end, f16.words[i].end, 0.02) << file << " word " << i;
        }
    }
}

}  // namespace
}  // namespace vestral::models::whisper
