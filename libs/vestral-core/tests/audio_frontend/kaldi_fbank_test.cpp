/*
 * Checks the 80-bin Kaldi filterbank with its Povey and Hamming windows. An options record is
 * turned into a prepared filterbank, which compute_kaldi_fbank then applies to samples to give 80
 * values per frame or an error. Stored speech features fix the numbers; synthetic inputs fix the
 * frame count, the order of refusals and the value for silence.
 */
#include "audio_frontend/kaldi_fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "golden.h"

namespace vestral::audio_frontend {
namespace {

using testing::golden_f32;

TEST(KaldiFbank, MatchesTorchaudioForBothWindows) {
    auto speech = golden_f32("speech.f32");
    for (auto [options, golden] : {std::pair{FBANK80_POVEY_OPTIONS, "fbank_povey.f32"},
                                   std::pair{FBANK80_HAMMING_OPTIONS, "fbank_hamming.f32"}}) {
        auto features = compute_kaldi_fbank(new_kaldi_fbank(options), speech);
        ASSERT_TRUE(features);
        auto expected = golden_f32(golden);
        EXPECT_EQ(features->width, 80u);
        // Only frames of 400 samples that lie wholly inside the input count, one every 160
        // samples. There is no padding at the ends, unlike a centred transform.
        EXPECT_EQ(features->frames, (speech.size() - 400) / 160 + 1);
        ASSERT_EQ(features->values.size(), expected.size()) << golden;
        float worst = 0.0f;
        for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(features->values[i] - expected[i]));
        EXPECT_LE(worst, 1e-3f) << golden;
    }
}

TEST(KaldiFbank, FrameCountsAndShortInput) {
    auto fbank = new_kaldi_fbank(FBANK80_POVEY_OPTIONS);
    // The second frame needs samples 160 to 559: 559 samples give 159 / 160 + 1 = 1 frame, and 560
    // give 2.
    for (auto [samples, frames] : {std::pair<std::size_t, std::uint64_t>{400, 1}, {559, 1}, {560, 2}}) {
        auto features = compute_kaldi_fbank(fbank, std::vector<float>(samples, 0.01f));
        ASSERT_TRUE(features) << samples;
        EXPECT_EQ(features->frames, frames) << samples;
        EXPECT_EQ(features->values.size(), frames * 80);
    }
    for (std::size_t samples : {0, 399}) {
        auto features = compute_kaldi_fbank(fbank, std::vector<float>(samples, 0.01f));
        ASSERT_FALSE(features);
        EXPECT_EQ(features.error().kind, KaldiFbankError::Kind::TooShort);
        EXPECT_EQ(features.error().samples, samples);
    }
}

TEST(KaldiFbank, NonFiniteSampleAnywhereIsRefusedFirst) {
    auto fbank = new_kaldi_fbank(FBANK80_HAMMING_OPTIONS);
    float nan = std::numeric_limits<float>::quiet_NaN();
    // In 565 samples the two frames end at sample 559, so the NaN at 562 belongs to no frame and
    // is found only if the whole input is scanned. The two-sample input is also too short, which
    // shows that finiteness is checked before length.
    std::vector<float> tail(565, 0.1f);
    tail[562] = nan;  // after the last whole frame
    std::vector<float> short_input{0.1f, std::numeric_limits<float>::infinity()};
    for (const auto& samples : {tail, short_input}) {
        auto features = compute_kaldi_fbank(fbank, samples);
        ASSERT_FALSE(features);
        EXPECT_EQ(features.error().kind, KaldiFbankError::Kind::NonFiniteSample);
    }
}

TEST(KaldiFbank, SilenceSitsOnTheLogFloor) {
    auto features = compute_kaldi_fbank(new_kaldi_fbank(FBANK80_POVEY_OPTIONS), std::vector<float>(1000, 0.0f));
    ASSERT_TRUE(features);
    for (float v : features->values) EXPECT_NEAR(v, -15.942385f, 1e-6f);
}

TEST(KaldiFbank, RecordsDifferOnlyInTheWindowAndBinZeroIsInNoFilter) {
    auto povey = new_kaldi_fbank(FBANK80_POVEY_OPTIONS), hamming = new_kaldi_fbank(FBANK80_HAMMING_OPTIONS);
    // Changing the window alone turns one record into the other, so the mel filters have to be
    // identical. Each filter starts above bin 0, which keeps the constant part of the signal out
    // of all 80 values.
    auto same_options = FBANK80_POVEY_OPTIONS;
    same_options.window = KaldiFbankWindow::Hamming;
    EXPECT_EQ(same_options, FBANK80_HAMMING_OPTIONS);
    EXPECT_NE(povey.window_values, hamming.window_values);
    ASSERT_EQ(povey.mel_filters.size(), 80u);
    for (std::size_t j = 0; j < 80; ++j) {
        EXPECT_EQ(povey.mel_filters[j].first_bin, hamming.mel_filters[j].first_bin);
        EXPECT_EQ(povey.mel_filters[j].weights, hamming.mel_filters[j].weights);
        EXPECT_GT(povey.mel_filters[j].first_bin, 0u);
    }
}

}  // namespace
}  // namespace vestral::audio_frontend
