/*
 * Checks the two steps that follow the filterbank: SenseVoice stacking of neighbouring frames into
 * wider rows, and FireRed normalisation by mean and deviation vectors. Stacking returns a new
 * feature block, while normalisation rewrites the caller's values in place and has to leave them
 * untouched when it refuses. Results are compared bit for bit with stored references and, for
 * small inputs, with values worked out by hand. Filterbank errors are also converted to each
 * model's own error type and their texts compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio_frontend/kaldi_fbank.h"
#include "golden.h"
#include "models/firered_aed/frontend/frontend.h"
#include "models/sensevoice/frontend.h"

namespace vestral::models {
namespace {

using audio_frontend::FBANK80_HAMMING_OPTIONS;
using audio_frontend::FBANK80_POVEY_OPTIONS;
using testing::golden_f32;

bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
    // Stricter than ==, which treats -0 and +0 as equal. The sizes are compared first so that
    // memcmp never reads past the shorter vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Frame f of width 2 holds {f, -f}, so a stacked row names its source frames.
std::vector<float> numbered_frames(std::size_t frames) {
    std::vector<float> out;
    for (std::size_t f = 0; f < frames; ++f) {
        out.push_back(static_cast<float>(f));
        out.push_back(-static_cast<float>(f));
    }
    return out;
}

TEST(LfrStack, MatchesTheNumpyReferenceBitForBit) {
    auto fbank = golden_f32("fbank_hamming.f32");
    auto stacked = sensevoice::sensevoice_lfr_stack(fbank, 80);
    ASSERT_TRUE(stacked);
    // Seven frames of 80 values make a row of 560. A row starts every six frames and a partial
    // group still counts, hence the rounding up: 13 frames give (13 + 5) / 6 = 3 rows.
    EXPECT_EQ(stacked->width, 560u);
    EXPECT_EQ(stacked->frames, (fbank.size() / 80 + 5) / 6);
    EXPECT_TRUE(bit_equal(stacked->values, golden_f32("lfr_hamming.f32")));
}

// Row r takes source frames 6r - 3 to 6r + 3, with indices clamped to the first and last frame.
// Row 0 asks for -3 to 3 and so repeats frame 0 four times; with 13 frames, row 2 asks for 9 to 15
// and repeats frame 12 four times. Neighbouring rows share one frame.
TEST(LfrStack, RowsClampTheirSourceFrames) {
    struct Case {
        std::size_t frames;
        std::vector<std::vector<int>> rows;
    } cases[] = {
        {1, {{0, 0, 0, 0, 0, 0, 0}}},
        {6, {{0, 0, 0, 0, 1, 2, 3}}},
        {7, {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 6, 6, 6}}},
        {12, {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}}},
        {13, {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}, {9, 10, 11, 12, 12, 12, 12}}},
    };
    for (const auto& c : cases) {
        auto stacked = sensevoice::sensevoice_lfr_stack(numbered_frames(c.frames), 2);
        ASSERT_TRUE(stacked) << c.frames;
        ASSERT_EQ(stacked->frames, c.rows.size()) << c.frames;
        ASSERT_EQ(stacked->width, 14u);
        std::vector<float> expected;
        for (const auto& row : c.rows) {
            for (int f : row) {
                expected.push_back(static_cast<float>(f));
                expected.push_back(-static_cast<float>(f));
            }
        }
        EXPECT_EQ(stacked->values, expected) << c.frames;
    }
}

TEST(LfrStack, RefusesShapesAndEmptyInput) {
    using sensevoice::fmt_sensevoice_frontend_error;
    // The message shows whole frames, so 81 values at width 80 read as 1x80 although one value is
    // left over.
    auto ragged = sensevoice::sensevoice_lfr_stack(std::vector<float>(81), 80);
    ASSERT_FALSE(ragged);
    EXPECT_EQ(ragged.error().kind, sensevoice::SenseVoiceFrontendError::Kind::FeatureShape);
    EXPECT_EQ(fmt_sensevoice_frontend_error(ragged.error()), "sensevoice LFR features 1x80 do not match feature dim 80");

    // A width of 0 must be caught before any division by it; the message then gives the plain
    // value count, 5, as the number of rows.
    auto no_width = sensevoice::sensevoice_lfr_stack(std::vector<float>(5), 0);
    ASSERT_FALSE(no_width);
    EXPECT_EQ(fmt_sensevoice_frontend_error(no_width.error()), "sensevoice LFR features 5x0 do not match feature dim 0");

    // Empty input has a valid shape of zero frames, so it gets the error for missing frames and
    // not the one for shape.
    auto empty = sensevoice::sensevoice_lfr_stack({}, 80);
    ASSERT_FALSE(empty);
    EXPECT_EQ(fmt_sensevoice_frontend_error(empty.error()), "sensevoice frontend produced no fbank frames from 0 samples");
}

TEST(SenseVoiceFrontendError, FbankFailuresCarryOverWithTheirTexts) {
    auto fbank = audio_frontend::new_kaldi_fbank(FBANK80_HAMMING_OPTIONS);
    // 300 samples are fewer than the 400 of one frame. The sample count has to survive the
    // conversion, because the text prints it.
    auto short_audio = audio_frontend::compute_kaldi_fbank(fbank, std::vector<float>(300, 0.1f));
    ASSERT_FALSE(short_audio);
    EXPECT_EQ(sensevoice::fmt_sensevoice_frontend_error(sensevoice::SenseVoiceFrontendError::from_fbank(short_audio.error())),
              "sensevoice frontend produced no fbank frames from 300 samples");
    std::vector<float> nan_audio(800, 0.1f);
    nan_audio[10] = std::numeric_limits<float>::quiet_NaN();
    auto non_finite = audio_frontend::compute_kaldi_fbank(fbank, nan_audio);
    ASSERT_FALSE(non_finite);
    EXPECT_EQ(sensevoice::fmt_sensevoice_frontend_error(sensevoice::SenseVoiceFrontendError::from_fbank(non_finite.error())),
              "sensevoice frontend requires finite 16 kHz mono f32 audio");
    EXPECT_EQ(sensevoice::fmt_sensevoice_frontend_error({.kind = sensevoice::SenseVoiceFrontendError::Kind::CmvnLength,
                                                         .name = "am.mvn.neg_mean",
                                                         .got = 559,
                                                         .expected = 560}),
              "sensevoice cmvn vector 'am.mvn.neg_mean' has 559 values, expected 560 (LFR feature dim)");

    // One fbank frame (400 to 559 samples) stacks into one row of seven copies.
    auto one_frame = audio_frontend::compute_kaldi_fbank(fbank, std::vector<float>(559, 0.1f));
    ASSERT_TRUE(one_frame);
    auto stacked = sensevoice::sensevoice_lfr_stack(one_frame->values, one_frame->width);
    ASSERT_TRUE(stacked);
    EXPECT_EQ(stacked->frames, 1u);
    // With a single frame all seven source indices clamp to 0, so each slot of 80 values equals
    // that frame.
    for (std::size_t j = 0; j < 7; ++j) {
        EXPECT_TRUE(std::equal(one_frame->values.begin(), one_frame->values.end(), stacked->values.begin() + j * 80)) << j;
    }
}

TEST(FireRedCmvn, MatchesTheNumpyReferenceBitForBit) {
    auto values = golden_f32("fbank_povey.f32");
    // The vectors are passed as negated mean first, then inverse deviation. Swapping them would
    // still pass the length checks, as both hold 80 values.
    auto ok = firered_aed::apply_firered_cmvn(values, 80, golden_f32("cmvn_neg_mean.f32"), golden_f32("cmvn_inv_stddev.f32"));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(bit_equal(values, golden_f32("cmvn_povey.f32")));
}

TEST(FireRedCmvn, AddsTheNegatedMeanThenScales) {
    std::vector<float> values{5.0f, 1.0f, 9.0f, -3.0f};
    ASSERT_TRUE(firered_aed::apply_firered_cmvn(values, 2, std::vector<float>{-1.0f, 3.0f}, std::vector<float>{0.5f, 0.25f}));
    // Column 0 gives (5 - 1)·0.5 = 2 and (9 - 1)·0.5 = 4, column 1 gives (1 + 3)·0.25 = 1 and (-3
    // + 3)·0.25 = 0. Scaling first would give 5·0.5 - 1 = 1.5 for the first value.
    EXPECT_EQ(values, (std::vector<float>{2.0f, 1.0f, 4.0f, 0.0f}));

    // No values means nothing to normalise, which succeeds here, whereas the stacking step refuses
    // empty input.
    std::vector<float> empty;
    EXPECT_TRUE(firered_aed::apply_firered_cmvn(empty, 80, std::vector<float>(80), std::vector<float>(80)));
}

TEST(FireRedCmvn, RefusesInCheckOrderAndLeavesValuesAlone) {
    using firered_aed::fmt_firered_frontend_error;
    // The first case has both vectors too short and names neg_mean, so that one is checked before
    // inv_stddev. The feature shape is reached when both lengths match: 161 values at 80 read as
    // 2x80, and with a dimension of 0 the empty vectors match, leaving the shape check to refuse
    // it.
    struct Case {
        std::size_t values, dim, neg_mean, inv_stddev;
        const char* text;
    } cases[] = {
        {160, 80, 79, 79, "firered CMVN vector 'frontend.cmvn.neg_mean' has 79 values, expected 80 (feature dim)"},
        {160, 80, 80, 81, "firered CMVN vector 'frontend.cmvn.inv_stddev' has 81 values, expected 80 (feature dim)"},
        {161, 80, 80, 80, "firered fbank produced 2x80 features, expected feature dim 80"},
        {3, 0, 0, 0, "firered fbank produced 3x0 features, expected feature dim 0"},
    };
    for (const auto& c : cases) {
        std::vector<float> values(c.values, 2.0f);
        auto result = firered_aed::apply_firered_cmvn(values, c.dim, std::vector<float>(c.neg_mean, 1.0f),
                                                      std::vector<float>(c.inv_stddev, 3.0f));
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(fmt_firered_frontend_error(result.error()), c.text);
        // Checks must finish before the first write. Had the normalisation run, each 2 would have
        // become (2 + 1)·3 = 9.
        EXPECT_EQ(values, std::vector<float>(c.values, 2.0f));
    }

    auto fbank = audio_frontend::new_kaldi_fbank(FBANK80_POVEY_OPTIONS);
    auto short_audio = audio_frontend::compute_kaldi_fbank(fbank, std::vector<float>(300, 0.1f));
    ASSERT_FALSE(short_audio);
    // The same filterbank failure as for SenseVoice, but the conversion gives it this model's
    // wording and keeps the sample count.
    EXPECT_EQ(fmt_firered_frontend_error(firered_aed::FireRedFrontendError::from_fbank(short_audio.error())),
              "firered frontend produced no fbank frames from 300 samples");
    EXPECT_EQ(fmt_firered_frontend_error({.kind = firered_aed::FireRedFrontendError::Kind::NonFiniteSample}),
              "firered frontend requires finite 16 kHz mono f32 audio");
}

}  // namespace
}  // namespace vestral::models
