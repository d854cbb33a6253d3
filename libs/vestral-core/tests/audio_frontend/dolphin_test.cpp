/*
 * Compares the Dolphin frontend with stored reference data and pins its refusals, from log-mel
 * features through mean normalisation to the encoder's subsampling arithmetic. The log-mel output
 * is allowed a small error, while the normalisation must match bit for bit. Error texts are
 * compared in full, so a change of wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio_frontend/kaldi_fbank.h"
#include "golden.h"
#include "models/dolphin/encoder/encoder.h"
#include "models/dolphin/frontend/frontend.h"

namespace vestral::models::dolphin {
namespace {

using testing::golden_f32;

TEST(DolphinLogMel, MatchesTheNumpyReference) {
    auto speech = golden_f32("speech.f32");
    auto features = dolphin_logmel_features(dolphin_logmel_config(), speech);
    ASSERT_TRUE(features);
    EXPECT_EQ(features->width, 80u);
    // One frame per 160 samples plus one, with integer division.
    EXPECT_EQ(features->frames, speech.size() / 160 + 1);
    auto expected = golden_f32("dolphin_speech.f32");
    ASSERT_EQ(features->values.size(), expected.size());
    float worst = 0.0f;
    // Keeps the largest deviation, so a mismatch is reported once and not for every value.
    for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(features->values[i] - expected[i]));
    EXPECT_LE(worst, 1e-4f);
}

TEST(DolphinLogMel, PathsSilenceAndRefusals) {
    auto config = dolphin_logmel_config();
    // 400 samples: three centred log-mel frames but a single fbank frame.
    std::vector<float> audio(400);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = std::sin(0.2f * static_cast<float>(i));
    auto logmel = dolphin_logmel_features(config, audio);
    ASSERT_TRUE(logmel);
    // 400 / 160 + 1 = 3, while the fbank below gets a single frame from the same audio. The frame
    // count therefore tells the two paths apart.
    EXPECT_EQ(logmel->frames, 3u);
    auto fbank = audio_frontend::compute_kaldi_fbank(audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_POVEY_OPTIONS), audio);
    ASSERT_TRUE(fbank);
    EXPECT_EQ(fbank->frames, 1u);

    auto silence = dolphin_logmel_features(config, std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(silence);
    // 16000 / 160 + 1 = 101 frames. Silence must come out as a finite floor and not as the
    // logarithm of zero.
    EXPECT_EQ(silence->frames, 101u);
    for (float v : silence->values) ASSERT_NEAR(v, -23.02585f, 1e-5f);

    std::vector<float> nan_audio(800, 0.1f);
    nan_audio[3] = std::numeric_limits<float>::quiet_NaN();
    // Empty and NaN input share one refusal text.
    for (const auto& bad : {std::vector<float>{}, nan_audio}) {
        auto refused = dolphin_logmel_features(config, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(fmt_dolphin_frontend_error(refused.error()), "dolphin frontend requires finite 16 kHz mono f32 audio");
    }
    auto empty_fbank = audio_frontend::compute_kaldi_fbank(audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_POVEY_OPTIONS), {});
    ASSERT_FALSE(empty_fbank);
    EXPECT_EQ(fmt_dolphin_frontend_error(DolphinFrontendError::from_fbank(empty_fbank.error())),
              "dolphin frontend produced no fbank frames from 0 samples");
}

TEST(DolphinGlobalCmvn, SubtractsTheMeanBitForBit) {
    auto values = golden_f32("fbank_povey.f32");
    ASSERT_TRUE(apply_dolphin_global_cmvn(values, 80, golden_f32("dolphin_cmvn_mean.f32"), golden_f32("dolphin_cmvn_istd.f32")));
    auto expected = golden_f32("dolphin_cmvn_povey.f32");
    ASSERT_EQ(values.size(), expected.size());
    // Compares bytes, so even a last-bit rounding difference or a changed sign of zero fails.
    EXPECT_EQ(std::memcmp(values.data(), expected.data(), values.size() * sizeof(float)), 0);
}

TEST(DolphinGlobalCmvn, RefusesInCheckOrderAndLeavesValuesAlone) {
    struct Case {
        // The first two rows each shorten one vector by a single value. In the third, 170 values
        // make two full rows of 80 with 10 left over, hence the "2x80" in the text.
        std::size_t values, width, mean, istd;
        const char* text;
    } cases[] = {
        {160, 80, 79, 80, "dolphin global_cmvn vector 'encoder.global_cmvn.mean' has 79 values, expected 80 (feature dim)"},
        {160, 80, 80, 79, "dolphin global_cmvn vector 'encoder.global_cmvn.istd' has 79 values, expected 80 (feature dim)"},
        {170, 80, 80, 80, "dolphin fbank produced 2x80 features, expected feature dim 80"},
    };
    for (const auto& c : cases) {
        std::vector<float> values(c.values, 2.0f);
        auto result = apply_dolphin_global_cmvn(values, c.width, std::vector<float>(c.mean, 1.0f), std::vector<float>(c.istd, 3.0f));
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(fmt_dolphin_frontend_error(result.error()), c.text);
        // A refusal must come before the first write, since the values are changed in place.
        EXPECT_EQ(values, std::vector<float>(c.values, 2.0f));
    }
}

TEST(DolphinSubsampling, FrameCountsAndRefusals) {
    const std::string refusal = "conv2d subsampling requires at least 3 input frames, got ";
    struct Refused {
        std::uint64_t n, named;
    } refused[] = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {4, 1}, {5, 2}, {6, 2}};
    // The count named is that of the stage that refused. Inputs 0 to 2 fail at once, while 3 to 6
    // pass the first stage as (n - 1) / 2, giving 1, 1, 2 and 2, which is too few for the second.
    for (auto [n, named] : refused) {
        auto count = subsampled_frame_count(n);
        ASSERT_FALSE(count) << n;
        EXPECT_EQ(count.error(), refusal + std::to_string(named)) << n;
    }
    struct Counted {
        std::uint64_t first, last, frames;
    } counted[] = {{7, 10, 1}, {11, 14, 2}, {15, 15, 3}, {3000, 3000, 749}};
    // Applying (n - 1) / 2 twice gives the counts: 7 becomes 3 and then 1, 11 becomes 5 and then
    // 2, and 3000 becomes 1499 and then 749. Both ends of each range are tested because the count
    // steps every 4 inputs.
    for (auto [first, last, frames] : counted) {
        for (auto n = first; n <= last; ++n) EXPECT_EQ(subsampled_frame_count(n), frames) << n;
    }
    EXPECT_EQ(conv2d_subsampling_min_frames(), 7u);

    // The first argument is compared with the subsampled length of the second: 10 frames give 1
    // and fit, 11 give 2 and do not. Two frames are too few to subsample, yet they count as
    // fitting.
    EXPECT_TRUE(fits_resident_position_table(1, 2));
    EXPECT_TRUE(fits_resident_position_table(1, 10));
    EXPECT_FALSE(fits_resident_position_table(1, 11));
    EXPECT_TRUE(fits_resident_position_table(749, 3000));
    EXPECT_FALSE(fits_resident_position_table(748, 3000));
}

}  // namespace
}  // namespace vestral::models::dolphin
