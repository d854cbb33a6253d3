/*
 * Tests how StftFramer cuts samples into windowed frames and turns them into power spectra, along
 * with the window-centring and feature-normalising helpers. Framing has two entries: whole-buffer
 * calls for the centred pad modes, and a range call for the KaldiSnipEdgesFalse mode that can work
 * on a chunk of a longer signal. Creation checks the window length, framing checks geometry and
 * then samples, and misuse of an entry throws instead of returning an error. Flat or one-hot
 * windows and single impulses make many expected values computable by hand.
 */
#include "audio_frontend/stft_framer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "audio_frontend/feature_normalization.h"
#include "common/assert.h"
#include "golden.h"

namespace vestral::audio_frontend {
namespace {

using testing::golden_f32;

// Passing 0 for win_length means the window spans the whole FFT. Range tests pass 400 with a
// 512-point FFT instead.
StftFramer framer(std::size_t n_fft, std::size_t hop, PadMode mode, std::vector<float> window, std::size_t win_length = 0) {
    auto made = StftFramer::create(n_fft, win_length == 0 ? n_fft : win_length, hop, mode, std::move(window));
    EXPECT_TRUE(made);
    return std::move(*made);
}

TEST(StftFramer, WholeBufferModesMatchReferenceFraming) {
    auto signal = golden_f32("framer_input.f32");
    auto window = golden_f32("framer_window.f32");
    for (auto [mode, name] : {std::pair{PadMode::ReflectCenter, "reflect"}, std::pair{PadMode::ZeroCenter, "zero"}}) {
        auto f = framer(400, 160, mode, window);
        // Lengths sit on both sides of the hop (159, 160) and the FFT length (399, 400), while 1
        // and 3 are far shorter than the 200-sample pad.
        for (std::size_t n : {1, 3, 159, 160, 399, 400, 16000}) {
            auto label = std::string(name) + " " + std::to_string(n);
            auto power = f.power_spectrogram(std::span(signal).first(n));
            ASSERT_TRUE(power) << label;
            auto expected = golden_f32("framer_" + std::string(name) + "_" + std::to_string(n) + ".f32");
            // 159 samples give 1 frame, 160 give 2 and 16000 give 101.
            EXPECT_EQ(power->n_frames, n / 160 + 1) << label;
            EXPECT_EQ(power->n_bins, 201u);
            ASSERT_EQ(power->values.size(), expected.size()) << label;
            for (std::size_t t = 0; t < power->n_frames; ++t) {
                auto row = std::span(expected).subspan(t * 201, 201);
                // The tolerance follows the loudest bin of each frame, so a loud frame can't hide
                // errors in a quiet one.
                float scale = *std::max_element(row.begin(), row.end());
                for (std::size_t k = 0; k < 201; ++k) {
                    ASSERT_NEAR(power->values[t * 201 + k], row[k], 1e-5f * scale) << label << " frame " << t << " bin " << k;
                }
            }
        }
    }
}

TEST(StftFramer, FrameCounts) {
    // This window has 512 taps although the first framer needs 400; extra taps are accepted, and
    // the frame count doesn't depend on them. That count is 480000 / 160 + 1 = 3001.
    std::vector<float> hann(512, 1.0f);
    EXPECT_EQ(framer(400, 160, PadMode::ReflectCenter, hann).power_spectrogram(std::vector<float>(480000))->n_frames, 3001u);
    auto one = framer(512, 160, PadMode::ZeroCenter, hann).power_spectrogram(std::vector<float>{0.25f});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->n_frames, 1u);
    EXPECT_EQ(one->n_bins, 257u);
}

TEST(StftFramer, GeometryIsCheckedBeforeTheSamples) {
    // A zero FFT length or hop gets through creation and is reported when framing is requested.
    auto no_fft = framer(0, 160, PadMode::ReflectCenter, {});
    // Empty and non-empty input must give the same geometry error, which shows that the samples
    // are not looked at first.
    for (auto samples : {std::vector<float>{}, std::vector<float>{1.0f}}) {
        auto result = no_fft.power_spectrogram(samples);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "stft framer geometry is invalid: n_fft=0, hop=160");
    }
    auto no_hop = framer(4, 0, PadMode::ZeroCenter, std::vector<float>(4, 1.0f));
    EXPECT_EQ(no_hop.power_spectrogram(std::vector<float>{1.0f}).error().kind, StftError::Kind::InvalidGeometry);
    auto empty = framer(4, 2, PadMode::ZeroCenter, std::vector<float>(4, 1.0f)).power_spectrogram({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "stft framer produced no frames from 0 samples");
}

// A NaN or an infinity anywhere is refused in both whole-buffer modes; huge and subnormal finite
// samples still frame.
TEST(StftFramer, NonFiniteSamplesAreRefused) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float sample;
        bool refused;
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), true}, {inf, true}, {-inf, true}, {1e30f, false},
                 {std::numeric_limits<float>::denorm_min(), false}};
    for (auto mode : {PadMode::ReflectCenter, PadMode::ZeroCenter}) {
        for (const auto& c : cases) {
            std::vector<float> samples(1000, 0.1f);
            // The odd value goes in the last place, so a scan that stopped early would miss it.
            samples[999] = c.sample;
            auto result = framer(512, 160, mode, std::vector<float>(512, 1.0f)).power_spectrogram(samples);
            // The rule concerns samples, not results: 1e30 is finite and accepted although its
            // square is beyond the float range.
            ASSERT_EQ(!result, c.refused) << c.sample << " " << pad_mode_name(mode);
            if (!result) {
                EXPECT_EQ(result.error().to_string(), "stft framer requires finite samples");
            }
        }
    }
}

