/*
 * Checks the Granite and Parakeet log-mel frontends and the 512-point Hann window. Recorded speech
 * goes through each frontend and is held against stored reference features within a tolerance,
 * while synthetic sines, silence and one-sample or empty inputs pin down frame counts, pairing and
 * normalisation. Both frontends count one frame per 160 samples plus one; Granite then joins
 * frames two by two into rows of 160 values. Failures come back as error values, whose kind or
 * exact wording is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio_frontend/hann512_framer.h"
#include "golden.h"
#include "models/granite_speech/frontend.h"
#include "models/parakeet/frontend.h"

namespace vestral::models {
namespace {

using testing::golden_f32;
using testing::worst_difference;

TEST(Hann512Window, PeriodicHannCentredInTheFftFrame) {
    auto w = audio_frontend::hann512_window();
    ASSERT_EQ(w.size(), 512u);
    // A 400-sample window centred in 512 leaves (512 - 400) / 2 = 56 zeros on each side, so it
    // occupies indices 56 to 455. Its own first sample is zero as well, its quarter point is 0.5
    // and its peak lies at 56 + 200 = 256.
    for (std::size_t i = 0; i < 56; ++i) EXPECT_EQ(w[i], 0.0f) << i;
    for (std::size_t i = 456; i < 512; ++i) EXPECT_EQ(w[i], 0.0f) << i;
    EXPECT_EQ(w[56], 0.0f);
    EXPECT_NEAR(w[56 + 200], 1.0f, 1e-7f);
    EXPECT_NEAR(w[56 + 100], 0.5f, 1e-6f);
    EXPECT_EQ(w[57], w[455]);  // periodic: symmetric about sample 200, not 199.5
}

TEST(GraniteLogMel, MatchesTheTorchaudioReference) {
    auto frontend = granite_speech::granite_mel_config();
    auto speech = golden_f32("speech.f32");
    auto features = granite_speech::granite_logmel(frontend, speech);
    ASSERT_TRUE(features) << features.error().to_string();
    // The first division counts the hops and the + 1 adds the frame centred on sample 0; halving
    // pairs the frames and drops an odd last one.
    EXPECT_EQ(features->rows, (speech.size() / 160 + 1) / 2);
    EXPECT_LE(worst_difference(features->values, golden_f32("granite_speech.f32")), 1e-5f);
}

TEST(GraniteLogMel, FrameCountsSilenceAndEmptyInput) {
    auto frontend = granite_speech::granite_mel_config();
    // 101 frames: the odd last one is dropped.
    std::vector<float> second(16000);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = std::sin(0.05f * static_cast<float>(i));
    auto rows = granite_speech::granite_logmel(frontend, second);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows, 50u);
    EXPECT_EQ(rows->values.size(), 50u * 160);

    // A single sample still yields one frame, but that frame has no partner, so the call succeeds
    // with zero rows. Only an input with no samples is an error, as the last case here shows.
    auto one = granite_speech::granite_logmel(frontend, std::vector<float>{0.5f});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->rows, 0u);
    EXPECT_TRUE(one->values.empty());

    // Silence sits at log10(1e-10) = -10, which is also the maximum: -10 * 0.25 + 1.
    auto silence = granite_speech::granite_logmel(frontend, std::vector<float>(1600, 0.0f));
    ASSERT_TRUE(silence);
    // 1600 / 160 + 1 = 11 frames, which make five pairs with one frame left over.
    EXPECT_EQ(silence->rows, 5u);
    for (float v : silence->values) ASSERT_EQ(v, -1.5f);

    auto empty = granite_speech::granite_logmel(frontend, std::vector<float>{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, audio_frontend::StftError::Kind::NoFrames);
}

TEST(GraniteLogMel, RowsStackConsecutiveFramePairs) {
    // A tone that starts at 0.5 s: frames before it are at the floor, so row boundaries show the pairing.
    std::vector<float> audio(16000, 0.0f);
    for (std::size_t i = 8000; i < audio.size(); ++i) audio[i] = std::sin(0.3f * static_cast<float>(i));
    auto features = granite_speech::granite_logmel(granite_speech::granite_mel_config(), audio);
    ASSERT_TRUE(features);
    // Frame 48 (centred on sample 7680) sees only silence, which sits at the floor; frame 49 reaches
    // into the tone.
    const float floor = features->values[0];
    // Row 24 holds frames 48 and 49, 80 values each. The window reaches 200 samples to either side
    // of its centre: frame 48 ends near 7680 + 200 = 7880, before the tone at 8000, while frame 49
    // ends near 7840 + 200 = 8040 and catches its start. Pairing frames 47 and 48 instead would
    // leave the second half at the floor.
    const float* row24 = features->values.data() + 24 * 160;
    for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(row24[i], floor) << i;
    EXPECT_GT(*std::max_element(row24 + 80, row24 + 160), floor + 0.5f);
}

TEST(ParakeetLogMel, MatchesTheNumpyReference) {
    auto speech = golden_f32("speech.f32");
    // The mel count selects both the configuration and the reference file, so each size is checked
    // against its own data.
    for (std::size_t n_mels : {80u, 128u}) {
        auto mel = parakeet::parakeet_ctc_logmel(parakeet::parakeet_mel_config(n_mels), speech);
        ASSERT_TRUE(mel) << mel.error().to_string();
        EXPECT_EQ(mel->n_mels, n_mels);
        EXPECT_EQ(mel->n_frames, speech.size() / 160 + 1);
        EXPECT_LE(worst_difference(mel->values, golden_f32("parakeet_" + std::to_string(n_mels) + "_speech.f32")), 1e-3f)
            << n_mels;
    }
}

TEST(ParakeetLogMel, PopulationStatisticsAndFrameCounts) {
    auto frontend = parakeet::parakeet_mel_config(80);
    std::vector<float> second(16000);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = std::sin(0.05f * static_cast<float>(i)) + 0.01f * std::sin(1.3f * static_cast<float>(i));
    auto mel = parakeet::parakeet_ctc_logmel(frontend, second);
    ASSERT_TRUE(mel);
    EXPECT_EQ(mel->n_frames, 101u);
    // Each column has mean 0 and population deviation just under 1 (the 1e-5 guard); a sample
    // deviation (n - 1) would give sqrt(100/101) instead.
    for (std::size_t m = 0; m < 80; ++m) {
        // Values lie frame by frame, so one mel column is read with a step of 80. The tolerance on
        // the deviation can tell the two formulas apart: sqrt(100/101) is about 0.995, which
        // misses 1 by 0.005, five times the allowed 1e-3.
        double sum = 0.0, ss = 0.0;
        for (std::size_t t = 0; t < 101; ++t) sum += mel->values[t * 80 + m];
        for (std::size_t t = 0; t < 101; ++t) ss += std::pow(mel->values[t * 80 + m] - sum / 101, 2);
        EXPECT_NEAR(sum / 101, 0.0, 1e-4) << m;
        EXPECT_NEAR(std::sqrt(ss / 101), 1.0, 1e-3) << m;
    }

    auto one = parakeet::parakeet_ctc_logmel(frontend, std::vector<float>{0.25f});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->n_frames, 1u);
    // With one frame each column's mean is the value itself, so the difference is exactly 0, and
    // the guard in the divisor keeps 0 / 0 from turning it into NaN.
    for (float v : one->values) ASSERT_EQ(v, 0.0f);

    auto empty = parakeet::parakeet_ctc_logmel(frontend, std::vector<float>{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "parakeet-ctc frontend: audio too short (0 samples) for one STFT frame");
}

TEST(ParakeetLogMel, PreEmphasisKeepsTheFirstSample) {
    // The input starts with a loud sample, so the first frames show whether it passed unchanged.
    auto onset = golden_f32("parakeet_onset.in.f32");
    auto mel = parakeet::parakeet_ctc_logmel(parakeet::parakeet_mel_config(80), onset);
    ASSERT_TRUE(mel);
    EXPECT_LE(worst_difference(mel->values, golden_f32("parakeet_80_onset.f32")), 1e-3f);
}

TEST(ParakeetFrontendError, WordsEveryFramerFailure) {
    using audio_frontend::PadMode;
    using audio_frontend::StftError;
    // Each entry sets just the fields its message prints and leaves the rest at their defaults.
    // The texts are compared whole, so a change of wording or of the printed field shows up here.
    struct Case {
        StftError error;
        const char* text;
    } cases[] = {
        {{.kind = StftError::Kind::NoFrames, .samples = 3}, "parakeet-ctc frontend: audio too short (3 samples) for one STFT frame"},
        {{.kind = StftError::Kind::InvalidGeometry, .n_fft = 512, .hop = 0}, "parakeet-ctc frontend: invalid STFT geometry n_fft=512, hop=0"},
        {{.kind = StftError::Kind::PaddingOverflow, .samples = 7}, "parakeet-ctc frontend: STFT length overflow for 7 samples"},
        {{.kind = StftError::Kind::PadModeWithoutWholeBuffer, .pad_mode = PadMode::KaldiSnipEdgesFalse},
         "parakeet-ctc frontend: STFT pad mode KaldiSnipEdgesFalse has no whole-buffer shape"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parakeet::ParakeetFrontendError{c.error}.to_string(), c.text);
    }
}

}  // namespace
}  // namespace vestral::models
