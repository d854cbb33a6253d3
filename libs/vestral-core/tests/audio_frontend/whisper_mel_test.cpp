#include "audio_frontend/whisper_log_mel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "audio_frontend/spectral_steps.h"
#include "audio_frontend/stft_framer.h"
#include "tensor/host_linear.h"

#include "golden.h"
#include "test_support.h"

namespace vestral::audio_frontend {
namespace {

using audio::AudioBuffer;
using audio::AudioSamples;
using execution::NativeAsrError;
using testing::golden_f32;

WhisperLogMel logmel(const std::vector<float>& samples, std::size_t n_mels, std::size_t frames, std::size_t threads = 1) {
    auto frontend = whisper_mel_filters(n_mels, frames);
    EXPECT_TRUE(frontend);
    auto mel = whisper_logmel(samples, *frontend, threads);
    EXPECT_TRUE(mel) << mel.error().to_string();
    return std::move(*mel);
}

std::string failure(const std::vector<float>& samples, std::size_t n_mels, std::size_t frames) {
    auto mel = whisper_frontend_entry({AudioSamples::shared(samples), 16000, 1}, n_mels, frames);
    return mel ? "ok" : mel.error().to_string();
}

// With 128 mels, some filters hold two bins, one of them barely inside the triangle; its weight carries
// the recipe's f32 rounding (1e-3 relative against the reference's filters), which shows wherever that
// bin dominates the filter's energy. Everywhere else the two agree to a few 1e-6.
TEST(WhisperLogMel, MatchesTheTorchReference) {
    auto speech = golden_f32("speech.f32");
    for (auto [n_mels, tolerance] : {std::pair<std::size_t, float>{80, 1e-4f}, {128, 2e-4f}}) {
        auto mel = logmel(speech, n_mels, 3000);
        ASSERT_EQ(mel.n_mels, n_mels);
        ASSERT_EQ(mel.n_frames, 3000u);
        auto expected = golden_f32("whisper_logmel_" + std::to_string(n_mels) + ".f32");
        ASSERT_EQ(mel.values.size(), expected.size());
        float worst = 0.0f;
        for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(mel.values[i] - expected[i]));
        EXPECT_LE(worst, tolerance) << n_mels << " mels";
    }
}

TEST(WhisperLogMel, AudioIsCutOrZeroPaddedToTheTargetLength) {
    // One sample reaches frames 0 and 1 only; every later frame is silence, which sits at log10(1e-10)
    // = -10, above the floor of 8 decades below the loudest value, and so scales to -1.5.
    auto one = logmel({0.25f}, 80, 3000);
    ASSERT_EQ(one.values.size(), 80u * 3000);
    for (std::size_t m = 0; m < 80; ++m) {
        EXPECT_GT(one.values[m * 3000], -1.5f) << m;
        for (std::size_t t = 2; t < 3000; ++t) ASSERT_EQ(one.values[m * 3000 + t], -1.5f) << m << " " << t;
    }

    std::vector<float> long_audio(40 * 16000);
    for (std::size_t i = 0; i < long_audio.size(); ++i) long_audio[i] = std::sin(0.001f * static_cast<float>(i % 100000));
    std::vector<float> first_30s(long_audio.begin(), long_audio.begin() + 30 * 16000);
    EXPECT_EQ(logmel(long_audio, 80, 3000).values, logmel(first_30s, 80, 3000).values);
}

// A call's buffers are kept for later calls: a short quiet clip, in the same window or a shorter
// one, gives the same values before and after a long loud one, on this thread or another.
TEST(WhisperLogMel, AClipGivesTheSameValuesAfterALongerOne) {
    std::vector<float> loud(30 * 16000), quiet(16000);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = 0.1f * std::sin(0.003f * static_cast<float>(i));
    for (std::size_t frames : {3000u, 1000u}) {
        auto before = logmel(quiet, 80, frames).values;
        logmel(loud, 80, 3000);
        EXPECT_EQ(logmel(quiet, 80, frames).values, before) << frames;
        std::vector<float> elsewhere;
        std::thread([&] {
            logmel(loud, 80, 3000);
            elsewhere = logmel(quiet, 80, frames).values;
        }).join();
        EXPECT_EQ(elsewhere, before) << frames << " on another thread";
    }
}

// The silent frames a short clip is padded with are not projected: the values are still those of
// the framer's power of the padded clip, every frame projected and log-scaled, bit for bit, on any
// number of threads (each a run of frames; a long silence inside the clip leaves some runs silent),
// also where the clip ends in zeros or its only sound lies in the stretch the end's padding reflects.
TEST(WhisperLogMel, ShortClipsMatchEveryFrameProjected) {
    auto frontend = whisper_mel_filters(80, 3000);
    ASSERT_TRUE(frontend);
    auto framer = StftFramer::create(WHISPER_N_FFT, WHISPER_N_FFT, WHISPER_HOP, PadMode::ReflectCenter, frontend->window);
    ASSERT_TRUE(framer);
    auto filters = tensor::borrow_host_tensor({80, WHISPER_BINS}, {WHISPER_BINS, 1}, frontend->mel_filters);
    ASSERT_TRUE(filters);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    struct Clip {
        std::size_t samples, silent_from = 0, silent_to = 0;
    };
    for (const Clip c : std::initializer_list<Clip>{{1}, {2}, {159}, {160}, {161}, {200}, {399}, {16037}, {41000}, {479999},
                                                   {480000, 32000, 400000}, {600000, 100, 470000}, {160000, 80000, 160000},
                                                   {480000, 0, 479850}, {480000, 0, 479600}}) {
        const std::size_t n = c.samples;
        std::vector<float> clip(n);
        for (float& v : clip) v = sample(random);
        std::fill(clip.begin() + static_cast<std::ptrdiff_t>(c.silent_from), clip.begin() + static_cast<std::ptrdiff_t>(c.silent_to), 0.0f);
        std::vector<float> padded(clip);
        padded.resize(3000 * WHISPER_HOP, 0.0f);  // cut to the window, or padded to it
        auto power = framer->power_spectrogram(padded);
        ASSERT_TRUE(power);
        auto rows = tensor::borrow_host_tensor({3000, WHISPER_BINS}, {WHISPER_BINS, 1}, power->values);
        ASSERT_TRUE(rows);
        auto projected = tensor::host_linear(*rows, *filters, std::nullopt);
        ASSERT_TRUE(projected);
        std::vector<float> expected(80 * 3000);
        for (std::size_t t = 0; t < 3000; ++t) {
            for (std::size_t m = 0; m < 80; ++m) expected[m * 3000 + t] = (*projected)[t * 80 + m];
        }
        whisper_log_scale(expected);
        for (std::size_t threads : {1, 2, 3, 7, 16}) {
            EXPECT_EQ(logmel(clip, 80, 3000, threads).values, expected) << n << " samples, " << threads << " threads";
        }
    }
}

TEST(WhisperLogMel, SilenceIsMinusOnePointFiveEverywhere) {
    auto mel = logmel(std::vector<float>(1000, 0.0f), 80, 3000);
    EXPECT_EQ(mel.values, std::vector<float>(80 * 3000, -1.5f));
}

TEST(WhisperFrontendEntry, RefusalsInOrder) {
    struct Case {
        AudioBuffer buffer;
        std::size_t n_mels, frames;
        const char* text;
    };
    auto samples = [](std::vector<float> v) { return AudioSamples::shared(std::move(v)); };
    float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& c : std::vector<Case>{
             {{samples({0.1f, 0.2f}), 16000, 2}, 80, 3000, "Native ASR session failed: Whisper frontend requires channels=1, got 2."},
             {{samples({0.1f}), 44100, 1}, 80, 3000,
              "Native ASR session failed: Whisper frontend requires sample_rate_hz=16000, got 44100."},
             {{samples({0.1f}), 44100, 2}, 80, 3000,
              "Native ASR session failed: Whisper frontend requires sample_rate_hz=16000, got 44100."},
             {{samples({}), 16000, 1}, 0, 3000,
              "Native ASR model pack is unsupported: Whisper frontend requires num_mel_bins > 0."},
             {{samples({}), 16000, 1}, 80, 0,
              "Native ASR model pack is unsupported: Whisper frontend requires target_frames > 0."},
             {{samples({}), 16000, 1}, 80, 3000,
              "Native ASR session failed: Whisper frontend requires at least one audio sample."},
             {{samples({0.0f, nan}), 16000, 1}, 80, 3000,
              "Native ASR session failed: Whisper frontend input contains non-finite samples."},
             {{samples({0.1f}), 16000, 1}, 80, std::numeric_limits<std::size_t>::max() / 100,
              "Native ASR session failed: Whisper frontend target frame count overflows audio length."},
         }) {
        auto mel = whisper_frontend_entry(c.buffer, c.n_mels, c.frames);
        ASSERT_FALSE(mel) << c.text;
        EXPECT_EQ(mel.error().to_string(), c.text);
    }
}