TEST(StftFramer, ErrorTexts) {
    EXPECT_EQ((StftError{.kind = StftError::Kind::PaddingOverflow, .samples = 7}).to_string(),
              "stft centered-padding length overflowed for 7 samples");
    EXPECT_EQ((StftError{.kind = StftError::Kind::PadModeWithoutWholeBuffer, .pad_mode = PadMode::KaldiSnipEdgesFalse}).to_string(),
              "stft pad mode KaldiSnipEdgesFalse has no whole-buffer frame count");
}

TEST(StftFramer, WindowShorterThanTheFrameIsRefusedAtConstruction) {
    // One tap fewer than the window length of 400 is enough to be refused, since a whole-buffer
    // frame would read past the window.
    auto made = StftFramer::create(400, 400, 160, PadMode::ReflectCenter, std::vector<float>(399, 1.0f));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().to_string(), "stft framer geometry is invalid: n_fft=400, hop=160");
    // The range entry applies only win_length taps, so its shorter window is fine.
    EXPECT_TRUE(StftFramer::create(512, 400, 160, PadMode::KaldiSnipEdgesFalse, std::vector<float>(400, 1.0f)));
}

TEST(StftFramer, KaldiModeHasNoWholeBufferEntry) {
    auto f = framer(512, 160, PadMode::KaldiSnipEdgesFalse, std::vector<float>(400, 1.0f), 400);
    // Calling the whole-buffer entry in this mode is a programming error, so it throws rather than
    // returning an StftError.
    EXPECT_THROW((void)f.power_spectrogram(std::vector<float>(1000)), InvariantViolation);
}

// With a one-hot window at position i and hop 1, bin 0 of frame t is padded[t + i] squared.
TEST(StftFramer, ReflectionOfASignalShorterThanThePadIsClamped) {
    std::vector<float> x{1.0f, 2.0f, 3.0f};
    // Four padded values stand on each side of 1, 2, 3. On the left, positions -1 and -2 mirror to
    // 2 and 3, and -3 and -4 are held at the last sample, 3. On the right the mirror gives 2 and
    // 1, then stays at the first sample, 1.
    std::vector<float> expected_padded{3, 3, 3, 2, 1, 2, 3, 2, 1, 1, 1};
    // With 4 frames, taps 0, 4 and 7 read padded positions 0 to 3, 4 to 7 and 7 to 10, which
    // covers all 11.
    for (std::size_t tap : {0, 4, 7}) {
        std::vector<float> window(8, 0.0f);
        window[tap] = 1.0f;
        auto power = framer(8, 1, PadMode::ReflectCenter, window).power_spectrogram(x);
        ASSERT_TRUE(power);
        ASSERT_EQ(power->n_frames, 4u);
        for (std::size_t t = 0; t < 4; ++t) {
            float v = expected_padded[t + tap];
            EXPECT_FLOAT_EQ(power->values[t * power->n_bins], v * v) << "tap " << tap << " frame " << t;
        }
    }
}

