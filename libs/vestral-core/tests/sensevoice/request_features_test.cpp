/*
 * Runs raw samples through the whole feature path and compares the result with one assembled here
 * from the separate fbank and stacking steps. The second test covers the inputs that are refused,
 * together with the exact error texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/sensevoice/frontend.h"

namespace vestral::models::sensevoice {
namespace {

std::vector<float> tone(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
    return s;
}

TEST(SenseVoiceRequestFeatures, StacksAndNormalisesPerColumn) {
    std::vector<float> neg_mean(560), inv_stddev(560);
    // Each column gets its own offset and scale, so applying the value of a neighbouring column
    // would change the result.
    for (std::size_t c = 0; c < 560; ++c) {
        neg_mean[c] = -8.0f + 0.01f * static_cast<float>(c);
        inv_stddev[c] = 0.1f + 0.0003f * static_cast<float>(c);
    }
    const auto samples = tone(16000);
    auto features = sensevoice_request_features(samples, neg_mean, inv_stddev);
    ASSERT_TRUE(features) << fmt_sensevoice_frontend_error(features.error());
    // 98 fbank frames -> ceil(98 / 6) rows.
    EXPECT_EQ(features->frames, 17u);
    EXPECT_EQ(features->width, 560u);

    auto fbank = audio_frontend::compute_kaldi_fbank(audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_HAMMING_OPTIONS), samples);
    ASSERT_TRUE(fbank);
    auto stacked = sensevoice_lfr_stack(fbank->values, fbank->width);
    ASSERT_TRUE(stacked);
    ASSERT_EQ(stacked->values.size(), features->values.size());
    // Values are stored row by row, so index 561 is row 1, column 1 and uses offset -7.99. The
    // comparison is exact, so the order of adding first and scaling second matters, as rounding
    // would differ otherwise.
    for (std::size_t i = 0; i < stacked->values.size(); ++i) {
        const std::size_t c = i % 560;
        ASSERT_EQ(features->values[i], (stacked->values[i] + neg_mean[c]) * inv_stddev[c]) << i;
    }

    // 400 samples are the shortest input that yields a row; 399 are refused in the next test.
    auto one = sensevoice_request_features(tone(400), neg_mean, inv_stddev);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->frames, 1u);
}

TEST(SenseVoiceRequestFeatures, RefusalsWithTheirTexts) {
    const std::vector<float> ok(560, 1.0f);
    auto nan_audio = tone(800);
    nan_audio[3] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> samples;
        // Lengths of the two vectors to build, not the vectors themselves. With 559 and 561 both
        // are wrong and neg_mean is the one reported.
        std::size_t neg_mean, inv_stddev;
        std::string expected;
    };
    const Case cases[] = {
        {tone(399), 560, 560, "sensevoice frontend produced no fbank frames from 399 samples"},
        {{}, 560, 560, "sensevoice frontend produced no fbank frames from 0 samples"},
        {nan_audio, 560, 560, "sensevoice frontend requires finite 16 kHz mono f32 audio"},
        {tone(800), 559, 561, "sensevoice cmvn vector 'am.mvn.neg_mean' has 559 values, expected 560 (LFR feature dim)"},
        {tone(800), 560, 80, "sensevoice cmvn vector 'am.mvn.inv_stddev' has 80 values, expected 560 (LFR feature dim)"},
    };
    for (const auto& c : cases) {
        auto r = sensevoice_request_features(c.samples, std::vector<float>(c.neg_mean, 1.0f), std::vector<float>(c.inv_stddev, 1.0f));
        ASSERT_FALSE(r) << c.expected;
        EXPECT_EQ(fmt_sensevoice_frontend_error(r.error()), c.expected);
    }
}

}  // namespace
}  // namespace vestral::models::sensevoice