// Frame and mel counts come from the pack: sizes the projection would refuse are refused before
// anything of that size is allocated.
TEST(WhisperFrontendEntry, OversizedPackGeometryIsRefusedBeforeAllocating) {
    EXPECT_EQ(failure({0.1f}, 80, 1ull << 40),
              "Native ASR session failed: Whisper frontend power spectrogram view failed: tensor element count 221001837182976 "
              "exceeds safety limit 67108864.");
    EXPECT_EQ(failure({0.1f}, 333'877, 3000),
              "Native ASR session failed: Whisper frontend mel filter view failed: tensor element count 67109277 exceeds "
              "safety limit 67108864.");
}

TEST(WhisperLogMel, TraceLineIsWrittenWhenTheVariableIsPresent) {
    {
        testing::ScopedEnv unset("VESTRAL_WHISPER_MEL_TRACE", std::nullopt);
        ::testing::internal::CaptureStderr();
        logmel(std::vector<float>(100, 0.0f), 80, 20);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    testing::ScopedEnv set("VESTRAL_WHISPER_MEL_TRACE", "");
    ::testing::internal::CaptureStderr();
    logmel(std::vector<float>(100, 0.0f), 80, 20);
    std::string first;
    for (int i = 0; i < 12; ++i) first += i == 0 ? "-1.500000" : ",-1.500000";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vestral_whisper_mel_trace n_mels=80 n_frames=20 first_mel_major=" + first +
                  " min=-1.500000 max=-1.500000 mean_abs=1.500000\n");
}

TEST(WhisperLogMelTensor, ShapeAndCountChecks) {
    auto tensor = whisper_logmel_tensor({std::vector<float>(6, 0.5f), 2, 3});
    ASSERT_TRUE(tensor);
    EXPECT_EQ(tensor->shape, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(std::vector<float>(tensor->data.begin(), tensor->data.end()), std::vector<float>(6, 0.5f));
    EXPECT_EQ(whisper_logmel_tensor({std::vector<float>(5), 2, 3}).error().to_string(),
              "Native ASR session failed: Whisper mel feature value count mismatch: got 5, expected 6.");
    EXPECT_EQ(whisper_logmel_tensor({{}, std::numeric_limits<std::size_t>::max(), 2}).error().to_string(),
              "Native ASR session failed: Whisper mel feature shape overflows value count.");
    EXPECT_EQ(whisper_logmel_tensor({{}, 0, 3}).error().to_string(),
              "Native ASR session failed: Whisper frontend could not materialize log-mel tensor: invalid tensor shape: shape "
              "dimension at index 1 must be greater than zero.");
}

TEST(WhisperLogMelFeatures, TheFrontEndsFeaturesAsATensor) {
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    auto tensor = whisper_logmel_features(samples, 80, 3000);
    ASSERT_TRUE(tensor) << tensor.error().to_string();
    EXPECT_EQ(tensor->shape, (std::vector<std::uint64_t>{1, 80, 3000}));
    ASSERT_EQ(tensor->data.size(), 240'000u);
    EXPECT_EQ(std::vector<float>(tensor->data.begin(), tensor->data.end()), logmel(samples, 80, 3000).values);
    // The plan is refused before any sample is looked at.
    const struct {
        std::size_t n_mels, frames;
        std::string text;
    } refused[] = {{0, 3000, "Whisper frontend requires num_mel_bins > 0"}, {80, 0, "Whisper frontend requires target_frames > 0"}};
    for (const auto& c : refused) {
        auto out = whisper_logmel_features(std::vector<float>{NAN}, c.n_mels, c.frames);
        ASSERT_FALSE(out) << c.text;
        EXPECT_NE(out.error().to_string().find(c.text), std::string::npos) << out.error().to_string();
    }
}

}  // namespace
}  // namespace vestral::audio_frontend