TEST(StftFramer, ConstantSignalPutsAllPowerInBinZero) {
    std::vector<float> window(400);
    // Uneven taps make the window sum depend on each tap being applied; a flat window would be
    // less telling.
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = 0.25f + static_cast<float>(i % 7) * 0.125f;
    double sum = std::accumulate(window.begin(), window.end(), 0.0);
    auto power = framer(400, 160, PadMode::ReflectCenter, window).power_spectrogram(std::vector<float>(1000, 0.5f));
    ASSERT_TRUE(power);
    for (std::size_t t = 0; t < power->n_frames; ++t) {
        // Reflecting a constant yields the same constant, so edge frames match the inner ones: bin
        // 0 is 0.5 times the window sum, squared.
        EXPECT_NEAR(power->values[t * 201], (0.5 * sum) * (0.5 * sum), 1e-5 * (0.5 * sum) * (0.5 * sum));
    }
}

// A frame is silent only when every one of its windowed samples is zero: one impulse at any tap
// of a frame gives it power 1 in every bin under a flat window, and the frames it misses stay 0.
TEST(StftFramer, OneSampleAnywhereInAFrameIsTransformed) {
    constexpr std::size_t kFft = 8, kHop = 4, kPad = kFft / 2, kLength = 24;
    for (std::size_t at : {0, 1, 3, 4, 7, 8, 11, 15, 20, 23}) {
        std::vector<float> x(kLength, 0.0f);
        x[at] = 1.0f;
        auto power = framer(kFft, kHop, PadMode::ZeroCenter, std::vector<float>(kFft, 1.0f)).power_spectrogram(x);
        ASSERT_TRUE(power);
        for (std::size_t t = 0; t < power->n_frames; ++t) {
            // The impulse moves to at + 4 after padding. For at = 0 that is position 4, inside
            // frame 0 (0 to 7) and frame 1 (4 to 11) but not frame 2, which starts at 8.
            const bool covers = t * kHop <= at + kPad && at + kPad < t * kHop + kFft;
            for (std::size_t k = 0; k < power->n_bins; ++k) {
                ASSERT_NEAR(power->values[t * power->n_bins + k], covers ? 1.0f : 0.0f, 1e-6f) << "impulse " << at << " frame " << t << " bin " << k;
            }
        }
    }
}

TEST(StftFramerRange, SingleSampleSignalFillsEveryTap) {
    std::vector<float> window(400);
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = static_cast<float>(i % 5) * 0.1f;
    auto f = framer(512, 160, PadMode::KaldiSnipEdgesFalse, window, 400);
    // Arguments after the samples are the chunk's start in the signal, the full signal length, the
    // first frame and the frame to stop before; 0 and 3 give three frames.
    auto power = f.power_spectrogram_kaldi_snip_edges_false_range(std::vector<float>{2.0f}, 0, 1, 0, 3);
    ASSERT_TRUE(power);
    ASSERT_EQ(power->n_frames, 3u);
    // With one sample, reflection can only land on it, so all 400 taps read 2. The window sums to
    // 80, so bin 0 is about 160 squared, or 25600.
    double expected = 2.0 * std::accumulate(window.begin(), window.end(), 0.0);
    for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(power->values[t * 257], expected * expected, 1e-5 * expected * expected);
}

