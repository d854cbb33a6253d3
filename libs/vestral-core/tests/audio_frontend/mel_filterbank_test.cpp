/*
 * Compares build_mel_filterbank with stored reference matrices and with properties that can be
 * worked out by hand. The config helper fixes the sample rate and top frequency, so a test varies
 * just the FFT length, filter count, lower edge, scale and spacing order. Reference tests bound
 * the error by a tolerance or by one float step; the others check matrix size, edge weights, row
 * peaks and an exact centre hit. Weights form a flat array with one row of n_fft / 2 + 1 bins per
 * filter.
 */
#include "audio_frontend/mel_filterbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>

#include "golden.h"

namespace vestral::audio_frontend {
namespace {

using testing::golden_f32;

MelFilterbankConfig config(std::size_t n_fft, std::size_t n_mels, float f_min, MelScale scale, bool fraction_first) {
    return {n_fft, n_mels, 16000.0f, f_min, 8000.0f, scale, fraction_first};
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float out = 0.0f;
    // A size mismatch is recorded without ending the test, so the loop stops at the shorter vector
    // rather than read past its end.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) out = std::max(out, std::fabs(a[i] - b[i]));
    return out;
}

// The unnormalised triangles peak at 1, and the references place their edges with other roundings
// (log10 scale constants, f64 edges), which moves a weight by up to about 1.5e-5.
TEST(MelFilterbank, RecipesMatchTheirReferences) {
    struct Case {
        MelFilterbankConfig config;
        const char* golden;
        float tolerance;
    };
    for (const auto& c : std::vector<Case>{
             {config(400, 80, 0.0f, MelScale::Slaney, true), "mel_slaney_400x80.f32", 1e-6f},
             {config(400, 128, 0.0f, MelScale::Slaney, true), "mel_slaney_400x128.f32", 1e-6f},
             {config(512, 80, 0.0f, MelScale::Htk, false), "mel_htk_512x80.f32", 2e-5f},
             {config(512, 80, 20.0f, MelScale::HtkMelAxis, false), "mel_htk_mel_axis_512x80.f32", 2e-5f},
         }) {
        EXPECT_LE(max_abs_diff(build_mel_filterbank(c.config), golden_f32(c.golden)), c.tolerance) << c.golden;
    }
}

TEST(MelFilterbank, DoublePrecisionRecipeIsWithinOneUlpOfItsReference) {
    auto ours = build_mel_filterbank(config(512, 80, 0.0f, MelScale::SlaneyF64, false));
    auto expected = golden_f32("mel_slaney_f64_512x80.f32");
    ASSERT_EQ(ours.size(), expected.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        // The allowance is the gap to the next float above the expected weight, so it shrinks with
        // the weight; for an expected 0 it is the smallest subnormal.
        EXPECT_LE(std::fabs(ours[i] - expected[i]), std::fabs(std::nextafter(expected[i], INFINITY) - expected[i])) << i;
    }
}

TEST(MelFilterbank, ShapeFollowsFftLengthAndMelCount) {
    EXPECT_EQ(build_mel_filterbank(config(400, 3, 0.0f, MelScale::Slaney, true)).size(), 3u * 201);
    EXPECT_EQ(build_mel_filterbank(config(512, 3, 0.0f, MelScale::Htk, false)).size(), 3u * 257);
    for (auto scale : {MelScale::Slaney, MelScale::Htk, MelScale::HtkMelAxis, MelScale::SlaneyF64}) {
        EXPECT_TRUE(build_mel_filterbank(config(512, 0, 0.0f, scale, false)).empty());
    }
}

TEST(MelFilterbank, PrecisionAndSpacingOrderChangeOnlyTheLastBits) {
    auto f32 = build_mel_filterbank(config(512, 80, 0.0f, MelScale::Slaney, false));
    auto f64 = build_mel_filterbank(config(512, 80, 0.0f, MelScale::SlaneyF64, false));
    auto fraction_first = build_mel_filterbank(config(512, 80, 0.0f, MelScale::Slaney, true));
    // The inequality shows that SlaneyF64 takes its own path: the tolerance below would also pass
    // if both scales gave identical weights.
    EXPECT_NE(f32, f64);
    EXPECT_LE(max_abs_diff(f32, f64), 1e-6f);
    EXPECT_LE(max_abs_diff(f32, fraction_first), 1e-6f);
}

TEST(MelFilterbank, BinOnTheLeftEdgeHasNoWeightAndHtkRowsAreNotNormalised) {
    for (auto scale : {MelScale::Slaney, MelScale::Htk, MelScale::HtkMelAxis, MelScale::SlaneyF64}) {
        auto weights = build_mel_filterbank(config(512, 40, 0.0f, scale, false));
        EXPECT_EQ(weights[0], 0.0f) << static_cast<int>(scale);  // bin 0 sits on filter 0's left edge
    }
    auto htk = build_mel_filterbank(config(512, 40, 0.0f, MelScale::Htk, false));
    for (std::size_t m = 0; m < 40; ++m) {
        auto row = std::span(htk).subspan(m * 257, 257);
        float peak = *std::max_element(row.begin(), row.end());
        EXPECT_LE(peak, 1.0f) << m;
        EXPECT_GT(peak, 0.0f) << m;
    }
}

// One mel-axis filter from 0 Hz: its centre is half the top edge's mel value. Walking the top edge
// one float at a time finds a configuration whose centre falls exactly on bin 10.
TEST(MelFilterbank, MelAxisBinExactlyAtTheCentreHasWeightOne) {
    // Bins are 16000 / 512 = 31.25 Hz apart, so bin 10 lies at 312.5 Hz.
    float bin_mel = htk_mel(10.0f * (16000.0f / 512.0f));
    // Inverts mel = 1127 ln(1 + f / 700) at twice the bin's mel value. Rounding can leave the
    // result a few floats off, hence the walk.
    float f_max = 700.0f * (std::exp(2.0f * bin_mel / 1127.0f) - 1.0f);
    for (int step = 0; step < 4096 && htk_mel(f_max) != 2.0f * bin_mel; ++step) {
        f_max = std::nextafter(f_max, htk_mel(f_max) < 2.0f * bin_mel ? INFINITY : 0.0f);
    }
    // The walk gives up after 4096 steps, so the match must be confirmed before a weight of
    // exactly 1 can be expected.
    ASSERT_EQ(htk_mel(f_max), 2.0f * bin_mel);
    auto weights = build_mel_filterbank({512, 1, 16000.0f, 0.0f, f_max, MelScale::HtkMelAxis, false});
    EXPECT_EQ(weights[10], 1.0f);
    EXPECT_EQ(weights[0], 0.0f);
}

}  // namespace
}  // namespace vestral::audio_frontend