TEST(StftFramerRange, FramesStartBeforeZeroByReflectionAndZeroPadToTheFftLength) {
    std::vector<float> signal(2000), window(400);
    // An irregular signal makes a shifted or wrongly mirrored index change the result.
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.01f * static_cast<float>(i * i % 997));
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = 0.5f + 0.001f * static_cast<float>(i);
    auto f = framer(512, 160, PadMode::KaldiSnipEdgesFalse, window, 400);
    auto power = f.power_spectrogram_kaldi_snip_edges_false_range(signal, 0, signal.size(), 0, 2);
    ASSERT_TRUE(power);

    // Frame 0 starts at sample 80 - 200 = -120, read as sample 120.
    RealFft fft(512);
    RealFftBuffers buffers(fft);
    for (std::size_t i = 0; i < 400; ++i) {
        auto s = static_cast<long>(i) - 120;
        // The mirror doesn't repeat sample 0: position -1 reads sample 1. Inputs 400 to 511 are
        // left as zero padding up to the FFT length.
        buffers.input[i] = window[i] * signal[static_cast<std::size_t>(std::labs(s))];
    }
    ASSERT_TRUE(fft.forward(buffers.input, buffers.output, buffers.scratch));
    std::vector<float> expected(257);
    power_spectrum(buffers.output, expected.data());
    // Equality is exact because the same window products go through a transform of the same
    // length.
    EXPECT_EQ(std::vector<float>(power->values.begin(), power->values.begin() + 257), expected);
}

TEST(StftFramerRange, FrameReachingBeforeTheChunkFailsWithItsIndex) {
    std::vector<float> window(400, 1.0f), chunk(1000, 0.1f);
    auto f = framer(512, 160, PadMode::KaldiSnipEdgesFalse, window, 400);
    // The chunk holds samples 1000 .. 1999 of a 2000-sample signal; frame 6 starts at 1040 - 200 = 840.
    auto result = f.power_spectrogram_kaldi_snip_edges_false_range(chunk, 1000, 2000, 8, 10);
    EXPECT_TRUE(result);
    result = f.power_spectrogram_kaldi_snip_edges_false_range(chunk, 1000, 2000, 6, 10);
    ASSERT_FALSE(result);
    // The error value is the index of the frame that could not be served, not a message.
    EXPECT_EQ(result.error(), 6u);
    // A chunk that stops short of the signal end is the caller's fault, caught before any read past it.
    EXPECT_THROW((void)f.power_spectrogram_kaldi_snip_edges_false_range(chunk, 1000, 2500, 12, 13), InvariantViolation);
    // An empty signal has no sample to reflect onto, so asking for a frame from it throws.
    EXPECT_THROW((void)f.power_spectrogram_kaldi_snip_edges_false_range({}, 0, 0, 0, 1), InvariantViolation);
    // Frame 5 would start at 680, before the chunk, but a range from 5 to 5 contains no frame and
    // therefore succeeds.
    auto empty = f.power_spectrogram_kaldi_snip_edges_false_range(chunk, 1000, 2000, 5, 5);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->n_frames, 0u);
}

TEST(CenterWindow, CopiesTheWindowIntoTheMiddle) {
    // Three zeros are left over; 3 / 2 = 1 goes in front and the odd one goes behind.
    EXPECT_EQ(center_window(std::vector<float>{1, 2}, 5), (std::vector<float>{0, 1, 2, 0, 0}));
    EXPECT_EQ(center_window(std::vector<float>{1, 2, 3}, 3), (std::vector<float>{1, 2, 3}));
}

TEST(NormalizePerFeature, ColumnsGetZeroMeanAndUnitDeviation) {
    std::vector<float> single{3.0f, -7.0f};
    // Arguments after the values are the frame count and the feature count. With one frame each
    // value is its own mean, and the zero deviation must give 0 rather than 0 / 0.
    normalize_per_feature(single, 1, 2, 1e-5f, 0.0);
    EXPECT_EQ(single, (std::vector<float>{0.0f, 0.0f}));

    std::vector<float> values{1, 10, 2, 20, 3, 30};
    // The last argument is subtracted from the frame count in the variance. Column one has mean 2
    // and squared differences summing to 2, so 2 / (3 - 1) = 1 and the results are -1, 0, 1.
    // Dividing by 3 would give about 1.22 instead of 1.
    normalize_per_feature(values, 3, 2, 0.0f, 1.0);
    EXPECT_EQ(values, (std::vector<float>{-1, -1, 0, 0, 1, 1}));

    std::vector<float> untouched{5.0f};
    // Zero frames must leave the buffer alone, as there is no mean to take.
    normalize_per_feature(untouched, 0, 1, 0.0f, 0.0);
    EXPECT_EQ(untouched, std::vector<float>{5.0f});
}

}  // namespace
}  // namespace vestral::audio_frontend
